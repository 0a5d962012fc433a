// Fast mode on the mirrored model: the same iteration as exact mode, its element-wise passes split
// by rows over a worker pool and its transforms threaded (and planned with FFTW_MEASURE on
// request). Each element is computed as in exact mode; what differs is the order of the sums
// behind Delta (per chunk, in double, then in chunk order) and whatever FFTW's threaded or
// measured plans do differently.
#include "vesk.h"

#include "basic.h"
#include "vesk_fastdct.h"
#include "vesk_fftw.h"
#include "vesk_internal.h"
#include "vesk_parallel.h"
#include "vesk_wisdom.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

struct FastDctDeleter {
    void operator()(FastDct *T) const { FastDctRelease(T); }
};

struct FastEngine {
    std::unique_ptr<WorkerPool> Pool;
    int Threads = 1;
    unsigned Flags = ExactPlanFlags;
    std::vector<double> Partial; // one sum per chunk
    // The DCT path's transforms, through real FFTs (FFTW's REDFT kinds are not vectorised). On
    // the Fourier path, the DCT-II of the picture's own size that gives the spectrum of its
    // mirrored extension (below), with the buffer for its coefficients and the phase factors.
    std::unique_ptr<FastDct, FastDctDeleter> Dct;
    std::unique_ptr<float[], FftwFree> Coef;
    std::vector<float> PhaseY, PhaseX; // e^(i pi l / 2H), l < 2H; e^(i pi m / 2W), m <= W
    // The Fourier path's inverse transforms, of which only the picture's quarter of the
    // extension is read: column transforms of every spectrum column, in blocks of ColSize, then
    // row transforms of the first H rows only, in blocks of RowSize. [1] is for a shorter last
    // block (null when there is none).
    int ColSize = 0, ColCount = 0, ColLast = 0, RowSize = 0, RowCount = 0, RowLast = 0;
    PlanPtr ColInverse[2], RowInverse[2];
    std::unique_ptr<fftwf_complex[], FftwFree> ColScratch; // ColSize x 2H per chunk of the pool
    int ColChunks = 0;
};

namespace {

template <typename F> void ForRows(SolverState *S, int Rows, int Width, F &&Fun)
{
    const size_t Grain = std::max<size_t>(1, RowChunkElements / (size_t)std::max(Width, 1));
    S->Fast->Pool->For((size_t)Rows, Grain,
                       [&](int, size_t Begin, size_t End) { Fun((int)Begin, (int)End); });
}

template <typename F> void ForElements(SolverState *S, size_t Count, F &&Fun)
{
    S->Fast->Pool->For(Count, RowChunkElements, [&](int, size_t Begin, size_t End) { Fun(Begin, End); });
}

// The elements of NumChannels planes of Count coefficients, by Fun(Plane, j0, j1) over runs of
// one plane: coefficient j of plane k is element Count k + j, and the kernel's is j.
template <typename F> void ForPlaneRuns(SolverState *S, size_t Count, F &&Fun)
{
    ForElements(S, Count * S->NumChannels, [&](size_t Begin, size_t End) {
        while (Begin < End) {
            const size_t k = Begin / Count, j0 = Begin - Count * k;
            const size_t j1 = std::min(Count, j0 + (End - Begin));
            Fun(k, j0, j1);
            Begin += j1 - j0;
        }
    });
}

// Rhs := (Rhs' - Rhs) / Denom, as exact mode's DivideByDenominator, over all planes at once.
void Divide(SolverState *S, float *Solve, const float *Data, size_t Count, int Parts)
{
    const float *Denom = S->DenomHat;
    ForPlaneRuns(S, Count, [&](size_t k, size_t j0, size_t j1) {
        float *B = Solve + Parts * Count * k;
        const float *A = Data + Parts * Count * k;
        if (Parts == 1) {
            for (size_t j = j0; j < j1; j++)
                B[j] = (A[j] - B[j]) / Denom[j];
        } else {
            for (size_t j = j0; j < j1; j++) {
                B[2 * j] = (A[2 * j] - B[2 * j]) / Denom[j];
                B[2 * j + 1] = (A[2 * j + 1] - B[2 * j + 1]) / Denom[j];
            }
        }
    });
}

// u := the solution, and Delta, with the squared changes summed per chunk.
float Update(SolverState *S)
{
    const int W = S->Width, H = S->Height, Rows = H * S->NumChannels;
    const size_t PW = (size_t)S->ExtWidth, PlaneExt = PW * S->ExtHeight;
    const size_t Grain = std::max<size_t>(1, RowChunkElements / (size_t)W);
    WorkerPool &Pool = *S->Fast->Pool;
    std::vector<double> &Partial = S->Fast->Partial;
    Partial.assign((size_t)Pool.Chunks((size_t)Rows, Grain), 0.0);
    Pool.For((size_t)Rows, Grain, [&](int Chunk, size_t Begin, size_t End) {
        double Sum = 0.0;
        for (size_t r = Begin; r < End; r++) {
            const size_t k = r / H, y = r % H;
            const float *New = S->SolveBuf + PlaneExt * k + PW * y;
            float *Old = S->u + (size_t)W * r;
            for (int x = 0; x < W; x++) {
                const double Diff = (double)New[x] - (double)Old[x];
                Sum += Diff * Diff;
                Old[x] = New[x];
            }
        }
        Partial[(size_t)Chunk] = Sum;
    });
    double Sum = 0.0;
    for (double p : Partial)
        Sum += p;
    return (float)(std::sqrt(Sum) / (double)S->NormF);
}

// Data := Alpha conj(K) Data (Parts 2) or Alpha K Data (Parts 1), the fidelity term's transform.
void ApplyAdjoint(SolverState *S, float *Data, size_t Count, int Parts)
{
    const float Alpha = S->Alpha;
    const float *K = static_cast<const float *>(S->KernelHat);
    ForPlaneRuns(S, Count, [&](size_t k, size_t j0, size_t j1) {
        float *A = Data + Parts * Count * k;
        for (size_t j = j0; j < j1; j++) {
            if (Parts == 1) {
                A[j] = (K[j] * Alpha) * A[j];
            } else {
                const float kr = K[2 * j], ki = K[2 * j + 1];
                const float ar = A[2 * j], ai = A[2 * j + 1];
                A[2 * j] = (kr * ar + ki * ai) * Alpha;
                A[2 * j + 1] = (kr * ai - ki * ar) * Alpha;
            }
        }
    });
}

// Data := K Solve, the blur of the new estimate from its coefficients.
void ApplyKernel(SolverState *S, float *Data, const float *Solve, size_t Count, int Parts)
{
    const float *K = static_cast<const float *>(S->KernelHat);
    ForPlaneRuns(S, Count, [&](size_t k, size_t j0, size_t j1) {
        float *A = Data + Parts * Count * k;
        const float *B = Solve + Parts * Count * k;
        for (size_t j = j0; j < j1; j++) {
            if (Parts == 1) {
                A[j] = K[j] * B[j];
            } else {
                const float kr = K[2 * j], ki = K[2 * j + 1];
                const float br = B[2 * j], bi = B[2 * j + 1];
                A[2 * j] = br * kr - bi * ki;
                A[2 * j + 1] = br * ki + bi * kr;
            }
        }
    });
}

} // namespace

int FastThreadsStart(const VeskOpt &Opt, std::unique_ptr<WorkerPool> *Pool, int *Threads)
{
    *Threads = Opt.Threads > 0 ? Opt.Threads : VeskAvailableProcessors();
    *Pool = WorkerPool::Create(*Threads);
    if (!*Pool) {
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "Out of memory.\n");
        return 0;
    }
    if (*Threads > 1 && !FftwThreadsReady()) {
        Fail(KELVO_ERROR_INTERNAL, "FFTW's threads could not be started.\n");
        return 0;
    }
    return 1;
}

int FastSetup(SolverState *S)
{
    std::unique_ptr<FastEngine> F(new (std::nothrow) FastEngine);
    if (!F) {
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "Out of memory.\n");
        return 0;
    }
    if (!FastThreadsStart(S->Opt, &F->Pool, &F->Threads))
        return 0;
    F->Flags = PlanFlagsFor(S->Opt);
    // Plans measured by an earlier run come back from the wisdom without measuring again.
    if (S->Opt.PlanMeasure)
        WisdomLoad();
    S->Pool = F->Pool.get();
    S->Fast = F.release();
    return 1;
}

void FastPlanned(SolverState *S)
{
    if (S->Fast && S->Opt.PlanMeasure)
        WisdomSave();
}

void FastRelease(SolverState *S)
{
    delete S->Fast;
    S->Fast = nullptr;
    S->Pool = nullptr;
}

int FastDctPlans(SolverState *S)
{
    S->Fast->Dct.reset(FastDctCreate(S->Width, S->Height, S->NumChannels, S->Fast->Flags,
                                     S->Fast->Pool.get()));
    return S->Fast->Dct != nullptr;
}

int FastDctKernel(SolverState *S, const float *Quarter, int Rows, int Cols)
{
    const int W = S->Width, H = S->Height;
    if (Rows > 64 || Cols > 64 || Rows >= H || Cols >= W)
        return 0;
    const double Pi = 3.141592653589793;
    // DCT-I weights: the first cell once, every other cell of the corner twice (the far edges,
    // weighted once, are out of reach here).
    std::vector<double> CosX((size_t)Cols * W), CosY((size_t)Rows * H);
    for (int m = 0; m < Cols; m++)
        for (int x = 0; x < W; x++)
            CosX[(size_t)W * m + x] = (m ? 2.0 : 1.0) * std::cos(Pi * m * x / W);
    for (int l = 0; l < Rows; l++)
        for (int y = 0; y < H; y++)
            CosY[(size_t)H * l + y] = (l ? 2.0 : 1.0) * std::cos(Pi * l * y / H);
    // Per corner row, its cosine sum along x; then those along y.
    std::vector<double> RowSums((size_t)Rows * W, 0.0);
    for (int l = 0; l < Rows; l++)
        for (int m = 0; m < Cols; m++) {
            const double q = Quarter[(size_t)(W + 1) * l + m];
            if (q != 0.0)
                for (int x = 0; x < W; x++)
                    RowSums[(size_t)W * l + x] += q * CosX[(size_t)W * m + x];
        }
    float *KernelHat = static_cast<float *>(S->KernelHat);
    ForRows(S, H, W * Rows, [&](int Begin, int End) {
        std::vector<double> Acc((size_t)W);
        for (int y = Begin; y < End; y++) {
            std::fill(Acc.begin(), Acc.end(), 0.0);
            for (int l = 0; l < Rows; l++) {
                const double c = CosY[(size_t)H * l + y];
                const double *R = RowSums.data() + (size_t)W * l;
                for (int x = 0; x < W; x++)
                    Acc[(size_t)x] += c * R[x];
            }
            for (int x = 0; x < W; x++)
                KernelHat[(size_t)W * y + x] = (float)Acc[(size_t)x];
        }
    });
    return 1;
}

namespace {

// Buf := the first H rows of every plane of the inverse r2c transform of Hat (2H rows of W + 1
// per plane), the rest of Buf left as it was; Hat is destroyed. Half the row transforms of the
// whole extension are left out. The column transforms run on blocks of columns copied into
// scratch of their own: in place, with rows of W + 1 values as the stride, FFTW's plans take
// two to three times as long (on 2 x 1536 rows of 2049, with every row on another page).
void QuarterInverse(SolverState *S, fftwf_complex *Hat, float *Buf)
{
    FastEngine &F = *S->Fast;
    const int W = S->Width, NC = S->NumChannels, PH = S->ExtHeight, CS = F.ColSize;
    const size_t HatRow = (size_t)W + 1, HatPlane = HatRow * (size_t)PH;
    const size_t PW = (size_t)S->ExtWidth, PlaneExt = PW * PH;
    WorkerPool &Pool = *F.Pool;
    Pool.For((size_t)F.ColCount * NC, 1, [&](int Chunk, size_t Begin, size_t End) {
        fftwf_complex *Block = F.ColScratch.get() + (size_t)CS * PH * Chunk;
        for (size_t Task = Begin; Task < End; Task++) {
            const int b = (int)(Task % (size_t)F.ColCount);
            const bool Last = b == F.ColCount - 1 && F.ColInverse[1];
            const size_t Columns = Last ? (size_t)F.ColLast : (size_t)CS;
            fftwf_complex *Source = Hat + HatPlane * (Task / (size_t)F.ColCount) + (size_t)CS * b;
            for (int y = 0; y < PH; y++)
                memcpy(Block + (size_t)CS * y, Source + HatRow * y, sizeof(fftwf_complex) * Columns);
            fftwf_execute_dft(F.ColInverse[Last ? 1 : 0].get(), Block, Block);
            for (int y = 0; y < PH; y++)
                memcpy(Source + HatRow * y, Block + (size_t)CS * y, sizeof(fftwf_complex) * Columns);
        }
    });
    Pool.For((size_t)F.RowCount * NC, 1, [&](int, size_t Begin, size_t End) {
        for (size_t Task = Begin; Task < End; Task++) {
            const int b = (int)(Task % (size_t)F.RowCount);
            const size_t k = Task / (size_t)F.RowCount, y = (size_t)F.RowSize * b;
            const bool Last = b == F.RowCount - 1 && F.RowInverse[1];
            fftwf_execute_dft_c2r(F.RowInverse[Last ? 1 : 0].get(), Hat + HatPlane * k + HatRow * y,
                                  Buf + PlaneExt * k + PW * y);
        }
    });
}

// QuarterInverse's column blocks and the chunks the pool makes of them (at most one per thread).
void ColumnBlocks(int Width, int NumChannels, int Threads, int *Size, int *Count, int *Chunks)
{
    *Size = std::min(16, Width + 1);
    *Count = (Width + 1 + *Size - 1) / *Size;
    *Chunks = (int)std::min<int64_t>((int64_t)*Count * NumChannels, std::max(Threads, 1));
}

// The plans of QuarterInverse, made before the state's buffers hold anything and run on blocks
// of both states' buffers. Blocks of 8 rows start as aligned as the buffers (to 64 bytes); the
// later planes do too unless a spectrum plane is an odd number of 32-byte units, and then the
// row plans are made for unaligned arrays (without the SIMD kernels that need alignment). Every
// chunk's column scratch is aligned as fftwf_malloc aligns.
int QuarterInversePlans(SolverState *S)
{
    FastEngine &F = *S->Fast;
    const int W = S->Width, H = S->Height, HatRow = W + 1, PW = S->ExtWidth, PH = S->ExtHeight;
    const size_t HatPlaneBytes = sizeof(fftwf_complex) * (size_t)HatRow * PH;
    const bool Aligned = S->NumChannels == 1 || HatPlaneBytes % 64 == 0;
    const unsigned Flags = F.Flags | FFTW_DESTROY_INPUT;
    const unsigned PlaneFlags = Flags | (Aligned ? 0u : (unsigned)FFTW_UNALIGNED);
    fftwf_complex *Hat = static_cast<fftwf_complex *>(S->SolveHat);
    float *Buf = S->SolveBuf;
    ColumnBlocks(W, S->NumChannels, F.Pool->Threads(), &F.ColSize, &F.ColCount, &F.ColChunks);
    F.ColLast = HatRow - (F.ColCount - 1) * F.ColSize;
    const int RowTarget = std::max(1, (int)(RowChunkElements / (size_t)PW));
    F.RowSize = std::min(H, (RowTarget + 7) / 8 * 8);
    F.RowCount = (H + F.RowSize - 1) / F.RowSize;
    F.RowLast = H - (F.RowCount - 1) * F.RowSize;
    F.ColScratch.reset(fftwf_alloc_complex((size_t)F.ColSize * PH * F.ColChunks));
    if (!F.ColScratch)
        return 0;
    auto Columns = [&](fftwf_complex *Array, int Stride, int Count, unsigned ColFlags) {
        const fftwf_iodim Dim = {PH, Stride, Stride};
        const fftwf_iodim Many = {Count, 1, 1};
        return MakePlan(1, [&] {
            return fftwf_plan_guru_dft(1, &Dim, 1, &Many, Array, Array, FFTW_BACKWARD, ColFlags);
        });
    };
    auto Rows = [&](int Count) {
        int n = PW;
        return MakePlan(1, [&] {
            return fftwf_plan_many_dft_c2r(1, &n, Count, Hat, nullptr, 1, HatRow, Buf, nullptr, 1,
                                           PW, PlaneFlags);
        });
    };
    const bool Short[2] = {false, F.ColLast != F.ColSize};
    for (int i = 0; i < 2; i++) {
        if (!Short[i] && i == 1)
            break;
        const int Count = i ? F.ColLast : F.ColSize;
        F.ColInverse[i].reset(Columns(F.ColScratch.get(), F.ColSize, Count, Flags));
    }
    F.RowInverse[0].reset(Rows(F.RowSize));
    if (F.RowLast != F.RowSize)
        F.RowInverse[1].reset(Rows(F.RowLast));
    return F.ColInverse[0] && F.RowInverse[0] && (!Short[1] || F.ColInverse[1]) &&
           (F.RowLast == F.RowSize || F.RowInverse[1]);
}

} // namespace

double FastExtraBytes(int Width, int Height, int NumChannels, int Dct, int Threads)
{
    if (Dct)
        return FastDctBytes(Width, Height, NumChannels);
    int Size, Count, Chunks;
    ColumnBlocks(Width, NumChannels, Threads > 0 ? Threads : VeskAvailableProcessors(), &Size, &Count,
                 &Chunks);
    const double Coef = sizeof(float) * (double)Width * Height * NumChannels;
    const double ColScratch = sizeof(fftwf_complex) * (double)Size * 2.0 * Height * Chunks;
    return FastDctBytes(Width, Height, NumChannels) + Coef + ColScratch;
}

FastDct *FastDctOf(SolverState *S)
{
    return S->Fast && S->ExtWidth == S->Width ? S->Fast->Dct.get() : nullptr;
}

int FastQuarterInverse(SolverState *S, float *Hat, float *Buf)
{
    if (!S->Fast || !S->Fast->ColInverse[0])
        return 0;
    if (Hat && Buf)
        QuarterInverse(S, reinterpret_cast<fftwf_complex *>(Hat), Buf);
    return 1;
}


int FastExecute(SolverState *S, int Which)
{
    if (S->Fast->Dct && S->ExtWidth == S->Width) {
        FastDct *T = S->Fast->Dct.get();
        float *DataHat = static_cast<float *>(S->DataHat), *SolveHat = static_cast<float *>(S->SolveHat);
        switch (Which) {
        case DATA_FORWARD:
            FastDctForward(T, S->DataBuf, DataHat);
            break;
        case DATA_INVERSE:
            FastDctInverse(T, DataHat, S->DataBuf);
            break;
        case SOLVE_FORWARD:
            FastDctForward(T, S->SolveBuf, SolveHat);
            break;
        default:
            FastDctInverse(T, SolveHat, S->SolveBuf);
            break;
        }
        return 1;
    }
    if (S->Fast->ColInverse[0] && (Which == DATA_INVERSE || Which == SOLVE_INVERSE)) {
        if (Which == DATA_INVERSE)
            QuarterInverse(S, static_cast<fftwf_complex *>(S->DataHat), S->DataBuf);
        else
            QuarterInverse(S, static_cast<fftwf_complex *>(S->SolveHat), S->SolveBuf);
        return 1;
    }
    return 0;
}

int FastPlanThreads(const SolverState *S)
{
    return FftThreadsFor(S->Fast->Threads, (double)S->ExtWidth * S->ExtHeight);
}

unsigned FastPlanFlags(const SolverState *S)
{
    return S->Fast->Flags;
}

float FastUUpdate(SolverState *S)
{
    return Update(S);
}

void FastZSolve(SolverState *S)
{
    ForRows(S, S->Height * S->NumChannels, S->Width,
            [&](int Begin, int End) { ZSolveRows(S, Begin, End); });
}

namespace {

// Hat := the r2c spectrum (2H rows of W + 1) of the mirrored 2W x 2H extension of Buf's W x H
// planes, which Buf holds one after another; Buf is destroyed. The extension's transform is its
// DCT-II times a phase: along an axis of N, X(k) = e^(i pi k / 2N) C(k), with C(2N - k) = -C(k)
// and C(N) = 0; in two dimensions the phases and the signs multiply. A DCT of W x H costs a
// quarter of the FFT of the extension.
void MirroredForward(SolverState *S, float *Buf, float *Hat)
{
    FastEngine &F = *S->Fast;
    const int W = S->Width, H = S->Height, PH = S->ExtHeight;
    const size_t Plane = (size_t)W * H, HatPlane = (size_t)PH * (W + 1);
    FastDctForward(F.Dct.get(), Buf, F.Coef.get());
    const float *C = F.Coef.get();
    ForRows(S, PH * S->NumChannels, W + 1, [&](int Row0, int Row1) {
        for (int r = Row0; r < Row1; r++) {
            const int k = r / PH, l = r % PH;
            float *Out = Hat + 2 * (HatPlane * k + (size_t)(W + 1) * l);
            if (l == H) {
                std::fill(Out, Out + 2 * (W + 1), 0.0f);
                continue;
            }
            const float Sign = l < H ? 1.0f : -1.0f;
            const float *Row = C + Plane * k + (size_t)W * (l < H ? l : PH - l);
            const float yr = F.PhaseY[2 * l], yi = F.PhaseY[2 * l + 1];
            for (int m = 0; m < W; m++) {
                const float xr = F.PhaseX[2 * m], xi = F.PhaseX[2 * m + 1];
                const float v = Sign * Row[m];
                Out[2 * m] = (yr * xr - yi * xi) * v;
                Out[2 * m + 1] = (yr * xi + yi * xr) * v;
            }
            Out[2 * W] = Out[2 * W + 1] = 0.0f;
        }
    });
}

} // namespace

int FastMirroredSpectrum(SolverState *S, float *Buf, float *Hat)
{
    if (!S->Fast || !S->Fast->Dct || S->ExtWidth == S->Width)
        return 0;
    if (Buf && Hat)
        MirroredForward(S, Buf, Hat);
    return 1;
}

int FastSpectrumOfMirrored(SolverState *S, const float *Picture, float *Hat)
{
    if (!S->Fast || !S->Fast->Dct || S->ExtWidth == S->Width)
        return 0;
    memcpy(S->DataBuf, Picture, sizeof(float) * (size_t)S->Width * S->Height * S->NumChannels);
    MirroredForward(S, S->DataBuf, Hat);
    return 1;
}

int FastFourierPlans(SolverState *S)
{
    FastEngine &F = *S->Fast;
    const int W = S->Width, H = S->Height;
    F.Dct.reset(FastDctCreate(W, H, S->NumChannels, F.Flags, F.Pool.get()));
    F.Coef.reset(static_cast<float *>(fftwf_malloc(sizeof(float) * (size_t)W * H * S->NumChannels)));
    if (!F.Dct || !F.Coef)
        return 0;
    const double Pi = 3.141592653589793;
    F.PhaseY.resize(4 * (size_t)H);
    for (int l = 0; l < 2 * H; l++) {
        F.PhaseY[2 * (size_t)l] = (float)std::cos(Pi * l / (2.0 * H));
        F.PhaseY[2 * (size_t)l + 1] = (float)std::sin(Pi * l / (2.0 * H));
    }
    F.PhaseX.resize(2 * ((size_t)W + 1));
    for (int m = 0; m <= W; m++) {
        F.PhaseX[2 * (size_t)m] = (float)std::cos(Pi * m / (2.0 * W));
        F.PhaseX[2 * (size_t)m + 1] = (float)std::sin(Pi * m / (2.0 * W));
    }
    return QuarterInversePlans(S);
}

namespace {

// One of S's four transforms, fast mode's way where it has one.
void Execute(SolverState *S, int Which)
{
    const fftwf_plan Plans[] = {S->DataForward, S->DataInverse, S->SolveForward, S->SolveInverse};
    if (!FastExecute(S, Which))
        fftwf_execute(Plans[Which]);
}

} // namespace

float FastUSolve(SolverState *S)
{
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    float *Data = static_cast<float *>(S->DataHat);
    float *Solve = static_cast<float *>(S->SolveHat);
    const bool Dct = S->ExtWidth == W;
    const size_t Count = Dct ? (size_t)W * H : (size_t)S->ExtHeight * (W + 1);
    const int Parts = Dct ? 1 : 2;

    // Both transforms start from pictures of the state's size: the DCT path transforms them as
    // they are, the Fourier path their mirrored extensions, whose spectra come from their DCTs.
    auto Forward = [&](float *Buf, float *Hat, int Which) {
        if (Dct)
            Execute(S, Which);
        else
            MirroredForward(S, Buf, Hat);
    };
    if (S->SplitZ) {
        ForElements(S, (size_t)W * H * NC, [&](size_t Begin, size_t End) {
            memcpy(S->DataBuf + Begin, S->zMinusB + Begin, sizeof(float) * (End - Begin));
        });
        Forward(S->DataBuf, Data, DATA_FORWARD);
        ApplyAdjoint(S, Data, Count, Parts);
    }
    ForRows(S, H * NC, W, [&](int Begin, int End) {
        DivergenceRows(S->SolveBuf, W, H, S->dMinusB, W, H, Begin, End);
        if (S->Opt.Range)
            RangeRhsRows(S, W, H, Begin, End);
    });
    Forward(S->SolveBuf, Solve, SOLVE_FORWARD);
    Divide(S, Solve, Data, Count, Parts);
    if (S->SplitZ) {
        ApplyKernel(S, Data, Solve, Count, Parts);
        Execute(S, DATA_INVERSE);
    }
    Execute(S, SOLVE_INVERSE);
    return Update(S);
}
