#include "vesk.h"
#include "mirror_blur.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Image = std::vector<float>;

// Smooth gradients, a rectangle, a disk and a grating, different per channel; values within
// 0.15 to 0.85, so that noise of up to 20 grey levels is seldom clipped.
Image Scene(int W, int H, int NC)
{
    Image f((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double v = 0.3 + 0.2 * x / W + 0.1 * std::sin(0.05 * y + k);
                if (x > W / 8 && x < W / 3 && y > H / 6 && y < H / 2)
                    v += 0.25 - 0.05 * k;
                const double dx = x - 0.65 * W, dy = y - 0.35 * H;
                if (dx * dx + dy * dy < 0.04 * W * W)
                    v -= 0.15;
                if (y > 2 * H / 3)
                    v += 0.08 * std::sin(0.9 * x + 0.4 * y);
                f[x + (size_t)W * (y + (size_t)H * k)] = (float)v;
            }
    return f;
}

// The 5 x 5 binomial kernel (the outer product of 1 4 6 4 1 over 16), mirrored borders.
// The 5 x 5 binomial blur, the outer product of 1 4 6 4 1 / 16.
Image Blur(const Image &f, int W, int H, int NC)
{
    const float Taps[5] = {1 / 16.0f, 4 / 16.0f, 6 / 16.0f, 4 / 16.0f, 1 / 16.0f};
    std::vector<float> K(25);
    for (int j = 0; j < 5; j++)
        for (int i = 0; i < 5; i++)
            K[i + 5 * j] = Taps[i] * Taps[j];
    return BlurMirrored(f, W, H, NC, K, 5, 5);
}

// Gaussian noise of Sigma[k] grey levels in channel k, then 8-bit rounding with clipping.
Image Observe(const Image &Clean, int W, int H, int NC, const std::vector<double> &Sigma, unsigned Seed)
{
    std::mt19937 Rng(Seed);
    std::normal_distribution<double> Normal(0.0, 1.0);
    Image Out(Clean.size());
    for (int k = 0; k < NC; k++)
        for (size_t i = (size_t)W * H * k; i < (size_t)W * H * (k + 1); i++) {
            const double v = Clean[i] + Sigma[k] / 255 * Normal(Rng);
            Out[i] = (float)(std::lround(std::min(255.0, std::max(0.0, 255 * v))) / 255.0);
        }
    return Out;
}

// Standard deviation of Observed - Clean over channel k, on the pixels Keep accepts.
template <typename KeepFun>
double TrueSigma(const Image &Observed, const Image &Clean, int W, int H, int k, KeepFun Keep)
{
    double Sum = 0, Sum2 = 0;
    size_t n = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            if (!Keep(x, y))
                continue;
            const size_t i = x + (size_t)W * (y + (size_t)H * k);
            const double d = (double)Observed[i] - Clean[i];
            Sum += d;
            Sum2 += d * d;
            n++;
        }
    const double Mean = Sum / n;
    return std::sqrt(Sum2 / n - Mean * Mean);
}

double TrueSigma(const Image &Observed, const Image &Clean, int W, int H, int k)
{
    return TrueSigma(Observed, Clean, W, H, k, [](int, int) { return true; });
}

// The estimator is held to 3 % of the true sigma of the 8-bit picture, rounding included; the
// bench measures it within 2 % on blurred photographs away from clipping.
const double Tolerance = 0.03;

TEST(VeskEstimateNoise, MatchesTheNoiseAddedToBlurredPictures)
{
    struct Case {
        const char *Name;
        int W, H, NC;
        std::vector<double> Sigma; // grey levels, per channel
    };
    const Case Cases[] = {
        {"gray 1", 256, 256, 1, {1}},
        {"gray 3", 256, 256, 1, {3}},
        {"gray 8", 256, 256, 1, {8}},
        {"gray 20", 256, 256, 1, {20}},
        {"gray, not square", 300, 90, 1, {5}},
        {"colour, a sigma per channel", 200, 160, 3, {2, 6, 12}},
        {"colour, small", 64, 48, 3, {10, 4, 7}},
    };
    unsigned Seed = 1;
    for (const Case &C : Cases) {
        const Image Clean = Blur(Scene(C.W, C.H, C.NC), C.W, C.H, C.NC);
        const Image Noisy = Observe(Clean, C.W, C.H, C.NC, C.Sigma, Seed++);
        std::vector<float> Sigma(C.NC, -1.0f);
        const char *Reason = "unset";
        ASSERT_EQ(VeskEstimateNoise(Noisy.data(), C.W, C.H, C.NC, Sigma.data(), &Reason), 1) << C.Name;
        EXPECT_STREQ(Reason, "unset") << C.Name;
        for (int k = 0; k < C.NC; k++) {
            const double Truth = TrueSigma(Noisy, Clean, C.W, C.H, k);
            EXPECT_NEAR(Sigma[k] / Truth, 1.0, Tolerance)
                << C.Name << ", channel " << k << ": true " << 255 * Truth << " grey levels";
        }
    }
}

TEST(VeskEstimateNoise, ClippedRegionsDoNotBiasTheEstimate)
{
    // Black on the left, white on the right, the scene between them. Noise cut at 0 and 1 has
    // far less spread than the noise elsewhere; patches that hold such pixels must not count.
    const int W = 240, H = 160;
    Image Clean = Blur(Scene(W, H, 1), W, H, 1);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            if (x < W / 3 || x >= 2 * W / 3)
                Clean[x + (size_t)W * y] = x < W / 3 ? 0.0f : 1.0f;
    for (double s : {3.0, 10.0}) {
        const Image Noisy = Observe(Clean, W, H, 1, {s}, 7);
        const double Truth =
            TrueSigma(Noisy, Clean, W, H, 0, [](int x, int) { return x >= W / 3 && x < 2 * W / 3; });
        float Sigma = -1;
        ASSERT_EQ(VeskEstimateNoise(Noisy.data(), W, H, 1, &Sigma, nullptr), 1) << s;
        EXPECT_NEAR(Sigma / Truth, 1.0, Tolerance) << s;
    }
}

TEST(VeskEstimateNoise, UsedShareCountsThePatchesWithoutClippedPixels)
{
    // All patches are examined on a small picture; those reaching into the black left part
    // (columns 0 to 19) are left out.
    const int W = 60, H = 40, r = 7, Black = 20;
    Image Noisy = Observe(Blur(Scene(W, H, 1), W, H, 1), W, H, 1, {4}, 3);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < Black; x++)
            Noisy[x + (size_t)W * y] = 0;
    float Sigma = -1, Used = -1;
    ASSERT_EQ(VeskEstimateNoisePatches(Noisy.data(), W, H, 1, r, 1 << 30, &Sigma, &Used, nullptr), 1);
    EXPECT_FLOAT_EQ(Used, (float)(W - Black - r + 1) / (W - r + 1));
}

TEST(VeskEstimateNoise, NoiselessPicturesGiveAboutZero)
{
    const int W = 128, H = 96;
    Image Smooth((size_t)W * H), Flat((size_t)W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const double u = (double)x / W, v = (double)y / H;
            Smooth[x + (size_t)W * y] = (float)(0.2 + 0.3 * u + 0.2 * v * v + 0.1 * std::cos(3 * u + 2 * v));
            Flat[x + (size_t)W * y] = (x / 32 + y / 24) % 2 ? 0.7f : (x < 64 ? 0.25f : 0.4f);
        }
    const struct {
        const char *Name;
        const Image &f;
    } Cases[] = {{"smooth", Smooth}, {"piecewise constant", Flat}};
    for (const auto &C : Cases) {
        float Sigma = -1;
        ASSERT_EQ(VeskEstimateNoise(C.f.data(), W, H, 1, &Sigma, nullptr), 1) << C.Name;
        // A hundredth of a grey level: nothing a caller could take for noise.
        EXPECT_GE(Sigma, 0.0f) << C.Name;
        EXPECT_LT(Sigma, 0.01 / 255) << C.Name;
    }
}

// Noise of 5 grey levels around 0.5 in every plane, then plane Plane (if any) set to Value.
Image NoisePicture(int W, int H, int NC, int Plane = -1, float Value = 0)
{
    Image f = Observe(Image((size_t)W * H * NC, 0.5f), W, H, NC, std::vector<double>(NC, 5.0), 11);
    if (Plane >= 0)
        std::fill(f.begin() + (size_t)W * H * Plane, f.begin() + (size_t)W * H * (Plane + 1), Value);
    return f;
}

TEST(VeskEstimateNoise, PicturesThatGiveNoEstimateLeaveSigmaAlone)
{
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const char *Small = "the picture is smaller than 16 x 16 pixels";
    const char *Few = "the picture has too few unclipped, non-constant patches";
    const struct {
        const char *Name;
        int W, H, NC;
        Image f;
        const char *Reason;
    } Cases[] = {
        {"15 x 15", 15, 15, 1, NoisePicture(15, 15, 1), Small},
        {"15 x 100", 15, 100, 1, NoisePicture(15, 100, 1), Small},
        {"100 x 15", 100, 15, 3, NoisePicture(100, 15, 3), Small},
        {"constant", 64, 64, 1, Image(64 * 64, 0.5f), Few},
        {"all black", 64, 64, 1, Image(64 * 64, 0.0f), Few},
        {"all white", 64, 64, 3, Image(3 * 64 * 64, 1.0f), Few},
        {"not a number", 64, 64, 1, Image(64 * 64, NaN), Few},
        {"one constant plane of three", 64, 64, 3, NoisePicture(64, 64, 3, 2, 0.5f), Few},
        {"one black plane of three", 64, 64, 3, NoisePicture(64, 64, 3, 0, 0.0f), Few},
    };
    for (const auto &C : Cases) {
        std::vector<float> Sigma(C.NC, -7.0f);
        const char *Reason = nullptr;
        EXPECT_EQ(VeskEstimateNoise(C.f.data(), C.W, C.H, C.NC, Sigma.data(), &Reason), 0) << C.Name;
        EXPECT_STREQ(Reason, C.Reason) << C.Name;
        EXPECT_EQ(VeskEstimateNoise(C.f.data(), C.W, C.H, C.NC, Sigma.data(), nullptr), 0) << C.Name;
        for (float s : Sigma)
            EXPECT_EQ(s, -7.0f) << C.Name;
    }
    // Arguments that describe no picture.
    const Image f = NoisePicture(64, 64, 1);
    float Sigma = -7;
    const char *Reason = nullptr;
    EXPECT_EQ(VeskEstimateNoise(nullptr, 64, 64, 1, &Sigma, &Reason), 0);
    EXPECT_NE(Reason, nullptr);
    EXPECT_EQ(VeskEstimateNoise(f.data(), 64, 64, 1, nullptr, nullptr), 0);
    EXPECT_EQ(VeskEstimateNoise(f.data(), 64, 64, 0, &Sigma, nullptr), 0);
    EXPECT_EQ(Sigma, -7.0f);
}

TEST(VeskEstimateNoise, NotANumberNeverComesOut)
{
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const float Inf = std::numeric_limits<float>::infinity();
    const int W = 96, H = 80;
    const Image Clean = Blur(Scene(W, H, 1), W, H, 1);
    const Image Noisy = Observe(Clean, W, H, 1, {6}, 5);
    // Scattered non-finite pixels are skipped like clipped ones.
    Image Spoilt = Noisy;
    for (size_t i = 0; i < Spoilt.size(); i += 397)
        Spoilt[i] = i % 3 == 0 ? NaN : i % 3 == 1 ? Inf : -Inf;
    // The smallest picture, and values so close together that their differences vanish.
    const Image Least = NoisePicture(16, 16, 1);
    Image Tiny(16 * 16);
    for (size_t i = 0; i < Tiny.size(); i++)
        Tiny[i] = 1e-30f * (1 + (float)(i % 7));
    // The 16 x 16 estimate rests on 196 patches of 3 x 3 and scatters by several per cent.
    const struct {
        const char *Name;
        const Image &f;
        int W, H;
        double Truth, Tolerance; // Truth 0: only finite and not negative
    } Cases[] = {
        {"scattered NaN and infinities", Spoilt, W, H, TrueSigma(Noisy, Clean, W, H, 0), Tolerance},
        {"16 x 16", Least, 16, 16, TrueSigma(Least, Image(16 * 16, 0.5f), 16, 16, 0), 0.15},
        {"tiny values", Tiny, 16, 16, 0, 0},
    };
    for (const auto &C : Cases) {
        float Sigma = -1;
        ASSERT_EQ(VeskEstimateNoise(C.f.data(), C.W, C.H, 1, &Sigma, nullptr), 1) << C.Name;
        EXPECT_TRUE(std::isfinite(Sigma)) << C.Name;
        EXPECT_GE(Sigma, 0.0f) << C.Name;
        if (C.Truth > 0) {
            EXPECT_NEAR(Sigma / C.Truth, 1.0, C.Tolerance) << C.Name;
        }
    }
}

TEST(VeskNoisePatchSize, ShrinksOnlyForSmallPictures)
{
    struct Case {
        int W, H, Side;
    };
    // 40 patches per dimension: (W - r + 1) (H - r + 1) >= 40 r^2.
    const Case Cases[] = {{2048, 1536, 7}, {51, 51, 7}, {50, 50, 6}, {32, 32, 4}, {16, 16, 3}, {16, 4000, 7}};
    for (const Case &C : Cases)
        EXPECT_EQ(VeskNoisePatchSize(C.W, C.H), C.Side) << C.W << " x " << C.H;
}

} // namespace
