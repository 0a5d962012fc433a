// The workspace of a mirrored-model restoration and what every part of the engine uses to build
// it: the byte count of its buffers, their allocation (with messages that name what failed) and
// their first touch, the checks of the options, and the pass over rows that fast mode splits over
// its threads. Everything here calls only downwards, into FFTW's glue and the worker pool.
#include "vesk_workspace.h"

#include "basic.h"
#include "vesk_parallel.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// FFTW's own memory beyond the buffers of WorkspaceBytes: the plans made with FFTW_ESTIMATE keep
// twiddle tables and small sub-plans, and some of them take buffers of a few rows or columns while
// they execute; none holds a copy of a whole image. Counting the live heap during whole
// restorations (gray and colour, both paths, with and without z, up to 8192 x 8192 pixels) put it
// below 1 MiB with FFTW 3.3.10; the allowance leaves room for other FFTW versions, builds and
// processors, whose planners may choose other algorithms.
const uint64_t FftwScratchAllowance = 32ull << 20;

} // namespace

int WorkspaceFor(WorkspaceBytes *B, int Width, int Height, int NumChannels, int SplitZ, bool Dct,
                 int Range)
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
    B->Tgv = 0;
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

double WorkspaceTotal(const WorkspaceBytes &B)
{
    const uint64_t Sum = B.d + B.dMinusB + B.z + B.zMinusB + B.w + B.wMinusB + B.DataHat + B.SolveHat + B.DataBuf +
                         B.SolveBuf + B.KernelHat + B.DenomHat + B.Tgv + FftwScratchAllowance;
    return (double)Sum;
}

// Stops at the first failure, so that one message names it.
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
    if (S->Pool) {
        SolverFirstTouch(S, S->DataHat, B.DataHat);
        SolverFirstTouch(S, S->SolveHat, B.SolveHat);
        SolverFirstTouch(S, S->DataBuf, B.DataBuf);
        SolverFirstTouch(S, S->SolveBuf, B.SolveBuf);
        SolverFirstTouch(S, S->KernelHat, B.KernelHat);
        SolverFirstTouch(S, S->DenomHat, B.DenomHat);
    }
    return 1;
}

// fftwf_malloc prints nothing when it fails.
void *FftwAlloc(uint64_t Bytes)
{
    void *Block = fftwf_malloc(Bytes ? (size_t)Bytes : 1);
    if (!Block)
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "Memory allocation of %llu bytes for the transform buffers failed.\n",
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
    Fail(KELVO_ERROR_OUT_OF_MEMORY, "The transforms of a %dx%dx%d restoration could not be planned.\n", S->Width,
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
// denominator vanish (or turn NaN), and the iteration would silently produce NaNs; so does a sum
// beyond single precision, the kernel transform's. With a negative sum the fit of K u to f
// makes u the negated picture (black once clipped to 0..1 for writing), never what was meant.
int CheckKernel(const VeskOpt &Opt)
{
    if (Opt.KernelWidth <= 0 || Opt.KernelHeight <= 0) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel has no elements.\n");
        return 0;
    }
    double Sum = 0.0;
    const size_t Count = (size_t)Opt.KernelWidth * Opt.KernelHeight;
    for (size_t i = 0; i < Count; i++)
        Sum += Opt.Kernel[i];
    if (!std::isfinite(Sum) || Sum == 0.0 || std::fabs(Sum) > std::numeric_limits<float>::max()) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel must have a finite, nonzero sum.\n");
        return 0;
    }
    if (Sum < 0.0) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel must have a positive sum.\n");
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
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Parameter lambda must be positive and finite.\n");
        return 0;
    }
    if (!Positive(O.Gamma1)) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Parameter gamma1 must be positive and finite.\n");
        return 0;
    }
    if (SplitZ && !Positive(O.Gamma2)) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Parameter gamma2 must be positive and finite.\n");
        return 0;
    }
    if (O.Range && !(O.RangeLow <= O.RangeHigh)) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Parameter range must be two bounds lo,hi with lo <= hi.\n");
        return 0;
    }
    if (O.Prior == VESK_PRIOR_TGV && !(Positive(O.TgvAlpha0) && Positive(O.TgvAlpha1))) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Parameter tgv must be two positive weights alpha0,alpha1.\n");
        return 0;
    }
    if (O.Prior == VESK_PRIOR_HUBER && !(O.HuberEpsilon > 0.0f && O.HuberEpsilon <= VESK_HUBER_MAX)) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Parameter huber must be a positive epsilon, at most 1e4.\n");
        return 0;
    }
    if (O.Prior == VESK_PRIOR_SPARSE && !(O.SparseWeight > 0.0f && O.SparseWeight <= VESK_SPARSE_MAX)) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Parameter sparse must be a positive weight, at most 1e4.\n");
        return 0;
    }
    if (O.Range && O.Gamma3 != 0.0f && !Positive(O.Gamma3)) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Parameter gamma3 must be positive and finite, or 0 to have it chosen.\n");
        return 0;
    }
    // Written so that a NaN fails.
    if (!(O.Tol >= 0.0f)) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Parameter tol must be zero or positive.\n");
        return 0;
    }
    if (O.VaryingLambda) {
        for (size_t i = 0; i < LambdaCount; i++) {
            // A zero weight is allowed: it leaves the pixel to the regulariser (inpainting).
            if (!(std::isfinite(O.VaryingLambda[i]) && O.VaryingLambda[i] >= 0.0f)) {
                Fail(KELVO_ERROR_INVALID_ARGUMENT, "Varying lambda must be finite and not negative.\n");
                return 0;
            }
        }
    }
    return 1;
}

// Refuses a run that cannot have the memory it needs, before anything is allocated: otherwise it
// would fail in the middle of the set-up or, with overcommitted memory, be killed by the system
// without a word once it touches the pages.
static int FitsInMemory(double Need)
{
    double Available;
    if (!AvailableMemoryBytes(&Available) || Need <= Available)
        return 1;
    const double GiB = 1073741824.0, MiB = 1048576.0;
    if (Need >= GiB)
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "This restoration needs %.1f GiB; %.1f GiB are available.\n", Need / GiB,
                     Available / GiB);
    else
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "This restoration needs %.0f MiB; %.0f MiB are available.\n", Need / MiB,
                     Available / MiB);
    return 0;
}

int VeskCheckMemory(double Need)
{
    StatusCall Call(KELVO_ERROR_OUT_OF_MEMORY);
    return Call.End(FitsInMemory(Need));
}

void SolverFirstTouch(SolverState *S, void *Block, size_t Bytes)
{
    if (!S->Pool) {
        memset(Block, 0, Bytes);
        return;
    }
    // Fresh blocks of this size come from mmap; with huge pages one fault maps 2 MiB instead of
    // 4 KiB (the kernel may refuse, which costs nothing), and the zeroing runs on every thread.
#ifdef MADV_HUGEPAGE
    const uintptr_t Huge = (uintptr_t)1 << 21;
    const uintptr_t Begin = ((uintptr_t)Block + Huge - 1) & ~(Huge - 1);
    const uintptr_t End = ((uintptr_t)Block + Bytes) & ~(Huge - 1);
    if (End > Begin)
        madvise(reinterpret_cast<void *>(Begin), End - Begin, MADV_HUGEPAGE);
#endif
    char *Bytes0 = static_cast<char *>(Block);
    S->Pool->For(Bytes / 4, RowChunkElements,
                 [&](int, size_t b, size_t e) { memset(Bytes0 + 4 * b, 0, 4 * (e - b)); });
    memset(Bytes0 + Bytes / 4 * 4, 0, Bytes % 4);
}

void SolverClearSplit(SolverState *S)
{
    const size_t N = (size_t)S->Width * S->Height * S->NumChannels;
    SolverFirstTouch(S, S->d, sizeof(NumVec2) * N);
    SolverFirstTouch(S, S->dMinusB, sizeof(NumVec2) * N);
}

void SolverForRows(SolverState *S, int Rows, int Width, const std::function<void(int, int)> &Fun)
{
    if (!S->Pool) {
        Fun(0, Rows);
        return;
    }
    const size_t Grain = std::max<size_t>(1, RowChunkElements / (size_t)std::max(Width, 1));
    S->Pool->For((size_t)Rows, Grain, [&](int, size_t Begin, size_t End) { Fun((int)Begin, (int)End); });
}

