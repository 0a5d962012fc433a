// The status codes the engine's calls leave, each from a real failure, and the algorithm's name
// of records that are copies.
#include "messages.h"
#include "status.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Keeps the library's messages off the test's output.
class Silenced {
public:
    Silenced()
    {
        KelvoGetMessageHandler(&Saved, &SavedContext);
        KelvoSetMessageHandler([](const char *, void *) {}, nullptr);
    }
    ~Silenced() { KelvoSetMessageHandler(Saved, SavedContext); }

private:
    KelvoMessageHandler Saved;
    void *SavedContext;
};

const float Box[9] = {1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f};

// A small gray ramp with a step, and a record restoring it with the box blur.
struct Problem {
    static const int W = 16, H = 12;
    std::vector<float> f, u;
    VeskOpt Opt;
    Problem() : f(W * H), u(W * H), Opt(VeskDefaultOpt)
    {
        for (int i = 0; i < W * H; i++)
            f[i] = 0.2f + 0.03f * (float)(i % W) + (i % W > W / 2 ? 0.3f : 0.0f);
        u = f;
        VeskSetKernel(&Opt, Box, 3, 3);
        VeskSetLambda(&Opt, 200.0f);
        VeskSetPlotFun(&Opt, nullptr, nullptr);
    }
    int Restore() { return TvRestore(u.data(), f.data(), W, H, 1, &Opt); }
};

int StopAtThird(int State, int Iter, float, const float *, int, int, int, void *)
{
    return State != 0 || Iter < 3;
}

TEST(EngineStatus, EachFailureLeavesItsCode)
{
    Silenced Quiet;
    struct Case {
        const char *What;
        void (*Change)(Problem &);
        int Result;
        KelvoStatus Status;
    };
    const Case Cases[] = {
        {"negative lambda", [](Problem &P) { P.Opt.Lambda = -1.0f; }, 0, KELVO_ERROR_INVALID_ARGUMENT},
        {"unknown noise model", [](Problem &P) { P.Opt.NoiseModel = 7; }, 0, KELVO_ERROR_INVALID_ARGUMENT},
        {"no kernel", [](Problem &P) { P.Opt.Kernel = nullptr; }, 0, KELVO_ERROR_INVALID_ARGUMENT},
        {"range with free boundaries",
         [](Problem &P) {
             VeskSetRange(&P.Opt, 0.0f, 1.0f);
             VeskSetBoundary(&P.Opt, "free");
         },
         0, KELVO_ERROR_INVALID_ARGUMENT},
        // lambda / gamma1 overflows: the estimate turns infinite in the first iteration.
        {"overflow", [](Problem &P) { P.Opt.Gamma1 = 1e-38f; P.Opt.Lambda = 1e30f; }, 0, KELVO_ERROR_DIVERGED},
        {"callback stops", [](Problem &P) { VeskSetPlotFun(&P.Opt, StopAtThird, nullptr); }, 2, KELVO_ERROR_CANCELLED},
        {"free boundaries stopped",
         [](Problem &P) {
             VeskSetBoundary(&P.Opt, "free");
             VeskSetPlotFun(&P.Opt, StopAtThird, nullptr);
         },
         2, KELVO_ERROR_CANCELLED},
        {"iteration limit", [](Problem &P) { P.Opt.MaxIter = 2; }, 2, KELVO_OK},
        {"converged", [](Problem &) {}, 1, KELVO_OK},
    };
    for (const Case &C : Cases) {
        Problem P;
        C.Change(P);
        EXPECT_EQ(P.Restore(), C.Result) << C.What;
        EXPECT_EQ(KelvoGetStatus(), C.Status) << C.What << ": " << KelvoStatusText(KelvoGetStatus());
    }
}

TEST(EngineStatus, TooLargeAndTooLittleMemoryAreTheirOwn)
{
    Silenced Quiet;
    Problem P;
    // More pixels than the transforms index; refused before the buffers are looked at.
    EXPECT_EQ(TvRestore(P.u.data(), P.f.data(), 30000, 30000, 1, &P.Opt), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_TOO_LARGE);
    EXPECT_EQ(VeskCheckMemory(1e30), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(VeskCheckMemory(1.0), 1);
    EXPECT_EQ(KelvoGetStatus(), KELVO_OK);
}

TEST(EngineStatus, AutomaticLambdaAndSettersLeaveTheirs)
{
    Silenced Quiet;
    Problem P;
    VeskSetPlotFun(&P.Opt, StopAtThird, nullptr);
    VeskAutoResult Found;
    // With noise for the estimate to find, so that the search runs (and is stopped).
    std::vector<float> Big(64 * 64), BigU(64 * 64);
    for (int i = 0; i < 64 * 64; i++)
        Big[i] = BigU[i] = 0.5f + 0.05f * std::sin(12.9898f * (float)i) + (i % 64 > 30 ? 0.2f : 0.0f);
    EXPECT_EQ(TvRestoreAuto(BigU.data(), Big.data(), 64, 64, 1, &P.Opt, &Found), 2);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_CANCELLED);

    VeskOpt O = VeskDefaultOpt;
    EXPECT_EQ(VeskSetPrior(&O, "tgv3"), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(VeskSetPrior(&O, "tgv"), 1);
    EXPECT_EQ(KelvoGetStatus(), KELVO_OK);
    EXPECT_EQ(VeskSetNoiseModel(&O, "cauchy"), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(VeskSetRange(&O, 1.0f, 0.0f), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(VeskSetFast(&O, VESK_MAX_THREADS + 1), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
}

TEST(EngineStatus, EveryCodeHasAText)
{
    for (int Code = KELVO_OK; Code <= KELVO_ERROR_INTERNAL; Code++)
        EXPECT_STRNE(KelvoStatusText((KelvoStatus)Code), "unknown status") << Code;
    EXPECT_STREQ(KelvoStatusText((KelvoStatus)99), "unknown status");
}

// A copy of a record has no text buffer of its own; its name is still given.
TEST(VeskGetAlgorithm, NamesCopiesOfRecords)
{
    const float Streak[3] = {0.5f, 0.3f, 0.2f};
    VeskOpt Copy = VeskDefaultOpt;
    ASSERT_EQ(Copy.AlgorithmText, nullptr);
    EXPECT_STREQ(VeskGetAlgorithm(&Copy), "split Bregman (d = grad u) Gauss-Seidel u-solver");
    VeskSetKernel(&Copy, Box, 3, 3);
    EXPECT_STREQ(VeskGetAlgorithm(&Copy), "split Bregman (d = grad u) DCT u-solver");
    VeskSetKernel(&Copy, Streak, 3, 1);
    VeskSetNoiseModel(&Copy, "laplace");
    EXPECT_STREQ(VeskGetAlgorithm(&Copy), "split Bregman (d = grad u, z = Ku) Fourier u-solver");
    VeskSetPrior(&Copy, "tgv");
    EXPECT_STREQ(VeskGetAlgorithm(&Copy), "split Bregman (d = grad u - v, e = E v, z = Ku) Fourier u,v-solver");

    // A copy of a record with a buffer writes into the original's, which outlives it here.
    VeskOpt *Made = VeskNewOpt();
    ASSERT_NE(Made, nullptr);
    VeskOpt Second = *Made;
    VeskSetKernel(&Second, Box, 3, 3);
    EXPECT_STREQ(VeskGetAlgorithm(&Second), "split Bregman (d = grad u) DCT u-solver");
    EXPECT_STREQ(Made->AlgorithmText, "split Bregman (d = grad u) DCT u-solver");
    VeskFreeOpt(Made);
}

} // namespace
