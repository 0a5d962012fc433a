// The element-wise steps of an iteration on the mirrored model: the d-update, the divergence, the
// u-solvers' division by the denominators, the estimate's update with its change, the mirrored
// padding, and the z-steps. Exact mode runs them whole; fast mode runs them over ranges of rows on
// its threads (vesk_fast.cpp).
#include "vesk.h"

#include "vesk_internal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// ---------------------------------------------------------------------------------------------
// Steps shared by the u-solvers

void Divergence(float *Dest, int DestWidth, int DestHeight, const NumVec2 *Field, int Width,
                int Height, int NumChannels)
{
    DivergenceRows(Dest, DestWidth, DestHeight, Field, Width, Height, 0, Height * NumChannels);
}

void DivergenceRows(float *Dest, int DestWidth, int DestHeight, const NumVec2 *Field, int Width,
                    int Height, int Row0, int Row1)
{
    const size_t DestPlane = (size_t)DestWidth * DestHeight;
    const size_t Plane = (size_t)Width * Height;
    const int LastX = Width - 1;
    const int LastY = Height - 1;

    for (int r = Row0; r < Row1; r++) {
        const int k = r / Height, y = r % Height;
        {
            const NumVec2 *F = Field + Plane * k + (size_t)Width * y;
            const NumVec2 *Up = F - Width;
            float *D = Dest + DestPlane * k + (size_t)DestWidth * y;

            if (y == 0) {
                D[0] = F[0].x + F[0].y;
                for (int x = 1; x < LastX; x++)
                    D[x] = (F[x].x - F[x - 1].x) + F[x].y;
                D[LastX] = F[LastX].y;
            } else if (y < LastY) {
                D[0] = (F[0].x + F[0].y) - Up[0].y;
                for (int x = 1; x < LastX; x++)
                    D[x] = ((F[x].x - F[x - 1].x) + F[x].y) - Up[x].y;
                D[LastX] = F[LastX].y - Up[LastX].y;
            } else {
                D[0] = F[0].x;
                for (int x = 1; x < LastX; x++)
                    D[x] = F[x].x - F[x - 1].x;
                D[LastX] = 0.0f;
            }
        }
    }
}

// Rhs := (Rhs' - Rhs) / Denom element by element, where Rhs' is the fidelity term; over NC
// planes of PlaneCount coefficients of Parts floats each (1 real, 2 complex), one shared Denom.
void DivideByDenominator(float *Solve, const float *Data, const float *Denom, size_t PlaneCount,
                         int Parts, int NumChannels)
{
    for (int k = 0; k < NumChannels; k++) {
        float *SolvePlane = Solve + PlaneCount * Parts * k;
        const float *DataPlane = Data + PlaneCount * Parts * k;
        if (Parts == 1) {
            for (size_t j = 0; j < PlaneCount; j++)
                SolvePlane[j] = (DataPlane[j] - SolvePlane[j]) / Denom[j];
        } else {
            for (size_t j = 0; j < PlaneCount; j++) {
                SolvePlane[2 * j] = (DataPlane[2 * j] - SolvePlane[2 * j]) / Denom[j];
                SolvePlane[2 * j + 1] = (DataPlane[2 * j + 1] - SolvePlane[2 * j + 1]) / Denom[j];
            }
        }
    }
}

float UUpdate(SolverState *S)
{
    const int W = S->Width, H = S->Height;
    const size_t PW = (size_t)S->ExtWidth, PlaneExt = PW * S->ExtHeight;
    float *u = S->u;
    float Sum = 0.0f;

    // Summed sequentially in element order so that Delta, and with it the iteration at which
    // convergence is declared, does not depend on the compiler's vectorisation.
    for (int k = 0; k < S->NumChannels; k++) {
        for (int y = 0; y < H; y++) {
            const float *New = S->SolveBuf + PlaneExt * k + PW * y;
            float *Old = u + (size_t)W * (y + (size_t)H * k);
            for (int x = 0; x < W; x++) {
                const float Diff = New[x] - Old[x];
                Sum += Diff * Diff;
                Old[x] = New[x];
            }
        }
    }
    return sqrtf(Sum) / S->NormF;
}

void SymmetricPadding(float *Dest, const float *Src, int Width, int Height, int NumChannels)
{
    SymmetricPaddingRows(Dest, Src, Width, Height, 0, Height * NumChannels);
}

void SymmetricPaddingRows(float *Dest, const float *Src, int Width, int Height, int Row0, int Row1)
{
    const bool InPlace = Src == Dest;
    const size_t PadWidth = 2 * (size_t)Width;
    const size_t PadPlane = PadWidth * 2 * (size_t)Height;

    for (int r = Row0; r < Row1; r++) {
        const int k = r / Height, y = r % Height;
        float *Plane = Dest + PadPlane * k;
        {
            float *Row = Plane + PadWidth * y;
            if (!InPlace)
                memcpy(Row, Src + (size_t)Width * (y + (size_t)Height * k), sizeof(float) * Width);
            for (int i = 0; i < Width; i++)
                Row[Width + i] = Row[Width - 1 - i];
            memcpy(Plane + PadWidth * (2 * (size_t)Height - 1 - y), Row, sizeof(float) * PadWidth);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// d-update: vectorial soft threshold of grad u + (d - dMinusB), coupling the channels of a pixel
// (Huber-TV: the proximal map of the Huber function in its place).

void DUpdate(SolverState *S)
{
    DUpdateRows(S, 0, S->Height);
}

namespace {

// Factor[x] := 1 - T / sqrt(Factor[x]) and Shrink[x] := all ones where Factor[x] > T2 (the
// pixel shrinks); Factor[x] := 0 and Shrink[x] := 0 where it does not (NaN included). The square
// root and the division are correctly rounded in SSE as in scalar code, so four at a time give
// the same floats; the compiler would not vectorise std::sqrt itself, which may set errno.
void ShrinkFactors(float *Factor, uint32_t *Shrink, int W, float T, float T2)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128 Tv = _mm_set1_ps(T), T2v = _mm_set1_ps(T2), One = _mm_set1_ps(1.0f);
    for (; x + 4 <= W; x += 4) {
        const __m128 v = _mm_loadu_ps(Factor + x);
        const __m128 Mask = _mm_cmpgt_ps(v, T2v);
        const __m128 Scale = _mm_sub_ps(One, _mm_div_ps(Tv, _mm_sqrt_ps(v)));
        _mm_storeu_ps(Factor + x, _mm_and_ps(Mask, Scale));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(Shrink + x), _mm_castps_si128(Mask));
    }
#endif
    for (; x < W; x++) {
        const bool Shrinks = Factor[x] > T2;
        Factor[x] = Shrinks ? 1.0f - T / std::sqrt(Factor[x]) : 0.0f;
        Shrink[x] = Shrinks ? ~0u : 0u;
    }
}

// Huber-TV's factors: Factor[x] := 1 - T / sqrt(Factor[x]) where Factor[x] > Knee2, Inner
// elsewhere (NaN included), as the proximal map of H with step T gives them: d = x Eps / (Eps + T)
// for |x| <= Eps + T, d = x - T x / |x| beyond. Every pixel then takes d = factor t, none is set
// to zero; the two pieces meet at the knee, so rounding there moves d by an ulp, not a jump.
void HuberFactors(float *Factor, int W, float T, float Knee2, float Inner)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128 Tv = _mm_set1_ps(T), Kv = _mm_set1_ps(Knee2), Iv = _mm_set1_ps(Inner);
    const __m128 One = _mm_set1_ps(1.0f);
    for (; x + 4 <= W; x += 4) {
        const __m128 v = _mm_loadu_ps(Factor + x);
        const __m128 Mask = _mm_cmpgt_ps(v, Kv);
        const __m128 Scale = _mm_sub_ps(One, _mm_div_ps(Tv, _mm_sqrt_ps(v)));
        _mm_storeu_ps(Factor + x, _mm_or_ps(_mm_and_ps(Mask, Scale), _mm_andnot_ps(Mask, Iv)));
    }
#endif
    for (; x < W; x++)
        Factor[x] = Factor[x] > Knee2 ? 1.0f - T / std::sqrt(Factor[x]) : Inner;
}

} // namespace

int HuberSettleIterations(const VeskOpt &O)
{
    if (O.Prior != VESK_PRIOR_HUBER || !(O.Gamma1 > 0.0f) || !(O.HuberEpsilon > 0.0f))
        return 0;
    const double T = 1.0 / O.Gamma1, Ratio = T / (O.HuberEpsilon + T);
    const double Count = std::ceil(std::log(0.05) / std::log(Ratio));
    return Count < 30 ? (int)Count : 30;
}

// In passes over whole rows, which the compiler vectorises: every channel's components t (zero
// where the difference to the right or below leaves the picture), the squared norm per pixel
// summed over the channels in channel order, the shrink factor, then d = factor t and
// dMinusB = 2 d - t where the pixel shrinks, d = 0 and dMinusB = -t where it does not. The
// components that leave the picture are stored as +0 whichever way, as the single-pixel form of
// this update always did.
void DUpdateRows(SolverState *S, int Row0, int Row1)
{
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    const size_t Plane = (size_t)W * H;
    const float T = 1.0f / S->Opt.Gamma1;
    const float T2 = T * T;
    std::vector<float> Scratch((size_t)W * (2 * (size_t)NC + 1));
    // Huber-TV shrinks no pixel to zero: every Shrink mask stays all ones, so that the pass
    // below keeps d = factor t and dMinusB = 2 d - t everywhere. TV's path is left as it was.
    const bool Huber = S->Opt.Prior == VESK_PRIOR_HUBER;
    const float Eps = S->Opt.HuberEpsilon;
    const float Knee2 = Huber ? (Eps + T) * (Eps + T) : 0.0f;
    const float Inner = Huber ? Eps / (Eps + T) : 0.0f;
    std::vector<uint32_t> Shrink((size_t)W, Huber ? ~0u : 0u);
    float *Factor = Scratch.data(), *Tx = Factor + W, *Ty = Tx + (size_t)W * NC;
    for (int y = Row0; y < Row1; y++) {
        const bool HasY = y < H - 1;
        std::fill(Factor, Factor + W, 0.0f);
        for (int k = 0; k < NC; k++) {
            const size_t Row = Plane * k + (size_t)W * y;
            const float *u = S->u + Row;
            const NumVec2 *d = S->d + Row, *b = S->dMinusB + Row;
            float *tx = Tx + (size_t)W * k, *ty = Ty + (size_t)W * k;
            for (int x = 0; x < W - 1; x++)
                tx[x] = ((u[x + 1] - u[x]) - b[x].x) + d[x].x;
            tx[W - 1] = 0.0f;
            if (HasY)
                for (int x = 0; x < W; x++)
                    ty[x] = ((u[x + W] - u[x]) - b[x].y) + d[x].y;
            else
                std::fill(ty, ty + W, 0.0f);
            for (int x = 0; x < W; x++)
                Factor[x] += tx[x] * tx[x] + ty[x] * ty[x];
        }
        if (Huber)
            HuberFactors(Factor, W, T, Knee2, Inner);
        else
            ShrinkFactors(Factor, Shrink.data(), W, T, T2);
        for (int k = 0; k < NC; k++) {
            const size_t Row = Plane * k + (size_t)W * y;
            NumVec2 *d = S->d + Row, *b = S->dMinusB + Row;
            const float *tx = Tx + (size_t)W * k, *ty = Ty + (size_t)W * k;
            for (int x = 0; x < W; x++) {
                const float dx = Factor[x] * tx[x], dy = Factor[x] * ty[x];
                d[x].x = Choose(Shrink[x], dx, 0.0f);
                d[x].y = Choose(Shrink[x], dy, 0.0f);
                b[x].x = Choose(Shrink[x], (dx + dx) - tx[x], -tx[x]);
                b[x].y = Choose(Shrink[x], (dy + dy) - ty[x], -ty[x]);
            }
            d[W - 1].x = b[W - 1].x = 0.0f;
            if (!HasY)
                for (int x = 0; x < W; x++)
                    d[x].y = b[x].y = 0.0f;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The range's split: the linear step's right-hand side gains Beta (w - b), the split is projected.

void RangeRhsRows(SolverState *S, int DestWidth, int DestHeight, int Row0, int Row1)
{
    const int W = S->Width, H = S->Height;
    const size_t PW = (size_t)DestWidth, PlaneExt = PW * DestHeight, Plane = (size_t)W * H;
    const float Beta = S->Beta;
    for (int r = Row0; r < Row1; r++) {
        const int k = r / H, y = r % H;
        float *D = S->SolveBuf + PlaneExt * k + PW * y;
        const float *t = S->wMinusB + Plane * k + (size_t)W * y;
        for (int x = 0; x < W; x++)
            D[x] = D[x] - Beta * t[x];
    }
}

void RangeStepRows(SolverState *S, int Row0, int Row1)
{
    const size_t W = (size_t)S->Width;
    const float Low = S->Opt.RangeLow, High = S->Opt.RangeHigh;
    if (S->SparseBackground) {
        // The sparse prior's split minimises Weight |w - b| + Gamma3 / 2 (w - v)^2 over the
        // range: v shrunk towards b by Weight / Gamma3, then projected (a convex function of one
        // variable, so projecting its free minimiser is exact).
        const float T = S->SparseShrink;
        for (int r = Row0; r < Row1; r++) {
            const float Background = S->SparseBackground[r / S->Height];
            for (size_t i = W * r; i < W * (r + 1); i++) {
                const float v = (S->u[i] + S->w[i]) - S->wMinusB[i];
                const float Above = v - Background;
                const float Shrunk = Above > T ? Above - T : Above < -T ? Above + T : 0.0f;
                const float wNew = std::min(std::max(Background + Shrunk, Low), High);
                S->wMinusB[i] = (wNew + wNew) - v;
                S->w[i] = wNew;
            }
        }
        return;
    }
    for (size_t i = W * Row0; i < W * Row1; i++) {
        // v = u + b, with b = w - wMinusB; the projection is the split's minimiser, and the new
        // Bregman term b + u - w makes wMinusB = 2 w - v.
        const float v = (S->u[i] + S->w[i]) - S->wMinusB[i];
        const float wNew = std::min(std::max(v, Low), High);
        S->wMinusB[i] = (wNew + wNew) - v;
        S->w[i] = wNew;
    }
}

void RangeClamp(float *u, size_t Count, const VeskOpt &Opt)
{
    for (size_t i = 0; i < Count; i++)
        u[i] = std::min(std::max(u[i], Opt.RangeLow), Opt.RangeHigh);
}

// ---------------------------------------------------------------------------------------------
// z-solvers: per element, minimise lambda * Phi(z; f) + Gamma2 / 2 * (z - v)^2 with
// v = Ku + (z - zMinusB), then store zMinusB = 2 z_new - v.

namespace {

// Walks every element of the image with its Ku value (row stride ExtWidth) and its weight ratio
// lambda / Gamma2 (scalar once per call, or per pixel from the varying weight).
template <typename ElementFun> void ForEachZElement(SolverState *S, ElementFun Fun, int Row0, int Row1)
{
    const int W = S->Width, H = S->Height;
    const size_t Plane = (size_t)W * H;
    const size_t PW = (size_t)S->ExtWidth, PlaneExt = PW * S->ExtHeight;
    const float Gamma2 = S->Opt.Gamma2;
    const float *Weight = S->Opt.VaryingLambda;
    const float Ratio = S->Opt.Lambda / Gamma2;

    for (int r = Row0; r < Row1; r++) {
        const int k = r / H, y = r % H;
        {
            const float *Ku = S->Ku + PlaneExt * k + PW * y;
            const size_t Row = Plane * k + (size_t)W * y;
            const float *f = S->f + Row;
            float *z = S->z + Row;
            float *zMinusB = S->zMinusB + Row;
            const float *RowWeight = Weight ? Weight + (size_t)W * y : nullptr;
            for (int x = 0; x < W; x++) {
                const float o = RowWeight ? RowWeight[x] / Gamma2 : Ratio;
                Fun(Ku[x], f[x], z[x], zMinusB[x], o);
            }
        }
    }
}

} // namespace

void ZSolveRows(SolverState *S, int Row0, int Row1)
{
    if (S->Opt.NoiseModel == NOISE_L1)
        ForEachZElement(S, ZStepL1, Row0, Row1);
    else if (S->Opt.NoiseModel == NOISE_POISSON)
        ForEachZElement(S, ZStepPoisson, Row0, Row1);
    else
        ForEachZElement(S, ZStepL2, Row0, Row1);
}

void ZSolveL2(SolverState *S)
{
    ForEachZElement(S, ZStepL2, 0, S->Height * S->NumChannels);
}

void ZSolveL1(SolverState *S)
{
    ForEachZElement(S, ZStepL1, 0, S->Height * S->NumChannels);
}

void ZSolvePoisson(SolverState *S)
{
    ForEachZElement(S, ZStepPoisson, 0, S->Height * S->NumChannels);
}

