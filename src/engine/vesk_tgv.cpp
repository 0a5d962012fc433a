// The second-order total generalised variation prior (VESK_PRIOR_TGV) on the mirrored model:
//
//   min over u, v of  Alpha1 |grad u - v| + Alpha0 |E v| + fidelity,
//
// split as d = grad u - v (weight gamma1) and e = E v (weight Mu gamma1), each with its Bregman
// term, beside the fidelity's own splits (z, w) that the TV model uses unchanged.
//
// The grids. u lives on the pixels. v_x lives where the forward difference in x does, between
// columns x and x + 1 (x < W - 1), and v_y between rows; both vanish across the border, as the
// gradient of a mirrored picture does. E v = (e11, e22, e12) with e11 the backward difference of
// v_x in x (on the pixels), e22 that of v_y in y, and e12 the mean of the forward differences of
// v_x in y and of v_y in x (between four pixels, zero on the last row and column); |E v| counts
// e12 twice, as the symmetric matrix holds it twice.
//
// The linear step. On these grids every difference maps one cosine/sine basis onto another with
// one symbol per frequency: along an axis of N, the forward difference takes the DCT-II
// coefficient of frequency k to the sine (RODFT00 of N - 1) coefficient times q = -2 sin(pi k / 2N),
// and its adjoint takes the sine coefficient back times q. So u in DCT-II, v_x in RODFT00 x DCT-II,
// v_y in DCT-II x RODFT00, and the normal equations decouple into one 3 x 3 system per frequency:
//
//   [ A + s     -q^H        ] [U]   [R_u]
//   [ -q     c I + Mu/2 q q^H ] [V] = [R_v],   s = |q|^2, c = 1 + Mu s / 2,
//
// A = Alpha K^2 (+ Beta with a range). With M_v^-1 q = q / (1 + Mu s) (Sherman-Morrison) it
// solves in closed form, without the cancellation of a general elimination:
//
//   U = ((1 + Mu s) R_u + q^H R_v) / (A (1 + Mu s) + Mu s^2),
//   V = (r - Mu/2 q (q^H r) / (1 + Mu s)) / c,   r = R_v + q U.
//
// The Fourier path solves the same system on the mirrored 2W x 2H extension, periodic there:
// q = e^(i theta) - 1 per axis, u and the right-hand sides extended evenly, v_x oddly in x (about
// column W - 1) and v_y oddly in y, as the gradient of an even picture is odd.
//
// Fast mode uses its own vectorised transforms instead of FFTW's sine kinds: along an axis the
// backward difference of a field on the sine grid has as cosine coefficients the field's sine
// coefficients times -q, so v goes forward as its differences (and on the Fourier path as the
// spectrum of their even extension) and comes back as the differences, summed up again, or as
// the picture's quarter of the inverse FFT.
#include "vesk.h"

#include "basic.h"
#include "handles.h"
#include "vesk_fastdct.h"
#include "vesk_fftw.h"
#include "vesk_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The penalty weight of e = E v over gamma1. Runs end at an iteration limit or a tolerance, not
// at the minimiser, so the weight decides how far they get: on a ramp 4 to 8 converged fastest,
// and on the quality benchmark's smooth and point-source pictures 4 did best overall (1 is up to
// 0.5 dB better on a cell, 0.8 dB worse on gradients; bench/README.md).
const float TgvMu = 4.0f;

} // namespace

struct TgvEngine {
    float Mu;
    float T1, T0;       // the shrink thresholds of d and of e
    bool Dct;
    // Fast mode: v's forward transforms are fast mode's cosine transforms of v's backward
    // differences (see TgvUSolve), not FFTW's sine-cosine kinds or FFTs of the odd extensions.
    bool CosineV = false;
    int Stride;         // row stride of v's planes: the width of the transforms' grid
    size_t Plane;       // values per plane of v (and per plane of its transform on the DCT path)
    size_t HatPlane;    // complex values per plane of v's transform on the Fourier path
    // v_x and v_y of every channel, and their transforms, each a block of its own: aligned as the
    // state's own transform buffers, so that fast mode's plans made for those run on them too.
    std::unique_ptr<float, FftwFree> VBufX, VBufY, VHatX, VHatY;
    MallocPtr<float> E, EMinusB; // e11, e22, e12, each NumChannels planes of W x H
    // v of the previous iteration on the picture's grid (v_x planes, then v_y), for its change.
    MallocPtr<float> VOld;
    std::vector<double> RowChange; // the squared change of v per row, summed in row order
    double NormDf = 0.0;           // the norm of the observation's gradient
    PlanPtr XForward, XInverse, YForward, YInverse;
    std::vector<double> QxRe, QxIm, QyRe, QyIm; // the forward difference's symbol per frequency
};

uint64_t TgvBytes(int Width, int Height, int NumChannels, int Dct)
{
    const uint64_t W = (uint64_t)Width, H = (uint64_t)Height, NC = (uint64_t)NumChannels;
    // e and its Bregman term, and the previous v.
    const uint64_t Fields = (2 * 3 + 2) * sizeof(float) * W * H * NC;
    if (Dct)
        return Fields + 2 * 2 * sizeof(float) * W * H * NC;
    return Fields + 2 * sizeof(float) * (4 * W * H) * NC +
           2 * sizeof(fftwf_complex) * (2 * H * (W + 1)) * NC;
}

namespace {

int TgvPlans(SolverState *S, TgvEngine &T)
{
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    const int Threads = SolverPlanThreads(S);
    const unsigned Flags = SolverPlanFlags(S);
    float *Buf = T.VBufX.get(), *Hat = T.VHatX.get();
    if (T.Dct) {
        // The sine axes are one shorter than the picture; the planes keep its W x H layout.
        int Embed[2] = {H, W};
        const int Dist = W * H;
        int nx[2] = {H, W - 1}, ny[2] = {H - 1, W};
        const fftwf_r2r_kind XF[2] = {FFTW_REDFT10, FFTW_RODFT00}, XI[2] = {FFTW_REDFT01, FFTW_RODFT00};
        const fftwf_r2r_kind YF[2] = {FFTW_RODFT00, FFTW_REDFT10}, YI[2] = {FFTW_RODFT00, FFTW_REDFT01};
        float *BufY = T.VBufY.get(), *HatY = T.VHatY.get();
        T.XForward.reset(MakePlan(Threads, [&] {
            return fftwf_plan_many_r2r(2, nx, NC, Buf, Embed, 1, Dist, Hat, Embed, 1, Dist, XF, Flags);
        }));
        T.XInverse.reset(MakePlan(Threads, [&] {
            return fftwf_plan_many_r2r(2, nx, NC, Hat, Embed, 1, Dist, Buf, Embed, 1, Dist, XI, Flags);
        }));
        T.YForward.reset(MakePlan(Threads, [&] {
            return fftwf_plan_many_r2r(2, ny, NC, BufY, Embed, 1, Dist, HatY, Embed, 1, Dist, YF, Flags);
        }));
        T.YInverse.reset(MakePlan(Threads, [&] {
            return fftwf_plan_many_r2r(2, ny, NC, HatY, Embed, 1, Dist, BufY, Embed, 1, Dist, YI, Flags);
        }));
    } else {
        int n[2] = {S->ExtHeight, S->ExtWidth};
        const int RealDist = (int)T.Plane, HatDist = (int)T.HatPlane;
        fftwf_complex *HatX = reinterpret_cast<fftwf_complex *>(Hat);
        fftwf_complex *HatY = reinterpret_cast<fftwf_complex *>(T.VHatY.get());
        float *BufY = T.VBufY.get();
        T.XForward.reset(MakePlan(Threads, [&] {
            return fftwf_plan_many_dft_r2c(2, n, NC, Buf, nullptr, 1, RealDist, HatX, nullptr, 1, HatDist, Flags);
        }));
        T.XInverse.reset(MakePlan(Threads, [&] {
            return fftwf_plan_many_dft_c2r(2, n, NC, HatX, nullptr, 1, HatDist, Buf, nullptr, 1, RealDist, Flags);
        }));
        T.YForward.reset(MakePlan(Threads, [&] {
            return fftwf_plan_many_dft_r2c(2, n, NC, BufY, nullptr, 1, RealDist, HatY, nullptr, 1, HatDist, Flags);
        }));
        T.YInverse.reset(MakePlan(Threads, [&] {
            return fftwf_plan_many_dft_c2r(2, n, NC, HatY, nullptr, 1, HatDist, BufY, nullptr, 1, RealDist, Flags);
        }));
    }
    return T.XForward && T.XInverse && T.YForward && T.YInverse;
}

// The symbols of the forward difference per column and row frequency: -2 sin(pi k / 2N) on the
// DCT path, e^(2 pi i k / N) - 1 on the periodic extension of N = 2W (2H).
void TgvSymbols(const SolverState *S, TgvEngine &T)
{
    const double Pi = 3.141592653589793;
    const int W = S->Width, H = S->Height;
    if (T.Dct) {
        T.QxRe.resize((size_t)W);
        T.QyRe.resize((size_t)H);
        for (int k = 0; k < W; k++)
            T.QxRe[(size_t)k] = -2.0 * std::sin(Pi * k / (2.0 * W));
        for (int l = 0; l < H; l++)
            T.QyRe[(size_t)l] = -2.0 * std::sin(Pi * l / (2.0 * H));
        return;
    }
    T.QxRe.resize((size_t)W + 1);
    T.QxIm.resize((size_t)W + 1);
    for (int m = 0; m <= W; m++) {
        T.QxRe[(size_t)m] = std::cos(Pi * m / W) - 1.0;
        T.QxIm[(size_t)m] = std::sin(Pi * m / W);
    }
    T.QyRe.resize(2 * (size_t)H);
    T.QyIm.resize(2 * (size_t)H);
    for (int l = 0; l < 2 * H; l++) {
        T.QyRe[(size_t)l] = std::cos(Pi * l / H) - 1.0;
        T.QyIm[(size_t)l] = std::sin(Pi * l / H);
    }
}

// Factor := 1 - T / |t| where |t|^2 = Norm2 > T^2, else 0: the vectorial soft threshold's scale.
inline float ShrinkScale(float Norm2, float T)
{
    return Norm2 > T * T ? 1.0f - T / std::sqrt(Norm2) : 0.0f;
}

// d = shrink(grad u - v + b) and e = shrink(E v + b_e) on rows [Row0, Row1) of the picture,
// every channel of a pixel in one norm; the Bregman terms as the TV model keeps them
// (dMinusB = 2 d - t).
void SplitRows(SolverState *S, int Row0, int Row1)
{
    TgvEngine &T = *S->Tgv;
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    const size_t Plane = (size_t)W * H, NumEl = Plane * NC;
    std::vector<float> Scratch((size_t)W * (5 * (size_t)NC + 2));
    float *Norm = Scratch.data(), *NormE = Norm + W;
    float *Tx = NormE + W, *Ty = Tx + (size_t)W * NC;
    float *T11 = Ty + (size_t)W * NC, *T22 = T11 + (size_t)W * NC, *T12 = T22 + (size_t)W * NC;
    float *e = T.E.get(), *g = T.EMinusB.get();
    for (int y = Row0; y < Row1; y++) {
        const bool HasY = y < H - 1;
        std::fill(Norm, Norm + 2 * (size_t)W, 0.0f);
        for (int k = 0; k < NC; k++) {
            const size_t Row = Plane * k + (size_t)W * y;
            const float *u = S->u + Row;
            const float *vx = T.VBufX.get() + T.Plane * k + (size_t)T.Stride * y;
            const float *vy = T.VBufY.get() + T.Plane * k + (size_t)T.Stride * y;
            const NumVec2 *d = S->d + Row, *b = S->dMinusB + Row;
            float *tx = Tx + (size_t)W * k, *ty = Ty + (size_t)W * k;
            for (int x = 0; x < W - 1; x++)
                tx[x] = (((u[x + 1] - u[x]) - vx[x]) - b[x].x) + d[x].x;
            tx[W - 1] = 0.0f;
            for (int x = 0; x < W; x++)
                ty[x] = HasY ? (((u[x + W] - u[x]) - vy[x]) - b[x].y) + d[x].y : 0.0f;
            for (int x = 0; x < W; x++)
                Norm[x] += tx[x] * tx[x] + ty[x] * ty[x];

            // E v: v_x is zero left of column 0 and at column W - 1, v_y above row 0 and at row
            // H - 1; those values are never read, as the DCT path's transforms leave them unset.
            const float *e11 = e + Row, *e22 = e + NumEl + Row, *e12 = e + 2 * NumEl + Row;
            const float *g11 = g + Row, *g22 = g + NumEl + Row, *g12 = g + 2 * NumEl + Row;
            float *t11 = T11 + (size_t)W * k, *t22 = T22 + (size_t)W * k, *t12 = T12 + (size_t)W * k;
            for (int x = 0; x < W; x++) {
                const float Right = x < W - 1 ? vx[x] : 0.0f, Left = x > 0 ? vx[x - 1] : 0.0f;
                t11[x] = ((Right - Left) + e11[x]) - g11[x];
            }
            const float *vyUp = y > 0 ? vy - T.Stride : nullptr;
            for (int x = 0; x < W; x++) {
                const float Below = HasY ? vy[x] : 0.0f, Above = y > 0 ? vyUp[x] : 0.0f;
                t22[x] = ((Below - Above) + e22[x]) - g22[x];
            }
            const float *vxDown = HasY ? vx + T.Stride : nullptr;
            for (int x = 0; x < W; x++)
                t12[x] = (HasY && x < W - 1)
                             ? ((((vxDown[x] - vx[x]) + (vy[x + 1] - vy[x])) * 0.5f) + e12[x]) - g12[x]
                             : 0.0f;
            for (int x = 0; x < W; x++)
                NormE[x] += (t11[x] * t11[x] + t22[x] * t22[x]) + 2.0f * (t12[x] * t12[x]);
        }
        for (int x = 0; x < W; x++) {
            Norm[x] = ShrinkScale(Norm[x], T.T1);
            NormE[x] = ShrinkScale(NormE[x], T.T0);
        }
        for (int k = 0; k < NC; k++) {
            const size_t Row = Plane * k + (size_t)W * y;
            NumVec2 *d = S->d + Row, *b = S->dMinusB + Row;
            const float *tx = Tx + (size_t)W * k, *ty = Ty + (size_t)W * k;
            for (int x = 0; x < W; x++) {
                d[x].x = Norm[x] * tx[x];
                d[x].y = Norm[x] * ty[x];
                b[x].x = (d[x].x + d[x].x) - tx[x];
                b[x].y = (d[x].y + d[x].y) - ty[x];
            }
            const float *t[3] = {T11 + (size_t)W * k, T22 + (size_t)W * k, T12 + (size_t)W * k};
            for (int c = 0; c < 3; c++) {
                float *ec = e + NumEl * c + Row, *gc = g + NumEl * c + Row;
                for (int x = 0; x < W; x++) {
                    ec[x] = NormE[x] * t[c][x];
                    gc[x] = (ec[x] + ec[x]) - t[c][x];
                }
            }
        }
    }
}

// The right-hand sides of v's equations, -(d - b) + Mu E^T (e - b_e), on rows [Row0, Row1) of
// all the planes; on the Fourier path each row and its mirror image are extended at once.
// Ry := row y of plane k of v_y's right-hand side (zero on the last row).
void RyRow(SolverState *S, int k, int y, float *Ry)
{
    TgvEngine &T = *S->Tgv;
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    const size_t Plane = (size_t)W * H, NumEl = Plane * NC, Row = Plane * k + (size_t)W * y;
    const NumVec2 *b = S->dMinusB + Row;
    const float *g22 = T.EMinusB.get() + NumEl + Row, *g12 = T.EMinusB.get() + 2 * NumEl + Row;
    const float *g22Down = y < H - 1 ? g22 + W : nullptr;
    const bool HasY = y < H - 1;
    for (int x = 0; x < W; x++) {
        const float Left = x > 0 ? g12[x - 1] : 0.0f;
        Ry[x] = HasY ? T.Mu * ((g22[x] - g22Down[x]) + (Left - g12[x])) - b[x].y : 0.0f;
    }
}

void VRhsRows(SolverState *S, int Row0, int Row1)
{
    TgvEngine &T = *S->Tgv;
    std::vector<float> Above(T.CosineV ? (size_t)S->Width : 0);
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    const size_t Plane = (size_t)W * H, NumEl = Plane * NC;
    const float Mu = T.Mu;
    const float *g = T.EMinusB.get();
    const size_t PW = (size_t)T.Stride;
    for (int r = Row0; r < Row1; r++) {
        const int k = r / H, y = r % H;
        const size_t Row = Plane * k + (size_t)W * y;
        const NumVec2 *b = S->dMinusB + Row;
        const float *g11 = g + Row, *g12 = g + 2 * NumEl + Row;
        const float *g12Up = y > 0 ? g12 - W : nullptr;
        // With CosineV the differences go into planes of the picture's own size on either path.
        const size_t Dest = T.CosineV ? (size_t)W * r : T.Plane * k + PW * y;
        float *Rx = T.VBufX.get() + Dest, *Ry = T.VBufY.get() + Dest;
        // E^T in x: g11(x) - g11(x + 1) + g12(x, y - 1) - g12(x, y); in y: g22(y) - g22(y + 1)
        // + g12(x - 1, y) - g12(x, y).
        for (int x = 0; x < W - 1; x++) {
            const float Up = y > 0 ? g12Up[x] : 0.0f;
            Rx[x] = Mu * ((g11[x] - g11[x + 1]) + (Up - g12[x])) - b[x].x;
        }
        Rx[W - 1] = 0.0f;
        const bool HasY = y < H - 1;
        RyRow(S, k, y, Ry);
        if (T.CosineV) {
            // Their backward differences, whose cosine transforms are the sine ones times the
            // difference's symbol (TgvUSolve).
            for (int x = W - 1; x > 0; x--)
                Rx[x] -= Rx[x - 1];
            if (y > 0) {
                RyRow(S, k, y - 1, Above.data());
                for (int x = 0; x < W; x++)
                    Ry[x] -= Above[x];
            }
            continue;
        }
        if (T.Dct)
            continue;
        // v_x odd about column W - 1 and even in y; v_y even in x and odd about row H - 1.
        for (int j = 0; j < W - 1; j++)
            Rx[W + j] = -Rx[W - 2 - j];
        Rx[2 * W - 1] = 0.0f;
        for (int i = 0; i < W; i++)
            Ry[W + i] = Ry[W - 1 - i];
        float *PlaneX = T.VBufX.get() + T.Plane * k, *PlaneY = T.VBufY.get() + T.Plane * k;
        memcpy(PlaneX + PW * (2 * (size_t)H - 1 - y), Rx, sizeof(float) * PW);
        if (HasY) {
            float *Mirror = PlaneY + PW * (2 * (size_t)H - 2 - y);
            for (size_t i = 0; i < PW; i++)
                Mirror[i] = -Ry[i];
        } else {
            std::fill(PlaneY + PW * (2 * (size_t)H - 1), PlaneY + PW * 2 * (size_t)H, 0.0f);
        }
    }
}

// Dest := div(d - b), the negative adjoint of the forward difference on the grids of d: the flux
// into the last column and row counts too. (The TV steps' divergence leaves it out there, which
// their results are defined by; here u and v share the difference, and the linear step is the
// normal equations only with the true adjoint.)
void DivergenceOfSplit(SolverState *S, int DestWidth, int DestHeight, int Row0, int Row1)
{
    const int W = S->Width, H = S->Height;
    const size_t Plane = (size_t)W * H, PW = (size_t)DestWidth, PlaneExt = PW * DestHeight;
    for (int r = Row0; r < Row1; r++) {
        const int k = r / H, y = r % H;
        const NumVec2 *F = S->dMinusB + Plane * k + (size_t)W * y;
        const NumVec2 *Up = y > 0 ? F - W : nullptr;
        float *D = S->SolveBuf + PlaneExt * k + PW * y;
        for (int x = 0; x < W; x++) {
            const float Right = x < W - 1 ? F[x].x : 0.0f, Left = x > 0 ? F[x - 1].x : 0.0f;
            const float Below = y < H - 1 ? F[x].y : 0.0f, Above = Up ? Up[x].y : 0.0f;
            D[x] = (Right - Left) + (Below - Above);
        }
    }
}

// The u-equation's right-hand side -div(d - b) (- Beta (w - b_w)), into SolveBuf (mirrored on the
// Fourier path); with z, DataBuf := z - b_z (mirrored).
void URhsRows(SolverState *S, int Row0, int Row1)
{
    const int W = S->Width, H = S->Height;
    // Fast mode's spectra of mirrored extensions start from the picture's size.
    const bool Padded = S->ExtWidth != W && !S->Tgv->CosineV;
    const int DestWidth = Padded ? S->ExtWidth : W, DestHeight = Padded ? S->ExtHeight : H;
    DivergenceOfSplit(S, DestWidth, DestHeight, Row0, Row1);
    if (S->Opt.Range)
        RangeRhsRows(S, DestWidth, DestHeight, Row0, Row1);
    if (Padded)
        SymmetricPaddingRows(S->SolveBuf, S->SolveBuf, W, H, Row0, Row1);
    if (!S->SplitZ)
        return;
    if (!Padded)
        memcpy(S->DataBuf + (size_t)W * Row0, S->zMinusB + (size_t)W * Row0,
               sizeof(float) * W * (Row1 - Row0));
    else
        SymmetricPaddingRows(S->DataBuf, S->zMinusB, W, H, Row0, Row1);
}

// The 3 x 3 solve of every DCT coefficient in rows [Row0, Row1) of all the planes.
void SolveDctRows(SolverState *S, int Row0, int Row1)
{
    TgvEngine &T = *S->Tgv;
    const int W = S->Width, H = S->Height;
    const size_t Count = (size_t)W * H;
    const double Mu = T.Mu, Scale = 1.0 / (4.0 * (double)W * (double)H);
    const double Alpha = S->Alpha, Beta = S->Opt.Range ? (double)S->Beta : 0.0;
    const float *K = static_cast<const float *>(S->KernelHat);
    float *Data = static_cast<float *>(S->DataHat), *Solve = static_cast<float *>(S->SolveHat);
    for (int r = Row0; r < Row1; r++) {
        const int k = r / H, l = r % H;
        const double qy = T.QyRe[(size_t)l];
        float *Ud = Data + Count * k + (size_t)W * l, *Us = Solve + Count * k + (size_t)W * l;
        // v_x's coefficient of column frequency m sits at m - 1, v_y's of row frequency l at l - 1;
        // with CosineV every coefficient at its own frequency, times -q.
        const bool C = T.CosineV;
        float *Xh = T.VHatX.get() + Count * k + (size_t)W * l;
        float *Yh = C ? T.VHatY.get() + Count * k + (size_t)W * l
                      : l > 0 ? T.VHatY.get() + Count * k + (size_t)W * (l - 1) : nullptr;
        const float *Kr = K + (size_t)W * l;
        for (int m = 0; m < W; m++) {
            const double qx = T.QxRe[(size_t)m];
            const double s = qx * qx + qy * qy, Grow = 1.0 + Mu * s;
            const double Kv = Kr[m];
            const double Fid = S->SplitZ ? Alpha * Kv * Ud[m] : (double)Ud[m];
            const double Ru = (Fid - Us[m]) * Scale;
            const double Rx = m == 0 ? 0.0 : C ? -Xh[m] * Scale / qx : Xh[m - 1] * Scale;
            const double Ry = l == 0 ? 0.0 : C ? -Yh[m] * Scale / qy : Yh[m] * Scale;
            const double A = Alpha * Kv * Kv + Beta;
            const double U = (Grow * Ru + (qx * Rx + qy * Ry)) / (A * Grow + Mu * s * s);
            const double rx = Rx + qx * U, ry = Ry + qy * U;
            const double p = (qx * rx + qy * ry) * (0.5 * Mu) / Grow, c = 1.0 + 0.5 * Mu * s;
            Us[m] = (float)U;
            if (S->SplitZ)
                Ud[m] = (float)(Kv * U);
            const double X = m > 0 ? (rx - qx * p) / c : 0.0, Y = l > 0 ? (ry - qy * p) / c : 0.0;
            if (C) {
                Xh[m] = (float)(-qx * X);
                Yh[m] = (float)(-qy * Y);
                continue;
            }
            if (m > 0)
                Xh[m - 1] = (float)X;
            if (l > 0)
                Yh[m] = (float)Y;
        }
    }
}

// The same on the Fourier path, complex, over rows of the W + 1 non-redundant columns.
void SolveFourierRows(SolverState *S, int Row0, int Row1)
{
    TgvEngine &T = *S->Tgv;
    const int W = S->Width, PH = S->ExtHeight;
    const size_t Count = T.HatPlane;
    const double Mu = T.Mu, Scale = 1.0 / ((double)S->ExtWidth * (double)PH);
    const double Alpha = S->Alpha, Beta = S->Opt.Range ? (double)S->Beta : 0.0;
    const float *K = static_cast<const float *>(S->KernelHat);
    float *Data = static_cast<float *>(S->DataHat), *Solve = static_cast<float *>(S->SolveHat);
    for (int r = Row0; r < Row1; r++) {
        const int k = r / PH, l = r % PH;
        const double yr = T.QyRe[(size_t)l], yi = T.QyIm[(size_t)l];
        const size_t Base = 2 * (Count * k + (size_t)(W + 1) * l);
        float *Ud = Data + Base, *Us = Solve + Base;
        float *Xh = T.VHatX.get() + Base, *Yh = T.VHatY.get() + Base;
        const float *Kr = K + 2 * (size_t)(W + 1) * l;
        for (int m = 0; m <= W; m++) {
            const double xr = T.QxRe[(size_t)m], xi = T.QxIm[(size_t)m];
            const double s = (xr * xr + xi * xi) + (yr * yr + yi * yi), Grow = 1.0 + Mu * s;
            const double kr = Kr[2 * m], ki = Kr[2 * m + 1];
            double fr = Ud[2 * m], fi = Ud[2 * m + 1];
            if (S->SplitZ) { // Alpha conj(K) Z
                const double zr = fr, zi = fi;
                fr = Alpha * (kr * zr + ki * zi);
                fi = Alpha * (kr * zi - ki * zr);
            }
            const double Rur = (fr - Us[2 * m]) * Scale, Rui = (fi - Us[2 * m + 1]) * Scale;
            double Rxr = Xh[2 * m] * Scale, Rxi = Xh[2 * m + 1] * Scale;
            double Ryr = Yh[2 * m] * Scale, Ryi = Yh[2 * m + 1] * Scale;
            if (T.CosineV) {
                // The spectra of the differences: the difference's symbol there is -conj(q), so
                // R = -G q / |q|^2, and 0 where q is (the extension sums to zero along the axis).
                const double nx = xr * xr + xi * xi, ny = yr * yr + yi * yi;
                const double gxr = Rxr, gxi = Rxi, gyr = Ryr, gyi = Ryi;
                Rxr = nx > 0.0 ? -(gxr * xr - gxi * xi) / nx : 0.0;
                Rxi = nx > 0.0 ? -(gxr * xi + gxi * xr) / nx : 0.0;
                Ryr = ny > 0.0 ? -(gyr * yr - gyi * yi) / ny : 0.0;
                Ryi = ny > 0.0 ? -(gyr * yi + gyi * yr) / ny : 0.0;
            }
            const double A = Alpha * (kr * kr + ki * ki) + Beta, Den = A * Grow + Mu * s * s;
            // q^H R_v = conj(qx) Rx + conj(qy) Ry.
            const double hr = (xr * Rxr + xi * Rxi) + (yr * Ryr + yi * Ryi);
            const double hi = (xr * Rxi - xi * Rxr) + (yr * Ryi - yi * Ryr);
            const double Ur = (Grow * Rur + hr) / Den, Ui = (Grow * Rui + hi) / Den;
            const double rxr = Rxr + (xr * Ur - xi * Ui), rxi = Rxi + (xr * Ui + xi * Ur);
            const double ryr = Ryr + (yr * Ur - yi * Ui), ryi = Ryi + (yr * Ui + yi * Ur);
            const double f = (0.5 * Mu) / Grow, c = 1.0 + 0.5 * Mu * s;
            const double pr = ((xr * rxr + xi * rxi) + (yr * ryr + yi * ryi)) * f;
            const double pi = ((xr * rxi - xi * rxr) + (yr * ryi - yi * ryr)) * f;
            Us[2 * m] = (float)Ur;
            Us[2 * m + 1] = (float)Ui;
            if (S->SplitZ) { // K U, the blur of the new estimate
                Ud[2 * m] = (float)(kr * Ur - ki * Ui);
                Ud[2 * m + 1] = (float)(kr * Ui + ki * Ur);
            }
            Xh[2 * m] = (float)((rxr - (xr * pr - xi * pi)) / c);
            Xh[2 * m + 1] = (float)((rxi - (xr * pi + xi * pr)) / c);
            Yh[2 * m] = (float)((ryr - (yr * pr - yi * pi)) / c);
            Yh[2 * m + 1] = (float)((ryi - (yr * pi + yi * pr)) / c);
        }
    }
}

// With CosineV: v_x from its backward differences, summed along each row (rows [Row0, Row1) of all
// the planes), and v_y from its, summed down columns [Col0, Col1) of every plane.
void SumAlongRows(SolverState *S, int Row0, int Row1)
{
    const int W = S->Width;
    for (int r = Row0; r < Row1; r++) {
        float *v = S->Tgv->VBufX.get() + (size_t)W * r;
        for (int x = 1; x < W - 1; x++)
            v[x] += v[x - 1];
    }
}

void SumDownColumns(SolverState *S, int Col0, int Col1)
{
    const int W = S->Width, H = S->Height;
    for (int k = 0; k < S->NumChannels; k++) {
        float *Plane = S->Tgv->VBufY.get() + (size_t)W * H * k;
        for (int y = 1; y < H - 1; y++) {
            float *Row = Plane + (size_t)W * y;
            const float *Up = Row - W;
            for (int x = Col0; x < Col1; x++)
                Row[x] += Up[x];
        }
    }
}

// VOld := v and RowChange := the squared change of each row, over rows of all the planes.
void VChangeRows(SolverState *S, int Row0, int Row1)
{
    TgvEngine &T = *S->Tgv;
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    const size_t NumEl = (size_t)W * H * NC;
    for (int r = Row0; r < Row1; r++) {
        const int k = r / H, y = r % H;
        const float *vx = T.VBufX.get() + T.Plane * k + (size_t)T.Stride * y;
        const float *vy = T.VBufY.get() + T.Plane * k + (size_t)T.Stride * y;
        float *Ox = T.VOld.get() + (size_t)W * r, *Oy = Ox + NumEl;
        double Sum = 0.0;
        for (int x = 0; x < W - 1; x++) {
            const double Dx = (double)vx[x] - Ox[x];
            Sum += Dx * Dx;
            Ox[x] = vx[x];
        }
        if (y < H - 1)
            for (int x = 0; x < W; x++) {
                const double Dy = (double)vy[x] - Oy[x];
                Sum += Dy * Dy;
                Oy[x] = vy[x];
            }
        T.RowChange[(size_t)r] = Sum;
    }
}

} // namespace

int TgvSetup(SolverState *S, int Dct)
{
    const VeskOpt &O = S->Opt;
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    std::unique_ptr<TgvEngine> T(new (std::nothrow) TgvEngine);
    if (!T) {
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "Out of memory.\n");
        return 0;
    }
    T->Mu = TgvMu;
    T->T1 = O.TgvAlpha1 / O.Gamma1;
    T->T0 = O.TgvAlpha0 / (T->Mu * O.Gamma1);
    T->Dct = Dct != 0;
    T->Stride = S->ExtWidth;
    T->Plane = (size_t)S->ExtWidth * S->ExtHeight;
    T->HatPlane = (size_t)S->ExtHeight * (W + 1);
    const size_t NumEl = (size_t)W * H * NC;
    // Per component.
    const size_t HatBytes = Dct ? sizeof(float) * T->Plane * NC : sizeof(fftwf_complex) * T->HatPlane * NC;
    const size_t BufBytes = sizeof(float) * T->Plane * NC;
    std::unique_ptr<float, FftwFree> *Blocks[4] = {&T->VBufX, &T->VBufY, &T->VHatX, &T->VHatY};
    for (int i = 0; i < 4; i++) {
        Blocks[i]->reset(static_cast<float *>(FftwAlloc(i < 2 ? BufBytes : HatBytes)));
        if (!*Blocks[i])
            return 0;
    }
    const struct {
        MallocPtr<float> *Block;
        uint64_t Floats;
        const char *Name;
    } Fields[] = {{&T->E, 3 * NumEl, "symmetric gradient split (e)"},
                  {&T->EMinusB, 3 * NumEl, "symmetric gradient Bregman term"},
                  {&T->VOld, 2 * NumEl, "previous second-order field"}};
    for (const auto &F : Fields) {
        F.Block->reset(static_cast<float *>(AllocNamed(sizeof(float) * F.Floats, F.Name)));
        if (!*F.Block)
            return 0;
    }
    T->RowChange.assign((size_t)H * NC, 0.0);
    double Sum = 0.0;
    for (size_t i = 0; i < NumEl; i++) {
        const int x = (int)(i % W), y = (int)(i / W % H);
        const double Dx = x < W - 1 ? (double)S->f[i + 1] - S->f[i] : 0.0;
        const double Dy = y < H - 1 ? (double)S->f[i + W] - S->f[i] : 0.0;
        Sum += Dx * Dx + Dy * Dy;
    }
    T->NormDf = std::sqrt(Sum);
    TgvSymbols(S, *T);
    // Fast mode's transforms, where it has them, on the Fourier path with its quarter inverse.
    T->CosineV = Dct ? FastDctOf(S) != nullptr
                     : FastMirroredSpectrum(S, nullptr, nullptr) && FastQuarterInverse(S, nullptr, nullptr);
    // Planned before anything is stored: measuring plans overwrite their arrays. Fast mode has no
    // use for them.
    if (!T->CosineV && !TgvPlans(S, *T)) {
        ReportPlanningFailure(S);
        return 0;
    }
    if (S->Fast) {
        for (int i = 0; i < 4; i++)
            SolverFirstTouch(S, Blocks[i]->get(), i < 2 ? BufBytes : HatBytes);
        SolverFirstTouch(S, T->E.get(), sizeof(float) * 3 * NumEl);
        SolverFirstTouch(S, T->EMinusB.get(), sizeof(float) * 3 * NumEl);
        SolverFirstTouch(S, T->VOld.get(), sizeof(float) * 2 * NumEl);
    } else {
        memset(T->VBufX.get(), 0, BufBytes);
        memset(T->VBufY.get(), 0, BufBytes);
        memset(T->E.get(), 0, sizeof(float) * 3 * NumEl);
        memset(T->EMinusB.get(), 0, sizeof(float) * 3 * NumEl);
        memset(T->VOld.get(), 0, sizeof(float) * 2 * NumEl);
    }
    S->Tgv = T.release();
    return 1;
}

void TgvRelease(SolverState *S)
{
    delete S->Tgv;
    S->Tgv = nullptr;
}

void TgvSplitStep(SolverState *S)
{
    SolverForRows(S, S->Height, S->Width * S->NumChannels,
                  [S](int Row0, int Row1) { SplitRows(S, Row0, Row1); });
}

float TgvUSolve(SolverState *S)
{
    TgvEngine &T = *S->Tgv;
    const int W = S->Width, H = S->Height, NC = S->NumChannels;
    SolverForRows(S, H * NC, W, [S](int Row0, int Row1) {
        URhsRows(S, Row0, Row1);
        VRhsRows(S, Row0, Row1);
    });
    if (T.CosineV && !T.Dct) {
        if (S->SplitZ)
            FastMirroredSpectrum(S, S->DataBuf, static_cast<float *>(S->DataHat));
        FastMirroredSpectrum(S, S->SolveBuf, static_cast<float *>(S->SolveHat));
    } else {
        if (S->SplitZ)
            SolverExecute(S, DATA_FORWARD);
        SolverExecute(S, SOLVE_FORWARD);
    }
    // Along an axis of N the backward difference w of a field v on the sine grid has the cosine
    // coefficients -q (a positive factor for every frequency but 0, where w's is 0) times v's
    // sine coefficients. So with CosineV the fields go through fast mode's cosine transforms as
    // their differences, and come back by summing those up again.
    if (T.CosineV && T.Dct) {
        FastDctForward(FastDctOf(S), T.VBufX.get(), T.VHatX.get());
        FastDctForward(FastDctOf(S), T.VBufY.get(), T.VHatY.get());
    } else if (T.CosineV) {
        // On the extension the differences are even, as a picture's mirror image is, and the
        // spectrum of an even extension comes from the cosine transform of the picture's size.
        FastMirroredSpectrum(S, T.VBufX.get(), T.VHatX.get());
        FastMirroredSpectrum(S, T.VBufY.get(), T.VHatY.get());
    } else {
        fftwf_execute(T.XForward.get());
        fftwf_execute(T.YForward.get());
    }
    if (T.Dct)
        SolverForRows(S, H * NC, W, [S](int Row0, int Row1) { SolveDctRows(S, Row0, Row1); });
    else
        SolverForRows(S, S->ExtHeight * NC, W + 1,
                      [S](int Row0, int Row1) { SolveFourierRows(S, Row0, Row1); });
    if (S->SplitZ)
        SolverExecute(S, DATA_INVERSE);
    SolverExecute(S, SOLVE_INVERSE);
    if (T.CosineV && T.Dct) {
        FastDctInverse(FastDctOf(S), T.VHatX.get(), T.VBufX.get());
        FastDctInverse(FastDctOf(S), T.VHatY.get(), T.VBufY.get());
        SolverForRows(S, H * NC, W, [S](int Row0, int Row1) { SumAlongRows(S, Row0, Row1); });
        SolverForRows(S, W, H * NC, [S](int Col0, int Col1) { SumDownColumns(S, Col0, Col1); });
    } else if (T.CosineV) {
        // Only the picture's quarter of v is read, as of u.
        FastQuarterInverse(S, T.VHatX.get(), T.VBufX.get());
        FastQuarterInverse(S, T.VHatY.get(), T.VBufY.get());
    } else {
        fftwf_execute(T.XInverse.get());
        fftwf_execute(T.YInverse.get());
    }
    const float DeltaU = SolverUUpdate(S);
    // The change of v counts too, on the scale of the observation's gradient: on smooth pictures
    // u settles within a few iterations while v, which carries their slopes, is still growing,
    // and a test on u alone would stop there.
    SolverForRows(S, H * NC, W, [S](int Row0, int Row1) { VChangeRows(S, Row0, Row1); });
    if (!(T.NormDf > 0.0))
        return DeltaU;
    double Sum = 0.0;
    for (double r : T.RowChange)
        Sum += r;
    return std::max(DeltaU, (float)(std::sqrt(Sum) / T.NormDf));
}

TgvFields TgvFieldsOf(SolverState *S)
{
    TgvFields F;
    TgvEngine &T = *S->Tgv;
    const size_t NumEl = (size_t)S->Width * S->Height * S->NumChannels;
    F.vx = T.VBufX.get();
    F.vy = T.VBufY.get();
    F.Stride = T.Stride;
    F.Plane = T.Plane;
    F.e = T.E.get();
    F.eMinusB = T.EMinusB.get();
    F.NumEl = NumEl;
    F.Mu = T.Mu;
    return F;
}
