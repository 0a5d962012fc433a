// Restoration with unknown boundaries: the picture is the visible part of a larger one.
//
// The estimate lives on a domain extended by the kernel's half-width and a margin on every side
// (rounded up to sizes FFTW transforms fast) and is periodic there; the wrap-around lies in the
// margin, where no pixel is observed. Both the gradient (d = grad u) and the blur (z = Ku) are
// split off, and the fidelity term acts on z only where the picture was observed: elsewhere z
// follows Ku + b freely. That is the z-step of a varying fidelity weight that is zero outside the
// picture, so the noise models' z-solvers serve unchanged. The linear step
// (Alpha K^T K - Laplacian) u = Alpha K^T (z - b) - div(d - b) is diagonal in the Fourier basis of
// the extended domain, so an iteration costs four transforms of the extended size.
#include "vesk.h"

#include "basic.h"
#include "vesk_fftw.h"
#include "vesk_internal.h"
#include "vesk_run.h"
#include "vesk_parallel.h"
#include "vesk_wisdom.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace {

// Pixels beyond the kernel's half-width on each side: the wrap-around of the periodic domain
// must not reach back into the picture through the blur and the gradient together.
constexpr int ExtraMargin = 4;

// The margin, observed by nothing, settles much more slowly than the picture, and a run stopped
// at the usual change leaves the frame unfinished: measured on pictures blurred before cropping,
// a quarter of the tolerance brings the motion-blurred frames 0.3 dB closer to the interior.
constexpr float FreeTolFactor = 0.25f;

// The smallest size >= n whose only prime factors are 2, 3, 5 and 7.
int FastSize(int n)
{
    for (int m = std::max(n, 1);; m++) {
        int r = m;
        for (int p : {2, 3, 5, 7})
            while (r % p == 0)
                r /= p;
        if (r == 1)
            return m;
    }
}

template <typename T> using FftwPtr = std::unique_ptr<T[], FftwFree>;

template <typename T> FftwPtr<T> FftwArray(size_t Count)
{
    size_t Bytes;
    if (!CheckedSize(&Bytes, (int64_t)Count, (int64_t)sizeof(T)))
        return nullptr;
    return FftwPtr<T>(static_cast<T *>(FftwAlloc(Bytes)));
}

} // namespace

struct FreeSolver {
    int W = 0, H = 0, NC = 0;     // the picture
    int EW = 0, EH = 0;           // the extended domain
    int X0 = 0, Y0 = 0;           // where the picture sits in it
    size_t Plane = 0, EPlane = 0; // W H, EW EH
    size_t HatPlane = 0;          // EH (EW / 2 + 1)
    float Alpha = 0, NormF = 0;
    VeskOpt Opt{};
    FftwPtr<float> u, z, zMinusB, fExt, Weight, DataBuf, SolveBuf, Denom;
    FftwPtr<NumVec2> d, dMinusB;
    FftwPtr<fftwf_complex> DataHat, SolveHat, KernelHat;
    PlanPtr DataForward, DataInverse, SolveForward, SolveInverse;
    // The picture's pixels that were not observed (1), on its own domain; empty when it has none.
    std::vector<uint8_t> Missing;
    // Fast mode: the pool that runs the passes by rows, and the threads the plans use.
    std::unique_ptr<WorkerPool> Pool;
    int Threads = 1;
    std::vector<double> Partial;
};

namespace {

// Rows [0, Count) of Width elements each, by Fun(Begin, End): in fast mode split over the pool,
// else in one call, in order.
template <typename F> void ForRows(FreeSolver *S, int Count, int Width, F &&Fun)
{
    if (!S->Pool) {
        Fun(0, Count);
        return;
    }
    const size_t Grain = std::max<size_t>(1, 16384 / (size_t)std::max(Width, 1));
    S->Pool->For((size_t)Count, Grain, [&](int, size_t Begin, size_t End) { Fun((int)Begin, (int)End); });
}

// The penalty weight of z = Ku. The margin is observed by nothing: only the linear step moves it,
// by a share of about 1 / (1 + (gamma2 / gamma1) |K|^2) of each low frequency per iteration, so a
// gamma2 near lambda (large for pictures with little noise) leaves the frame unfinished for
// hundreds of iterations, most with long motion blur. A small gamma2 frees the margin but loosens
// the observed pixels' hold on z. With Gaussian noise the geometric mean of gamma1 and lambda
// (lambda itself when that is smaller) balances the two. Measured on photographs blurred before
// cropping, with 0.5 to 8 grey levels of noise and lambdas from 128 to 23000: after 140
// iterations within 0.15 dB of the converged result, but for one picture with a long fading
// stroke (0.6 and 1.2 dB short, where gamma2 = lambda stayed 2.7 and 4.1 dB short). The Laplace
// and Poisson models keep the record's gamma2, as on the mirrored path, where z is split off too.
float FreeGamma2(const VeskOpt &O)
{
    if (O.NoiseModel != NOISE_L2)
        return O.Gamma2;
    return std::min(O.Lambda, sqrtf(O.Gamma1 * O.Lambda));
}

// The mirrored problem's checks, with gamma2 checked where it is used: with Gaussian noise it
// follows from lambda and gamma1, which are checked.
int CheckFreeOptions(const VeskOpt &O)
{
    return CheckKernel(O) && CheckParameters(O, O.NoiseModel != NOISE_L2, 0);
}

// The weights that follow from lambda: the fidelity weight lambda / gamma2 on the picture (none in
// the margin), Alpha = gamma2 / gamma1, and the denominators
// EW EH (2 (2 - cos(2 pi m / EW) - cos(2 pi l / EH)) + Alpha |K|^2): the periodic negative
// Laplacian and Alpha K^T K, times the factor the unnormalised transforms leave.
void SetWeights(FreeSolver *S)
{
    const VeskOpt &O = S->Opt;
    const float Gamma2 = FreeGamma2(O);
    const float Ratio = O.Lambda / Gamma2;
    for (int y = 0; y < S->EH; y++)
        for (int x = 0; x < S->EW; x++) {
            const bool Inside = x >= S->X0 && x < S->X0 + S->W && y >= S->Y0 && y < S->Y0 + S->H;
            const bool Seen = Inside && (S->Missing.empty() ||
                                         !S->Missing[(size_t)S->W * (y - S->Y0) + (x - S->X0)]);
            S->Weight[(size_t)S->EW * y + x] = Seen ? Ratio : 0.0f;
        }
    S->Alpha = Gamma2 / O.Gamma1;
    const double TwoPi = 6.283185307179586;
    const double Scale = (double)S->EPlane;
    const int HW = S->EW / 2 + 1;
    for (int l = 0; l < S->EH; l++) {
        const double CosL = cos(TwoPi * l / S->EH);
        for (int m = 0; m < HW; m++) {
            const size_t j = (size_t)HW * l + m;
            const float re = S->KernelHat[j][0], im = S->KernelHat[j][1];
            const float AlphaK2 = (re * re + im * im) * S->Alpha;
            S->Denom[j] = (float)(Scale * (((2.0 - cos(TwoPi * m / S->EW)) - CosL) * 2.0 + (double)AlphaK2));
        }
    }
}

// The extended domain and its buffers. 0 after a message when it cannot be had.
int Build(FreeSolver *S, const float *u, const float *f, int W, int H, int NC, const VeskOpt &O)
{
    S->W = W;
    S->H = H;
    S->NC = NC;
    S->Opt = O;
    if (O.Fast && !FastThreadsStart(O, &S->Pool, &S->Threads))
        return 0;
    const int MarginX = O.KernelWidth / 2 + ExtraMargin, MarginY = O.KernelHeight / 2 + ExtraMargin;
    if ((int64_t)W + 2 * (int64_t)MarginX > std::numeric_limits<int>::max() / 4 ||
        (int64_t)H + 2 * (int64_t)MarginY > std::numeric_limits<int>::max() / 4) {
        Fail(KELVO_ERROR_TOO_LARGE, "Image of %dx%dx%d is too large.\n", W, H, NC);
        return 0;
    }
    S->EW = FastSize(W + 2 * MarginX);
    S->EH = FastSize(H + 2 * MarginY);
    S->X0 = MarginX;
    S->Y0 = MarginY;
    S->Plane = (size_t)W * H;
    S->EPlane = (size_t)S->EW * S->EH;
    S->HatPlane = (size_t)S->EH * (S->EW / 2 + 1);
    if (!CheckedSize(nullptr, S->EW, S->EH, NC, 2 * sizeof(float)) ||
        (int64_t)S->EW * S->EH * NC > std::numeric_limits<int>::max()) {
        Fail(KELVO_ERROR_TOO_LARGE, "Image of %dx%dx%d is too large.\n", W, H, NC);
        return 0;
    }
    const size_t N = S->EPlane * NC, HatN = S->HatPlane * NC;
    // The buffers below, in bytes, with the same allowance for FFTW's plans as the mirrored path.
    const double Need = (double)N * sizeof(float) * 7 + (double)N * sizeof(NumVec2) * 2 +
                        (double)S->EPlane * sizeof(float) * 2 + (double)HatN * sizeof(fftwf_complex) * 2 +
                        (double)S->HatPlane * (sizeof(fftwf_complex) + sizeof(float)) + (32u << 20);
    if (!VeskCheckMemory(Need))
        return 0;
    S->u = FftwArray<float>(N);
    S->z = FftwArray<float>(N);
    S->zMinusB = FftwArray<float>(N);
    S->fExt = FftwArray<float>(N);
    S->Weight = FftwArray<float>(S->EPlane);
    S->DataBuf = FftwArray<float>(N);
    S->SolveBuf = FftwArray<float>(N);
    S->Denom = FftwArray<float>(S->HatPlane);
    S->d = FftwArray<NumVec2>(N);
    S->dMinusB = FftwArray<NumVec2>(N);
    S->DataHat = FftwArray<fftwf_complex>(HatN);
    S->SolveHat = FftwArray<fftwf_complex>(HatN);
    S->KernelHat = FftwArray<fftwf_complex>(S->HatPlane);
    if (!S->u || !S->z || !S->zMinusB || !S->fExt || !S->Weight || !S->DataBuf || !S->SolveBuf ||
        !S->Denom || !S->d || !S->dMinusB || !S->DataHat || !S->SolveHat || !S->KernelHat)
        return 0;

    // The observation, nothing in the margin. The estimate starts as the caller's guess, continued
    // into the margin by its nearest pixels.
    for (int y = 0; y < S->EH; y++)
        for (int x = 0; x < S->EW; x++) {
            const bool Inside = x >= S->X0 && x < S->X0 + W && y >= S->Y0 && y < S->Y0 + H;
            const int sx = std::clamp(x - S->X0, 0, W - 1), sy = std::clamp(y - S->Y0, 0, H - 1);
            for (int k = 0; k < NC; k++) {
                const size_t e = S->EPlane * k + (size_t)S->EW * y + x;
                const size_t p = S->Plane * k + (size_t)W * sy + sx;
                S->fExt[e] = Inside ? f[p] : 0.0f;
                S->u[e] = u[p];
            }
        }
    memcpy(S->z.get(), S->u.get(), sizeof(float) * N);
    memcpy(S->zMinusB.get(), S->u.get(), sizeof(float) * N);
    memset(S->d.get(), 0, sizeof(NumVec2) * N);
    memset(S->dMinusB.get(), 0, sizeof(NumVec2) * N);

    // The kernel centred at the origin of the periodic domain.
    float *Grid = S->SolveBuf.get();
    std::fill(Grid, Grid + S->EPlane, 0.0f);
    const int w = O.KernelWidth, h = O.KernelHeight, cx = w / 2, cy = h / 2;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            const int Row = ((j - cy) % S->EH + S->EH) % S->EH;
            const int Col = ((i - cx) % S->EW + S->EW) % S->EW;
            Grid[(size_t)S->EW * Row + Col] += O.Kernel[(size_t)w * j + i];
        }
    {
        PlanPtr KernelPlan(MakePlan(1, [&] {
            return fftwf_plan_dft_r2c_2d(S->EH, S->EW, Grid, S->KernelHat.get(), ExactPlanFlags);
        }));
        if (!KernelPlan) {
            SetStatus(KELVO_ERROR_OUT_OF_MEMORY); // FFTW's planners fail for want of memory only
            return 0;
        }
        fftwf_execute(KernelPlan.get());
    }
    const bool Measure = O.Fast && O.PlanMeasure;
    const unsigned PlanFlags = PlanFlagsFor(O);
    if (Measure)
        WisdomLoad();
    int n[2] = {S->EH, S->EW};
    const int RealDist = (int)S->EPlane, HatDist = (int)S->HatPlane;
    S->DataForward.reset(MakePlan(FftThreadsFor(S->Threads, (double)S->EPlane), [&] { return fftwf_plan_many_dft_r2c(2, n, NC, S->DataBuf.get(), nullptr, 1, RealDist,
                                                 S->DataHat.get(), nullptr, 1, HatDist, PlanFlags); }));
    S->DataInverse.reset(MakePlan(FftThreadsFor(S->Threads, (double)S->EPlane), [&] { return fftwf_plan_many_dft_c2r(2, n, NC, S->DataHat.get(), nullptr, 1, HatDist,
                                                 S->DataBuf.get(), nullptr, 1, RealDist, PlanFlags); }));
    S->SolveForward.reset(MakePlan(FftThreadsFor(S->Threads, (double)S->EPlane), [&] { return fftwf_plan_many_dft_r2c(2, n, NC, S->SolveBuf.get(), nullptr, 1, RealDist,
                                                  S->SolveHat.get(), nullptr, 1, HatDist, PlanFlags); }));
    S->SolveInverse.reset(MakePlan(FftThreadsFor(S->Threads, (double)S->EPlane), [&] { return fftwf_plan_many_dft_c2r(2, n, NC, S->SolveHat.get(), nullptr, 1, HatDist,
                                                  S->SolveBuf.get(), nullptr, 1, RealDist, PlanFlags); }));
    if (!S->DataForward || !S->DataInverse || !S->SolveForward || !S->SolveInverse) {
        SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
        return 0;
    }
    if (Measure)
        WisdomSave();

    SetWeights(S);

    float SumSquares = 0.0f;
    for (size_t i = 0; i < S->Plane * NC; i++)
        SumSquares += f[i] * f[i];
    S->NormF = sqrtf(SumSquares);
    return 1;
}

// d-update: the vectorial shrinkage of grad u + b (Huber-TV: its proximal map), with periodic
// forward differences.
void PeriodicDUpdate(FreeSolver *S)
{
    const int W = S->EW, H = S->EH, NC = S->NC;
    const size_t Plane = S->EPlane;
    const float T = 1.0f / S->Opt.Gamma1, T2 = T * T;
    // Huber-TV's proximal map: x Eps / (Eps + T) up to |x| = Eps + T, TV's shrinkage beyond; TV
    // is its Eps = 0 (knee T, inner factor 0), with the very floats TV always used.
    const bool Huber = S->Opt.Prior == VESK_PRIOR_HUBER;
    const float Eps = S->Opt.HuberEpsilon;
    const float Knee2 = Huber ? (Eps + T) * (Eps + T) : T2;
    const float Inner = Huber ? Eps / (Eps + T) : 0.0f;
    const float *u = S->u.get();
    NumVec2 *d = S->d.get(), *dMinusB = S->dMinusB.get();
    ForRows(S, H, W * NC, [&](int Row0, int Row1) {
    for (int y = Row0; y < Row1; y++) {
        const size_t Down = (size_t)W * ((y + 1) % H);
        for (int x = 0; x < W; x++) {
            const size_t Pixel = (size_t)W * y + x;
            const size_t Right = (size_t)W * y + (x + 1) % W, Below = Down + x;
            float Sum = 0.0f;
            for (int k = 0; k < NC; k++) {
                const size_t i = Pixel + Plane * k;
                const float tx = ((u[Right + Plane * k] - u[i]) - dMinusB[i].x) + d[i].x;
                const float ty = ((u[Below + Plane * k] - u[i]) - dMinusB[i].y) + d[i].y;
                Sum += tx * tx + ty * ty;
            }
            const bool Shrink = Sum > Knee2;
            const float Factor = Shrink ? 1.0f - T / sqrtf(Sum) : Inner;
            for (int k = 0; k < NC; k++) {
                const size_t i = Pixel + Plane * k;
                const float tx = ((u[Right + Plane * k] - u[i]) - dMinusB[i].x) + d[i].x;
                const float ty = ((u[Below + Plane * k] - u[i]) - dMinusB[i].y) + d[i].y;
                d[i].x = Factor * tx;
                d[i].y = Factor * ty;
                dMinusB[i].x = (d[i].x + d[i].x) - tx;
                dMinusB[i].y = (d[i].y + d[i].y) - ty;
            }
        }
    }
    });
}

// Dest := div F with periodic backward differences, the negative adjoint of the gradient.
void PeriodicDivergence(FreeSolver *S, float *Dest, const NumVec2 *F)
{
    const int W = S->EW, H = S->EH;
    const size_t Plane = S->EPlane;
    ForRows(S, H * S->NC, W, [&](int Row0, int Row1) {
        for (int r = Row0; r < Row1; r++) {
            const int k = r / H, y = r % H;
            const size_t Row = Plane * k + (size_t)W * y;
            const size_t Up = Plane * k + (size_t)W * ((y + H - 1) % H);
            for (int x = 0; x < W; x++) {
                const size_t Left = Row + (x + W - 1) % W;
                Dest[Row + x] = ((F[Row + x].x - F[Left].x) + F[Row + x].y) - F[Up + x].y;
            }
        }
    });
}

// The linear step; returns Delta, the change of the whole extended estimate (the margin too, which
// moves the slowest) relative to the observation.
float PeriodicUStep(FreeSolver *S)
{
    const size_t Count = S->HatPlane, NC = S->NC;
    const int HatRows = S->EH * S->NC, HatWidth = S->EW / 2 + 1;
    const float Alpha = S->Alpha;
    const fftwf_complex *K = S->KernelHat.get();
    fftwf_complex *Data = S->DataHat.get(), *Solve = S->SolveHat.get();

    ForRows(S, S->EH * S->NC, S->EW, [&](int Row0, int Row1) {
        const size_t Begin = (size_t)S->EW * Row0, End = (size_t)S->EW * Row1;
        memcpy(S->DataBuf.get() + Begin, S->zMinusB.get() + Begin, sizeof(float) * (End - Begin));
    });
    fftwf_execute(S->DataForward.get());
    ForRows(S, HatRows, HatWidth, [&](int Row0, int Row1) {
        for (size_t i = (size_t)HatWidth * Row0; i < (size_t)HatWidth * Row1; i++) {
            const size_t j = i % Count;
            fftwf_complex &A = Data[i];
            const float ar = A[0], ai = A[1], kr = K[j][0], ki = K[j][1];
            A[0] = (kr * ar + ki * ai) * Alpha;
            A[1] = (kr * ai - ki * ar) * Alpha;
        }
    });
    PeriodicDivergence(S, S->SolveBuf.get(), S->dMinusB.get());
    fftwf_execute(S->SolveForward.get());
    ForRows(S, HatRows, HatWidth, [&](int Row0, int Row1) {
        for (size_t i = (size_t)HatWidth * Row0; i < (size_t)HatWidth * Row1; i++) {
            const size_t j = i % Count;
            fftwf_complex &B = Solve[i];
            const fftwf_complex &A = Data[i];
            B[0] = (A[0] - B[0]) / S->Denom[j];
            B[1] = (A[1] - B[1]) / S->Denom[j];
            // Ku of the new estimate, from the same coefficients.
            fftwf_complex &Blurred = Data[i];
            const float br = B[0], bi = B[1], kr = K[j][0], ki = K[j][1];
            Blurred[0] = br * kr - bi * ki;
            Blurred[1] = br * ki + bi * kr;
        }
    });
    fftwf_execute(S->DataInverse.get());
    fftwf_execute(S->SolveInverse.get());

    const float *New = S->SolveBuf.get();
    float *u = S->u.get();
    const size_t N = S->EPlane * NC;
    if (!S->Pool) {
        float Sum = 0.0f;
        for (size_t i = 0; i < N; i++) {
            const float Diff = New[i] - u[i];
            Sum += Diff * Diff;
            u[i] = New[i];
        }
        return sqrtf(Sum) / S->NormF;
    }
    // Fast mode: the squared changes summed per chunk, in double, then in chunk order.
    const int Rows = S->EH * S->NC;
    const size_t Grain = std::max<size_t>(1, 16384 / (size_t)S->EW);
    S->Partial.assign((size_t)S->Pool->Chunks((size_t)Rows, Grain), 0.0);
    S->Pool->For((size_t)Rows, Grain, [&](int Chunk, size_t Row0, size_t Row1) {
        double Sum = 0.0;
        for (size_t i = (size_t)S->EW * Row0; i < (size_t)S->EW * Row1; i++) {
            const double Diff = (double)New[i] - (double)u[i];
            Sum += Diff * Diff;
            u[i] = New[i];
        }
        S->Partial[(size_t)Chunk] = Sum;
    });
    double Sum = 0.0;
    for (double p : S->Partial)
        Sum += p;
    return (float)(std::sqrt(Sum) / (double)S->NormF);
}

// The z-step of the noise model with the weight of each pixel: zero outside the picture, where
// z takes Ku + b as it is.
void MaskedZStep(FreeSolver *S)
{
    const size_t Plane = S->EPlane;
    const float *Ku = S->DataBuf.get(), *F = S->fExt.get(), *Weight = S->Weight.get();
    float *z = S->z.get(), *T = S->zMinusB.get();
    const int Model = S->Opt.NoiseModel;
    const int W = S->EW, H = S->EH;
    ForRows(S, H * S->NC, W, [&](int Row0, int Row1) {
        for (size_t i = (size_t)W * Row0; i < (size_t)W * Row1; i++) {
            const float o = Weight[i % Plane];
            if (o == 0.0f)
                ZStepL2(Ku[i], F[i], z[i], T[i], 0.0f); // z := Ku + b, nothing to fit
            else if (Model == NOISE_L1)
                ZStepL1(Ku[i], F[i], z[i], T[i], o);
            else if (Model == NOISE_POISSON)
                ZStepPoisson(Ku[i], F[i], z[i], T[i], o);
            else
                ZStepL2(Ku[i], F[i], z[i], T[i], o);
        }
    });
}

} // namespace

namespace {

// The free-boundary model as the run driver steps it.
class FreeRestoration : public Restoration {
public:
    float Step() override
    {
        PeriodicDUpdate(&S);
        const float Delta = PeriodicUStep(&S);
        if (std::isfinite(Delta))
            MaskedZStep(&S);
        return Delta;
    }
    bool SetLambda(float Lambda) override
    {
        if (!(std::isfinite(Lambda) && Lambda > 0.0f))
            return false;
        const float Old = FreeGamma2(S.Opt);
        S.Opt.Lambda = Lambda;
        const float New = FreeGamma2(S.Opt);
        // z's Bregman term is the multiplier divided by gamma2: keep the multiplier, so that the
        // iteration goes on from the same point of the problem.
        if (New != Old) {
            const float Scale = Old / New;
            float *z = S.z.get(), *zMinusB = S.zMinusB.get();
            for (size_t i = 0; i < S.EPlane * S.NC; i++)
                zMinusB[i] = z[i] - (z[i] - zMinusB[i]) * Scale;
        }
        SetWeights(&S);
        return true;
    }
    // The split is zero and the next d-step adds more than the floor to a Bregman term: the
    // periodic gradient of the extended estimate, as PeriodicDUpdate forms it.
    bool PriorDormant() override
    {
        if (!AllZero(&S.d[0].x, 2 * S.EPlane * S.NC))
            return false;
        const float Floor = DormantFloor(S.Opt);
        const int W = S.EW, H = S.EH;
        for (int k = 0; k < S.NC; k++)
            for (int y = 0; y < H; y++) {
                const float *u = S.u.get() + S.EPlane * k, *Row = u + (size_t)W * y;
                const float *Down = u + (size_t)W * ((y + 1) % H);
                for (int x = 0; x < W; x++)
                    if (std::fabs(Row[(x + 1) % W] - Row[x]) > Floor ||
                        std::fabs(Down[x] - Row[x]) > Floor)
                        return true;
            }
        return false;
    }
    void Blurred(float *Ku) override { Crop(S.DataBuf.get(), Ku); }
    void Output(float *u) override { Crop(S.u.get(), u); }
    void WriteResult(float *u) override { Output(u); }

    FreeSolver S;

private:
    // The picture's own domain of a field of the extended one.
    void Crop(const float *Extended, float *Picture) const
    {
        for (int k = 0; k < S.NC; k++)
            for (int y = 0; y < S.H; y++)
                memcpy(Picture + S.Plane * k + (size_t)S.W * y,
                       Extended + S.EPlane * k + (size_t)S.EW * (y + S.Y0) + S.X0, sizeof(float) * S.W);
    }
};

} // namespace

std::unique_ptr<Restoration> FreeRestorationOf(const float *u, const float *f, int Width, int Height,
                                               int NumChannels, const VeskOpt &O, const uint8_t *Missing)
{
    if (!KnownNoiseModel(O.NoiseModel)) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return nullptr;
    }
    if (O.VaryingLambda) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "A varying lambda cannot be combined with free boundaries.\n");
        return nullptr;
    }
    if (O.Range) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "A range cannot be combined with free boundaries.\n");
        return nullptr;
    }
    if (O.Prior == VESK_PRIOR_TGV) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "The TGV prior cannot be combined with free boundaries.\n");
        return nullptr;
    }
    if (O.Prior == VESK_PRIOR_SPARSE) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "The sparse prior cannot be combined with free boundaries.\n");
        return nullptr;
    }
    if (!CheckFreeOptions(O))
        return nullptr;
    std::unique_ptr<FreeRestoration> R(new (std::nothrow) FreeRestoration);
    if (!R) {
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "Out of memory.\n");
        return nullptr;
    }
    if (Missing)
        R->S.Missing.assign(Missing, Missing + (size_t)Width * Height);
    if (!Build(&R->S, u, f, Width, Height, NumChannels, O))
        return nullptr;
    R->NormF = R->S.NormF;
    // As on the mirrored path with z: the first two iterations say nothing yet.
    R->FirstTest = std::max(3, HuberSettleIterations(O));
    R->TolShare = FreeTolFactor;
    return R;
}

float FreeSolverTolFactor(void)
{
    return FreeTolFactor;
}
