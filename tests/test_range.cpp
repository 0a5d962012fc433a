// The range constraint: the result lies in the range exactly, on every path and noise model, in
// exact and fast mode, and a range that constrains nothing leaves the restoration as it was.
#include "mirror_blur.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// Bright squares on a dark ground, different in each channel: their blur restored without a
// range rings above the squares and below the ground.
std::vector<float> Squares(int W, int H, int NC)
{
    std::vector<float> u((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const bool In = ((x + 3 * k) / 6 + y / 6) % 2 == 0;
                u[x + (size_t)W * (y + (size_t)H * k)] = In ? 0.9f : 0.1f;
            }
    return u;
}

// A 5 x 5 disk (the DCT path), or for the Fourier path a 5 x 3 kernel that is not
// mirror-symmetric: a streak, or (Mild) a lopsided blur that keeps every frequency well above
// zero, so that restorations converge to their minimiser in a few hundred iterations.
std::vector<float> Kernel(bool Dct, int *w, int *h, bool Mild = false)
{
    std::vector<float> K;
    if (Dct) {
        *w = *h = 5;
        for (int j = 0; j < 5; j++)
            for (int i = 0; i < 5; i++)
                K.push_back((i - 2) * (i - 2) + (j - 2) * (j - 2) <= 4 ? 1.0f : 0.0f);
    } else {
        *w = 5;
        *h = 3;
        if (Mild)
            K = {0, 0.1f, 0, 0, 0, 0, 0.05f, 0.6f, 0.15f, 0, 0, 0.1f, 0, 0, 0};
        else
            K = {0, 0, 0, 1, 2, 0, 1, 3, 1, 0, 2, 1, 0, 0, 0};
    }
    float Sum = 0;
    for (float v : K)
        Sum += v;
    for (float &v : K)
        v /= Sum;
    return K;
}

struct Case {
    bool Dct;
    int Noise, NC, Threads; // Threads < 0: exact mode
};

std::string Name(const Case &R)
{
    static const char *Noises[] = {"gaussian", "laplace", "poisson"};
    return std::string(R.Dct ? "DCT " : "Fourier ") + Noises[R.Noise] + " NC " +
           std::to_string(R.NC) + (R.Threads < 0 ? " exact" : " fast");
}

std::vector<float> Restore(const Case &R, const std::vector<float> &f, int W, int H, float Low,
                           float High, bool Range, int MaxIter = 60, float Tol = 1e-3f,
                           bool Mild = false)
{
    int w, h;
    const std::vector<float> K = Kernel(R.Dct, &w, &h, Mild);
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, K.data(), w, h);
    Opt->NoiseModel = R.Noise;
    VeskSetLambda(Opt, R.Noise == NOISE_L2 ? 2000.0f : 200.0f);
    VeskSetMaxIter(Opt, MaxIter);
    VeskSetTol(Opt, Tol);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    VeskSetFast(Opt, R.Threads);
    if (Range) {
        EXPECT_EQ(VeskSetRange(Opt, Low, High), 1);
    }
    std::vector<float> u = f;
    const int Result = TvRestore(u.data(), f.data(), W, H, R.NC, Opt);
    VeskFreeOpt(Opt);
    EXPECT_NE(Result, 0) << Name(R);
    return u;
}

std::vector<Case> AllCases()
{
    std::vector<Case> Cases;
    for (bool Dct : {true, false})
        for (int Noise : {NOISE_L2, NOISE_L1, NOISE_POISSON})
            for (int NC : {1, 3})
                for (int Threads : {-1, 2})
                    Cases.push_back({Dct, Noise, NC, Threads});
    return Cases;
}

TEST(Range, ResultLiesInTheRangeExactly)
{
    const int W = 36, H = 24;
    const float Low = 0.15f, High = 0.85f;
    for (const Case &R : AllCases()) {
        int w, h;
        const std::vector<float> K = Kernel(R.Dct, &w, &h);
        const std::vector<float> f = BlurMirrored(Squares(W, H, R.NC), W, H, R.NC, K, w, h);
        // Without the range the restoration leaves it on both sides, so the bounds are at work.
        const std::vector<float> Free = Restore(R, f, W, H, Low, High, false);
        EXPECT_LT(*std::min_element(Free.begin(), Free.end()), Low) << Name(R);
        EXPECT_GT(*std::max_element(Free.begin(), Free.end()), High) << Name(R);
        const std::vector<float> u = Restore(R, f, W, H, Low, High, true);
        EXPECT_GE(*std::min_element(u.begin(), u.end()), Low) << Name(R);
        EXPECT_LE(*std::max_element(u.begin(), u.end()), High) << Name(R);
        // Both reach bounds, and the squares stay apart from the ground.
        EXPECT_EQ(*std::min_element(u.begin(), u.end()), Low) << Name(R);
        EXPECT_EQ(*std::max_element(u.begin(), u.end()), High) << Name(R);
    }
}

TEST(Range, ObservationOutsideTheRangeGivesTheBound)
{
    // A flat picture at 0.8 held to [0, 0.5]: every model's fidelity falls towards 0.8, and a flat
    // estimate costs no variation, so the constrained minimiser is 0.5 everywhere.
    const int W = 20, H = 16;
    for (const Case &R : AllCases()) {
        const std::vector<float> f((size_t)W * H * R.NC, 0.8f);
        const std::vector<float> u = Restore(R, f, W, H, 0.0f, 0.5f, true, 200);
        for (float v : u)
            ASSERT_NEAR(v, 0.5f, 1e-4f) << Name(R);
    }
}

TEST(Range, RangeThatHoldsNothingBackGivesTheRestorationWithout)
{
    // The split w = u with its Bregman term reaches the same minimiser when the projection never
    // acts; converged closely, the two agree far below a grey level.
    const int W = 24, H = 20;
    for (const Case &R : AllCases()) {
        if (R.NC != 1)
            continue;
        int w, h;
        const std::vector<float> K = Kernel(R.Dct, &w, &h, true);
        const std::vector<float> f = BlurMirrored(Squares(W, H, 1), W, H, 1, K, w, h);
        const std::vector<float> Plain = Restore(R, f, W, H, 0, 0, false, 3000, 1e-6f, true);
        const std::vector<float> Wide = Restore(R, f, W, H, -1e6f, 1e6f, true, 3000, 1e-6f, true);
        float Largest = 0;
        for (size_t i = 0; i < Plain.size(); i++)
            Largest = std::max(Largest, std::fabs(Plain[i] - Wide[i]));
        EXPECT_LT(Largest, 1e-3f) << Name(R);
    }
}

TEST(Range, SetterAndChecks)
{
    VeskOpt *Opt = VeskNewOpt();
    EXPECT_EQ(Opt->Range, 0);
    EXPECT_EQ(VeskSetRange(Opt, 1.0f, 0.0f), 0);
    EXPECT_EQ(VeskSetRange(Opt, NAN, 1.0f), 0);
    EXPECT_EQ(VeskSetRange(Opt, 0.0f, NAN), 0);
    EXPECT_EQ(Opt->Range, 0);
    EXPECT_EQ(VeskSetRange(Opt, 0.0f, INFINITY), 1);
    EXPECT_EQ(Opt->Range, 1);
    EXPECT_EQ(VeskSetRange(Opt, 0.5f, 0.5f), 1);
    EXPECT_EQ(Opt->Range, 1);
    // The whole line constrains nothing: no split at all.
    EXPECT_EQ(VeskSetRange(Opt, -INFINITY, INFINITY), 1);
    EXPECT_EQ(Opt->Range, 0);
    EXPECT_EQ(VeskSetRange(nullptr, 0.0f, 1.0f), 0);

    const int W = 8, H = 8;
    const std::vector<float> f((size_t)W * H, 0.5f), K = {1.0f};
    VeskSetKernel(Opt, K.data(), 1, 1);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    VeskSetRange(Opt, 0.0f, 1.0f);
    VeskSetGamma3(Opt, -1.0f);
    std::vector<float> u = f;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TvRestore(u.data(), f.data(), W, H, 1, Opt), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Parameter gamma3 must be positive and finite, or 0 to have it chosen.\n");
    VeskSetGamma3(Opt, 0.0f); // chosen by the engine
    VeskSetBoundary(Opt, "free");
    testing::internal::CaptureStderr();
    EXPECT_EQ(TvRestore(u.data(), f.data(), W, H, 1, Opt), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "A range cannot be combined with free boundaries.\n");
    VeskFreeOpt(Opt);
}

TEST(Range, AutomaticLambdaKeepsTheRange)
{
    const int W = 40, H = 32;
    int w, h;
    const std::vector<float> K = Kernel(true, &w, &h);
    std::vector<float> f = BlurMirrored(Squares(W, H, 1), W, H, 1, K, w, h);
    uint32_t s = 7;
    for (float &v : f) { // a little noise, for the noise estimate
        s = s * 1664525u + 1013904223u;
        v += 0.01f * ((s >> 8) / 16777216.0f - 0.5f);
    }
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, K.data(), w, h);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    VeskSetRange(Opt, 0.2f, 0.8f);
    std::vector<float> u = f;
    VeskAutoResult Found;
    EXPECT_NE(TvRestoreAuto(u.data(), f.data(), W, H, 1, Opt, &Found), 0);
    EXPECT_GE(*std::min_element(u.begin(), u.end()), 0.2f);
    EXPECT_LE(*std::max_element(u.begin(), u.end()), 0.8f);
    VeskFreeOpt(Opt);
}

} // namespace
