// Fast mode against exact mode: the same restoration to within rounding, on every path, and
// several restorations at once in one process.
#include "mirror_blur.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// A sharp picture with flat regions, edges and a ramp, different in each channel.
std::vector<float> Sharp(int W, int H, int NC)
{
    std::vector<float> u((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // The disk's centre moves with the channel: for W = 61 it lies at x = 18.3, 30.5
                // and 42.7 for k = 0, 1, 2. Its radius is H / 3.
                const double dx = x - W * (0.3 + 0.2 * k), dy = y - H * 0.5;
                const bool Disk = dx * dx + dy * dy < H * H / 9.0;
                const double Ramp = (double)x / W * 0.4;
                // Bars are 6 rows high, one band in three, and start a band earlier in each
                // further channel. W * 2 / 3 is integer arithmetic, so for W = 61 they cover x
                // from 41 on.
                const bool Bar = (y / 6 + k) % 3 == 0 && x > W * 2 / 3;
                // Planar layout: whole channels follow one another. The terms add up to less than
                // 0.1 + 0.4 + 0.35 + 0.15 = 1, so the picture stays within the range that Grey()
                // clamps to.
                u[x + (size_t)W * (y + (size_t)H * k)] =
                    (float)(0.1 + Ramp + (Disk ? 0.35 : 0.0) + (Bar ? 0.15 : 0.0));
            }
    return u;
}

// Deterministic noise of standard deviation about Sigma (a sum of uniform draws).
void AddNoise(std::vector<float> &f, float Sigma, uint32_t Seed)
{
    // Unsigned, so the generator's overflow wraps modulo 2^32 and a seed gives the same noise on
    // each run.
    uint32_t s = Seed;
    auto Next = [&s] {
        s = s * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, which makes the draw lie in [-0.5, 0.5).
        return (s >> 8) / 16777216.0f - 0.5f;
    };
    // Each draw has variance 1/12, three together 1/4, hence a deviation of 1/2 that the factor 2
    // brings to Sigma. No sample moves by more than 3 Sigma.
    for (float &v : f)
        v += Sigma * 2.0f * (Next() + Next() + Next());
}

int Grey(float v)
{
    return (int)std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255.0f);
}

// In decibels for a peak of 1. Only u is rounded to 8 bits, so even a perfect restoration keeps
// its rounding error against Truth.
double Psnr(const std::vector<float> &u, const std::vector<float> &Truth)
{
    double Sum = 0;
    for (size_t i = 0; i < u.size(); i++) {
        const double d = Grey(u[i]) / 255.0 - Truth[i];
        Sum += d * d;
    }
    return 10 * std::log10(u.size() / Sum);
}

struct Counter {
    int Iterations = 0;
};

// Context is the Counter that Restore() registers. Each call with a nonzero State overwrites the
// count, so the last one stands.
int CountIterations(int State, int Iter, float, const float *, int, int, int, void *Context)
{
    if (State != 0)
        static_cast<Counter *>(Context)->Iterations = Iter;
    return 1;
}

struct Problem {
    int W, H, NC;
    std::vector<float> Kernel;
    int KW, KH;
    std::vector<float> Truth, f;
};

// A 9 x 5 streak that is neither mirror- nor point-symmetric (the Fourier path), or a 5 x 5 disk
// (the DCT path).
Problem MakeProblem(int W, int H, int NC, bool Symmetric, uint32_t Seed)
{
    // Initialised by position: the order must match the fields of Problem. KW and KH stay 0 until
    // the branch below sets them.
    Problem P{W, H, NC, {}, 0, 0, Sharp(W, H, NC), {}};
    if (Symmetric) {
        P.KW = P.KH = 5;
        // Radius 2 about the centre (2, 2) selects 13 of the 25 entries.
        for (int j = 0; j < 5; j++)
            for (int i = 0; i < 5; i++)
                P.Kernel.push_back((i - 2) * (i - 2) + (j - 2) * (j - 2) <= 4 ? 1.0f : 0.0f);
    } else {
        P.KW = 9;
        P.KH = 5;
        P.Kernel.assign(45, 0.0f);
        // i / 2 rounds down, so the streak climbs from row 4 (i = 0, 1) to row 0 (i = 8). The
        // weights grow from 1.0 to 2.6, which is what breaks the point symmetry.
        for (int i = 0; i < 9; i++)
            P.Kernel[(size_t)9 * (4 - i / 2) + i] = 1.0f + 0.2f * i;
    }
    // Scaled to sum 1, so that the blur keeps flat regions at their level.
    double Sum = 0;
    for (float v : P.Kernel)
        Sum += v;
    for (float &v : P.Kernel)
        v = (float)(v / Sum);
    P.f = BlurMirrored(P.Truth, W, H, NC, P.Kernel, P.KW, P.KH);
    AddNoise(P.f, 0.01f, Seed);
    return P;
}

struct Outcome {
    int Status = 0;
    int Iterations = 0;
    std::vector<float> u;
};

// A negative Threads selects exact mode, a positive one fast mode with that many threads.
Outcome Restore(const Problem &P, int Noise, const char *Boundary, int Threads, bool Auto = false,
                int MaxIter = 140)
{
    Outcome R;
    R.u = P.f;
    Counter C;
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, P.Kernel.data(), P.KW, P.KH);
    Opt->NoiseModel = Noise;
    VeskSetLambda(Opt, Noise == NOISE_L2 ? 800.0f : Noise == NOISE_L1 ? 60.0f : 300.0f);
    VeskSetMaxIter(Opt, MaxIter);
    VeskSetBoundary(Opt, Boundary);
    VeskSetPlotFun(Opt, CountIterations, &C);
    VeskSetFast(Opt, Threads);
    R.Status = Auto ? TvRestoreAuto(R.u.data(), P.f.data(), P.W, P.H, P.NC, Opt, nullptr)
                    : TvRestore(R.u.data(), P.f.data(), P.W, P.H, P.NC, Opt);
    R.Iterations = C.Iterations;
    VeskFreeOpt(Opt);
    return R;
}

// A failed ASSERT leaves only this function, so the calling test goes on with its next case; What
// identifies the failing one.
void ExpectAgreement(const Problem &P, const Outcome &Exact, const Outcome &Fast, const std::string &What)
{
    ASSERT_EQ(Exact.Status, Fast.Status) << What;
    EXPECT_LE(std::abs(Exact.Iterations - Fast.Iterations), 2) << What;
    int Worst = 0;
    for (size_t i = 0; i < Exact.u.size(); i++)
        Worst = std::max(Worst, std::abs(Grey(Exact.u[i]) - Grey(Fast.u[i])));
    EXPECT_LE(Worst, 1) << What << ": grey levels apart";
    // 0.01 dB corresponds to a change of about 0.23 % in the mean squared error.
    EXPECT_NEAR(Psnr(Fast.u, P.Truth), Psnr(Exact.u, P.Truth), 0.01) << What;
}

TEST(FastMode, AgreesWithExactMode)
{
    struct Case {
        bool Symmetric;
        int NC;
        const char *Boundary;
    };
    const Case Cases[] = {
        {true, 1, "mirror"}, {true, 3, "mirror"}, {false, 1, "mirror"},
        {false, 3, "mirror"}, {true, 3, "free"},  {false, 1, "free"},
    };
    for (const Case &C : Cases)
        for (int Noise : {NOISE_L2, NOISE_L1, NOISE_POISSON}) {
            const Problem P = MakeProblem(61, 46, C.NC, C.Symmetric, 7u + Noise);
            // Computed once and shared by both thread counts.
            const Outcome Exact = Restore(P, Noise, C.Boundary, -1);
            for (int Threads : {1, 3}) {
                const std::string What = std::string(C.Symmetric ? "disk" : "streak") + " NC " +
                                         std::to_string(C.NC) + " " + C.Boundary + " noise " +
                                         std::to_string(Noise) + " threads " + std::to_string(Threads);
                ExpectAgreement(P, Exact, Restore(P, Noise, C.Boundary, Threads), What);
            }
        }
}

TEST(FastMode, AutomaticLambdaAgrees)
{
    const Problem P = MakeProblem(64, 64, 1, true, 3u);
    ExpectAgreement(P, Restore(P, NOISE_L2, "mirror", -1, true), Restore(P, NOISE_L2, "mirror", 2, true),
                    "lambda:auto");
}

// Restorations on a pool of threads, each in fast mode with threads of its own, give what they
// give one at a time; exact mode afterwards is as before (FFTW back in its initial state).
TEST(FastMode, ConcurrentRestorations)
{
    const Outcome ExactBefore = Restore(MakeProblem(40, 36, 3, false, 1u), NOISE_L2, "mirror", -1);
    // Small pictures, and two large enough for FFTW's own threads (a few iterations each).
    std::vector<Problem> Problems;
    std::vector<Outcome> Alone;
    // The index alone determines the settings, so the runs alone and together are configured
    // alike. Cases 6 and 7 are the large ones, with 2 threads and 4 iterations.
    auto Run = [&Problems](size_t i) {
        const bool Large = i >= 6;
        return Restore(Problems[i], (int)i % 3, i == 4 || i == 7 ? "free" : "mirror",
                       Large ? 2 : 1 + (int)i % 2, false, Large ? 4 : 140);
    };
    for (int i = 0; i < 8; i++) {
        const int W = i < 6 ? 40 + 4 * i : 512, H = i < 6 ? 36 : 520;
        Problems.push_back(MakeProblem(W, H, i < 6 ? 1 + 2 * (i % 2) : 1, i % 3 != 0, 11u + i));
        Alone.push_back(Run((size_t)i));
    }
    // Sized before the threads start: each writes only its own element and nothing reallocates, so
    // no lock is needed. Problems is no longer modified either.
    std::vector<Outcome> Together(Problems.size());
    std::vector<std::thread> Pool;
    // i is captured by value because the loop changes it while threads run; the other captures are
    // references, valid until the joins below.
    for (size_t i = 0; i < Problems.size(); i++)
        Pool.emplace_back([&, i] { Together[i] = Run(i); });
    for (std::thread &T : Pool)
        T.join();
    for (size_t i = 0; i < Problems.size(); i++) {
        EXPECT_EQ(Together[i].Status, Alone[i].Status) << i;
        EXPECT_EQ(Together[i].Iterations, Alone[i].Iterations) << i;
        // Bit for bit, with no tolerance: both runs use the same thread count.
        EXPECT_EQ(Together[i].u, Alone[i].u) << i;
    }
    // The same arguments and seed rebuild the identical problem, so the result can be compared
    // exactly.
    const Outcome ExactAfter = Restore(MakeProblem(40, 36, 3, false, 1u), NOISE_L2, "mirror", -1);
    EXPECT_EQ(ExactAfter.Iterations, ExactBefore.Iterations);
    EXPECT_EQ(ExactAfter.u, ExactBefore.u);
}

TEST(FastMode, ThreadCountChecked)
{
    VeskOpt *Opt = VeskNewOpt();
    // A count above the limit returns 0 and leaves Fast at 0; the limit itself is accepted.
    EXPECT_EQ(VeskSetFast(Opt, VESK_MAX_THREADS + 1), 0);
    EXPECT_EQ(Opt->Fast, 0);
    EXPECT_EQ(VeskSetFast(Opt, VESK_MAX_THREADS), 1);
    EXPECT_EQ(Opt->Fast, 1);
    // Turning fast mode off is a valid request and returns 1, unlike the refused count above.
    EXPECT_EQ(VeskSetFast(Opt, -1), 1);
    EXPECT_EQ(Opt->Fast, 0);
    VeskFreeOpt(Opt);
}

} // namespace
