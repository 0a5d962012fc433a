// When a run may stop. On a smooth picture the prior's shrinkage leaves every split at zero for the
// first iterations: the iteration is then purely quadratic, u settles on a minimiser that lambda
// does not enter, and its change falls below the tolerance long before the prior has acted. The
// run must go on until the prior has engaged and the restoration depends on lambda; a flat
// picture, where the prior has nothing to do, still stops at once with its own constant.
#include "mirror_blur.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int W = 48, H = 40;
// The iterations the prior must have been engaged for before a run may count as converged.
constexpr int EngagedBeforeTest = 10;

// A Gaussian blob on a grey ground, values 0.2 to 0.8: every difference between neighbours, and
// with the noise below every one of the estimate's first iterations, is far below the d-step's
// threshold 1 / gamma1.
std::vector<float> Blob()
{
    std::vector<float> u((size_t)W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const double r2 = (x - 23.5) * (x - 23.5) + (y - 19.5) * (y - 19.5);
            u[x + (size_t)W * y] = (float)(0.2 + 0.6 * std::exp(-r2 / 200.0));
        }
    return u;
}

// A 5 x 5 Gaussian (the DCT path), or a lopsided 5 x 3 blur (the Fourier path); sum 1.
std::vector<float> Kernel(bool Dct, int *w, int *h)
{
    std::vector<float> K;
    if (Dct) {
        *w = *h = 5;
        for (int j = 0; j < 5; j++)
            for (int i = 0; i < 5; i++)
                K.push_back((float)std::exp(-((i - 2) * (i - 2) + (j - 2) * (j - 2)) / 2.0));
    } else {
        *w = 5;
        *h = 3;
        K = {0, 0.1f, 0, 0, 0, 0, 0.05f, 0.6f, 0.15f, 0, 0, 0.1f, 0, 0, 0};
    }
    float Sum = 0;
    for (float v : K)
        Sum += v;
    for (float &v : K)
        v /= Sum;
    return K;
}

// Laplace noise of scale b (the inverse of its distribution function on the generator's raw
// output, so that the numbers do not depend on the standard library), held at zero and above for
// the Poisson model.
void AddLaplaceNoise(std::vector<float> &f, double b)
{
    std::mt19937 Random(2024);
    for (float &v : f) {
        const double p = (Random() + 0.5) / 4294967296.0;
        const double n = p < 0.5 ? std::log(2 * p) : -std::log(2 * (1 - p));
        v = std::max(0.0f, v + (float)(b * n));
    }
}

struct Case {
    const char *Name;
    bool Tgv;
    int Noise;
    bool Fast, Free, Range, Dct, Missing;
    float Lambda[2]; // two lambdas whose restorations must differ
};

// Each mirrored case stopped while its prior was dormant, by iteration 10. The free boundaries'
// smaller tolerance carried their runs past that; they check that the free model's test lets its
// runs converge.
const Case Cases[] = {
    {"TV laplace", false, NOISE_L1, false, false, false, true, false, {2, 6}},
    {"TGV laplace", true, NOISE_L1, false, false, false, true, false, {2, 6}},
    {"TV laplace fast Fourier", false, NOISE_L1, true, false, false, false, false, {2, 6}},
    {"TV laplace free", false, NOISE_L1, false, true, false, true, false, {2, 6}},
    {"TV laplace missing", false, NOISE_L1, false, false, false, true, true, {2, 6}},
    {"TGV laplace fast range Fourier", true, NOISE_L1, true, false, true, false, false, {2, 6}},
    {"TV gaussian", false, NOISE_L2, false, false, false, true, false, {100, 300}},
    {"TGV gaussian fast", true, NOISE_L2, true, false, false, true, false, {100, 300}},
    {"TV poisson free fast", false, NOISE_POISSON, true, true, false, true, false, {30, 100}},
    {"TGV poisson range", true, NOISE_POISSON, false, false, true, true, false, {30, 100}},
};

struct Outcome {
    int Result = -1, State = -1, Iterations = -1;
    std::vector<float> u;
};

int Record(int State, int Iter, float, const float *, int, int, int, void *Context)
{
    if (State != 0) {
        Outcome &R = *static_cast<Outcome *>(Context);
        R.State = State;
        R.Iterations = Iter;
    }
    return 1;
}

Outcome Restore(const Case &C, const std::vector<float> &f, float Lambda)
{
    int w, h;
    const std::vector<float> K = Kernel(C.Dct, &w, &h);
    Outcome R;
    VeskOpt O = VeskDefaultOpt;
    VeskSetKernel(&O, K.data(), w, h);
    O.NoiseModel = C.Noise;
    VeskSetLambda(&O, Lambda);
    VeskSetMaxIter(&O, 1000);
    VeskSetPlotFun(&O, Record, &R);
    EXPECT_EQ(VeskSetPrior(&O, C.Tgv ? "tgv" : "tv"), 1);
    EXPECT_EQ(VeskSetBoundary(&O, C.Free ? "free" : "mirror"), 1);
    EXPECT_EQ(VeskSetFast(&O, C.Fast ? 3 : -1), 1);
    if (C.Range) {
        EXPECT_EQ(VeskSetRange(&O, 0.0f, 1.0f), 1);
    }
    R.u = f;
    for (float &v : R.u)
        if (std::isnan(v))
            v = 0.5f;
    R.Result = TvRestore(R.u.data(), f.data(), W, H, 1, &O);
    return R;
}

// The observation of the blob: blurred with mirrored borders, Laplace noise of half a grey level,
// and for the cases with missing pixels a few of them NaN.
std::vector<float> Observation(const Case &C, const std::vector<float> &Sharp)
{
    int w, h;
    const std::vector<float> K = Kernel(C.Dct, &w, &h);
    std::vector<float> f = BlurMirrored(Sharp, W, H, 1, K, w, h);
    AddLaplaceNoise(f, 0.002);
    if (C.Missing)
        for (size_t i = 37; i < f.size(); i += 101)
            f[i] = NAN;
    return f;
}

double MaxDifference(const std::vector<float> &a, const std::vector<float> &b)
{
    double Max = 0;
    for (size_t i = 0; i < a.size(); i++)
        Max = std::max(Max, std::fabs((double)a[i] - b[i]));
    return Max;
}

TEST(Stopping, SmoothPictureRunsUntilThePriorHasActed)
{
    const std::vector<float> Sharp = Blob();
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::vector<float> f = Observation(C, Sharp);
        Outcome R[2];
        for (int l = 0; l < 2; l++) {
            R[l] = Restore(C, f, C.Lambda[l]);
            EXPECT_EQ(R[l].Result, 1) << "lambda " << C.Lambda[l];
            EXPECT_EQ(R[l].State, 1) << "lambda " << C.Lambda[l];
            EXPECT_GT(R[l].Iterations, EngagedBeforeTest) << "lambda " << C.Lambda[l];
        }
        // Three times the fidelity weight keeps more of the noise. While the prior is dormant the
        // Laplace model's z is f itself, so a run stopped then is the same to the bit for both.
        EXPECT_GT(MaxDifference(R[0].u, R[1].u), 1e-3);
    }
}

TEST(Stopping, FlatPictureStopsAtOnceWithItsConstant)
{
    const float Level = 0.375f;
    const std::vector<float> f((size_t)W * H, Level);
    for (const Case &C : Cases) {
        if (C.Missing)
            continue;
        SCOPED_TRACE(C.Name);
        const Outcome R = Restore(C, f, C.Lambda[0]);
        EXPECT_EQ(R.Result, 1);
        EXPECT_EQ(R.State, 1);
        // The first iteration whose change is tested: the prior, with nothing to act on, is not
        // waited for.
        EXPECT_LE(R.Iterations, 3);
        EXPECT_LT(MaxDifference(R.u, f), 1e-5);
    }
}

TEST(Stopping, StrongPriorConvergesOnAConstant)
{
    // At a lambda this small the minimiser is flat: d = 0 everywhere is then its fixed point,
    // where the Bregman terms stop growing, and the run converges there.
    const Case C = {"TV gaussian", false, NOISE_L2, false, false, false, true, false, {0.01f, 0}};
    const Outcome R = Restore(C, Observation(C, Blob()), C.Lambda[0]);
    EXPECT_EQ(R.Result, 1);
    const auto Range = std::minmax_element(R.u.begin(), R.u.end());
    EXPECT_LT(*Range.second - *Range.first, 0.01f);
}

} // namespace
