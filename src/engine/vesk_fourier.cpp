// The Fourier path of the mirrored model, for every kernel the DCT path cannot take: the
// picture's mirrored 2W x 2H extension, on which the circular convolution is the one with
// mirrored borders, transformed with real-to-complex DFTs (the W + 1 non-redundant columns of
// each row). Its u-solvers, and its set-up (SolverSetup in vesk_setup.cpp chooses the path): the
// kernel's transform, the denominators, the plans and, without z, the fidelity term computed once.
#include "vesk.h"

#include "vesk_fftw.h"
#include "vesk_internal.h"
#include "vesk_paths.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------------------------
// u-solvers: (Alpha K^T K - Laplacian) u = Alpha K^T g - div(dMinusB), g = f or zMinusB.

size_t FourierPlaneCount(const SolverState *S)
{
    return (size_t)S->ExtHeight * (S->Width + 1);
}

namespace {

// SolveBuf := the mirrored extension of the divergence of dMinusB, a row at a time, so that
// each row is mirrored while it is still in cache.
void PaddedDivergence(SolverState *S)
{
    const int W = S->Width, H = S->Height;
    for (int r = 0; r < H * S->NumChannels; r++) {
        DivergenceRows(S->SolveBuf, S->ExtWidth, S->ExtHeight, S->dMinusB, W, H, r, r + 1);
        if (S->Opt.Range)
            RangeRhsRows(S, S->ExtWidth, S->ExtHeight, r, r + 1);
        SymmetricPaddingRows(S->SolveBuf, S->SolveBuf, W, H, r, r + 1);
    }
}

} // namespace

float UDeconvFourier(SolverState *S)
{
    PaddedDivergence(S);
    SolverExecute(S, SOLVE_FORWARD);
    DivideByDenominator(static_cast<float *>(S->SolveHat), static_cast<const float *>(S->DataHat),
                        S->DenomHat, FourierPlaneCount(S), 2, S->NumChannels);
    SolverExecute(S, SOLVE_INVERSE);
    return UUpdate(S);
}

// With both transforms done, one pass per coefficient: the fidelity term Alpha conj(K) Data,
// the solution (fidelity - Solve) / Denom, and its blur K Solve into Data.
float UDeconvFourierZ(SolverState *S)
{
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    const size_t Count = FourierPlaneCount(S);
    const float Alpha = S->Alpha;
    const float *K = static_cast<const float *>(S->KernelHat);
    const float *Denom = S->DenomHat;
    float *Data = static_cast<float *>(S->DataHat);
    float *Solve = static_cast<float *>(S->SolveHat);

    SymmetricPadding(S->DataBuf, S->zMinusB, W, H, NC);
    SolverExecute(S, DATA_FORWARD);
    PaddedDivergence(S);
    SolverExecute(S, SOLVE_FORWARD);
    for (int k = 0; k < NC; k++) {
        float *A = Data + 2 * Count * k, *B = Solve + 2 * Count * k;
        for (size_t j = 0; j < Count; j++) {
            const float kr = K[2 * j], ki = K[2 * j + 1];
            const float ar = A[2 * j], ai = A[2 * j + 1];
            const float fr = (kr * ar + ki * ai) * Alpha, fi = (kr * ai - ki * ar) * Alpha;
            const float br = (fr - B[2 * j]) / Denom[j], bi = (fi - B[2 * j + 1]) / Denom[j];
            B[2 * j] = br;
            B[2 * j + 1] = bi;
            A[2 * j] = br * kr - bi * ki;
            A[2 * j + 1] = br * ki + bi * kr;
        }
    }
    SolverExecute(S, DATA_INVERSE);
    SolverExecute(S, SOLVE_INVERSE);
    return UUpdate(S);
}

// ---------------------------------------------------------------------------------------------
// Transform set-up, in the order SetupFourier runs it

namespace {

int FourierKernelTransform(SolverState *S)
{
    const int PW = S->ExtWidth, PH = S->ExtHeight;
    const int w = S->Opt.KernelWidth, h = S->Opt.KernelHeight;
    const float *Kernel = S->Opt.Kernel;

    // The kernel centred at the origin of the periodic 2W x 2H grid; values left of and above the
    // centre wrap round to the last columns and rows.
    float *Grid = S->SolveBuf;
    std::fill(Grid, Grid + (size_t)PW * PH, 0.0f);
    const int cx = w / 2, cy = h / 2;
    for (int j = 0; j < h; j++) {
        const int Row = ((j - cy) % PH + PH) % PH;
        for (int i = 0; i < w; i++) {
            const int Col = ((i - cx) % PW + PW) % PW;
            Grid[(size_t)PW * Row + Col] += Kernel[(size_t)w * j + i];
        }
    }
    PlanPtr KernelPlan(MakePlan(SolverPlanThreads(S), [&] {
        return fftwf_plan_dft_r2c_2d(PH, PW, Grid, static_cast<fftwf_complex *>(S->KernelHat), ExactPlanFlags);
    }));
    if (!KernelPlan)
        return 0;
    fftwf_execute(KernelPlan.get());
    return 1;
}

} // namespace

// 4WH (2 (2 - cos(2 pi m / 2W) - cos(2 pi l / 2H)) + Alpha |K|^2 (+ Beta)), as on the DCT path.
void FourierDenominators(SolverState *S)
{
    const int W = S->Width, PW = S->ExtWidth, PH = S->ExtHeight;
    const fftwf_complex *KernelHat = static_cast<const fftwf_complex *>(S->KernelHat);
    const double TwoPi = 6.283185307179586;
    const double Scale = (double)((int64_t)PW * PH);
    const float Alpha = S->Alpha;
    const double Beta = S->Opt.Range ? (double)S->Beta : 0.0;
    std::vector<double> TwoMinusCosM((size_t)W + 1);
    for (int m = 0; m <= W; m++)
        TwoMinusCosM[(size_t)m] = 2.0 - cos(TwoPi * m / PW);
    for (int l = 0; l < PH; l++) {
        const double CosL = cos(TwoPi * l / PH);
        for (int m = 0; m <= W; m++) {
            const size_t j = (size_t)(W + 1) * l + m;
            const float re = KernelHat[j][0], im = KernelHat[j][1];
            const float AlphaK2 = (re * re + im * im) * Alpha;
            S->DenomHat[j] =
                (float)(Scale * (((TwoMinusCosM[(size_t)m] - CosL) * 2.0 + (double)AlphaK2) + Beta));
        }
    }
}

namespace {

int FourierPlans(SolverState *S)
{
    const int Threads = SolverPlanThreads(S);
    const unsigned Flags = SolverPlanFlags(S);
    const int NC = S->NumChannels;
    int n[2] = {S->ExtHeight, S->ExtWidth};
    const int RealDist = S->ExtWidth * S->ExtHeight, HatDist = S->ExtHeight * (S->Width + 1);
    fftwf_complex *DataHat = static_cast<fftwf_complex *>(S->DataHat);
    fftwf_complex *SolveHat = static_cast<fftwf_complex *>(S->SolveHat);
    S->DataForward = MakePlan(Threads, [&] { return fftwf_plan_many_dft_r2c(2, n, NC, S->DataBuf, nullptr, 1, RealDist, DataHat,
                                             nullptr, 1, HatDist, Flags); });
    S->DataInverse = MakePlan(Threads, [&] { return fftwf_plan_many_dft_c2r(2, n, NC, DataHat, nullptr, 1, HatDist, S->DataBuf,
                                             nullptr, 1, RealDist, Flags); });
    S->SolveForward = MakePlan(Threads, [&] { return fftwf_plan_many_dft_r2c(2, n, NC, S->SolveBuf, nullptr, 1, RealDist,
                                              SolveHat, nullptr, 1, HatDist, Flags); });
    S->SolveInverse = MakePlan(Threads, [&] { return fftwf_plan_many_dft_c2r(2, n, NC, SolveHat, nullptr, 1, HatDist,
                                              S->SolveBuf, nullptr, 1, RealDist, Flags); });
    return S->DataForward && S->SolveForward && S->DataInverse && S->SolveInverse;
}

} // namespace

// Without z: DataHat := Alpha conj(K) F of the mirrored extension of f, once.
void FourierPrecompute(SolverState *S)
{
    const size_t HatCount = (size_t)S->ExtHeight * (S->Width + 1);
    const float Alpha = S->Alpha;
    const fftwf_complex *KernelHat = static_cast<const fftwf_complex *>(S->KernelHat);
    fftwf_complex *DataHat = static_cast<fftwf_complex *>(S->DataHat);
    if (!FastSpectrumOfMirrored(S, S->f, reinterpret_cast<float *>(DataHat))) {
        SymmetricPadding(S->DataBuf, S->f, S->Width, S->Height, S->NumChannels);
        SolverExecute(S, DATA_FORWARD);
    }
    for (int k = 0; k < S->NumChannels; k++) {
        for (size_t i = 0; i < HatCount; i++) {
            fftwf_complex &A = DataHat[HatCount * k + i];
            const float ar = A[0], ai = A[1];
            const float kr = KernelHat[i][0], ki = KernelHat[i][1];
            A[0] = (ai * ki + kr * ar) * Alpha;
            A[1] = (kr * ai - ar * ki) * Alpha;
        }
    }
}

int SetupFourier(SolverState *S, const WorkspaceBytes &B)
{
    S->ExtWidth = 2 * S->Width;
    S->ExtHeight = 2 * S->Height;
    if (!AllocTransformBuffers(S, B) || !FourierKernelTransform(S))
        return 0;
    FourierDenominators(S);
    if (!FourierPlans(S) || (S->Fast && !FastFourierPlans(S))) {
        ReportPlanningFailure(S);
        return 0;
    }
    if (!S->SplitZ)
        FourierPrecompute(S);
    return 1;
}
