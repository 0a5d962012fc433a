// Missing pixels: a NaN in the observation is a pixel that was not observed. It has no weight in
// the fidelity term and the prior fills it, on both boundary models, with a fixed or an automatic
// lambda.
#include "messages.h"
#include "status.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

const float Box[9] = {1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f};
const int W = 24, H = 20;

VeskOpt Options(float Lambda, const char *Noise)
{
    VeskOpt O = VeskDefaultOpt;
    VeskSetKernel(&O, Box, 3, 3);
    VeskSetLambda(&O, Lambda);
    VeskSetNoiseModel(&O, Noise);
    VeskSetPlotFun(&O, nullptr, nullptr);
    VeskSetMaxIter(&O, 300);
    return O;
}

// The holes: a 3 x 2 block and two single pixels, one on the border.
bool InHole(int x, int y)
{
    return (x >= 10 && x < 13 && y >= 8 && y < 10) || (x == 4 && y == 15) || (x == 0 && y == 3);
}

// A picture with holes gives what the documented inpainting gives: a varying lambda of 0 there
// (lambda elsewhere), the holes started from the mean of the observed pixels.
TEST(MissingPixels, AreTheInpaintingOfAZeroWeight)
{
    for (const char *Noise : {"gaussian", "laplace", "poisson"}) {
        for (int NC : {1, 3}) {
            SCOPED_TRACE(std::string(Noise) + " " + std::to_string(NC));
            const size_t Plane = (size_t)W * H, N = Plane * NC;
            std::vector<float> f(N), Filled(N), Weights(Plane);
            for (int k = 0; k < NC; k++) {
                double Sum = 0;
                int Seen = 0;
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++) {
                        const float v = 0.2f + 0.5f * (float)x / W + 0.1f * (float)k + (y > 12 ? 0.2f : 0.0f);
                        f[Plane * k + (size_t)W * y + x] = InHole(x, y) ? NAN : v;
                        if (!InHole(x, y)) {
                            Sum += v;
                            Seen++;
                        }
                    }
                for (size_t i = 0; i < Plane; i++)
                    Filled[Plane * k + i] = std::isnan(f[Plane * k + i]) ? (float)(Sum / Seen) : f[Plane * k + i];
            }
            const float Lambda = std::string(Noise) == "gaussian" ? 300.0f : 40.0f;
            for (size_t i = 0; i < Plane; i++)
                Weights[i] = InHole((int)(i % W), (int)(i / W)) ? 0.0f : Lambda;

            VeskOpt O = Options(Lambda, Noise);
            std::vector<float> u = f;
            ASSERT_GT(TvRestore(u.data(), f.data(), W, H, NC, &O), 0);
            VeskOpt Explicit = O;
            VeskSetVaryingLambda(&Explicit, Weights.data(), W, H);
            std::vector<float> v = Filled;
            ASSERT_GT(TvRestore(v.data(), Filled.data(), W, H, NC, &Explicit), 0);
            EXPECT_EQ(0, memcmp(u.data(), v.data(), sizeof(float) * N));
            for (float x : u)
                ASSERT_TRUE(std::isfinite(x));
        }
    }
}

// Without blur, holes inside a flat region of a picture of two (0.2 left, 0.8 right) take the
// region's value, whose total variation is least, though they start from the mean of all.
TEST(MissingPixels, AreFilledByThePrior)
{
    const float Identity = 1.0f;
    for (const char *Boundary : {"mirror", "free"}) {
        SCOPED_TRACE(Boundary);
        std::vector<float> f((size_t)W * H);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                f[(size_t)W * y + x] = InHole(x, y) ? NAN : x < 16 ? 0.2f : 0.8f;
        VeskOpt O = Options(500.0f, "gaussian");
        VeskSetKernel(&O, &Identity, 1, 1);
        VeskSetBoundary(&O, Boundary);
        VeskSetTol(&O, 1e-5f);
        VeskSetMaxIter(&O, 2000);
        std::vector<float> u = f;
        ASSERT_GT(TvRestore(u.data(), f.data(), W, H, 1, &O), 0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                if (InHole(x, y)) {
                    EXPECT_NEAR(u[(size_t)W * y + x], 0.2f, 2e-3f) << x << "," << y;
                }
            }
    }
}

TEST(MissingPixels, TheAutomaticLambdaLooksAtTheObservedOnes)
{
    // A noisy step with holes: lambda is chosen, and no NaN reaches the result.
    const int S = 48;
    std::vector<float> f((size_t)S * S);
    unsigned Seed = 7;
    for (int i = 0; i < S * S; i++) {
        Seed = Seed * 1103515245u + 12345u;
        const float Noise = ((float)(Seed >> 8 & 0xFFFF) / 65535.0f - 0.5f) * 0.05f;
        f[i] = (i % S < S / 2 ? 0.3f : 0.7f) + Noise;
    }
    for (int i = 0; i < S * S; i += 37)
        f[i] = NAN;
    VeskOpt O = Options(20.0f, "gaussian");
    std::vector<float> u = f;
    VeskAutoResult Found;
    ASSERT_GT(TvRestoreAuto(u.data(), f.data(), S, S, 1, &O, &Found), 0);
    EXPECT_GT(Found.Sigma, 0.0f);
    EXPECT_GT(Found.Evaluations, 1);
    for (float x : u)
        ASSERT_TRUE(std::isfinite(x));
}

TEST(MissingPixels, APictureWithNoneObservedIsRefused)
{
    KelvoMessageHandler Saved;
    void *Context;
    KelvoGetMessageHandler(&Saved, &Context);
    std::string Messages;
    KelvoSetMessageHandler([](const char *Text, void *To) { *static_cast<std::string *>(To) += Text; },
                           &Messages);
    std::vector<float> f((size_t)W * H, NAN), u = f;
    VeskOpt O = Options(100.0f, "gaussian");
    EXPECT_EQ(TvRestore(u.data(), f.data(), W, H, 1, &O), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
    KelvoSetMessageHandler(Saved, Context);
    EXPECT_EQ(Messages, "The picture has no observed pixel (all are NaN).\n");
}

} // namespace
