#include "vesk_fastdct.h"

#include "vesk_fftw.h"
#include "vesk_parallel.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// The method, per axis of length N:
//
// Forward. v[m] = x[2m] and v[N-1-m] = x[2m+1] (the even samples, then the odd ones backwards)
// turn cos(pi (2n+1) k / 2N) at the sample n that lands on m into cos(2 pi m k / N + pi k / 2N).
// With V the DFT of v and w_k = exp(-i pi k / 2N), the 2-D DCT-II is
//     Y(ky, kx) = 2 Re[wy (wx V(ky, kx) + conj(wx) V(ky, W-kx))].
// The r2c keeps kx <= W/2 only, V(ky, W-kx) = conj(V(H-ky, kx)), and the four outputs at
// (ky or H-ky, kx or W-kx) come from the same two spectrum values V(ky, kx) and V(H-ky, kx).
//
// Inverse. V(k) = conj(w_k) (X(k) - i X(N-k)), X(N) = 0, has the DCT-III, reordered as above, as
// its unnormalised inverse DFT; on both axes
//     V(ky, kx) = conj(wy wx) [(X(ky, kx) - X(H-ky, W-kx)) - i (X(H-ky, kx) + X(ky, W-kx))],
// again four coefficients for the two spectrum values.
//
// Row ky = 0 pairs with itself in the spectrum (row H is row 0) and with a row of zeros among
// the coefficients (X(H, .) = 0); ky = H/2 for even H is its own partner. Along a row, kx = 0 and
// kx = W/2 for even W are the same cases.
//
// Each 2-D FFT is done as FFTW does it, row transforms and then column transforms, but in blocks
// on the worker pool, so that the reordering happens in cache: forward, a block of rows is
// reordered into scratch and transformed from there into the spectrum; the inverse transforms a
// block of spectrum rows into scratch and puts the samples back in order from there. The row
// scratch lies in the array that is free at the time (Out forward, In backward), at the rows of
// the chunk that uses it, so that chunks never share it. The twiddles are a pass of their own
// over pairs of whole rows: fused with the column transforms they would write (or read) short
// segments of four rows far apart, which costs more than the pass.

namespace {

template <typename T> using FftwArray = std::unique_ptr<T[], FftwFree>;

// Elements worth a chunk of work on the pool, and about what one block of the row scratch should
// hold so that it stays in the level-2 cache with its spectrum rows.
const size_t ChunkElements = 16384;

// Spectrum columns per column transform: FFTW runs blocks of 16 to 256 columns of a 2048 x 1536
// plane about as fast, and narrow ones give the pool many tasks to balance.
const int ColumnBlock = 32;

// n items in Count blocks of Size, the last one of Last (1 .. Size) items.
struct Blocks {
    int Size, Count, Last;
};

// Blocks of Size (a multiple of Multiple) as close to Target as the blocks' balance allows.
Blocks SplitInto(int n, int Target, int Multiple)
{
    if (n <= Target)
        return {n, 1, n};
    int Count = (n + Target - 1) / Target;
    const int Size = ((n + Count - 1) / Count + Multiple - 1) / Multiple * Multiple;
    Count = (n + Size - 1) / Size;
    return {Size, Count, n - (Count - 1) * Size};
}

size_t Grain(size_t TaskElements)
{
    return TaskElements >= ChunkElements ? 1 : (ChunkElements + TaskElements - 1) / TaskElements;
}

// A spectrum row: W / 2 + 1 complex values, padded to a multiple of 4 (32 bytes), so that every
// row and every column block starts as aligned as the buffer and one plan serves them all.
int SpectrumRow(int W)
{
    return (W / 2 + 1 + 3) / 4 * 4;
}

// Rows of the row scratch per block, a multiple of 8 so that each chunk's scratch keeps the
// 32-byte alignment of the caller's array whatever the width.
int RowBlockSize(int W)
{
    const int Rows = (int)std::max<size_t>(1, ChunkElements / (size_t)W);
    return (Rows + 7) / 8 * 8;
}

size_t HatCount(int W, int H, int NC)
{
    return (size_t)SpectrumRow(W) * (size_t)H * (size_t)NC;
}

size_t TableCount(int W, int H)
{
    return 2 * (size_t)(W / 2 + 1) + 4 * (size_t)(H / 2 + 1);
}

} // namespace

struct FastDct {
    int W = 0, H = 0, NC = 0;
    int HatRow = 0;          // complex values per spectrum row, padded
    size_t Plane = 0;        // W * H
    size_t HatPlane = 0;     // HatRow * H
    Blocks RowBlocks{}, ColBlocks{};
    WorkerPool *Pool = nullptr;
    FftwArray<fftwf_complex> Hat;
    // cos and sin of pi kx / 2W (kx = 0 .. W/2) and of pi ky / 2H (ky = 0 .. H/2), in one block;
    // the forward pass's factor 2 of FFTW's convention is folded into Cy2 and Sy2 (exactly: a
    // power of two).
    FftwArray<float> Tables;
    const float *Cx = nullptr, *Sx = nullptr, *Cy = nullptr, *Sy = nullptr, *Cy2 = nullptr,
                *Sy2 = nullptr;
    // [0] for the full blocks, [1] for a shorter last block (null when there is none).
    PlanPtr RowR2c[2], RowC2r[2], ColForward[2], ColBackward[2];

    template <typename F> void Run(size_t Count, size_t TaskElements, F &&Fun)
    {
        if (Pool)
            Pool->For(Count, Grain(TaskElements), Fun);
        else
            Fun(0, (size_t)0, Count);
    }
};

namespace {

fftwf_plan PlanFor(const PlanPtr *Plans, const Blocks &B, int Block)
{
    return (Block == B.Count - 1 && B.Last != B.Size ? Plans[1] : Plans[0]).get();
}

int BlockLength(const Blocks &B, int Block)
{
    return Block == B.Count - 1 ? B.Last : B.Size;
}

// Forward reordering of one row: even samples first, then the odd ones backwards.
inline void SplitRow(const float *__restrict In, float *__restrict Out, int W)
{
    float *__restrict Back = Out + (W - 1);
    const int Pairs = W / 2;
    for (int c = 0; c < Pairs; c++) {
        Out[c] = In[2 * c];
        Back[-c] = In[2 * c + 1];
    }
    if (W % 2)
        Out[Pairs] = In[W - 1];
}

// The inverse of SplitRow.
inline void MergeRow(const float *__restrict In, float *__restrict Out, int W)
{
    const float *__restrict Back = In + (W - 1);
    const int Pairs = W / 2;
    for (int c = 0; c < Pairs; c++) {
        Out[2 * c] = In[c];
        Out[2 * c + 1] = Back[-c];
    }
    if (W % 2)
        Out[W - 1] = In[Pairs];
}

// The source row of row r of the reordered plane.
inline int SplitSource(int r, int N)
{
    return r < (N + 1) / 2 ? 2 * r : 2 * (N - 1 - r) + 1;
}

// The forward twiddle of A = V(ky, kx) and B = V(H-ky, kx): P = wx A + conj(wx) conj(B) and
// Q = wx A - conj(wx) conj(B), times wy (with its factor 2). The outputs are
// Y(ky, kx) = Pr, Y(H-ky, kx) = -Pi, Y(ky, W-kx) = -Qi, Y(H-ky, W-kx) = -Qr.
struct ForwardTerms {
    float Pr, Pi, Qr, Qi;
};

inline ForwardTerms ForwardElement(const fftwf_complex &A, const fftwf_complex &B, float c,
                                   float s, float cy, float sy)
{
    const float Sr = A[0] + B[0], Si = A[1] + B[1], Dr = A[0] - B[0], Di = A[1] - B[1];
    const float Pr = c * Sr + s * Si, Pi = c * Di - s * Dr;
    const float Qr = c * Dr + s * Di, Qi = c * Si - s * Sr;
    return {cy * Pr + sy * Pi, cy * Pi - sy * Pr, cy * Qr + sy * Qi, cy * Qi - sy * Qr};
}

// Output rows ky (R1) and H-ky (R2, when Pair) from spectrum rows ky (A) and H-ky (B; A itself
// for a single row): columns kx forwards and W-kx backwards.
template <bool Pair>
void ForwardRows(const fftwf_complex *A, const fftwf_complex *B, float *__restrict R1,
                 float *__restrict R2, const FastDct &T, float cy, float sy)
{
    const int W = T.W;
    const float *Cx = T.Cx, *Sx = T.Sx;
    {
        const ForwardTerms t = ForwardElement(A[0], B[0], 1.0f, 0.0f, cy, sy);
        R1[0] = t.Pr;
        if (Pair)
            R2[0] = -t.Pi;
    }
    const int Mirrored = (W - 1) / 2; // kx = 1 .. this have a distinct W-kx
    float *__restrict R1b = R1 + W;
    for (int kx = 1; kx <= Mirrored; kx++) {
        const ForwardTerms t = ForwardElement(A[kx], B[kx], Cx[kx], Sx[kx], cy, sy);
        R1[kx] = t.Pr;
        R1b[-kx] = -t.Qi;
        if (Pair) {
            R2[kx] = -t.Pi;
            R2[W - kx] = -t.Qr;
        }
    }
    if (W % 2 == 0) {
        const int kx = W / 2;
        const ForwardTerms t = ForwardElement(A[kx], B[kx], Cx[kx], Sx[kx], cy, sy);
        R1[kx] = t.Pr;
        if (Pair)
            R2[kx] = -t.Pi;
    }
}

// The forward twiddle of row pair ky (0 .. H/2) of one plane.
void ForwardPair(const FastDct &T, const fftwf_complex *Hat, float *Out, int ky)
{
    const int W = T.W, H = T.H, ky2 = (H - ky) % H;
    const size_t Row = (size_t)T.HatRow;
    const fftwf_complex *A = Hat + Row * ky;
    float *R1 = Out + (size_t)W * ky;
    if (ky2 != ky)
        ForwardRows<true>(A, Hat + Row * ky2, R1, Out + (size_t)W * ky2, T, T.Cy2[ky], T.Sy2[ky]);
    else
        ForwardRows<false>(A, A, R1, nullptr, T, T.Cy2[ky], T.Sy2[ky]);
}

// The inverse twiddle of a = X(ky, kx), b = X(H-ky, kx), c = X(ky, W-kx), d = X(H-ky, W-kx)
// into V1 = V(ky, kx) and V2 = V(H-ky, kx).
inline void InverseElement(float a, float b, float c, float d, float cx, float sx, float cy,
                           float sy, fftwf_complex &V1, fftwf_complex &V2)
{
    const float e = a - d, f = b + c, g = a + d, h = b - c;
    const float Ur = cx * e + sx * f, Ui = sx * e - cx * f;
    const float Tr = cx * g - sx * h, Ti = sx * g + cx * h;
    V1[0] = cy * Ur - sy * Ui;
    V1[1] = sy * Ur + cy * Ui;
    V2[0] = cy * Tr + sy * Ti;
    V2[1] = cy * Ti - sy * Tr;
}

// The partner of a coefficient row: another row, none (ky = 0: X(H, .) = 0) or itself
// (ky = H/2).
enum class Partner { Other, Zero, Self };

// Spectrum rows ky (V1) and H-ky (V2, when Kind is Other) from coefficient rows ky (R1) and H-ky
// (R2, when Kind is Other).
template <Partner Kind>
void InverseRows(const float *R1, const float *R2, fftwf_complex *__restrict V1,
                 fftwf_complex *__restrict V2, const FastDct &T, float cy, float sy)
{
    const int W = T.W;
    const float *Cx = T.Cx, *Sx = T.Sx;
    // A single row's second result goes to Spare, which nothing reads.
    fftwf_complex Spare;
    auto Second = [&](int kx) -> fftwf_complex & {
        return Kind == Partner::Other ? V2[kx] : Spare;
    };
    auto Partnered = [&](int kx, float Own) {
        return Kind == Partner::Other ? R2[kx] : Kind == Partner::Self ? Own : 0.0f;
    };
    InverseElement(R1[0], Partnered(0, R1[0]), 0.0f, 0.0f, 1.0f, 0.0f, cy, sy, V1[0], Second(0));
    const int Mirrored = (W - 1) / 2;
    for (int kx = 1; kx <= Mirrored; kx++) {
        const float a = R1[kx], c = R1[W - kx];
        InverseElement(a, Partnered(kx, a), c, Partnered(W - kx, c), Cx[kx], Sx[kx], cy, sy,
                       V1[kx], Second(kx));
    }
    if (W % 2 == 0) {
        const int kx = W / 2;
        const float a = R1[kx], b = Partnered(kx, a);
        InverseElement(a, b, a, b, Cx[kx], Sx[kx], cy, sy, V1[kx], Second(kx));
    }
}

// The inverse twiddle of row pair ky (0 .. H/2) of one plane.
void InversePair(const FastDct &T, const float *In, fftwf_complex *Hat, int ky)
{
    const int W = T.W, H = T.H, ky2 = H - ky;
    const size_t Row = (size_t)T.HatRow;
    const float *R1 = In + (size_t)W * ky;
    fftwf_complex *V1 = Hat + Row * ky;
    const float cy = T.Cy[ky], sy = T.Sy[ky];
    if (ky == 0)
        InverseRows<Partner::Zero>(R1, nullptr, V1, nullptr, T, cy, sy);
    else if (ky2 == ky)
        InverseRows<Partner::Self>(R1, nullptr, V1, nullptr, T, cy, sy);
    else
        InverseRows<Partner::Other>(R1, In + (size_t)W * ky2, V1, Hat + Row * ky2, T, cy, sy);
}

// The column transforms of every plane, a block of columns per task.
void Columns(FastDct *T, const PlanPtr *Plans)
{
    const Blocks C = T->ColBlocks;
    fftwf_complex *Hat = T->Hat.get();
    T->Run((size_t)C.Count * T->NC, (size_t)C.Size * T->H * 2, [&](int, size_t Begin, size_t End) {
        for (size_t Task = Begin; Task < End; Task++) {
            const int b = (int)(Task % (size_t)C.Count);
            fftwf_complex *Block =
                Hat + T->HatPlane * (Task / (size_t)C.Count) + (size_t)C.Size * b;
            fftwf_execute_dft(PlanFor(Plans, C, b), Block, Block);
        }
    });
}

// Fun(k, ky) for every row pair ky = 0 .. H/2 of every plane k.
template <typename F> void RowPairs(FastDct *T, F &&Fun)
{
    const size_t Pairs = (size_t)(T->H / 2 + 1);
    T->Run(Pairs * T->NC, 2 * (size_t)T->W, [&](int, size_t Begin, size_t End) {
        for (size_t Task = Begin; Task < End; Task++)
            Fun(Task / Pairs, (int)(Task % Pairs));
    });
}

} // namespace

double FastDctBytes(int Width, int Height, int NumChannels)
{
    if (Width < 2 || Height < 2 || NumChannels < 1)
        return 0;
    return (double)sizeof(FastDct) +
           (double)sizeof(fftwf_complex) * (double)HatCount(Width, Height, NumChannels) +
           (double)sizeof(float) * (double)TableCount(Width, Height);
}

FastDct *FastDctCreate(int Width, int Height, int NumChannels, unsigned PlanFlags, WorkerPool *Pool)
{
    const int W = Width, H = Height, NC = NumChannels;
    if (W < 2 || H < 2 || NC < 1)
        return nullptr;
    // FFTW takes sizes, strides and distances as int.
    const int HatRow = SpectrumRow(W);
    if ((int64_t)H * NC > INT_MAX / 2 || (int64_t)HatRow * H > INT_MAX / 2 ||
        (uint64_t)HatRow * H * NC > SIZE_MAX / sizeof(fftwf_complex))
        return nullptr;

    std::unique_ptr<FastDct> T(new (std::nothrow) FastDct);
    if (!T)
        return nullptr;
    T->W = W;
    T->H = H;
    T->NC = NC;
    T->HatRow = HatRow;
    T->Plane = (size_t)W * H;
    T->HatPlane = (size_t)HatRow * H;
    T->RowBlocks = SplitInto(H * NC, RowBlockSize(W), 8);
    T->ColBlocks = SplitInto(W / 2 + 1, ColumnBlock, 4);
    T->Pool = Pool;
    T->Hat.reset(fftwf_alloc_complex(HatCount(W, H, NC)));
    T->Tables.reset(fftwf_alloc_real(TableCount(W, H)));
    if (!T->Hat || !T->Tables)
        return nullptr;
    float *Next = T->Tables.get();
    auto Take = [&Next](int n) {
        float *p = Next;
        Next += n;
        return p;
    };
    const int Wc = W / 2 + 1, Hc = H / 2 + 1;
    float *Cx = Take(Wc), *Sx = Take(Wc);
    float *Cy = Take(Hc), *Sy = Take(Hc), *Cy2 = Take(Hc), *Sy2 = Take(Hc);
    const double Pi = 3.14159265358979323846;
    for (int k = 0; k < Wc; k++) {
        Cx[k] = (float)std::cos(Pi * k / (2.0 * W));
        Sx[k] = (float)std::sin(Pi * k / (2.0 * W));
    }
    for (int k = 0; k < Hc; k++) {
        Cy[k] = (float)std::cos(Pi * k / (2.0 * H));
        Sy[k] = (float)std::sin(Pi * k / (2.0 * H));
        Cy2[k] = 2.0f * Cy[k];
        Sy2[k] = 2.0f * Sy[k];
    }
    T->Cx = Cx;
    T->Sx = Sx;
    T->Cy = Cy;
    T->Sy = Sy;
    T->Cy2 = Cy2;
    T->Sy2 = Sy2;

    // Row plans are made on one block of real scratch, freed at once; the calls execute them
    // on the caller's arrays, which fftwf_malloc aligns as it aligned this one.
    const Blocks &R = T->RowBlocks, &C = T->ColBlocks;
    FftwArray<float> Real(fftwf_alloc_real((size_t)R.Size * W));
    if (!Real)
        return nullptr;
    // The transforms' inputs are scratch or spectrum rows consumed by the transform.
    const unsigned Flags = (PlanFlags & ~(unsigned)FFTW_PRESERVE_INPUT) | FFTW_DESTROY_INPUT;
    fftwf_complex *Hat = T->Hat.get();
    auto RowPlans = [&](PlanPtr *R2c, PlanPtr *C2r, int Rows) {
        int n = W;
        R2c->reset(MakePlan(1, [&] {
            return fftwf_plan_many_dft_r2c(1, &n, Rows, Real.get(), nullptr, 1, W, Hat, nullptr, 1,
                                           HatRow, Flags);
        }));
        C2r->reset(MakePlan(1, [&] {
            return fftwf_plan_many_dft_c2r(1, &n, Rows, Hat, nullptr, 1, HatRow, Real.get(),
                                           nullptr, 1, W, Flags);
        }));
        return *R2c && *C2r;
    };
    auto ColumnPlans = [&](PlanPtr *Forward, PlanPtr *Backward, int Columns) {
        const fftwf_iodim Dim = {H, HatRow, HatRow};
        const fftwf_iodim Many = {Columns, 1, 1};
        Forward->reset(MakePlan(1, [&] {
            return fftwf_plan_guru_dft(1, &Dim, 1, &Many, Hat, Hat, FFTW_FORWARD, Flags);
        }));
        Backward->reset(MakePlan(1, [&] {
            return fftwf_plan_guru_dft(1, &Dim, 1, &Many, Hat, Hat, FFTW_BACKWARD, Flags);
        }));
        return *Forward && *Backward;
    };
    if (!RowPlans(&T->RowR2c[0], &T->RowC2r[0], R.Size) ||
        (R.Last != R.Size && !RowPlans(&T->RowR2c[1], &T->RowC2r[1], R.Last)) ||
        !ColumnPlans(&T->ColForward[0], &T->ColBackward[0], C.Size) ||
        (C.Last != C.Size && !ColumnPlans(&T->ColForward[1], &T->ColBackward[1], C.Last)))
        return nullptr;
    return T.release();
}

void FastDctRelease(FastDct *T)
{
    delete T;
}

void FastDctForward(FastDct *T, float *In, float *Out)
{
    const int W = T->W, H = T->H;
    const Blocks R = T->RowBlocks;
    fftwf_complex *Hat = T->Hat.get();
    T->Run((size_t)R.Count, (size_t)R.Size * W, [&](int, size_t Begin, size_t End) {
        float *Scratch = Out + (size_t)R.Size * W * Begin;
        for (int b = (int)Begin; b < (int)End; b++) {
            const int First = R.Size * b, Rows = BlockLength(R, b);
            for (int i = 0; i < Rows; i++) {
                const int Row = First + i, r = Row % H;
                const float *Source = In + T->Plane * (Row / H) + (size_t)W * SplitSource(r, H);
                SplitRow(Source, Scratch + (size_t)W * i, W);
            }
            fftwf_complex *Spectrum = Hat + (size_t)T->HatRow * First;
            fftwf_execute_dft_r2c(PlanFor(T->RowR2c, R, b), Scratch, Spectrum);
        }
    });
    Columns(T, T->ColForward);
    RowPairs(T, [&](size_t k, int ky) {
        ForwardPair(*T, Hat + T->HatPlane * k, Out + T->Plane * k, ky);
    });
}

void FastDctInverse(FastDct *T, float *In, float *Out)
{
    const int W = T->W, H = T->H;
    const Blocks R = T->RowBlocks;
    fftwf_complex *Hat = T->Hat.get();
    RowPairs(T, [&](size_t k, int ky) {
        InversePair(*T, In + T->Plane * k, Hat + T->HatPlane * k, ky);
    });
    Columns(T, T->ColBackward);
    T->Run((size_t)R.Count, (size_t)R.Size * W, [&](int, size_t Begin, size_t End) {
        float *Scratch = In + (size_t)R.Size * W * Begin;
        for (int b = (int)Begin; b < (int)End; b++) {
            const int First = R.Size * b, Rows = BlockLength(R, b);
            fftwf_complex *Spectrum = Hat + (size_t)T->HatRow * First;
            fftwf_execute_dft_c2r(PlanFor(T->RowC2r, R, b), Spectrum, Scratch);
            for (int i = 0; i < Rows; i++) {
                const int Row = First + i, r = Row % H;
                float *Target = Out + T->Plane * (Row / H) + (size_t)W * SplitSource(r, H);
                MergeRow(Scratch + (size_t)W * i, Target, W);
            }
        }
    });
}
