// The mirrored model's run and what its two paths share: the workspace of a restoration and
// its accounting, the checks of the options, the state's set-up (which chooses the path) and
// release, the changes of lambda and the blur on a built state, and TvRestore's iterations. The
// paths' own u-solvers and transforms are in vesk_dct.cpp and vesk_fourier.cpp; the element-wise
// steps of an iteration in vesk_steps.cpp.
#include "vesk.h"

#include "basic.h"
#include "vesk_fftw.h"
#include "vesk_internal.h"
#include "vesk_paths.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <limits>

// ---------------------------------------------------------------------------------------------
// The workspace, and the set-up both paths share

namespace {

// FFTW's own memory beyond the buffers of WorkspaceBytes: the plans made with FFTW_ESTIMATE keep
// twiddle tables and small sub-plans, and some of them take buffers of a few rows or columns while
// they execute; none holds a copy of a whole image. Counting the live heap during whole
// restorations (gray and colour, both paths, with and without z, up to 8192 x 8192 pixels) put it
// below 1 MiB with FFTW 3.3.10; the allowance leaves room for other FFTW versions, builds and
// processors, whose planners may choose other algorithms.
const uint64_t FftwScratchAllowance = 32ull << 20;

// Fills B for a Width x Height x NumChannels run on the chosen path. 0 when the image is too
// large: the transforms index a whole padded image with int, and every buffer has to fit in
// size_t.
int WorkspaceFor(WorkspaceBytes *B, int Width, int Height, int NumChannels, int SplitZ, bool Dct,
                 int Range, int Prior)
{
    size_t PaddedBytes;
    if (!CheckedSize(nullptr, Width, Height, NumChannels) ||
        !CheckedSize(&PaddedBytes, 4 * (int64_t)Width, Height, NumChannels, sizeof(float)) ||
        4 * (int64_t)Width * Height * NumChannels > std::numeric_limits<int>::max())
        return 0;
    // Within that bound none of the products below can overflow 64 bits.
    const uint64_t W = (uint64_t)Width, H = (uint64_t)Height, NC = (uint64_t)NumChannels;
    const uint64_t NumEl = W * H * NC;
    B->d = B->dMinusB = sizeof(NumVec2) * NumEl;
    B->z = B->zMinusB = SplitZ ? sizeof(float) * NumEl : 0;
    B->w = B->wMinusB = Range ? sizeof(float) * NumEl : 0;
    B->Tgv = Prior == VESK_PRIOR_TGV ? TgvBytes(Width, Height, NumChannels, Dct) : 0;
    if (Dct) {
        // Buffers of the image's own size; SolveBuf has room for the (W + 1) x (H + 1) kernel
        // quarter that is transformed once.
        const uint64_t Count = W * H, QuarterCount = (W + 1) * (H + 1);
        B->DataHat = B->SolveHat = B->DataBuf = sizeof(float) * Count * NC;
        B->SolveBuf = sizeof(float) * QuarterCount * NC;
        B->KernelHat = sizeof(float) * QuarterCount;
        B->DenomHat = sizeof(float) * Count;
    } else {
        // Buffers of the mirrored 2W x 2H extension; the complex arrays hold the non-redundant
        // W + 1 columns of each row.
        const uint64_t PadCount = (2 * W) * (2 * H), HatCount = (2 * H) * (W + 1);
        B->DataHat = B->SolveHat = sizeof(fftwf_complex) * HatCount * NC;
        B->DataBuf = B->SolveBuf = sizeof(float) * PadCount * NC;
        B->KernelHat = sizeof(fftwf_complex) * HatCount;
        B->DenomHat = sizeof(float) * HatCount;
    }
    const uint64_t Largest = std::max({B->d, B->DataHat, B->DataBuf, B->SolveBuf});
    return Largest <= (uint64_t)std::numeric_limits<size_t>::max();
}

// Everything one run needs: the buffers and FFTW's allowance.
double WorkspaceTotal(const WorkspaceBytes &B)
{
    const uint64_t Sum = B.d + B.dMinusB + B.z + B.zMinusB + B.w + B.wMinusB + B.DataHat + B.SolveHat + B.DataBuf +
                         B.SolveBuf + B.KernelHat + B.DenomHat + B.Tgv + FftwScratchAllowance;
    return (double)Sum;
}

// The choice of splitting and of path that the options make; they must have a kernel.
void RunShape(const VeskOpt &O, int *SplitZ, bool *Dct)
{
    *SplitZ = (O.NoiseModel != NOISE_L2 || O.VaryingLambda) ? 1 : 0;
    *Dct = VeskKernelIsDctSuitable(O.Kernel, O.KernelWidth, O.KernelHeight) != 0;
}

} // namespace

// The transform buffers of either path, sized by WorkspaceFor; stops at the first failure, so
// that one message names it.
int AllocTransformBuffers(SolverState *S, const WorkspaceBytes &B)
{
    if (!(S->DataHat = FftwAlloc(B.DataHat)) || !(S->SolveHat = FftwAlloc(B.SolveHat)))
        return 0;
    if (!(S->DataBuf = static_cast<float *>(FftwAlloc(B.DataBuf))) ||
        !(S->SolveBuf = static_cast<float *>(FftwAlloc(B.SolveBuf))) ||
        !(S->KernelHat = FftwAlloc(B.KernelHat)))
        return 0;
    S->DenomHat = static_cast<float *>(AllocNamed(B.DenomHat, "transform denominators"));
    if (!S->DenomHat)
        return 0;
    if (S->Fast) {
        FastFirstTouch(S, S->DataHat, B.DataHat);
        FastFirstTouch(S, S->SolveHat, B.SolveHat);
        FastFirstTouch(S, S->DataBuf, B.DataBuf);
        FastFirstTouch(S, S->SolveBuf, B.SolveBuf);
        FastFirstTouch(S, S->KernelHat, B.KernelHat);
        FastFirstTouch(S, S->DenomHat, B.DenomHat);
    }
    return 1;
}

// fftwf_malloc prints nothing when it fails.
void *FftwAlloc(uint64_t Bytes)
{
    void *Block = fftwf_malloc(Bytes ? (size_t)Bytes : 1);
    if (!Block)
        ErrorMessage("Memory allocation of %llu bytes for the transform buffers failed.\n",
                     (unsigned long long)Bytes);
    return Block;
}

// MallocWithErrorMessage names the size only; the second line says which buffer it was.
void *AllocNamed(uint64_t Bytes, const char *What)
{
    void *Block = MallocWithErrorMessage((size_t)Bytes);
    if (!Block)
        ErrorMessage("The failed block was the restoration's %s, %llu bytes.\n", What,
                     (unsigned long long)Bytes);
    return Block;
}

// The planners say nothing about why they failed; FFTW runs out of memory no other way.
void ReportPlanningFailure(const SolverState *S)
{
    ErrorMessage("The transforms of a %dx%dx%d restoration could not be planned.\n", S->Width,
                 S->Height, S->NumChannels);
}

float RangeGamma3(const VeskOpt &O, int SplitZ)
{
    if (O.Gamma3 > 0.0f)
        return O.Gamma3;
    // The split converges fastest with a weight that follows the fidelity term's weight in the
    // linear step: on a star field restored with 140 iterations the best weight was about
    // sqrt(gamma1 lambda) / 4 without z (lambda 500 to 128000) and about 2 gamma2 with it.
    return SplitZ ? 2.0f * O.Gamma2 : std::sqrt(O.Gamma1 * O.Lambda) / 4.0f;
}

// A kernel whose values do not sum to a finite nonzero number makes the zero-frequency
// denominator vanish (or turn NaN), and the iteration would silently produce NaNs.
int CheckKernel(const VeskOpt &Opt)
{
    if (Opt.KernelWidth <= 0 || Opt.KernelHeight <= 0) {
        ErrorMessage("Kernel has no elements.\n");
        return 0;
    }
    double Sum = 0.0;
    const size_t Count = (size_t)Opt.KernelWidth * Opt.KernelHeight;
    for (size_t i = 0; i < Count; i++)
        Sum += Opt.Kernel[i];
    if (!std::isfinite(Sum) || Sum == 0.0) {
        ErrorMessage("Kernel must have a finite, nonzero sum.\n");
        return 0;
    }
    return 1;
}

// Each weight the run uses has to be a positive, finite number: a zero or negative one leaves
// the linear system singular or indefinite, and a NaN or an infinity spreads through every pixel.
// The scalar lambda is not used while a varying one is set, and Gamma2 only where z is split.
int CheckParameters(const VeskOpt &O, int SplitZ, size_t LambdaCount)
{
    auto Positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (!O.VaryingLambda && !Positive(O.Lambda)) {
        ErrorMessage("Parameter lambda must be positive and finite.\n");
        return 0;
    }
    if (!Positive(O.Gamma1)) {
        ErrorMessage("Parameter gamma1 must be positive and finite.\n");
        return 0;
    }
    if (SplitZ && !Positive(O.Gamma2)) {
        ErrorMessage("Parameter gamma2 must be positive and finite.\n");
        return 0;
    }
    if (O.Range && !(O.RangeLow <= O.RangeHigh)) {
        ErrorMessage("Parameter range must be two bounds lo,hi with lo <= hi.\n");
        return 0;
    }
    if (O.Prior == VESK_PRIOR_TGV && !(Positive(O.TgvAlpha0) && Positive(O.TgvAlpha1))) {
        ErrorMessage("Parameter tgv must be two positive weights alpha0,alpha1.\n");
        return 0;
    }
    if (O.Range && O.Gamma3 != 0.0f && !Positive(O.Gamma3)) {
        ErrorMessage("Parameter gamma3 must be positive and finite, or 0 to have it chosen.\n");
        return 0;
    }
    // Written so that a NaN fails.
    if (!(O.Tol >= 0.0f)) {
        ErrorMessage("Parameter tol must be zero or positive.\n");
        return 0;
    }
    if (O.VaryingLambda) {
        for (size_t i = 0; i < LambdaCount; i++) {
            // A zero weight is allowed: it leaves the pixel to the regulariser (inpainting).
            if (!(std::isfinite(O.VaryingLambda[i]) && O.VaryingLambda[i] >= 0.0f)) {
                ErrorMessage("Varying lambda must be finite and not negative.\n");
                return 0;
            }
        }
    }
    return 1;
}

// Refuses a run that cannot have the memory it needs, before anything is allocated: otherwise it
// would fail in the middle of the set-up or, with overcommitted memory, be killed by the system
// without a word once it touches the pages.
int VeskCheckMemory(double Need)
{
    double Available;
    if (!AvailableMemoryBytes(&Available) || Need <= Available)
        return 1;
    const double GiB = 1073741824.0, MiB = 1048576.0;
    if (Need >= GiB)
        ErrorMessage("This restoration needs %.1f GiB; %.1f GiB are available.\n", Need / GiB,
                     Available / GiB);
    else
        ErrorMessage("This restoration needs %.0f MiB; %.0f MiB are available.\n", Need / MiB,
                     Available / MiB);
    return 0;
}

int VeskLambdaRange(int NoiseModel, float *Low, float *High)
{
    // Measured sound (bench/README.md): Gaussian 0.2 to 1.5e5, Laplace 0.7 to beyond 1e38,
    // Poisson 0.5 to 1.5e7. The bounds keep a factor of at least 2 inside those, but for the
    // Gaussian model's upper one: clean 8-bit pictures are best near 5e4 and still gain beyond
    // it, so it keeps 1.5 only.
    static const float Ranges[3][2] = {
        {0.5f, 1e5f}, // NOISE_L2
        {1.5f, 1e6f}, // NOISE_L1
        {1.0f, 1e6f}, // NOISE_POISSON
    };
    if (NoiseModel < NOISE_L2 || NoiseModel > NOISE_POISSON)
        return 0;
    if (Low)
        *Low = Ranges[NoiseModel][0];
    if (High)
        *High = Ranges[NoiseModel][1];
    return 1;
}

int VeskRestoreBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes)
{
    const VeskOpt &O = Opt ? *Opt : VeskDefaultOpt;
    if (!Bytes || Width < 2 || Height < 2 || NumChannels < 1 || !O.Kernel ||
        O.KernelWidth <= 0 || O.KernelHeight <= 0 || O.NoiseModel < NOISE_L2 ||
        O.NoiseModel > NOISE_POISSON)
        return 0;
    int SplitZ;
    bool Dct;
    RunShape(O, &SplitZ, &Dct);
    WorkspaceBytes B;
    if (!WorkspaceFor(&B, Width, Height, NumChannels, SplitZ, Dct, O.Range, O.Prior))
        return 0;
    *Bytes = WorkspaceTotal(B) + (O.Fast ? FastExtraBytes(Width, Height, NumChannels, Dct, O.Threads) : 0.0);
    return 1;
}

void SolverReleaseBuffers(SolverState *S)
{
    free(S->dMinusB);
    free(S->d);
    free(S->zMinusB);
    free(S->z);
    free(S->wMinusB);
    free(S->w);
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
    S->wMinusB = S->w = nullptr;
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
    if (!u || !f || u == f || Width < 2 || Height < 2 || NumChannels < 1)
        return 0;
    S->Opt = Opt ? *Opt : VeskDefaultOpt;
    const VeskOpt &O = S->Opt;

    static const ZSolverFun ZSolvers[] = {ZSolveL2, ZSolveL1, ZSolvePoisson};
    if (O.NoiseModel < NOISE_L2 || O.NoiseModel > NOISE_POISSON ||
        (O.Prior != VESK_PRIOR_TV && O.Prior != VESK_PRIOR_TGV))
        return 0;
    *ZSolver = ZSolvers[O.NoiseModel];

    if (!O.Kernel) {
        ErrorMessage(O.VaryingLambda ? "Please recompile with VESK_INPAINT for inpainting problems.\n"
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
        ErrorMessage("Image is %dx%d but lambda is %dx%d.\n", Width, Height, O.LambdaWidth,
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
    if (!WorkspaceFor(&B, Width, Height, NumChannels, S->SplitZ, Dct, O.Range, O.Prior)) {
        ErrorMessage("Image of %dx%dx%d is too large.\n", Width, Height, NumChannels);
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

// TvRestore's run on the mirrored model, in a state that the caller zeroed and that it releases
// when an exception leaves here.
int RestoreMirrored(SolverState &S, float *u, const float *f, int Width, int Height,
                    int NumChannels, const VeskOpt *Opt)
{
    USolverFun USolver = nullptr;
    ZSolverFun ZSolver = nullptr;
    if (!SolverSetup(&S, &USolver, &ZSolver, u, f, Width, Height, NumChannels, Opt))
        return 0;

    const size_t NumEl = (size_t)Width * Height * NumChannels;
    float SumSquares = 0.0f;
    for (size_t i = 0; i < NumEl; i++)
        SumSquares += f[i] * f[i];
    S.NormF = sqrtf(SumSquares);
    if (S.NormF == 0.0f) {
        memcpy(u, f, sizeof(float) * NumEl);
        if (S.Opt.Range)
            RangeClamp(u, NumEl, S.Opt);
        SolverRelease(&S);
        return 1;
    }
    SolverClearSplit(&S);

    const VeskOpt &O = S.Opt;
    float Delta = O.Tol > 0.0f ? 1000.0f * O.Tol : 1000.0f;
    // The estimate handed back lies in the range: the iterations hold w there, and u comes to
    // w as they converge.
    auto Finish = [&S, u, NumEl](int Result) {
        if (S.Opt.Range)
            RangeClamp(u, NumEl, S.Opt);
        SolverRelease(&S);
        return Result;
    };
    if (O.PlotFun && !O.PlotFun(0, 0, Delta, u, Width, Height, NumChannels, O.PlotContext))
        return Finish(2);

    // With z or w split, the second iteration is the first to see them updated.
    const int Grace = (S.SplitZ || O.Range || S.Tgv) ? 1 : 0;
    int Result = 2;
    int Iter = 1;
    if (O.MaxIter >= 1) {
        for (;;) {
            SolverDStep(&S);
            Delta = USolver(&S);
            // A NaN or an infinity anywhere in u makes the sum behind Delta NaN or infinite, so
            // this one test watches the whole estimate; an infinite Delta from finite values
            // means changes beyond 1e19 per pixel, a divergence all the same.
            if (!std::isfinite(Delta)) {
                SolverRelease(&S);
                ErrorMessage("The restoration diverged: the estimate is no longer finite.\n");
                return 0;
            }
            // The first iteration starts from d = 0, and with z the second is the first to see an
            // updated z, so a small change there says nothing about convergence yet.
            if (Iter > Grace + 1 && Delta < O.Tol) {
                Result = 1;
                break;
            }
            if (S.SplitZ)
                ZSolver(&S);
            if (O.Range)
                SolverRangeStep(&S);
            if (O.PlotFun &&
                !O.PlotFun(0, Iter, Delta, u, Width, Height, NumChannels, O.PlotContext))
                return Finish(2);
            if (++Iter > O.MaxIter)
                break;
        }
    }
    if (O.Range)
        RangeClamp(u, NumEl, O);
    if (O.PlotFun)
        O.PlotFun(Result, Iter < O.MaxIter ? Iter : O.MaxIter, Delta, u, Width, Height,
                  NumChannels, O.PlotContext);
    SolverRelease(&S);
    return Result;
}

} // namespace

int TvRestore(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt)
{
    if (Opt && Opt->Boundary == VESK_BOUNDARY_FREE)
        return TvRestoreFree(u, f, Width, Height, NumChannels, Opt);
    FftwSession Session(Opt ? *Opt : VeskDefaultOpt);
    SolverState S;
    memset(&S, 0, sizeof S);
    try {
        return RestoreMirrored(S, u, f, Width, Height, NumChannels, Opt);
    } catch (...) {
        SolverReleaseBuffers(&S);
        ReportException();
        return 0;
    }
}
