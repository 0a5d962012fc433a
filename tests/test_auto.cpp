// The automatic choice of lambda and the solver steps it rests on: blurring through the state's
// transforms, changing lambda in the middle of a run, and lambdas that come close to the best one
// a grid finds.
#include "vesk.h"
#include "vesk_internal.h"
#include "mirror_blur.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using Image = std::vector<float>;

// Flat regions, edges, a disk and a smooth ramp, on 0.1 .. 0.9.
Image Sharp(int W, int H, int NC)
{
    Image Out((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float v = 0.15f + 0.4f * x / W + 0.05f * k;
                if (x > W / 6 && x < W / 2 && y > H / 5 && y < 3 * H / 4)
                    v = 0.8f - 0.1f * k;
                const float dx = x - 0.7f * W, dy = y - 0.6f * H;
                if (dx * dx + dy * dy < 0.04f * W * W)
                    v = 0.3f + 0.2f * k;
                if (y > 0.8f * H && (x / 3) % 2)
                    v = 0.9f;
                Out[x + (size_t)W * (y + (size_t)H * k)] = v;
            }
    return Out;
}

// Noise of a model added to a blurred picture, then rounded to 8 bits as a file would hold it.
Image Degrade(const Image &Blurred, int NoiseModel, double Level, unsigned Seed)
{
    std::mt19937 Random(Seed);
    std::normal_distribution<double> Normal(0, 1);
    std::exponential_distribution<double> Exponential(1);
    Image Out(Blurred.size());
    for (size_t i = 0; i < Out.size(); i++) {
        double v = Blurred[i];
        if (NoiseModel == NOISE_L2)
            v += Level * Normal(Random);
        else if (NoiseModel == NOISE_L1)
            v += Level * (Exponential(Random) - Exponential(Random));
        else
            v = std::poisson_distribution<int>(Level * v)(Random) / Level;
        Out[i] = (float)(std::floor(std::clamp(v, 0.0, 1.0) * 255 + 0.5) / 255);
    }
    return Out;
}

double Psnr(const Image &A, const Image &B)
{
    double Sum = 0;
    for (size_t i = 0; i < A.size(); i++) {
        const double d = std::clamp((double)A[i], 0.0, 1.0) - B[i];
        Sum += d * d;
    }
    return 10 * std::log10(A.size() / Sum);
}

const std::vector<float> Box3 = {1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f};
// Not mirror-symmetric: the Fourier path.
const std::vector<float> Streak = {0.1f, 0.2f, 0.3f, 0.4f};

struct Built {
    SolverState S;
    USolverFun USolver;
    ZSolverFun ZSolver;
};

TEST(SolverBlur, MatchesDirectConvolutionOnBothPaths)
{
    const int W = 13, H = 9, NC = 2;
    const Image u = Sharp(W, H, NC);
    struct Case {
        const char *Name;
        std::vector<float> K;
        int w, h;
    } Cases[] = {{"box 3x3 (DCT)", Box3, 3, 3}, {"streak 4x1 (Fourier)", Streak, 4, 1}};
    for (const Case &C : Cases) {
        VeskOpt Opt = VeskDefaultOpt;
        VeskSetKernel(&Opt, C.K.data(), C.w, C.h);
        VeskSetPlotFun(&Opt, nullptr, nullptr);
        Image Estimate = u;
        Built B;
        ASSERT_EQ(SolverSetup(&B.S, &B.USolver, &B.ZSolver, Estimate.data(), u.data(), W, H, NC, &Opt), 1);
        Image Ku(u.size());
        SolverBlur(&B.S, u.data(), Ku.data());
        SolverRelease(&B.S);
        const Image Expected = BlurMirrored(u, W, H, NC, C.K, C.w, C.h);
        for (size_t i = 0; i < u.size(); i++)
            ASSERT_NEAR(Ku[i], Expected[i], 2e-6) << C.Name << " at " << i;
    }
}

// Iterations from a state converged at one lambda, after SolverSetLambda, reach the restoration
// a fresh run at the new lambda gives, on every path and with z split. (Not with Laplace noise:
// TV with an absolute-value fidelity may have many minimisers, and two runs may end at different
// ones.)
TEST(SolverSetLambda, ContinuingMatchesAFreshRun)
{
    const int W = 24, H = 20, NC = 1;
    const Image f = Degrade(BlurMirrored(Sharp(W, H, NC), W, H, NC, Box3, 3, 3), NOISE_L2, 0.02, 3);
    struct Case {
        const char *Name;
        std::vector<float> K;
        int w, h, Noise;
    } Cases[] = {{"DCT", Box3, 3, 3, NOISE_L2}, {"Fourier", Streak, 4, 1, NOISE_L2},
                 {"DCT with z", Box3, 3, 3, NOISE_POISSON}, {"Fourier with z", Streak, 4, 1, NOISE_POISSON}};
    for (const Case &C : Cases) {
        VeskOpt Opt = VeskDefaultOpt;
        VeskSetKernel(&Opt, C.K.data(), C.w, C.h);
        VeskSetPlotFun(&Opt, nullptr, nullptr);
        Opt.NoiseModel = C.Noise;
        VeskSetTol(&Opt, 1e-6f);
        VeskSetMaxIter(&Opt, 3000);
        VeskSetLambda(&Opt, 200);
        Image Fresh = f;
        ASSERT_GE(TvRestore(Fresh.data(), f.data(), W, H, NC, &Opt), 1) << C.Name;

        VeskSetLambda(&Opt, 20);
        Image Continued = f;
        Built B;
        ASSERT_EQ(SolverSetup(&B.S, &B.USolver, &B.ZSolver, Continued.data(), f.data(), W, H, NC, &Opt), 1);
        float Sum = 0;
        for (float v : f)
            Sum += v * v;
        B.S.NormF = std::sqrt(Sum);
        std::fill((float *)B.S.d, (float *)(B.S.d + f.size()), 0.0f);
        std::fill((float *)B.S.dMinusB, (float *)(B.S.dMinusB + f.size()), 0.0f);
        auto Run = [&](int Count) {
            for (int i = 0; i < Count; i++) {
                DUpdate(&B.S);
                B.USolver(&B.S);
                if (B.S.SplitZ)
                    B.ZSolver(&B.S);
            }
        };
        Run(300);
        EXPECT_EQ(SolverSetLambda(&B.S, 0.0f), 0);
        ASSERT_EQ(SolverSetLambda(&B.S, 200), 1);
        Run(3000);
        SolverRelease(&B.S);
        double MaxDiff = 0;
        for (size_t i = 0; i < f.size(); i++)
            MaxDiff = std::max(MaxDiff, (double)std::fabs(Continued[i] - Fresh[i]));
        EXPECT_LT(MaxDiff, 2e-3) << C.Name;
    }
}

struct AutoCase {
    const char *Name;
    int Noise;
    double Level; // sigma, Laplace scale, or Poisson peak
    int NC;
    bool Fourier;
};

// The grid over which the best lambda is found for comparison, in quarter octaves.
double BestOnGrid(const Image &f, const Image &Clean, int W, int H, const AutoCase &C, VeskOpt Opt,
                  double Around, double *BestLambda)
{
    double Best = -1;
    for (int e = -12; e <= 12; e++) {
        const float Lambda = (float)(Around * std::pow(2.0, e / 4.0));
        VeskSetLambda(&Opt, Lambda);
        Image u = f;
        if (!TvRestore(u.data(), f.data(), W, H, C.NC, &Opt))
            continue;
        const double P = Psnr(u, Clean);
        if (P > Best) {
            Best = P;
            *BestLambda = Lambda;
        }
    }
    return Best;
}

class AutoLambda : public testing::TestWithParam<AutoCase> {};

// On small pictures with known noise, the chosen lambda restores within a stated margin of the
// best lambda of a fine grid, the result is the plain restoration at it, and the estimated noise
// matches the noise added.
TEST_P(AutoLambda, ComesCloseToTheBestLambdaOfAGrid)
{
    const AutoCase &C = GetParam();
    const int W = 64, H = 56;
    const std::vector<float> &K = C.Fourier ? Streak : Box3;
    const int w = C.Fourier ? 4 : 3, h = C.Fourier ? 1 : 3;
    const Image Clean = Sharp(W, H, C.NC);
    const Image Blurred = BlurMirrored(Clean, W, H, C.NC, K, w, h);
    const Image f = Degrade(Blurred, C.Noise, C.Level, 7);
    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, K.data(), w, h);
    VeskSetPlotFun(&Opt, nullptr, nullptr);
    VeskSetMaxIter(&Opt, 140);
    Opt.NoiseModel = C.Noise;

    Image u = f;
    VeskAutoResult Found;
    ASSERT_GE(TvRestoreAuto(u.data(), f.data(), W, H, C.NC, &Opt, &Found), 1) << C.Name;
    const double Auto = Psnr(u, Clean);
    // The result is restored afresh at the lambda reported: exactly what a plain run gives there.
    VeskOpt At = Opt;
    VeskSetLambda(&At, Found.Lambda);
    Image Plain = f;
    ASSERT_GE(TvRestore(Plain.data(), f.data(), W, H, C.NC, &At), 1) << C.Name;
    EXPECT_EQ(Plain, u) << C.Name;
    double GridLambda = 0;
    const double Grid = BestOnGrid(f, Clean, W, H, C, Opt, Found.Lambda, &GridLambda);
    // On pictures this small the criterion is noisier than on photographs, so the margin is
    // wider than the benchmark's goals (median 0.2 dB, worst 0.75 dB over 46 photographs): 1 dB,
    // and lambda within a factor of 3.
    EXPECT_GT(Auto, Grid - 1.0) << C.Name << ": lambda " << Found.Lambda << " against " << GridLambda;
    EXPECT_GT(Found.Lambda, GridLambda / 3) << C.Name;
    EXPECT_LT(Found.Lambda, GridLambda * 3) << C.Name;
    if (C.Noise == NOISE_L2) {
        double Sum = 0;
        for (size_t i = 0; i < f.size(); i++)
            Sum += ((double)f[i] - Blurred[i]) * ((double)f[i] - Blurred[i]);
        EXPECT_NEAR(Found.Sigma, std::sqrt(Sum / f.size()), 0.15 * std::sqrt(Sum / f.size())) << C.Name;
    }
}

const AutoCase AutoCases[] = {
    {"GaussianGray", NOISE_L2, 0.02, 1, false},     {"GaussianColourFourier", NOISE_L2, 0.04, 3, true},
    {"LaplaceGray", NOISE_L1, 0.02, 1, false},      {"LaplaceFourier", NOISE_L1, 0.01, 1, true},
    {"PoissonGray", NOISE_POISSON, 100, 1, false},  {"PoissonColourFourier", NOISE_POISSON, 300, 3, true},
};
INSTANTIATE_TEST_SUITE_P(Vesk, AutoLambda, testing::ValuesIn(AutoCases),
                         [](const testing::TestParamInfo<AutoCase> &I) { return I.param.Name; });

// A star field on a sky so dark that the noise clips at 0 in nearly every patch: the patches give
// no estimate, the pairs of unclipped neighbours a rough one, and lambda is chosen by the
// criterion (which needs no noise level), closer to the stars than the caller's lambda.
TEST(AutoLambdaInputs, DarkSkyGetsARoughNoiseLevel)
{
    const int W = 64, H = 64;
    Image Sharp(W * H, 0.01f);
    std::mt19937 Random(5);
    std::uniform_int_distribution<int> At(2, W - 3);
    std::uniform_real_distribution<double> Peak(0.1, 0.9);
    for (int i = 0; i < 40; i++)
        Sharp[At(Random) + W * At(Random)] = (float)Peak(Random);
    Image Blurred(W * H, 0.0f); // the 3 x 3 box, borders mirrored
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int j = -1; j <= 1; j++)
                for (int i = -1; i <= 1; i++) {
                    const int xx = x + i < 0 ? 0 : x + i >= W ? W - 1 : x + i;
                    const int yy = y + j < 0 ? 0 : y + j >= H ? H - 1 : y + j;
                    Blurred[x + W * y] += Sharp[xx + W * yy] / 9;
                }
    const double Level = 0.02;
    const Image f = Degrade(Blurred, NOISE_L2, Level, 6);
    float Sigma = 0;
    const char *Reason = nullptr;
    ASSERT_EQ(VeskEstimateNoise(f.data(), W, H, 1, &Sigma, &Reason), 0) << "the patches must fail here";

    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, Box3.data(), 3, 3);
    VeskSetPlotFun(&Opt, nullptr, nullptr);
    VeskSetLambda(&Opt, 20);
    Image Auto = f, Fixed = f;
    VeskAutoResult Found;
    testing::internal::CaptureStderr();
    ASSERT_GE(TvRestoreAuto(Auto.data(), f.data(), W, H, 1, &Opt, &Found), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GT(Found.Sigma, 0.25 * Level); // clipping biases the rough level low, not to nothing
    EXPECT_LT(Found.Sigma, 2 * Level);
    EXPECT_NE(Found.Lambda, 20.0f);
    ASSERT_GE(TvRestore(Fixed.data(), f.data(), W, H, 1, &Opt), 1);
    EXPECT_GT(Psnr(Auto, Sharp), Psnr(Fixed, Sharp));
}

// Pictures that give no noise estimate keep the caller's lambda, with a warning; a picture
// without noise takes the top of the sound range. Never a NaN.
TEST(AutoLambdaInputs, FallbacksForPicturesWithoutAnEstimate)
{
    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, Box3.data(), 3, 3);
    VeskSetPlotFun(&Opt, nullptr, nullptr);
    VeskSetLambda(&Opt, 20);
    float Low, High;
    ASSERT_EQ(VeskLambdaRange(NOISE_L2, &Low, &High), 1);
    struct Case {
        const char *Name;
        int W, H;
        Image f;
        float Lambda;
        bool Warns;
    };
    const Image Small = Degrade(Sharp(15, 15, 1), NOISE_L2, 0.02, 1);
    const Image Flat(40 * 40, 0.5f);
    Image Noiseless(40 * 40);
    for (int y = 0; y < 40; y++)
        for (int x = 0; x < 40; x++)
            Noiseless[x + 40 * y] = (float)(0.5 + 0.3 * std::sin(x / 7.0) * std::cos(y / 5.0));
    const Case Cases[] = {
        {"15 x 15", 15, 15, Small, 20, true},
        {"constant", 40, 40, Flat, 20, true},
        {"noiseless", 40, 40, Noiseless, High, false},
    };
    for (const Case &C : Cases) {
        Image u = C.f;
        VeskAutoResult Found;
        testing::internal::CaptureStderr();
        EXPECT_GE(TvRestoreAuto(u.data(), C.f.data(), C.W, C.H, 1, &Opt, &Found), 1) << C.Name;
        const std::string Err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(Found.Lambda, C.Lambda) << C.Name << ": sigma " << Found.Sigma * 255 << "/255";
        EXPECT_EQ(Err.rfind("Warning: no noise level can be estimated (", 0) == 0, C.Warns) << C.Name << ": " << Err;
        for (float v : u)
            ASSERT_TRUE(std::isfinite(v)) << C.Name;
    }
}

} // namespace
