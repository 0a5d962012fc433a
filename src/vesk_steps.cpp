// The element-wise steps of an iteration on the mirrored model: the d-update, the divergence, the
// estimate's update with its change, the mirrored padding, and the z-steps. Exact mode runs them
// whole; fast mode runs them over ranges of rows on its threads (vesk_fast.cpp).
#include "vesk.h"

#include "vesk_internal.h"

#include <cmath>
#include <cstddef>
#include <cstring>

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
// d-update: vectorial soft threshold of grad u + (d - dMinusB), coupling the channels of a pixel.

void DUpdate(SolverState *S)
{
    DUpdateRows(S, 0, S->Height);
}

namespace {

// The most channels whose components DPixel keeps between its two passes; beyond them it forms
// them again in the second pass (same operands, same result).
constexpr int StoredChannels = 4;

// One pixel of the d-update, with the differences to the right and below known to exist or not.
template <bool HasX, bool HasY>
inline void DPixel(const float *u, NumVec2 *d, NumVec2 *dMinusB, size_t Pixel, size_t Plane, int W,
                   int NC, float T, float T2)
{
    float Tx[StoredChannels], Ty[StoredChannels];
    auto Components = [&](size_t i, float *tx, float *ty) {
        *tx = HasX ? ((u[i + 1] - u[i]) - dMinusB[i].x) + d[i].x : 0.0f;
        *ty = HasY ? ((u[i + W] - u[i]) - dMinusB[i].y) + d[i].y : 0.0f;
    };
    // First pass: the squared norm over all channels.
    float Sum = 0.0f;
    for (int k = 0; k < NC; k++) {
        float tx, ty;
        Components(Pixel + Plane * k, &tx, &ty);
        if (k < StoredChannels) {
            Tx[k] = tx;
            Ty[k] = ty;
        }
        float SumK = 0.0f;
        if (HasX)
            SumK = tx * tx;
        if (HasY)
            SumK = HasX ? SumK + ty * ty : ty * ty;
        Sum += SumK;
    }
    const bool Shrink = Sum > T2;
    const float Scale = Shrink ? 1.0f - T / sqrtf(Sum) : 0.0f;
    for (int k = 0; k < NC; k++) {
        const size_t i = Pixel + Plane * k;
        float tx, ty;
        if (k < StoredChannels) {
            tx = Tx[k];
            ty = Ty[k];
        } else {
            Components(i, &tx, &ty);
        }
        if (Shrink) {
            d[i].x = HasX ? Scale * tx : 0.0f;
            d[i].y = HasY ? Scale * ty : 0.0f;
            dMinusB[i].x = HasX ? (d[i].x + d[i].x) - tx : 0.0f;
            dMinusB[i].y = HasY ? (d[i].y + d[i].y) - ty : 0.0f;
        } else {
            d[i].x = 0.0f;
            d[i].y = 0.0f;
            dMinusB[i].x = HasX ? -tx : 0.0f;
            dMinusB[i].y = HasY ? -ty : 0.0f;
        }
    }
}

template <bool HasY>
void DRow(const float *u, NumVec2 *d, NumVec2 *dMinusB, size_t Row, size_t Plane, int W, int NC,
          float T, float T2)
{
    for (int x = 0; x < W - 1; x++)
        DPixel<true, HasY>(u, d, dMinusB, Row + x, Plane, W, NC, T, T2);
    DPixel<false, HasY>(u, d, dMinusB, Row + W - 1, Plane, W, NC, T, T2);
}

} // namespace

void DUpdateRows(SolverState *S, int Row0, int Row1)
{
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    const size_t Plane = (size_t)W * H;
    const float T = 1.0f / S->Opt.Gamma1;
    const float T2 = T * T;
    for (int y = Row0; y < Row1; y++) {
        if (y < H - 1)
            DRow<true>(S->u, S->d, S->dMinusB, (size_t)W * y, Plane, W, NC, T, T2);
        else
            DRow<false>(S->u, S->d, S->dMinusB, (size_t)W * y, Plane, W, NC, T, T2);
    }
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

