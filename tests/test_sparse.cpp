// The sparse prior (prior:sparse): its split step against a brute-force minimisation of the
// proximal problem, the background it shrinks towards, its behaviour on a star field beside TV's,
// runs on every path, and the refusal of free boundaries and of bad weights.
#include "messages.h"
#include "mirror_blur.h"
#include "options.h"
#include "temp_files.h"
#include "vesk.h"
#include "vesk_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// The library's messages during the life of the object.
struct Captured {
    Captured()
    {
        KelvoGetMessageHandler(&Saved, &SavedContext);
        KelvoSetMessageHandler([](const char *M, void *C) { *static_cast<std::string *>(C) += M; }, &Text);
    }
    ~Captured() { KelvoSetMessageHandler(Saved, SavedContext); }
    std::string Text;
    KelvoMessageHandler Saved;
    void *SavedContext;
};

// The upper median of the values that are not NaN, as the background is defined.
double MedianOfObserved(const float *f, size_t Count)
{
    std::vector<float> Seen;
    for (size_t i = 0; i < Count; i++)
        if (!std::isnan(f[i]))
            Seen.push_back(f[i]);
    std::sort(Seen.begin(), Seen.end());
    return Seen[Seen.size() / 2];
}

// min over Low <= w <= High of Weight |w - b| + Gamma3 / 2 (w - v)^2, by ternary search (the
// function is convex) over the range cut to [-10, 10], which holds every v and b below.
double BruteForceSplit(double v, double b, double Weight, double Gamma3, double Low, double High)
{
    const auto Cost = [&](double w) { return Weight * std::fabs(w - b) + Gamma3 / 2 * (w - v) * (w - v); };
    double Lo = std::max(Low, -10.0), Hi = std::min(High, 10.0);
    for (int i = 0; i < 200; i++) {
        const double a = Lo + (Hi - Lo) / 3, c = Hi - (Hi - Lo) / 3;
        if (Cost(a) < Cost(c))
            Hi = c;
        else
            Lo = a;
    }
    return (Lo + Hi) / 2;
}

// The engine forms v = (u + w) - wMinusB and the new w, 2 w - v in single precision from values
// below 4 in magnitude: a few roundings of 2.4e-7 each.
constexpr double StepTol = 2e-6;

// The split step of a state built by SolverSetup, for random v on both sides of each channel's
// dead zone [b - T, b + T] (T = Weight / Gamma3) and beyond the range's bounds, against the brute
// force: positivity alone (Low 0, High inf), a range above the background (b < Low), a range
// with no lower bound, and the engine's own Gamma3 without and with z split; in exact mode and
// on fast mode's threads. Two channels of different backgrounds, one with a NaN among its values.
TEST(SparseStep, MatchesTheBruteForceMinimiser)
{
    const int W = 9, H = 8, NC = 2;
    const size_t Plane = (size_t)W * H, N = Plane * NC;
    struct Case {
        float Weight, Gamma3; // Gamma3 0: the engine's choice
        bool Range;
        float Low, High;
        float Sky0, Sky1; // the channels' observed levels, about which their medians lie
        int Noise, Threads;
    };
    const Case Cases[] = {
        {3.0f, 10.0f, false, 0.0f, INFINITY, 0.2f, 0.5f, NOISE_L2, -1},
        {0.5f, 2.0f, true, 0.1f, 0.7f, 0.03f, 0.05f, NOISE_L2, -1},
        {1.0f, 4.0f, true, -INFINITY, 0.6f, 0.3f, -0.2f, NOISE_L2, -1},
        {1.0f, 0.0f, true, 0.0f, 1.0f, 0.4f, 0.6f, NOISE_L2, -1},
        {2.0f, 0.0f, true, 0.0f, 1.0f, 0.4f, 0.6f, NOISE_L1, -1},
        {3.0f, 10.0f, false, 0.0f, INFINITY, 0.2f, 0.5f, NOISE_L2, 3},
    };
    int Dead = 0, Shrunk = 0, AtLow = 0, AtHigh = 0;
    for (const Case &C : Cases) {
        std::mt19937 Rng(11);
        std::uniform_real_distribution<float> Jitter(-0.05f, 0.05f), U01(0.0f, 1.0f);
        std::vector<float> f(N), u(N);
        for (size_t i = 0; i < N; i++)
            f[i] = (i < Plane ? C.Sky0 : C.Sky1) + Jitter(Rng);
        f[5] = NAN;
        const float Kernel[1] = {1};
        VeskOpt Opt = VeskDefaultOpt;
        VeskSetKernel(&Opt, Kernel, 1, 1);
        VeskSetLambda(&Opt, 400.0f);
        Opt.NoiseModel = C.Noise;
        ASSERT_EQ(VeskSetPrior(&Opt, "sparse"), 1);
        ASSERT_EQ(VeskSetSparse(&Opt, C.Weight), 1);
        VeskSetGamma3(&Opt, C.Gamma3);
        VeskSetFast(&Opt, C.Threads);
        if (C.Range) {
            ASSERT_EQ(VeskSetRange(&Opt, C.Low, C.High), 1);
        }
        // The chosen weight as vesk.h states it: sqrt(gamma1 lambda) / 4, 2 gamma2 where z is split.
        const double Gamma3 = C.Gamma3 > 0 ? C.Gamma3
                              : C.Noise == NOISE_L2 ? std::sqrt((double)Opt.Gamma1 * Opt.Lambda) / 4
                                                    : 2.0 * Opt.Gamma2;
        const double T = C.Weight / Gamma3;
        SolverState S;
        USolverFun US;
        ZSolverFun ZS;
        ASSERT_EQ(SolverSetup(&S, &US, &ZS, u.data(), f.data(), W, H, NC, &Opt), 1);
        const double Background[2] = {MedianOfObserved(f.data(), Plane), MedianOfObserved(f.data() + Plane, Plane)};
        for (int k = 0; k < NC; k++)
            ASSERT_EQ(S.SparseBackground[k], (float)Background[k]) << k;
        // v spread over b +- (T + 0.8), beyond the bounds on both sides; w and wMinusB arbitrary.
        std::vector<double> v(N);
        for (size_t i = 0; i < N; i++) {
            const double b = Background[i / Plane];
            S.w[i] = U01(Rng);
            S.wMinusB[i] = U01(Rng);
            S.u[i] = (float)(b + (2 * U01(Rng) - 1) * (T + 0.8)) - S.w[i] + S.wMinusB[i];
            v[i] = ((double)S.u[i] + S.w[i]) - S.wMinusB[i];
        }
        SolverRangeStep(&S);
        for (size_t i = 0; i < N; i++) {
            const double b = Background[i / Plane];
            const double Low = C.Range ? C.Low : 0.0, High = C.Range ? C.High : INFINITY;
            const double w = BruteForceSplit(v[i], b, C.Weight, Gamma3, Low, High);
            EXPECT_NEAR(S.w[i], w, StepTol) << "case " << (&C - Cases) << " element " << i << " v " << v[i];
            // The new Bregman term b + u - w, kept as w - b = 2 w - v.
            EXPECT_NEAR(S.wMinusB[i], 2 * w - v[i], 2 * StepTol) << "case " << (&C - Cases) << " element " << i;
            if (w <= Low + StepTol)
                AtLow++;
            else if (w >= High - StepTol)
                AtHigh++;
            else if (std::fabs(v[i] - b) <= T)
                Dead++;
            else
                Shrunk++;
        }
        SolverRelease(&S);
    }
    // Every branch of the step was taken often.
    EXPECT_GE(Dead, 40);
    EXPECT_GE(Shrunk, 40);
    EXPECT_GE(AtLow, 40);
    EXPECT_GE(AtHigh, 40);
}

// Point sources on a flat dark sky, planar, NC channels (each channel's stars a little fainter
// than the previous one's), blurred with mirrored borders, with seeded Gaussian noise.
struct StarField {
    struct Star {
        int x, y;
        float Flux;
    };
    int W, H, NC, KW, KH;
    float Sky, Sigma;
    std::vector<Star> Stars;
    std::vector<float> Clean, Observed, Kernel;
    StarField(int Width, int Height, int Channels, std::vector<Star> Sources, float SkyLevel,
              float NoiseSigma, std::vector<float> K, int KWidth, int KHeight, unsigned Seed)
        : W(Width), H(Height), NC(Channels), KW(KWidth), KH(KHeight), Sky(SkyLevel), Sigma(NoiseSigma),
          Stars(std::move(Sources)), Kernel(std::move(K))
    {
        Clean.assign((size_t)W * H * NC, Sky);
        for (int k = 0; k < NC; k++)
            for (const Star &s : Stars)
                At(Clean, s.x, s.y, k) += s.Flux * (1.0f - 0.2f * k);
        Observed = BlurMirrored(Clean, W, H, NC, Kernel, KW, KH);
        std::mt19937 Rng(Seed);
        std::normal_distribution<float> Noise(0.0f, Sigma);
        for (float &v : Observed)
            v += Noise(Rng);
    }
    float &At(std::vector<float> &u, int x, int y, int k) const { return u[x + (size_t)W * (y + (size_t)H * k)]; }
    float At(const std::vector<float> &u, int x, int y, int k) const { return u[x + (size_t)W * (y + (size_t)H * k)]; }
    double Rms(const std::vector<float> &u) const
    {
        double Sum = 0;
        for (size_t i = 0; i < u.size(); i++)
            Sum += (u[i] - Clean[i]) * (u[i] - Clean[i]);
        return std::sqrt(Sum / (double)u.size());
    }
};

std::vector<float> Gaussian7(double Sigma)
{
    std::vector<float> K;
    double Sum = 0;
    for (int j = -3; j <= 3; j++)
        for (int i = -3; i <= 3; i++) {
            K.push_back((float)std::exp(-(i * i + j * j) / (2 * Sigma * Sigma)));
            Sum += K.back();
        }
    for (float &k : K)
        k = (float)(k / Sum);
    return K;
}

struct Path {
    const char *Prior;
    bool Dct;
    int Noise, Threads; // Threads < 0: exact mode
    bool Range, Missing, Auto;
};

std::string Name(const Path &R)
{
    static const char *Noises[] = {"gaussian", "laplace", "poisson"};
    return std::string(R.Prior) + (R.Dct ? " DCT " : " Fourier ") + Noises[R.Noise] +
           (R.Threads < 0 ? " exact" : " fast") + (R.Range ? " range" : "") + (R.Missing ? " missing" : "") +
           (R.Auto ? " auto" : "");
}

constexpr float RangeLow = 0.02f, RangeHigh = 0.8f;

// Restores the field's observation (f, so that a caller may mark pixels missing in it); Status
// gets the result, Found the automatic choice's.
std::vector<float> Restore(const StarField &F, const std::vector<float> &f, const Path &R, float Lambda,
                           int *Status, VeskAutoResult *Found = nullptr)
{
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, F.Kernel.data(), F.KW, F.KH);
    Opt->NoiseModel = R.Noise;
    VeskSetLambda(Opt, Lambda);
    VeskSetMaxIter(Opt, 300);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    VeskSetFast(Opt, R.Threads);
    EXPECT_EQ(VeskSetPrior(Opt, R.Prior), 1);
    if (R.Range)
        VeskSetRange(Opt, RangeLow, RangeHigh);
    std::vector<float> u = f;
    VeskAutoResult Ignored;
    *Status = R.Auto ? TvRestoreAuto(u.data(), f.data(), F.W, F.H, F.NC, Opt, Found ? Found : &Ignored)
                     : TvRestore(u.data(), f.data(), F.W, F.H, F.NC, Opt);
    VeskFreeOpt(Opt);
    return u;
}

// Six point sources on a sky at twice the noise level, so that the observation dips below 0,
// blurred by a Gaussian of one pixel. Lambda is chosen from the sparse term's own cost: it
// charges Weight per unit of flux, which the fidelity repays at lambda |k|^2 per unit missing
// from a point source (|k|^2 the kernel's squared norm), so a point source ends about
// Weight / (lambda |k|^2) short; lambda makes that 5% of the faintest star. Then:
//  - each star's flux in a 5 x 5 aperture lies within that 5% plus three standard deviations of
//    the noise summed over the aperture (5 sigma) of its own;
//  - each star's peak stands higher than TV's: TV charges a peak its perimeter times its height
//    and is free to pay for it with a ring below the sky, which positivity forbids and the
//    |u - b| term charges;
//  - the RMS error is at most 0.8 of TV's (about 2 dB of PSNR): the stars' pixels, whose error
//    dominates, as above, and the sky, four fifths of the picture, drawn to its level;
//  - the result is >= 0 everywhere, while TV's, unconstrained, dips below 0 as the data do.
TEST(Sparse, StarFieldKeepsPeaksFluxAndPositivity)
{
    const float Sigma = 0.005f, Weight = VESK_SPARSE_DEFAULT;
    const std::vector<StarField::Star> Stars = {{8, 9, 1.0f}, {27, 6, 0.6f},  {18, 20, 0.8f},
                                                {33, 30, 0.5f}, {7, 31, 0.7f}, {22, 34, 0.4f}};
    const StarField F(40, 40, 1, Stars, 2 * Sigma, Sigma, Gaussian7(1.0), 7, 7, 5);
    double K2 = 0;
    for (float k : F.Kernel)
        K2 += (double)k * k;
    const double FaintShare = 0.05, Faintest = 0.4;
    const float Lambda = (float)(Weight / (FaintShare * Faintest * K2));
    ASSERT_LT(*std::min_element(F.Observed.begin(), F.Observed.end()), 0.0f);

    int Status;
    const std::vector<float> Sparse = Restore(F, F.Observed, {"sparse", true, NOISE_L2, -1, false, false, false}, Lambda, &Status);
    EXPECT_EQ(Status, 1);
    const std::vector<float> Tv = Restore(F, F.Observed, {"tv", true, NOISE_L2, -1, false, false, false}, Lambda, &Status);
    EXPECT_EQ(Status, 1);

    for (const StarField::Star &s : F.Stars) {
        double Flux = 0;
        for (int y = s.y - 2; y <= s.y + 2; y++)
            for (int x = s.x - 2; x <= s.x + 2; x++)
                Flux += F.At(Sparse, x, y, 0) - F.Sky;
        EXPECT_NEAR(Flux, s.Flux, FaintShare * Faintest + 3 * 5 * Sigma) << s.x << "," << s.y;
        EXPECT_GT(F.At(Sparse, s.x, s.y, 0), F.At(Tv, s.x, s.y, 0)) << s.x << "," << s.y;
    }
    EXPECT_LT(F.Rms(Sparse), 0.8 * F.Rms(Tv));
    EXPECT_GE(*std::min_element(Sparse.begin(), Sparse.end()), 0.0f);
    EXPECT_LT(*std::min_element(Tv.begin(), Tv.end()), 0.0f);
}

// With the largest weight the |u - b| term outweighs everything else: the fidelity's pull on a
// pixel, lambda times a residual below 1 here, stays under Weight, so u = b is the minimiser and
// the result is each channel's background. It is the median of the channel's observed values, not of the
// values that fill the missing ones: with more than half the picture missing (a mosaic's blank
// border) and the mean of the observed values far above their median (bright stars), the filled
// picture's median would be that mean.
TEST(Sparse, BackgroundIsEachChannelsMedianOfItsObservedValues)
{
    const int W = 20, H = 16, NC = 2;
    const size_t Plane = (size_t)W * H;
    std::vector<float> f(Plane * NC);
    std::mt19937 Rng(3);
    std::uniform_real_distribution<float> Jitter(-0.01f, 0.01f), U01(0.0f, 1.0f);
    // A star in about one pixel in five.
    for (int k = 0; k < NC; k++)
        for (size_t i = 0; i < Plane; i++)
            f[Plane * k + i] = (U01(Rng) < 0.2f ? 1.0f : 0.1f + 0.2f * k) + Jitter(Rng);
    const float Kernel[9] = {1 / 16.f, 2 / 16.f, 1 / 16.f, 2 / 16.f, 4 / 16.f, 2 / 16.f, 1 / 16.f, 2 / 16.f, 1 / 16.f};
    for (bool Missing : {false, true}) {
        std::vector<float> Seen = f;
        if (Missing)
            for (int k = 0; k < NC; k++)
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < 11; x++)
                        Seen[Plane * k + (size_t)W * y + x] = NAN;
        VeskOpt *Opt = VeskNewOpt();
        VeskSetKernel(Opt, Kernel, 3, 3);
        VeskSetLambda(Opt, 1.0f);
        VeskSetTol(Opt, 1e-5f);
        VeskSetMaxIter(Opt, 3000);
        VeskSetPlotFun(Opt, nullptr, nullptr);
        VeskSetPrior(Opt, "sparse");
        ASSERT_EQ(VeskSetSparse(Opt, VESK_SPARSE_MAX), 1);
        std::vector<float> u = Seen;
        EXPECT_NE(TvRestore(u.data(), Seen.data(), W, H, NC, Opt), 0);
        VeskFreeOpt(Opt);
        for (int k = 0; k < NC; k++) {
            const double Median = MedianOfObserved(Seen.data() + Plane * k, Plane);
            double Mean = 0;
            int Count = 0;
            for (size_t i = 0; i < Plane; i++)
                if (!std::isnan(Seen[Plane * k + i]))
                    Mean += Seen[Plane * k + i], Count++;
            Mean /= Count;
            ASSERT_GT(Mean - Median, 0.1); // the premise: the two are far apart
            // A hundredth of that gap: the iteration's tolerance, not the choice of level.
            for (size_t i = 0; i < Plane; i++)
                ASSERT_NEAR(u[Plane * k + i], Median, 0.01 * (Mean - Median))
                    << (Missing ? "missing" : "observed") << " channel " << k << " pixel " << i;
        }
    }
}

// Every path runs to a result (1 or 2), finite, within positivity or the range given, closer to
// the stars than the observation; fast mode gives exact mode's to within rounding. The automatic
// lambda reports the sparse prior and its weight.
TEST(Sparse, EveryPathConverges)
{
    const std::vector<float> Symmetric = {1 / 16.f, 2 / 16.f, 1 / 16.f, 2 / 16.f, 4 / 16.f,
                                          2 / 16.f, 1 / 16.f, 2 / 16.f, 1 / 16.f};
    const std::vector<float> Lopsided = {1 / 12.f, 3 / 12.f, 2 / 12.f, 2 / 12.f, 4 / 12.f, 0.0f};
    const Path Runs[] = {
        {"sparse", true, NOISE_L2, -1, false, false, false},
        {"sparse", false, NOISE_L2, -1, false, false, false},
        {"sparse", true, NOISE_L1, -1, false, false, false},
        {"sparse", false, NOISE_L1, -1, false, false, false},
        {"sparse", true, NOISE_POISSON, -1, false, false, false},
        {"sparse", false, NOISE_POISSON, -1, false, false, false},
        {"sparse", true, NOISE_L2, -1, true, false, false},
        {"sparse", false, NOISE_POISSON, -1, true, false, false},
        {"sparse", true, NOISE_L2, -1, false, true, false},
        {"sparse", false, NOISE_L1, -1, false, true, false},
        {"sparse", true, NOISE_L2, -1, false, false, true},
        {"sparse", false, NOISE_POISSON, 2, true, false, true},
    };
    const std::vector<StarField::Star> Stars = {{5, 4, 0.9f}, {16, 7, 0.6f}, {9, 14, 0.7f}, {19, 16, 0.5f}};
    for (const Path &R : Runs) {
        const std::vector<float> &K = R.Dct ? Symmetric : Lopsided;
        const int KW = 3, KH = R.Dct ? 3 : 2;
        ASSERT_EQ(VeskKernelIsDctSuitable(K.data(), KW, KH), R.Dct ? 1 : 0);
        StarField F(24, 20, 2, Stars, 0.05f, 0.01f, K, KW, KH, 7);
        if (R.Noise == NOISE_POISSON) // counts are never negative
            for (float &v : F.Observed)
                v = std::max(v, 0.0f);
        std::vector<float> f = F.Observed;
        if (R.Missing)
            for (int k = 0; k < F.NC; k++)
                F.At(f, 12, 10, k) = NAN;
        // Laplace's fidelity pulls each pixel by at most lambda: a lambda of its own.
        const float Lambda = R.Noise == NOISE_L1 ? 100.0f : 1000.0f;
        int Status;
        VeskAutoResult Found = {};
        const std::vector<float> u = Restore(F, f, R, Lambda, &Status, &Found);
        EXPECT_TRUE(Status == 1 || Status == 2) << Name(R) << " result " << Status;
        const float Low = R.Range ? RangeLow : 0.0f, High = R.Range ? RangeHigh : INFINITY;
        for (size_t i = 0; i < u.size(); i++) {
            ASSERT_TRUE(std::isfinite(u[i])) << Name(R) << " element " << i;
            ASSERT_GE(u[i], Low) << Name(R) << " element " << i;
            ASSERT_LE(u[i], High) << Name(R) << " element " << i;
        }
        EXPECT_LT(F.Rms(u), 0.8 * F.Rms(F.Observed)) << Name(R);
        if (R.Auto) {
            EXPECT_EQ(Found.Prior, VESK_PRIOR_SPARSE) << Name(R);
            EXPECT_EQ(Found.PriorWeight, VESK_SPARSE_DEFAULT) << Name(R);
        }
        if (R.Threads < 0 && !R.Auto) {
            Path Fast = R;
            Fast.Threads = 3;
            const std::vector<float> v = Restore(F, f, Fast, Lambda, &Status);
            double Largest = 0;
            for (size_t i = 0; i < u.size(); i++)
                Largest = std::max(Largest, (double)std::fabs(u[i] - v[i]));
            EXPECT_LT(Largest, 1e-4) << Name(Fast);
        }
    }
}

// The sparse prior has no free-boundary model: refused by each entry point before the estimate
// is touched, and by the command line's checks of the run; with mirrored borders the same
// command line passes them.
TEST(Sparse, FreeBoundariesAreRefused)
{
    // Large enough and noisy enough for the automatic lambda's noise estimate.
    const int W = 24, H = 24;
    std::vector<float> f((size_t)W * H);
    std::mt19937 Rng(1);
    std::normal_distribution<float> Noise(0.5f, 0.02f);
    for (float &v : f)
        v = Noise(Rng);
    const float Kernel[1] = {1};
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, Kernel, 1, 1);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    ASSERT_EQ(VeskSetPrior(Opt, "sparse"), 1);
    ASSERT_EQ(VeskSetBoundary(Opt, "free"), 1);
    for (int Entry = 0; Entry < 3; Entry++) {
        std::vector<float> u(f.size(), 0.25f);
        Captured Messages;
        const int Result = Entry == 0   ? TvRestore(u.data(), f.data(), W, H, 1, Opt)
                           : Entry == 1 ? TvRestoreFree(u.data(), f.data(), W, H, 1, Opt)
                                        : TvRestoreAuto(u.data(), f.data(), W, H, 1, Opt, nullptr);
        EXPECT_EQ(Result, 0) << Entry;
        EXPECT_EQ(Messages.Text, "The sparse prior cannot be combined with free boundaries.\n") << Entry;
        EXPECT_EQ(u, std::vector<float>(f.size(), 0.25f)) << Entry;
    }
    VeskFreeOpt(Opt);

    TempDir Dir;
    const std::string Input = Dir.File("in.png"), Output = Dir.File("out.png");
    for (const char *Boundary : {"boundary:free", "boundary:mirror"}) {
        const char *Argv[] = {"kelvo", "prior:sparse", Boundary, Input.c_str(), Output.c_str()};
        RunSettings Settings;
        Captured Messages;
        ASSERT_EQ(ParseParams(&Settings, 5, Argv), 1) << Boundary;
        const bool Free = Boundary == std::string("boundary:free");
        EXPECT_EQ(CheckRun(&Settings), Free ? 0 : 1) << Boundary;
        EXPECT_EQ(Messages.Text, Free ? "The sparse prior cannot be combined with free boundaries.\n" : "");
        free(Settings.Files);
        FreeImageObj(Settings.Kernel);
    }
}

// Weights that are not positive, finite and at most VESK_SPARSE_MAX: refused by the setter
// (record unchanged), by TvRestore when set in the record directly, and by the command line;
// prior:sparse and good weights reach the settings.
TEST(Sparse, BadWeightsAreRefused)
{
    const float Bad[] = {0.0f, -0.0f, -1.0f, NAN, INFINITY, -INFINITY, 2 * VESK_SPARSE_MAX};
    const std::vector<float> f(16, 0.5f);
    const float Kernel[1] = {1};
    for (float Weight : Bad) {
        VeskOpt Opt = VeskDefaultOpt;
        EXPECT_EQ(VeskSetSparse(&Opt, Weight), 0) << Weight;
        EXPECT_EQ(Opt.SparseWeight, VESK_SPARSE_DEFAULT) << Weight;
        VeskSetKernel(&Opt, Kernel, 1, 1);
        VeskSetPlotFun(&Opt, nullptr, nullptr);
        ASSERT_EQ(VeskSetPrior(&Opt, "sparse"), 1);
        Opt.SparseWeight = Weight;
        std::vector<float> u = f;
        {
            Captured Messages;
            EXPECT_EQ(TvRestore(u.data(), f.data(), 4, 4, 1, &Opt), 0) << Weight;
            EXPECT_EQ(Messages.Text, "Parameter sparse must be a positive weight, at most 1e4.\n") << Weight;
        }
        // TV takes no weight: the record's is not looked at.
        VeskSetPrior(&Opt, "tv");
        EXPECT_EQ(TvRestore(u.data(), f.data(), 4, 4, 1, &Opt), 1) << Weight;
    }
    VeskOpt Opt = VeskDefaultOpt;
    EXPECT_EQ(Opt.SparseWeight, VESK_SPARSE_DEFAULT);
    EXPECT_EQ(VeskSetSparse(&Opt, VESK_SPARSE_MAX), 1);
    EXPECT_EQ(Opt.SparseWeight, VESK_SPARSE_MAX);
    EXPECT_EQ(VeskSetSparse(nullptr, 1.0f), 0);

    struct Case {
        const char *Arg;
        int Result;
    };
    const Case Cases[] = {{"sparse:0", 0},    {"sparse:-1", 0},    {"sparse:nan", 0}, {"sparse:inf", 0},
                          {"sparse:1e5", 0},  {"sparse:0x1", 0},   {"sparse:", 0},    {"sparse:0.5x", 0},
                          {"sparse:1e-50", 0}, {"sparse:0.5", 1},  {"sparse:1e4", 1}};
    for (const Case &C : Cases) {
        const char *Argv[] = {"kelvo", "prior:sparse", C.Arg, "in.png", "out.png"};
        RunSettings Settings;
        Captured Messages;
        EXPECT_EQ(ParseParams(&Settings, 5, Argv), C.Result) << C.Arg;
        EXPECT_EQ(Messages.Text, C.Result ? ""
                                          : "Parameter sparse must be a positive weight, at most 1e4 "
                                            "(for example sparse:0.5).\n")
            << C.Arg;
        if (C.Result) {
            EXPECT_EQ(Settings.Engine.Prior, VESK_PRIOR_SPARSE) << C.Arg;
            EXPECT_EQ(Settings.Engine.SparseWeight, strtof(C.Arg + 7, nullptr)) << C.Arg;
        }
        free(Settings.Files);
        FreeImageObj(Settings.Kernel);
    }
    // prior:sparse alone keeps the default weight.
    const char *Argv[] = {"kelvo", "prior:sparse", "in.png", "out.png"};
    RunSettings Settings;
    EXPECT_EQ(ParseParams(&Settings, 4, Argv), 1);
    EXPECT_EQ(Settings.Engine.Prior, VESK_PRIOR_SPARSE);
    EXPECT_EQ(Settings.Engine.SparseWeight, VESK_SPARSE_DEFAULT);
    free(Settings.Files);
    FreeImageObj(Settings.Kernel);
}

} // namespace
