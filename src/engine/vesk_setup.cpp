// The mirrored model's state: its set-up (which chooses the path and the steps) and release, its
// accounting (VeskRestoreBytes), the changes of lambda and the blur on a built state, and the
// state as the run driver steps it. The paths' own u-solvers and transforms are in vesk_dct.cpp
// and vesk_fourier.cpp, the second-order prior's in vesk_tgv.cpp; the workspace's helpers in
// vesk_workspace.cpp.
#include "vesk.h"

#include "basic.h"
#include "vesk_fftw.h"
#include "vesk_internal.h"
#include "vesk_paths.h"
#include "vesk_run.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <limits>
#include <vector>

namespace {


// SplitsZ, and whether the kernel takes the DCT path; the options must have a kernel.
void RunShape(const VeskOpt &O, int *SplitZ, bool *Dct)
{
    *SplitZ = SplitsZ(O);
    *Dct = VeskKernelIsDctSuitable(O.Kernel, O.KernelWidth, O.KernelHeight) != 0;
}

// The workspace of a run of O, the prior's share with it. 0 when the image is too large.
int WorkspaceOfRun(WorkspaceBytes *B, int Width, int Height, int NumChannels, int SplitZ, bool Dct,
                   const VeskOpt &O)
{
    if (!WorkspaceFor(B, Width, Height, NumChannels, SplitZ, Dct, O.Range || O.Prior == VESK_PRIOR_SPARSE))
        return 0;
    B->Tgv = O.Prior == VESK_PRIOR_TGV ? TgvBytes(Width, Height, NumChannels, Dct) : 0;
    return 1;
}

} // namespace

int CountRestoreBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes)
{
    const VeskOpt &O = Opt ? *Opt : VeskDefaultOpt;
    if (!Bytes || Width < 2 || Height < 2 || NumChannels < 1 || !O.Kernel ||
        O.KernelWidth <= 0 || O.KernelHeight <= 0 || !KnownNoiseModel(O.NoiseModel))
        return 0;
    int SplitZ;
    bool Dct;
    RunShape(O, &SplitZ, &Dct);
    WorkspaceBytes B;
    if (!WorkspaceOfRun(&B, Width, Height, NumChannels, SplitZ, Dct, O))
        return 0;
    *Bytes = WorkspaceTotal(B) + (O.Fast ? FastExtraBytes(Width, Height, NumChannels, Dct, O.Threads) : 0.0);
    return 1;
}

float ObservedMedian(const float *f, size_t Count)
{
    std::vector<float> Seen;
    Seen.reserve(Count);
    for (size_t i = 0; i < Count; i++)
        if (!std::isnan(f[i]))
            Seen.push_back(f[i]);
    if (Seen.empty())
        return 0.0f;
    std::nth_element(Seen.begin(), Seen.begin() + (long)(Seen.size() / 2), Seen.end());
    return Seen[Seen.size() / 2];
}

void SolverReleaseBuffers(SolverState *S)
{
    free(S->dMinusB);
    free(S->d);
    free(S->zMinusB);
    free(S->z);
    free(S->wMinusB);
    free(S->w);
    free(S->SparseBackground);
    free(S->DenomHat);
    fftwf_free(S->KernelHat);
    fftwf_free(S->SolveBuf);
    fftwf_free(S->DataBuf);
    fftwf_free(S->SolveHat);
    fftwf_free(S->DataHat);
    DestroyPlan(S->SolveInverse);
    DestroyPlan(S->SolveForward);
    DestroyPlan(S->DataInverse);
    DestroyPlan(S->DataForward);
    S->dMinusB = S->d = nullptr;
    S->zMinusB = S->z = S->DenomHat = nullptr;
    S->wMinusB = S->w = S->SparseBackground = nullptr;
    S->KernelHat = S->SolveHat = S->DataHat = nullptr;
    S->SolveBuf = S->DataBuf = nullptr;
    S->SolveInverse = S->SolveForward = S->DataInverse = S->DataForward = nullptr;
    TgvRelease(S);
    FastRelease(S);
}

void SolverRelease(SolverState *S)
{
    SolverReleaseBuffers(S);
    // Back to the planner's initial state, so that no plan or wisdom outlives one restoration.
    if (S->Opt.FftwCleanup)
        FftwCleanupIfIdle();
}

int SolverSetLambda(SolverState *S, float Lambda)
{
    if (!(std::isfinite(Lambda) && Lambda > 0.0f))
        return 0;
    S->Opt.Lambda = Lambda;
    if (S->Opt.Range)
        S->Beta = RangeGamma3(S->Opt, S->SplitZ) / S->Opt.Gamma1;
    if (S->SparseBackground)
        S->SparseShrink = S->Opt.SparseWeight / RangeGamma3(S->Opt, S->SplitZ);
    // With z split, lambda lives in the z-step alone; without, in the fidelity coefficient of the
    // linear step, its denominators and the precomputed fidelity term.
    if (S->SplitZ)
        return 1;
    S->Alpha = Lambda / S->Opt.Gamma1;
    if (S->ExtWidth == S->Width) {
        DctDenominators(S);
        DctPrecompute(S);
    } else {
        FourierDenominators(S);
        FourierPrecompute(S);
    }
    return 1;
}

void SolverBlur(SolverState *S, const float *u, float *Ku)
{
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    const size_t Plane = (size_t)W * H;
    float *Hat = static_cast<float *>(S->SolveHat);
    if (S->ExtWidth == W) {
        // The DCT-II diagonalises the convolution with mirrored borders; the unnormalised
        // forward and inverse transforms together scale by 4WH.
        const float *KernelHat = static_cast<const float *>(S->KernelHat);
        const float Scale = 1.0f / (4.0f * (float)W * (float)H);
        memcpy(S->SolveBuf, u, sizeof(float) * Plane * NC);
        SolverExecute(S, SOLVE_FORWARD);
        for (int k = 0; k < NC; k++)
            for (size_t i = 0; i < Plane; i++)
                Hat[Plane * k + i] *= KernelHat[i] * Scale;
        SolverExecute(S, SOLVE_INVERSE);
        memcpy(Ku, S->SolveBuf, sizeof(float) * Plane * NC);
        return;
    }
    // On the mirrored extension the circular convolution is the one with mirrored borders.
    const size_t PW = (size_t)S->ExtWidth, PlaneExt = PW * S->ExtHeight;
    const size_t Count = FourierPlaneCount(S);
    const float *KernelHat = static_cast<const float *>(S->KernelHat);
    const float Scale = 1.0f / ((float)S->ExtWidth * (float)S->ExtHeight);
    SymmetricPadding(S->SolveBuf, u, W, H, NC);
    SolverExecute(S, SOLVE_FORWARD);
    for (int k = 0; k < NC; k++) {
        float *A = Hat + 2 * Count * k;
        for (size_t j = 0; j < Count; j++) {
            const float kr = KernelHat[2 * j] * Scale, ki = KernelHat[2 * j + 1] * Scale;
            const float ar = A[2 * j], ai = A[2 * j + 1];
            A[2 * j] = ar * kr - ai * ki;
            A[2 * j + 1] = ar * ki + ai * kr;
        }
    }
    SolverExecute(S, SOLVE_INVERSE);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            memcpy(Ku + Plane * k + (size_t)W * y, S->SolveBuf + PlaneExt * k + PW * y,
                   sizeof(float) * W);
}

int SolverSetup(SolverState *S, USolverFun *USolver, ZSolverFun *ZSolver, float *u,
                const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt)
{
    memset(S, 0, sizeof(*S));
    if (!u || !f || u == f || Width < 2 || Height < 2 || NumChannels < 1) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return 0;
    }
    S->Opt = Opt ? *Opt : VeskDefaultOpt;
    const VeskOpt &O = S->Opt;

    static const ZSolverFun ZSolvers[] = {ZSolveL2, ZSolveL1, ZSolvePoisson};
    if (!KnownNoiseModel(O.NoiseModel) ||
        (O.Prior != VESK_PRIOR_TV && O.Prior != VESK_PRIOR_TGV && O.Prior != VESK_PRIOR_HUBER &&
         O.Prior != VESK_PRIOR_SPARSE)) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return 0;
    }
    // The sparse prior lives in the range's split: positivity, unless a range says otherwise,
    // and a shrinkage towards the background in its projection.
    if (O.Prior == VESK_PRIOR_SPARSE && !O.Range) {
        S->Opt.Range = 1;
        S->Opt.RangeLow = 0.0f;
        S->Opt.RangeHigh = INFINITY;
    }
    *ZSolver = ZSolvers[O.NoiseModel];

    if (!O.Kernel) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, O.VaryingLambda ? "Please recompile with VESK_INPAINT for inpainting problems.\n"
                                     : "Please recompile with VESK_DENOISE for denoising problems.\n");
        return 0;
    }
    if (!CheckKernel(O))
        return 0;

    bool Dct;
    RunShape(O, &S->SplitZ, &Dct);
    *USolver = Dct ? (S->SplitZ ? UDeconvDctZ : UDeconvDct)
                   : (S->SplitZ ? UDeconvFourierZ : UDeconvFourier);
    if (O.Fast) {
        *USolver = FastUSolve;
        *ZSolver = FastZSolve;
    }
    if (O.Prior == VESK_PRIOR_TGV)
        *USolver = TgvUSolve;

    if (O.VaryingLambda && (O.LambdaWidth != Width || O.LambdaHeight != Height)) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Image is %dx%d but lambda is %dx%d.\n", Width, Height, O.LambdaWidth,
                     O.LambdaHeight);
        return 0;
    }

    S->u = u;
    S->f = f;
    S->Width = Width;
    S->Height = Height;
    S->NumChannels = NumChannels;
    S->ExtWidth = Width;
    S->ExtHeight = Height;
    S->Alpha = (S->SplitZ ? O.Gamma2 : O.Lambda) / O.Gamma1;

    WorkspaceBytes B;
    if (!WorkspaceOfRun(&B, Width, Height, NumChannels, S->SplitZ, Dct, O)) {
        Fail(KELVO_ERROR_TOO_LARGE, "Image of %dx%dx%d is too large.\n", Width, Height, NumChannels);
        return 0;
    }
    const double Need = WorkspaceTotal(B) + (O.Fast ? FastExtraBytes(Width, Height, NumChannels, Dct, O.Threads) : 0.0);
    if (!CheckParameters(O, S->SplitZ, (size_t)Width * Height) || !VeskCheckMemory(Need))
        return 0;
    const size_t NumEl = (size_t)Width * Height * NumChannels;

    // A split variable and its Bregman term, the second only when the first was had.
    auto AllocSplit = [](auto **Split, auto **MinusB, uint64_t Bytes, const char *Name,
                         const char *BregmanName) {
        using T = std::remove_pointer_t<std::remove_reference_t<decltype(*Split)>>;
        *Split = static_cast<T *>(AllocNamed(Bytes, Name));
        *MinusB = *Split ? static_cast<T *>(AllocNamed(Bytes, BregmanName)) : nullptr;
        return *MinusB != nullptr;
    };
    if (!AllocSplit(&S->d, &S->dMinusB, B.d, "split gradient (d)", "gradient Bregman term (dMinusB)")) {
        SolverRelease(S);
        return 0;
    }
    if (S->SplitZ) {
        if (!AllocSplit(&S->z, &S->zMinusB, B.z, "split blur (z)", "blur Bregman term (zMinusB)")) {
            SolverRelease(S);
            return 0;
        }
        memcpy(S->z, u, sizeof(float) * NumEl);
        memcpy(S->zMinusB, u, sizeof(float) * NumEl);
    }
    if (O.Range) {
        if (!AllocSplit(&S->w, &S->wMinusB, B.w, "range split (w)", "range Bregman term (wMinusB)")) {
            SolverRelease(S);
            return 0;
        }
        S->Beta = RangeGamma3(O, S->SplitZ) / O.Gamma1;
        // w starts as the initial guess in the range, with no Bregman term yet.
        for (size_t i = 0; i < NumEl; i++)
            S->w[i] = S->wMinusB[i] = std::min(std::max(u[i], O.RangeLow), O.RangeHigh);
    }
    if (O.Prior == VESK_PRIOR_SPARSE) {
        S->SparseBackground =
            static_cast<float *>(AllocNamed(sizeof(float) * (size_t)NumChannels, "sparse prior's background"));
        if (!S->SparseBackground) {
            SolverRelease(S);
            return 0;
        }
        for (int k = 0; k < NumChannels; k++)
            S->SparseBackground[k] = ObservedMedian(f + (size_t)Width * Height * k, (size_t)Width * Height);
        S->SparseShrink = O.SparseWeight / RangeGamma3(O, S->SplitZ);
    }
    bool Built;
    try {
        Built = (!O.Fast || FastSetup(S)) && (Dct ? SetupDct(S, B) : SetupFourier(S, B)) &&
                (O.Prior != VESK_PRIOR_TGV || TgvSetup(S, Dct));
    } catch (...) {
        // Their scratch vectors may throw; the state is to hold nothing on any way out.
        SolverReleaseBuffers(S);
        throw;
    }
    if (!Built) {
        SolverRelease(S);
        return 0;
    }
    FastPlanned(S);
    S->Ku = S->DataBuf;
    return 1;
}


namespace {

// Whether the next split step, the split being zero, adds more than Floor to any Bregman term of
// the prior: the terms it shrinks, as it forms them, grad u, or for TGV grad u - v and E v.
bool PriorGrowing(SolverState &S, float Floor)
{
    const int W = S.Width, H = S.Height;
    const size_t Plane = (size_t)W * H;
    const bool Tgv = S.Tgv != nullptr;
    const TgvFields F = Tgv ? TgvFieldsOf(&S) : TgvFields{};
    const auto Above = [Floor](float g) { return std::fabs(g) > Floor; };
    for (int k = 0; k < S.NumChannels; k++)
        for (int y = 0; y < H; y++) {
            const bool HasY = y < H - 1;
            const float *u = S.u + Plane * k + (size_t)W * y;
            const float *vx = Tgv ? F.vx + F.Plane * k + (size_t)F.Stride * y : nullptr;
            const float *vy = Tgv ? F.vy + F.Plane * k + (size_t)F.Stride * y : nullptr;
            for (int x = 0; x < W; x++) {
                const bool HasX = x < W - 1;
                if (!Tgv) {
                    if ((HasX && Above(u[x + 1] - u[x])) || (HasY && Above(u[x + W] - u[x])))
                        return true;
                    continue;
                }
                // v_x is not kept in the last column nor v_y in the last row: zero there.
                if ((HasX && Above((u[x + 1] - u[x]) - vx[x])) ||
                    (HasY && Above((u[x + W] - u[x]) - vy[x])))
                    return true;
                const float Right = HasX ? vx[x] : 0.0f, Left = x > 0 ? vx[x - 1] : 0.0f;
                const float Below = HasY ? vy[x] : 0.0f, Up = y > 0 ? vy[x - F.Stride] : 0.0f;
                if (Above(Right - Left) || Above(Below - Up))
                    return true;
                if (HasX && HasY &&
                    Above(((vx[F.Stride + x] - vx[x]) + (vy[x + 1] - vy[x])) * 0.5f))
                    return true;
            }
        }
    return false;
}

// The mirrored model as the run driver steps it, working in the caller's estimate.
class MirrorRestoration : public Restoration {
public:
    ~MirrorRestoration() override
    {
        if (Built)
            SolverReleaseBuffers(&S);
    }
    bool Build(float *u, const float *f, int W, int H, int NC, const VeskOpt &O)
    {
        if (!SolverSetup(&S, &USolver, &ZSolver, u, f, W, H, NC, &O))
            return false;
        Built = true;
        const size_t N = (size_t)W * H * NC;
        float SumSquares = 0.0f;
        for (size_t i = 0; i < N; i++)
            SumSquares += f[i] * f[i];
        S.NormF = NormF = sqrtf(SumSquares);
        SolverClearSplit(&S);
        FirstTest = std::max((S.SplitZ || S.Opt.Range || S.Tgv ? 1 : 0) + 2, HuberSettleIterations(O));
        return true;
    }
    float Step() override
    {
        if (S.Tgv)
            TgvSplitStep(&S);
        else
            SolverDStep(&S);
        const float Delta = USolver(&S);
        if (!std::isfinite(Delta))
            return Delta;
        if (S.SplitZ)
            ZSolver(&S);
        if (S.Opt.Range)
            SolverRangeStep(&S);
        return Delta;
    }
    bool SetLambda(float Lambda) override { return SolverSetLambda(&S, Lambda) != 0; }
    bool PriorDormant() override
    {
        const size_t N = (size_t)S.Width * S.Height * S.NumChannels;
        if (!AllZero(&S.d[0].x, 2 * N) || (S.Tgv && !AllZero(TgvFieldsOf(&S).e, 3 * N)))
            return false;
        return PriorGrowing(S, DormantFloor(S.Opt));
    }
    void Blurred(float *Ku) override { SolverBlur(&S, S.u, Ku); }
    void Output(float *) override {}
    // The iterations hold w in the range and u comes to w as they converge; the result is in it.
    void WriteResult(float *u) override
    {
        if (S.Opt.Range)
            RangeClamp(u, (size_t)S.Width * S.Height * S.NumChannels, S.Opt);
    }

private:
    SolverState S;
    USolverFun USolver = nullptr;
    ZSolverFun ZSolver = nullptr;
    bool Built = false;
};

} // namespace

std::unique_ptr<Restoration> MirrorRestorationOf(float *u, const float *f, int Width, int Height,
                                                 int NumChannels, const VeskOpt &O)
{
    std::unique_ptr<MirrorRestoration> R(new MirrorRestoration);
    if (!R->Build(u, f, Width, Height, NumChannels, O))
        return nullptr;
    return R;
}
