// Restoration with unknown boundaries: a picture blurred before it was cropped, as a camera sees
// it, comes back without ringing along its borders.
#include "mirror_blur.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using Image = std::vector<float>;

// Smooth shading with edges and a disk, also across the borders of the crop, as in a photograph.
Image Scene(int W, int H, int NC)
{
    Image Out((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                float v = 0.45f + 0.2f * std::sin(0.13f * x + 0.07f * y + k) +
                          0.15f * std::cos(0.05f * x - 0.11f * y);
                if (x > W / 3 && x < W / 2)
                    v += 0.2f;
                const float dx = x - 0.6f * W, dy = y - 0.4f * H;
                if (dx * dx + dy * dy < 0.03f * W * W)
                    v = 0.85f - 0.1f * k;
                Out[x + (size_t)W * (y + (size_t)H * k)] = v;
            }
    return Out;
}

Image Crop(const Image &In, int W, int H, int NC, int X0, int Y0, int CW, int CH)
{
    Image Out((size_t)CW * CH * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < CH; y++)
            for (int x = 0; x < CW; x++)
                Out[x + (size_t)CW * (y + (size_t)CH * k)] = In[(x + X0) + (size_t)W * ((y + Y0) + (size_t)H * k)];
    return Out;
}

// PSNR over the pixels within Frame of the border (Inside false) or beyond it (Inside true).
double Psnr(const Image &A, const Image &B, int W, int H, int NC, int Frame, bool Inside)
{
    double Sum = 0;
    size_t Count = 0;
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const bool In = x >= Frame && x < W - Frame && y >= Frame && y < H - Frame;
                if (In != Inside)
                    continue;
                const size_t i = x + (size_t)W * (y + (size_t)H * k);
                const double d = std::clamp((double)A[i], 0.0, 1.0) - B[i];
                Sum += d * d;
                Count++;
            }
    return 10 * std::log10(Count / Sum);
}

struct FreeCase {
    const char *Name;
    std::vector<float> Kernel;
    int w, h, NC, Noise;
    float Lambda;
};

class FreeBoundary : public testing::TestWithParam<FreeCase> {};

// Against the mirrored model on the same picture, at the same lambda: the frame comes within
// 1.5 dB of the interior (mirrored borders leave it several dB below) and is at least 1 dB better
// than the mirrored model's frame.
TEST_P(FreeBoundary, FrameAsGoodAsTheInterior)
{
    const FreeCase &C = GetParam();
    const int W = 64, H = 48, Margin = 12, Frame = 8;
    const int BW = W + 2 * Margin, BH = H + 2 * Margin;
    const Image Big = Scene(BW, BH, C.NC);
    const Image Clean = Crop(Big, BW, BH, C.NC, Margin, Margin, W, H);
    Image f = Crop(BlurMirrored(Big, BW, BH, C.NC, C.Kernel, C.w, C.h), BW, BH, C.NC, Margin, Margin, W, H);
    std::mt19937 Random(3);
    std::normal_distribution<float> Normal(0, 0.004f);
    for (float &v : f)
        v = std::floor(std::clamp(v + Normal(Random), 0.0f, 1.0f) * 255 + 0.5f) / 255;

    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, C.Kernel.data(), C.w, C.h);
    VeskSetPlotFun(&Opt, nullptr, nullptr);
    VeskSetMaxIter(&Opt, 3000);
    VeskSetTol(&Opt, 1e-5f);
    VeskSetLambda(&Opt, C.Lambda);
    Opt.NoiseModel = C.Noise;
    Image Mirror = f, Free = f;
    ASSERT_GE(TvRestore(Mirror.data(), f.data(), W, H, C.NC, &Opt), 1);
    ASSERT_EQ(VeskSetBoundary(&Opt, "free"), 1);
    ASSERT_GE(TvRestore(Free.data(), f.data(), W, H, C.NC, &Opt), 1);

    const double FreeFrame = Psnr(Free, Clean, W, H, C.NC, Frame, false);
    const double FreeInside = Psnr(Free, Clean, W, H, C.NC, Frame, true);
    const double MirrorFrame = Psnr(Mirror, Clean, W, H, C.NC, Frame, false);
    EXPECT_GT(FreeFrame, FreeInside - 1.5) << C.Name << ": frame " << FreeFrame << " interior " << FreeInside;
    EXPECT_GT(FreeFrame, MirrorFrame + 1.0) << C.Name << ": free " << FreeFrame << " mirror " << MirrorFrame;
}

const std::vector<float> Streak7 = {0.05f, 0.1f, 0.15f, 0.2f, 0.2f, 0.15f, 0.1f, 0.05f};
const std::vector<float> Box5(25, 1 / 25.0f);

const FreeCase FreeCases[] = {
    {"StreakGaussianGray", Streak7, 8, 1, 1, NOISE_L2, 2000},
    {"BoxGaussianColour", Box5, 5, 5, 3, NOISE_L2, 2000},
    {"StreakPoisson", Streak7, 8, 1, 1, NOISE_POISSON, 2000},
    {"BoxLaplace", Box5, 5, 5, 1, NOISE_L1, 50},
};
INSTANTIATE_TEST_SUITE_P(Vesk, FreeBoundary, testing::ValuesIn(FreeCases),
                         [](const testing::TestParamInfo<FreeCase> &I) { return I.param.Name; });

TEST(FreeBoundaryOptions, NamesAndRefusals)
{
    VeskOpt Opt = VeskDefaultOpt;
    EXPECT_EQ(Opt.Boundary, VESK_BOUNDARY_MIRROR);
    EXPECT_EQ(VeskSetBoundary(&Opt, "free"), 1);
    EXPECT_EQ(Opt.Boundary, VESK_BOUNDARY_FREE);
    EXPECT_EQ(VeskSetBoundary(&Opt, "periodic"), 0);
    EXPECT_EQ(Opt.Boundary, VESK_BOUNDARY_FREE);
    EXPECT_EQ(VeskSetBoundary(&Opt, nullptr), 1);
    EXPECT_EQ(Opt.Boundary, VESK_BOUNDARY_MIRROR);
    EXPECT_EQ(VeskSetBoundary(nullptr, "free"), 0);

    // A varying lambda has no meaning outside the picture.
    const float One = 1;
    const std::vector<float> f(20 * 20, 0.5f), Weights(20 * 20, 1.0f);
    std::vector<float> u = f;
    VeskSetKernel(&Opt, &One, 1, 1);
    VeskSetBoundary(&Opt, "free");
    VeskSetVaryingLambda(&Opt, Weights.data(), 20, 20);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TvRestore(u.data(), f.data(), 20, 20, 1, &Opt), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "A varying lambda cannot be combined with free boundaries.\n");
}

// lambda:auto drives the free-boundary restoration too: its lambda restores within the stated
// margin of the small-picture tests of the mirrored model (1 dB) of a grid's best.
TEST(FreeBoundaryAuto, ComesCloseToTheBestLambdaOfAGrid)
{
    const int W = 64, H = 48, Margin = 12, BW = W + 2 * Margin, BH = H + 2 * Margin;
    const Image Big = Scene(BW, BH, 1);
    const Image Clean = Crop(Big, BW, BH, 1, Margin, Margin, W, H);
    Image f = Crop(BlurMirrored(Big, BW, BH, 1, Streak7, 8, 1), BW, BH, 1, Margin, Margin, W, H);
    std::mt19937 Random(5);
    std::normal_distribution<float> Normal(0, 0.01f);
    for (float &v : f)
        v = std::floor(std::clamp(v + Normal(Random), 0.0f, 1.0f) * 255 + 0.5f) / 255;
    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, Streak7.data(), 8, 1);
    VeskSetPlotFun(&Opt, nullptr, nullptr);
    VeskSetMaxIter(&Opt, 140);
    VeskSetBoundary(&Opt, "free");
    Image u = f;
    VeskAutoResult Found;
    ASSERT_GE(TvRestoreAuto(u.data(), f.data(), W, H, 1, &Opt, &Found), 1);
    const double Auto = Psnr(u, Clean, W, H, 1, 0, true);
    double Best = -1, BestLambda = 0;
    for (int e = -8; e <= 8; e++) {
        const float Lambda = Found.Lambda * std::pow(2.0f, e / 4.0f);
        VeskSetLambda(&Opt, Lambda);
        Image v = f;
        ASSERT_GE(TvRestore(v.data(), f.data(), W, H, 1, &Opt), 1);
        const double P = Psnr(v, Clean, W, H, 1, 0, true);
        if (P > Best) {
            Best = P;
            BestLambda = Lambda;
        }
    }
    EXPECT_GT(Auto, Best - 1.0) << "lambda " << Found.Lambda << " against " << BestLambda;
}

// The masked problem itself, min TV(u) + lambda/2 |M (K u) - f|^2 over the periodic extended
// domain, solved by an independent method (the primal-dual algorithm of Chambolle and Pock, with
// the blur and the gradient as the linear operators) on a tiny case whose extended sizes the
// engine's rounding leaves as they are (a 3 x 1 kernel gives margins of 5 and 4: 10 x 8 in 20 x 16).
TEST(FreeBoundaryProblem, MatchesAnIndependentSolveOfTheMaskedProblem)
{
    const int W = 10, H = 8, MX = 5, MY = 4, EW = W + 2 * MX, EH = H + 2 * MY;
    const std::vector<float> K = {0.25f, 0.5f, 0.25f};
    const float Lambda = 40;
    std::vector<float> f((size_t)W * H);
    std::mt19937 Random(11);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            f[x + W * y] = (x > 4 ? 0.7f : 0.3f) + (y > 5 ? 0.1f : 0.0f) +
                           std::uniform_real_distribution<float>(-0.02f, 0.02f)(Random);

    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, K.data(), 3, 1);
    VeskSetPlotFun(&Opt, nullptr, nullptr);
    VeskSetLambda(&Opt, Lambda);
    VeskSetTol(&Opt, 0.0f);
    VeskSetMaxIter(&Opt, 20000);
    VeskSetBoundary(&Opt, "free");
    std::vector<float> u = f;
    ASSERT_GE(TvRestore(u.data(), f.data(), W, H, 1, &Opt), 1);

    // Chambolle-Pock in double precision: A u = (grad u, K u), F(p, q) = |p|_{2,1} +
    // lambda/2 |M q - f|^2, G = 0; steps with tau sigma |A|^2 < 1 (|grad|^2 <= 8, |K| <= 1).
    const int N = EW * EH;
    auto At = [&](int x, int y) { return ((y + EH) % EH) * EW + (x + EW) % EW; };
    std::vector<double> v(N, 0.5), vBar = v, px(N, 0), py(N, 0), q(N, 0);
    const double Tau = 0.3, Sigma = 0.3;
    for (int Iter = 0; Iter < 200000; Iter++) {
        for (int y = 0; y < EH; y++)
            for (int x = 0; x < EW; x++) {
                const int i = At(x, y);
                double gx = px[i] + Sigma * (vBar[At(x + 1, y)] - vBar[i]);
                double gy = py[i] + Sigma * (vBar[At(x, y + 1)] - vBar[i]);
                const double Norm = std::max(1.0, std::sqrt(gx * gx + gy * gy));
                px[i] = gx / Norm;
                py[i] = gy / Norm;
                double Ku = 0;
                for (int t = 0; t < 3; t++)
                    Ku += K[t] * vBar[At(x - (t - 1), y)];
                const bool Observed = x >= MX && x < MX + W && y >= MY && y < MY + H;
                const double Qt = q[i] + Sigma * Ku;
                // The prox of the conjugate of lambda/2 (q - f)^2 where observed, of nothing
                // (the indicator of 0) elsewhere.
                q[i] = Observed ? (Qt - Sigma * f[(x - MX) + W * (y - MY)]) / (1 + Sigma / Lambda) : 0.0;
            }
        double Change = 0;
        for (int y = 0; y < EH; y++)
            for (int x = 0; x < EW; x++) {
                const int i = At(x, y);
                const double Div = (px[i] - px[At(x - 1, y)]) + (py[i] - py[At(x, y - 1)]);
                double KtQ = 0;
                for (int t = 0; t < 3; t++)
                    KtQ += K[t] * q[At(x + (t - 1), y)];
                const double New = v[i] - Tau * (KtQ - Div);
                vBar[i] = 2 * New - v[i];
                Change = std::max(Change, std::fabs(New - v[i]));
                v[i] = New;
            }
        if (Change < 1e-10)
            break;
    }
    double MaxDiff = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            MaxDiff = std::max(MaxDiff, std::fabs((double)u[x + W * y] - v[At(x + MX, y + MY)]));
    EXPECT_LT(MaxDiff, 2e-3);
}

} // namespace
