// The DCT path of the mirrored model, for kernels that are symmetric about their centre
// (VeskKernelIsDctSuitable): the DCT-II diagonalises their convolution with mirrored borders on
// the picture's own W x H grid, so every transform is of the picture's size. Its u-solvers, and
// its set-up (SolverSetup in vesk_setup.cpp chooses the path): the kernel's eigenvalues, the
// denominators, the plans and, without z, the fidelity term computed once.
#include "vesk.h"

#include "vesk_fftw.h"
#include "vesk_internal.h"
#include "vesk_paths.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// ---------------------------------------------------------------------------------------------
// u-solvers: (Alpha K^T K - Laplacian) u = Alpha K^T g - div(dMinusB), g = f or zMinusB.

float UDeconvDct(SolverState *S)
{
    const size_t Count = (size_t)S->Width * S->Height;
    Divergence(S->SolveBuf, S->Width, S->Height, S->dMinusB, S->Width, S->Height, S->NumChannels);
    if (S->Opt.Range)
        RangeRhsRows(S, S->Width, S->Height, 0, S->Height * S->NumChannels);
    SolverExecute(S, SOLVE_FORWARD);
    DivideByDenominator(static_cast<float *>(S->SolveHat), static_cast<const float *>(S->DataHat),
                        S->DenomHat, Count, 1, S->NumChannels);
    SolverExecute(S, SOLVE_INVERSE);
    return UUpdate(S);
}

// As on the Fourier path (UDeconvFourierZ), one pass per coefficient once both transforms are done.
float UDeconvDctZ(SolverState *S)
{
    const int NC = S->NumChannels;
    const size_t Count = (size_t)S->Width * S->Height;
    const float Alpha = S->Alpha;
    const float *K = static_cast<const float *>(S->KernelHat);
    const float *Denom = S->DenomHat;
    float *Data = static_cast<float *>(S->DataHat);
    float *Solve = static_cast<float *>(S->SolveHat);

    memcpy(S->DataBuf, S->zMinusB, sizeof(float) * Count * NC);
    SolverExecute(S, DATA_FORWARD);
    Divergence(S->SolveBuf, S->Width, S->Height, S->dMinusB, S->Width, S->Height, NC);
    if (S->Opt.Range)
        RangeRhsRows(S, S->Width, S->Height, 0, S->Height * NC);
    SolverExecute(S, SOLVE_FORWARD);
    for (int k = 0; k < NC; k++) {
        float *A = Data + Count * k, *B = Solve + Count * k;
        for (size_t j = 0; j < Count; j++) {
            const float b = ((K[j] * Alpha) * A[j] - B[j]) / Denom[j];
            B[j] = b;
            A[j] = K[j] * b;
        }
    }
    SolverExecute(S, DATA_INVERSE);
    SolverExecute(S, SOLVE_INVERSE);
    return UUpdate(S);
}

// ---------------------------------------------------------------------------------------------
// Transform set-up, in the order SetupDct runs it

namespace {

// Whole-sample reflection of t into 0..N, as the kernel's even extension sees it.
int FoldIndex(int t, int N)
{
    while (t < 0 || t > N)
        t = t < 0 ? -t : 2 * N - t;
    return t;
}

// KernelHat := the eigenvalues of the kernel's convolution with mirrored borders in the DCT-II
// basis, H rows of W values.
int DctKernelTransform(SolverState *S)
{
    const int W = S->Width, H = S->Height;
    const int w = S->Opt.KernelWidth, h = S->Opt.KernelHeight;
    const float *Kernel = S->Opt.Kernel;
    float *KernelHat = static_cast<float *>(S->KernelHat);

    // The quarter of the kernel from its centre to its lower-right corner, folded into the
    // (W + 1) x (H + 1) grid; its DCT-I gives the eigenvalues of the symmetric convolution.
    // DCT-I counts the first and last cell of an axis once and every other cell twice (for the
    // offsets t and -t). An offset t > 0 that folds onto the first or last cell (only possible
    // when the kernel reaches past the image) stands for two distinct offsets of the mirrored
    // image, t and -t, so it goes in twice; otherwise half of it would be lost.
    float *Quarter = S->SolveBuf;
    std::fill(Quarter, Quarter + (size_t)(W + 1) * (H + 1), 0.0f);
    const int cx = w / 2, cy = h / 2;
    for (int l = 0; l <= h - 1 - cy; l++) {
        const int Row = FoldIndex(l, H);
        const float RowWeight = (l > 0 && (Row == 0 || Row == H)) ? 2.0f : 1.0f;
        for (int m = 0; m <= w - 1 - cx; m++) {
            const int Col = FoldIndex(m, W);
            const float ColWeight = (m > 0 && (Col == 0 || Col == W)) ? 2.0f : 1.0f;
            Quarter[(size_t)(W + 1) * Row + Col] +=
                (RowWeight * ColWeight) * Kernel[(size_t)w * (cy + l) + (cx + m)];
        }
    }
    if (S->Fast && FastDctKernel(S, Quarter, h - cy, w - cx))
        return 1;
    PlanPtr KernelPlan(MakePlan(1, [&] {
        return fftwf_plan_r2r_2d(H + 1, W + 1, Quarter, KernelHat, FFTW_REDFT00, FFTW_REDFT00, ExactPlanFlags);
    }));
    if (!KernelPlan)
        return 0;
    fftwf_execute(KernelPlan.get());
    for (int r = 1; r < H; r++)
        memmove(KernelHat + (size_t)r * W, KernelHat + (size_t)r * (W + 1), sizeof(float) * W);
    return 1;
}

} // namespace

// 4WH (2 (2 - cos(pi x / W) - cos(pi y / H)) + Alpha K^2 (+ Beta with a range)): the symbols of the negative Laplacian
// and of Alpha K^T K, times the factor the unnormalised transforms leave.
void DctDenominators(SolverState *S)
{
    const int W = S->Width, H = S->Height;
    const float *KernelHat = static_cast<const float *>(S->KernelHat);
    const double Pi = 3.141592653589793;
    const double Scale = (double)(4 * (int64_t)W * H);
    const float Alpha = S->Alpha;
    // The range's split adds Beta u to the equation; + 0.0 leaves every other value as it was.
    const double Beta = S->Opt.Range ? (double)S->Beta : 0.0;
    // The same cosines for every row, computed once (the same values, so the same results).
    std::vector<double> TwoMinusCosX((size_t)W);
    for (int x = 0; x < W; x++)
        TwoMinusCosX[(size_t)x] = 2.0 - cos(Pi * x / W);
    for (int y = 0; y < H; y++) {
        const double CosY = cos(Pi * y / H);
        for (int x = 0; x < W; x++) {
            const float k = KernelHat[(size_t)W * y + x];
            const float AlphaK2 = (Alpha * k) * k;
            S->DenomHat[(size_t)W * y + x] =
                (float)(Scale * (((TwoMinusCosX[(size_t)x] - CosY) * 2.0 + (double)AlphaK2) + Beta));
        }
    }
}

namespace {

int DctPlans(SolverState *S)
{
    const int Threads = SolverPlanThreads(S);
    const unsigned Flags = SolverPlanFlags(S);
    const int NC = S->NumChannels;
    int n[2] = {S->Height, S->Width};
    const int Dist = S->Width * S->Height;
    float *DataHat = static_cast<float *>(S->DataHat), *SolveHat = static_cast<float *>(S->SolveHat);
    const fftwf_r2r_kind Forward[2] = {FFTW_REDFT10, FFTW_REDFT10};
    const fftwf_r2r_kind Inverse[2] = {FFTW_REDFT01, FFTW_REDFT01};
    S->DataForward = MakePlan(Threads, [&] { return fftwf_plan_many_r2r(2, n, NC, S->DataBuf, nullptr, 1, Dist, DataHat, nullptr,
                                         1, Dist, Forward, Flags); });
    S->SolveForward = MakePlan(Threads, [&] { return fftwf_plan_many_r2r(2, n, NC, S->SolveBuf, nullptr, 1, Dist, SolveHat,
                                          nullptr, 1, Dist, Forward, Flags); });
    S->DataInverse = MakePlan(Threads, [&] { return fftwf_plan_many_r2r(2, n, NC, DataHat, nullptr, 1, Dist, S->DataBuf, nullptr,
                                         1, Dist, Inverse, Flags); });
    S->SolveInverse = MakePlan(Threads, [&] { return fftwf_plan_many_r2r(2, n, NC, SolveHat, nullptr, 1, Dist, S->SolveBuf,
                                          nullptr, 1, Dist, Inverse, Flags); });
    return S->DataForward && S->SolveForward && S->DataInverse && S->SolveInverse;
}

} // namespace

// Without z the fidelity term Alpha K^T f never changes: DataHat := Alpha K F, once.
void DctPrecompute(SolverState *S)
{
    const size_t Count = (size_t)S->Width * S->Height;
    const float Alpha = S->Alpha;
    const float *KernelHat = static_cast<const float *>(S->KernelHat);
    float *DataHat = static_cast<float *>(S->DataHat);
    memcpy(S->DataBuf, S->f, sizeof(float) * Count * S->NumChannels);
    SolverExecute(S, DATA_FORWARD);
    for (int k = 0; k < S->NumChannels; k++)
        for (size_t i = 0; i < Count; i++)
            DataHat[Count * k + i] = (Alpha * KernelHat[i]) * DataHat[Count * k + i];
}

int SetupDct(SolverState *S, const WorkspaceBytes &B)
{
    if (!AllocTransformBuffers(S, B) || !DctKernelTransform(S))
        return 0;
    DctDenominators(S);
    if (!(S->Fast ? FastDctPlans(S) : DctPlans(S))) {
        ReportPlanningFailure(S);
        return 0;
    }
    if (!S->SplitZ)
        DctPrecompute(S);
    return 1;
}
