// prior:auto, the restoration choosing its regulariser: the choice on pictures that make it
// obvious (smooth shading, a star field) and what it is worth against TV's lambda:auto, its
// agreement with plain runs of the prior it names, the candidates free boundaries and a varying
// lambda leave, cancellation, its memory count, and what the command line says of the choice.
#ifndef KELVO_BIN_PATH
// CTest gives the binary in KELVO_BIN; run by hand, the test finds kelvo on the PATH.
#define KELVO_BIN_PATH "kelvo"
#endif

#include "kernels.h"
#include "metadata.h"
#include "mirror_blur.h"
#include "restore_picture.h"
#include "status.h"
#include "version.h"
#include "vesk.h"

#include "kelvo_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Image = std::vector<float>;

const Image Box3(9, 1 / 9.f);
// Not mirror-symmetric: the Fourier path.
const Image Streak = {0.1f, 0.2f, 0.3f, 0.4f};

// A ramp under three broad Gaussian bumps, on about 0.2 .. 0.8: shading without an edge, where
// TV's terraces cost most and a second-order or quadratic prior nothing.
Image SmoothShading(int W, int H, int NC)
{
    Image Out((size_t)W * H * NC);
    auto Bump = [&](int x, int y, double Cx, double Cy, double Width, double Height) {
        const double dx = x - Cx * W, dy = y - Cy * H, s = Width * W;
        return Height * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
    };
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                Out[x + (size_t)W * (y + (size_t)H * k)] =
                    (float)(0.2 + 0.3 * x / W + 0.15 * y / H + 0.05 * k + Bump(x, y, 0.3, 0.35, 0.15, 0.3) +
                            Bump(x, y, 0.7, 0.65, 0.12, -0.15) + Bump(x, y, 0.65, 0.25, 0.1, 0.2));
    return Out;
}

// Point stars on a flat dark sky, kept off the borders: blurred and noisy, the sky's level (the
// median) stays within a fifth of the picture's range above its darkest value, as a star
// field's does.
Image StarField(int W, int H, unsigned Seed)
{
    Image Out((size_t)W * H, 0.03f);
    std::mt19937 Random(Seed);
    std::uniform_int_distribution<int> At(2, W - 3);
    std::uniform_real_distribution<double> Peak(0.5, 1.0);
    for (int i = 0; i < 25; i++)
        Out[At(Random) + (size_t)W * At(Random)] = (float)Peak(Random);
    return Out;
}

// Gaussian noise, then rounded to 8 bits as a file would hold it.
Image Degrade(const Image &Blurred, double Sigma, unsigned Seed)
{
    std::mt19937 Random(Seed);
    std::normal_distribution<double> Normal(0, 1);
    Image Out(Blurred.size());
    for (size_t i = 0; i < Out.size(); i++) {
        const double v = std::clamp(Blurred[i] + Sigma * Normal(Random), 0.0, 1.0);
        Out[i] = (float)(std::floor(v * 255 + 0.5) / 255);
    }
    return Out;
}

double Psnr(const Image &A, const Image &Clean)
{
    double Sum = 0;
    for (size_t i = 0; i < A.size(); i++) {
        const double d = std::clamp((double)A[i], 0.0, 1.0) - Clean[i];
        Sum += d * d;
    }
    return 10 * std::log10(A.size() / Sum);
}

bool AllFinite(const Image &u)
{
    return std::all_of(u.begin(), u.end(), [](float v) { return std::isfinite(v); });
}

bool SameBytes(const Image &A, const Image &B)
{
    return A.size() == B.size() && memcmp(A.data(), B.data(), sizeof(float) * A.size()) == 0;
}

// A blurred, noisy observation of a clean picture, and the record to restore it with.
struct Scene {
    int W, H, NC;
    Image Clean, Observed;
    const Image *Kernel;
    int KW, KH;
    Scene(Image Clean_, int W_, int H_, int NC_, const Image &K, int KW_, int KH_, double Sigma,
          unsigned Seed)
        : W(W_), H(H_), NC(NC_), Clean(std::move(Clean_)), Kernel(&K), KW(KW_), KH(KH_)
    {
        Observed = Degrade(BlurMirrored(Clean, W, H, NC, K, KW, KH), Sigma, Seed);
    }
    // Kernel, no progress lines, the command's iteration limit, and Prior.
    VeskOpt Options(const char *Prior) const
    {
        VeskOpt Opt = VeskDefaultOpt;
        VeskSetKernel(&Opt, Kernel->data(), KW, KH);
        VeskSetPlotFun(&Opt, nullptr, nullptr);
        VeskSetMaxIter(&Opt, KELVO_COMMAND_MAX_ITER);
        EXPECT_EQ(VeskSetPrior(&Opt, Prior), 1) << Prior;
        return Opt;
    }
};

const int Side = 64;

Scene SmoothScene(int NC = 1, bool Fourier = false, unsigned Seed = 3)
{
    return Fourier ? Scene(SmoothShading(Side, Side, NC), Side, Side, NC, Streak, 4, 1, 0.005, Seed)
                   : Scene(SmoothShading(Side, Side, NC), Side, Side, NC, Box3, 3, 3, 0.005, Seed);
}

Scene StarScene(unsigned Seed = 5)
{
    return Scene(StarField(Side, Side, Seed), Side, Side, 1, Box3, 3, 3, 0.02, Seed);
}

// The weight prior:auto compares Huber-TV at, given the record's threshold: VESK_HUBER_AUTO while
// the record holds the default, else the record's (vesk.h).
float HuberCandidate(float Record)
{
    return Record == VESK_HUBER_DEFAULT ? VESK_HUBER_AUTO : Record;
}

// TGV's weight of slope changes that prior:auto compares TGV at, given the record's weights:
// VESK_TGV_AUTO_ALPHA0 while the record holds the defaults, else the record's (vesk.h).
float TgvCandidate(const VeskOpt &Record)
{
    const bool Defaults = Record.TgvAlpha0 == VeskDefaultOpt.TgvAlpha0 &&
                          Record.TgvAlpha1 == VeskDefaultOpt.TgvAlpha1;
    return Defaults ? VESK_TGV_AUTO_ALPHA0 : Record.TgvAlpha0;
}

// What every result of the choice must hold: a prior of its own (never "auto"), a noise level
// seen, and the weights of the restoration returned: none for TV; for Huber-TV, the sparse prior
// and TGV those compared, made from the record's.
void ExpectSoundChoice(const VeskAutoResult &Found, const VeskOpt &Opt)
{
    EXPECT_GE(Found.Prior, VESK_PRIOR_TV);
    EXPECT_LE(Found.Prior, VESK_PRIOR_SPARSE);
    EXPECT_GT(Found.Sigma, 0.0f);
    if (Found.Prior == VESK_PRIOR_HUBER) {
        EXPECT_EQ(Found.PriorWeight, HuberCandidate(Opt.HuberEpsilon))
            << "huber:" << Found.PriorWeight << " from the record's " << Opt.HuberEpsilon;
    } else if (Found.Prior == VESK_PRIOR_SPARSE) {
        EXPECT_EQ(Found.PriorWeight, Opt.SparseWeight)
            << "sparse:" << Found.PriorWeight << " from the record's " << Opt.SparseWeight;
    } else if (Found.Prior == VESK_PRIOR_TGV) {
        EXPECT_EQ(Found.PriorWeight, TgvCandidate(Opt));
        EXPECT_EQ(Found.PriorWeight2, Opt.TgvAlpha1);
    } else {
        EXPECT_EQ(Found.PriorWeight, 0.0f) << VeskPriorName(Found.Prior);
    }
}

// The record of a plain TvRestore of what a choice names: Base with its prior, at its weight.
VeskOpt ChosenOpt(const VeskOpt &Base, const VeskAutoResult &Found)
{
    VeskOpt Opt = Base;
    Opt.Prior = Found.Prior;
    if (Found.Prior == VESK_PRIOR_HUBER) {
        EXPECT_EQ(VeskSetHuber(&Opt, Found.PriorWeight), 1);
    }
    if (Found.Prior == VESK_PRIOR_SPARSE) {
        EXPECT_EQ(VeskSetSparse(&Opt, Found.PriorWeight), 1);
    }
    if (Found.Prior == VESK_PRIOR_TGV) {
        EXPECT_EQ(VeskSetTgvWeights(&Opt, Found.PriorWeight, Found.PriorWeight2), 1);
    }
    return Opt;
}

// The most the chosen restoration may fall below TV's: the criterion, not the distance to the
// clean picture, ranks the candidates, and the benchmark behind the rule (vesk_prior_auto.cpp,
// TgvPreference) measured that taking TGV within half a per cent of the lowest criterion never
// cost more than 0.9 dB against the best of the priors, TV among them. On the pictures here the
// chosen prior gains several dB (2.6 to 11 over 30 to 40 seeds each), so the slack only keeps the
// test from holding the criterion to more than it promises.
constexpr double ChoiceLossDb = 0.9;

struct ChoiceCase {
    const char *Name;
    Scene (*Make)();
    std::set<int> Expected;
};

void PrintTo(const ChoiceCase &C, std::ostream *Out)
{
    *Out << C.Name;
}

// How closely a fresh run at the lambda and prior that lambda:auto reported restores as the
// choice's own result, which ends a warm-started run from another lambda: both converged to the
// tolerance, they were measured within 0.07 dB of each other here, while a result that is not
// the named prior's at that lambda (TV's estimate, say) falls several dB away.
constexpr double ReRunDb = 0.25;

class PriorAutoChoice : public testing::TestWithParam<ChoiceCase> {};

// lambda:auto with prior:auto on a picture that leaves no doubt about the regulariser it wants
// chooses it, at a lambda within the sound range, restores at least as well as TV's lambda:auto
// (to within ChoiceLossDb), and returns what a plain run of the prior, weight and lambda it
// reports gives (to within ReRunDb), which the command line's linear light relies on.
TEST_P(PriorAutoChoice, FollowsThePicture)
{
    const ChoiceCase &C = GetParam();
    const Scene Sc = C.Make();
    const VeskOpt TvOpt = Sc.Options("tv"), AutoOpt = Sc.Options("auto");
    Image Tv = Sc.Observed, Chosen = Sc.Observed;
    VeskAutoResult TvFound, Found;
    ASSERT_GE(TvRestoreAuto(Tv.data(), Sc.Observed.data(), Sc.W, Sc.H, Sc.NC, &TvOpt, &TvFound), 1);
    ASSERT_GE(TvRestoreAuto(Chosen.data(), Sc.Observed.data(), Sc.W, Sc.H, Sc.NC, &AutoOpt, &Found), 1);
    EXPECT_EQ(KelvoGetStatus(), KELVO_OK);
    EXPECT_EQ(TvFound.Prior, VESK_PRIOR_TV);

    EXPECT_EQ(C.Expected.count(Found.Prior), 1u) << "chose " << VeskPriorName(Found.Prior);
    ExpectSoundChoice(Found, AutoOpt);
    float Low, High;
    ASSERT_EQ(VeskLambdaRange(NOISE_L2, &Low, &High), 1);
    EXPECT_GE(Found.Lambda, Low);
    EXPECT_LE(Found.Lambda, High);
    // TV's search, then a comparison of Huber-TV and of TGV at least (the sparse prior's too where
    // the background is dark).
    EXPECT_GE(Found.Evaluations, TvFound.Evaluations + 2);
    EXPECT_TRUE(AllFinite(Chosen));
    const double TvPsnr = Psnr(Tv, Sc.Clean), ChosenPsnr = Psnr(Chosen, Sc.Clean);
    EXPECT_GE(ChosenPsnr, TvPsnr - ChoiceLossDb)
        << VeskPriorName(Found.Prior) << " at lambda " << Found.Lambda << ": " << ChosenPsnr
        << " dB, TV at " << TvFound.Lambda << ": " << TvPsnr << " dB";

    VeskOpt Plain = ChosenOpt(AutoOpt, Found);
    VeskSetLambda(&Plain, Found.Lambda);
    Image Fresh = Sc.Observed;
    ASSERT_GE(TvRestore(Fresh.data(), Sc.Observed.data(), Sc.W, Sc.H, Sc.NC, &Plain), 1);
    EXPECT_NEAR(Psnr(Fresh, Sc.Clean), ChosenPsnr, ReRunDb) << VeskPriorName(Found.Prior);
}

const ChoiceCase ChoiceCases[] = {
    {"SmoothGray", [] { return SmoothScene(); }, {VESK_PRIOR_TGV, VESK_PRIOR_HUBER}},
    {"SmoothColourFourier", [] { return SmoothScene(3, true); }, {VESK_PRIOR_TGV, VESK_PRIOR_HUBER}},
    {"StarField", [] { return StarScene(); }, {VESK_PRIOR_SPARSE}},
};
INSTANTIATE_TEST_SUITE_P(Vesk, PriorAutoChoice, testing::ValuesIn(ChoiceCases),
                         [](const testing::TestParamInfo<ChoiceCase> &I) { return I.param.Name; });

// TvRestore and TvRestoreFree with VESK_PRIOR_AUTO are TvRestorePriorAuto, byte for byte.
TEST(PriorAuto, TvRestoreRunsTheChoice)
{
    const Scene Sc = SmoothScene();
    for (const char *Boundary : {"mirror", "free"}) {
        VeskOpt Opt = Sc.Options("auto");
        VeskSetLambda(&Opt, 300);
        ASSERT_EQ(VeskSetBoundary(&Opt, Boundary), 1);
        Image Direct = Sc.Observed, Through = Sc.Observed;
        VeskAutoResult Found;
        const int R1 = TvRestorePriorAuto(Direct.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Opt, &Found);
        const int R2 = TvRestore(Through.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Opt);
        ASSERT_GE(R1, 1) << Boundary;
        EXPECT_EQ(R2, R1) << Boundary;
        EXPECT_TRUE(SameBytes(Through, Direct)) << Boundary;
        if (std::string(Boundary) == "free") {
            VeskOpt Mirrored = Opt;
            VeskSetBoundary(&Mirrored, "mirror");
            Image Free = Sc.Observed;
            EXPECT_EQ(TvRestoreFree(Free.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Mirrored), R1);
            EXPECT_TRUE(SameBytes(Free, Direct));
        }
    }
}

// Relative distance |a - b| / |f|, the measure the tolerance applies to (the change of an
// iteration over the norm of the observation).
double RelativeDistance(const Image &A, const Image &B, const Image &f)
{
    double Diff = 0, Norm = 0;
    for (size_t i = 0; i < A.size(); i++) {
        Diff += ((double)A[i] - B[i]) * ((double)A[i] - B[i]);
        Norm += (double)f[i] * f[i];
    }
    return std::sqrt(Diff / Norm);
}

// How far apart, in tolerances, a converged choice and a fresh run of the prior it names may
// be. Both follow the same iterations from the observation; the chosen candidate stopped at twice
// the tolerance to be compared and then goes on for at least ten iterations (vesk_auto.cpp's
// MinIterationsAfterChange) until its change falls below the tolerance, so it may end a few
// iterations, each a change below a tolerance or two, beyond the fresh run. Measured over 48
// runs (these pictures and edges, three lambdas, two tolerances, both boundaries): 0 (the same
// bytes) in most, at most 3.4 tolerances; exact mode makes that reproducible.
constexpr double AgreementTols = 5;

// TvRestorePriorAuto at a lambda gives the restoration a plain TvRestore with the prior and
// weight it names gives at that lambda, to within AgreementTols, and reports that lambda. Which
// prior wins at a lambda chosen by hand is not asserted: at a poor lambda no picture makes it
// obvious.
TEST(PriorAuto, AgreesWithAPlainRunOfTheChosenPrior)
{
    struct Case {
        const char *Name;
        Scene Sc;
        float Lambda;
        const char *Boundary;
    };
    const Case Cases[] = {
        {"smooth", SmoothScene(), 300, "mirror"},      {"smooth", SmoothScene(), 100, "free"},
        {"stars", StarScene(), 1000, "mirror"},        {"stars", StarScene(), 1000, "free"},
        {"smooth colour Fourier", SmoothScene(3, true), 300, "mirror"},
    };
    const float Tol = 1e-4f;
    std::set<int> Seen;
    for (const Case &C : Cases) {
        SCOPED_TRACE(std::string(C.Name) + ", lambda " + std::to_string(C.Lambda) + ", " + C.Boundary);
        const Scene &Sc = C.Sc;
        VeskOpt Opt = Sc.Options("auto");
        VeskSetLambda(&Opt, C.Lambda);
        VeskSetTol(&Opt, Tol);
        VeskSetMaxIter(&Opt, 5000);
        ASSERT_EQ(VeskSetBoundary(&Opt, C.Boundary), 1);
        // Weights of their own, so that the result is seen to come from the record's.
        ASSERT_EQ(VeskSetSparse(&Opt, 2.5f), 1);
        ASSERT_EQ(VeskSetHuber(&Opt, 0.02f), 1);
        Image Chosen = Sc.Observed;
        VeskAutoResult Found;
        ASSERT_EQ(TvRestorePriorAuto(Chosen.data(), Sc.Observed.data(), Sc.W, Sc.H, Sc.NC, &Opt, &Found), 1);
        EXPECT_EQ(KelvoGetStatus(), KELVO_OK);
        ExpectSoundChoice(Found, Opt);
        EXPECT_EQ(Found.Lambda, C.Lambda);
        Seen.insert(Found.Prior);

        const VeskOpt Plain = ChosenOpt(Opt, Found);
        Image Fresh = Sc.Observed;
        ASSERT_EQ(TvRestore(Fresh.data(), Sc.Observed.data(), Sc.W, Sc.H, Sc.NC, &Plain), 1);
        EXPECT_LE(RelativeDistance(Chosen, Fresh, Sc.Observed), AgreementTols * Tol)
            << VeskPriorName(Found.Prior) << " " << Found.PriorWeight;
    }
    // Not a claim about the choice, only about this test: more than one prior's run was held
    // against its plain twin.
    EXPECT_GE(Seen.size(), 2u);
}

// With free boundaries TGV and the sparse prior have no model: the choice is TV or Huber-TV,
// with and without the search of lambda, on the pictures that would have wanted the others, and
// fewer candidates are compared than with mirrored boundaries.
TEST(PriorAuto, FreeBoundariesChooseTvOrHuber)
{
    const std::set<int> Allowed = {VESK_PRIOR_TV, VESK_PRIOR_HUBER};
    for (const Scene &Sc : {SmoothScene(), StarScene()}) {
        VeskOpt Opt = Sc.Options("auto");
        VeskSetLambda(&Opt, 300);
        Image Fixed = Sc.Observed, Searched = Sc.Observed;
        VeskAutoResult Mirrored, AtLambda, Auto;
        ASSERT_GE(TvRestorePriorAuto(Fixed.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Opt, &Mirrored), 1);
        ASSERT_EQ(VeskSetBoundary(&Opt, "free"), 1);
        Fixed = Sc.Observed;
        ASSERT_GE(TvRestorePriorAuto(Fixed.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Opt, &AtLambda), 1);
        EXPECT_EQ(Allowed.count(AtLambda.Prior), 1u) << VeskPriorName(AtLambda.Prior);
        ExpectSoundChoice(AtLambda, Opt);
        EXPECT_GE(AtLambda.Evaluations, 2);
        EXPECT_LT(AtLambda.Evaluations, Mirrored.Evaluations);
        ASSERT_GE(TvRestoreAuto(Searched.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Opt, &Auto), 1);
        EXPECT_EQ(Allowed.count(Auto.Prior), 1u) << VeskPriorName(Auto.Prior);
        ExpectSoundChoice(Auto, Opt);
        EXPECT_EQ(KelvoGetStatus(), KELVO_OK);
        EXPECT_TRUE(AllFinite(Fixed));
        EXPECT_TRUE(AllFinite(Searched));
    }
}

// A picture of zeros (a dark frame, say) is its own restoration under every prior: prior:auto
// returns it as TV does, at a fixed lambda and with lambda:auto, rather than failing in runs that
// measure their change against the picture's norm.
TEST(PriorAuto, PictureOfZerosIsItsOwnRestoration)
{
    const int W = 16, H = 16;
    const Image Zeros((size_t)W * H, 0.0f);
    VeskOpt Auto = VeskDefaultOpt;
    VeskSetKernel(&Auto, Box3.data(), 3, 3);
    VeskSetPlotFun(&Auto, nullptr, nullptr);
    ASSERT_EQ(VeskSetPrior(&Auto, "auto"), 1);
    for (const bool Searched : {false, true}) {
        Image u = Zeros;
        VeskAutoResult Found;
        const int Result = Searched ? TvRestoreAuto(u.data(), Zeros.data(), W, H, 1, &Auto, &Found)
                                    : TvRestorePriorAuto(u.data(), Zeros.data(), W, H, 1, &Auto, &Found);
        EXPECT_EQ(Result, 1) << (Searched ? "lambda:auto" : "fixed lambda");
        EXPECT_TRUE(SameBytes(u, Zeros));
        EXPECT_EQ(Found.Prior, VESK_PRIOR_TV);
    }
}

// A varying lambda leaves no choice: every entry point restores as TV with that lambda does,
// byte for byte, and TvRestorePriorAuto says TV.
TEST(PriorAuto, VaryingLambdaRestoresAsTv)
{
    const Scene Sc = StarScene();
    Image Weights((size_t)Sc.W * Sc.H, 400.0f);
    for (int y = 10; y < 30; y++)
        for (int x = 20; x < 50; x++)
            Weights[x + (size_t)Sc.W * y] = 50.0f;
    VeskOpt Tv = Sc.Options("tv");
    VeskSetVaryingLambda(&Tv, Weights.data(), Sc.W, Sc.H);
    VeskOpt Auto = Tv;
    ASSERT_EQ(VeskSetPrior(&Auto, "auto"), 1);
    Image Expected = Sc.Observed;
    const int Result = TvRestore(Expected.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Tv);
    ASSERT_GE(Result, 1);

    Image u = Sc.Observed;
    VeskAutoResult Found;
    EXPECT_EQ(TvRestorePriorAuto(u.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Auto, &Found), Result);
    EXPECT_TRUE(SameBytes(u, Expected));
    EXPECT_EQ(Found.Prior, VESK_PRIOR_TV);
    EXPECT_EQ(Found.PriorWeight, 0.0f);
    u = Sc.Observed;
    EXPECT_EQ(TvRestoreAuto(u.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Auto, nullptr), Result);
    EXPECT_TRUE(SameBytes(u, Expected));
    u = Sc.Observed;
    EXPECT_EQ(TvRestore(u.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Auto), Result);
    EXPECT_TRUE(SameBytes(u, Expected));
}

// The progress a run reports, and a stop at the StopAt-th iteration's report (0: none).
struct Progress {
    int StopAt = 0;
    int Reports = 0;        // iteration reports (state 0) up to the stop
    int AfterStop = 0;      // reports of any state after the callback returned 0
    int LastIter = -1, FinalState = -1, FinalIter = -1;
    bool Counting = true;   // every iteration report one or two past the last
    bool Stopped = false;
    std::vector<int> RunStarts; // the reports that follow a run's convergence: the next run's first
};

int RecordProgress(int State, int Iter, float, const float *, int, int, int, void *Context)
{
    Progress &P = *static_cast<Progress *>(Context);
    if (P.Stopped) {
        P.AfterStop++;
        return 1;
    }
    if (State != 0) {
        P.FinalState = State;
        P.FinalIter = Iter;
        return 1;
    }
    // Two past the last where a run converged on the iteration between: that iteration ends
    // the run without a report of its own.
    if (P.LastIter >= 0 && Iter != P.LastIter + 1 && Iter != P.LastIter + 2)
        P.Counting = false;
    const bool Starts = P.LastIter >= 0 && Iter == P.LastIter + 2;
    P.LastIter = Iter;
    if (++P.Reports == P.StopAt) {
        P.Stopped = true;
        return 0;
    }
    if (Starts)
        P.RunStarts.push_back(P.Reports);
    return 1;
}

// A callback that returns 0 stops the choice at once wherever it stands (TV's search, a
// candidate's comparison, the winner's own search, its last run): 2, KELVO_ERROR_CANCELLED, no
// report after that, and a finite picture. The stops fall within runs and on the first report
// of every run that follows a converged one: the start of a search's next sample, which the
// search must then tell from a sample taken.
// Uninterrupted, the reports count the iterations of all the runs as one (never starting again
// at 1), and the final report gives their total.
TEST(PriorAuto, StoppedByTheCallback)
{
    const Scene Sc = StarScene();
    for (bool Search : {true, false}) {
        SCOPED_TRACE(Search ? "TvRestoreAuto" : "TvRestorePriorAuto");
        auto Run = [&](Progress &P, Image &u) {
            VeskOpt Opt = Sc.Options("auto");
            VeskSetLambda(&Opt, 1000);
            VeskSetPlotFun(&Opt, RecordProgress, &P);
            u = Sc.Observed;
            return Search ? TvRestoreAuto(u.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Opt, nullptr)
                          : TvRestorePriorAuto(u.data(), Sc.Observed.data(), Sc.W, Sc.H, 1, &Opt, nullptr);
        };
        Progress Whole;
        Image u;
        ASSERT_GE(Run(Whole, u), 1);
        EXPECT_EQ(KelvoGetStatus(), KELVO_OK);
        EXPECT_TRUE(Whole.Counting);
        EXPECT_GE(Whole.FinalState, 1);
        EXPECT_GT(Whole.FinalIter, Whole.LastIter);
        ASSERT_GT(Whole.Reports, 20);
        // TV's search alone converges several runs; the choice adds one a candidate at least.
        EXPECT_GE(Whole.RunStarts.size(), Search ? 5u : 2u);
        std::set<int> Stops(Whole.RunStarts.begin(), Whole.RunStarts.end());
        for (int StopAt : {1, 2, Whole.Reports / 4, Whole.Reports / 2, 3 * Whole.Reports / 4, Whole.Reports})
            Stops.insert(StopAt);
        for (int StopAt : Stops) {
            SCOPED_TRACE("stopped at report " + std::to_string(StopAt) + " of " +
                         std::to_string(Whole.Reports));
            Progress P;
            P.StopAt = StopAt;
            EXPECT_EQ(Run(P, u), 2);
            EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_CANCELLED);
            EXPECT_TRUE(P.Stopped);
            EXPECT_EQ(P.AfterStop, 0);
            EXPECT_TRUE(AllFinite(u));
        }
    }
}

// TvRestoreAuto's memory with prior:auto holds more than one search: TV's run stays while the
// other candidates are compared beside it, TGV's (the largest) among them. Mirrored and free
// boundaries, gray and colour, both paths.
TEST(PriorAuto, MemoryCountHoldsTheCandidates)
{
    for (const char *Boundary : {"mirror", "free"})
        for (int NC : {1, 3})
            for (bool Symmetric : {true, false}) {
                SCOPED_TRACE(std::string(Boundary) + " NC " + std::to_string(NC) +
                             (Symmetric ? " DCT" : " Fourier"));
                VeskOpt Opt = VeskDefaultOpt;
                if (Symmetric)
                    VeskSetKernel(&Opt, Box3.data(), 3, 3);
                else
                    VeskSetKernel(&Opt, Streak.data(), 4, 1);
                VeskSetBoundary(&Opt, Boundary);
                double Tv = 0, Tgv = 0, Auto = 0;
                ASSERT_EQ(VeskRestoreAutoBytes(300, 200, NC, &Opt, &Tv), 1);
                VeskSetPrior(&Opt, "tgv");
                ASSERT_EQ(VeskRestoreAutoBytes(300, 200, NC, &Opt, &Tgv), 1);
                VeskSetPrior(&Opt, "auto");
                ASSERT_EQ(VeskRestoreAutoBytes(300, 200, NC, &Opt, &Auto), 1);
                EXPECT_GT(Auto, Tv);
                EXPECT_GE(Auto, Tv + Tgv);
            }
}

// The line the command prints: lambda and noise as lambda:auto prints them, then the prior as
// the command line takes it, with the weight of the two priors that have one.
TEST(PriorAutoCommand, LambdaLineNamesThePrior)
{
    const VeskAutoResult Tgv{812.4f, 2.61f / 255, 5, VESK_PRIOR_TGV, 1.0f, 1.0f};
    EXPECT_EQ(LambdaText(Tgv, true), "lambda 812.4 (noise sigma 2.61/255), prior tgv:1,1\n");
    EXPECT_EQ(LambdaText(Tgv, false), "lambda 812.4 (noise sigma 2.61/255)\n");
    EXPECT_EQ(LambdaText({812.4f, 2.61f / 255, 5, VESK_PRIOR_TV, 0.0f, 0.0f}, true),
              "lambda 812.4 (noise sigma 2.61/255), prior tv\n");
    EXPECT_EQ(LambdaText({812.4f, 2.61f / 255, 5, VESK_PRIOR_SPARSE, 3.0f, 0.0f}, true),
              "lambda 812.4 (noise sigma 2.61/255), prior sparse:3\n");
    EXPECT_EQ(LambdaText({7.25f, -1.0f, 0, VESK_PRIOR_HUBER, 0.03f, 0.0f}, true),
              "lambda 7.25 (noise sigma unknown), prior huber:0.03\n");
}

// The text of a record's FITS HISTORY cards, joined by blanks as AddHistory cut them.
std::string HistoryOf(const KelvoMetadata *Record)
{
    const uint8_t *Cards = nullptr;
    size_t Size = 0;
    std::string Text;
    if (KelvoMetadataFind(Record, "fits", &Cards, &Size))
        for (size_t At = 0; At + 80 <= Size; At += 80) {
            std::string Card(reinterpret_cast<const char *>(Cards) + At, 80);
            if (Card.rfind("HISTORY ", 0) != 0)
                continue;
            Card = Card.substr(8, Card.find_last_not_of(' ') - 7);
            Text += (Text.empty() ? "" : " ") + Card;
        }
    return Text;
}

// The FITS history of a run with prior:auto names the prior used, as chosen, with the weights
// it was run with, those the choice reports (here other than the record's, as the choice may
// take them).
TEST(PriorAutoCommand, HistoryNamesThePriorUsed)
{
    const struct {
        int Prior;
        float Weight, Weight2;
        const char *Text;
    } Cases[] = {
        {VESK_PRIOR_TV, 0.0f, 0.0f, "prior tv (auto)"},
        {VESK_PRIOR_TGV, 1.0f, 1.0f, "prior tgv (auto) tgv:1,1"},
        {VESK_PRIOR_HUBER, 0.09f, 0.0f, "prior huber (auto) huber:0.09"},
        {VESK_PRIOR_SPARSE, 9.0f, 0.0f, "prior sparse (auto) sparse:9"},
    };
    for (const auto &C : Cases) {
        RunSettings Settings = DefaultSettings();
        ASSERT_EQ(VeskSetPrior(&Settings.Engine, "auto"), 1);
        Settings.AutoLambda = 1;
        Settings.KernelText = "disk:1";
        KelvoMetadata *Record = KelvoMetadataCreate();
        ASSERT_NE(Record, nullptr);
        const VeskAutoResult Used{812.4f, 2.61f / 255, 9, C.Prior, C.Weight, C.Weight2};
        EXPECT_EQ(AddHistory(Record, Settings, Used), 1);
        const std::string Text = HistoryOf(Record);
        KelvoMetadataFree(Record);
        EXPECT_EQ(Text, std::string("kelvo ") + KelvoVersion() +
                            ": K:disk:1 lambda 812.4 (auto) noise gaussian " + C.Text);
    }
}

class PriorAutoRun : public KelvoRun {
protected:
    // Clean blurred by K:disk:1 (as the runs restore it), with noise, as an 8-bit gray PNG.
    void WriteObserved(const std::string &Name, const Image &Clean, double Sigma, unsigned Seed)
    {
        ImageObj Disk = NullImage;
        ASSERT_EQ(ReadKernel(&Disk, "disk:1"), 1);
        const Image K(Disk.Data, Disk.Data + (size_t)Disk.Width * Disk.Height);
        const Image Blurred = BlurMirrored(Clean, Side, Side, 1, K, Disk.Width, Disk.Height);
        FreeImageObj(Disk);
        WritePicture(Name, Degrade(Blurred, Sigma, Seed), Side, Side, 1);
    }

    // The HISTORY text of a FITS file the run wrote.
    std::string History(const std::string &File)
    {
        KelvoMetadata *Record = KelvoMetadataCreate();
        int W = 0, H = 0;
        void *Pixels = ReadImageWithMetadata(&W, &H, Path(File).c_str(), PIXFMT_FLOAT32, 0, Record);
        EXPECT_NE(Pixels, nullptr) << File;
        free(Pixels);
        const std::string Text = HistoryOf(Record);
        KelvoMetadataFree(Record);
        return Text;
    }

    // The prior on the lambda line at the end of Err ("lambda ..., prior NAME[:WEIGHT]"), checked
    // against the fixed set: a name of the four, a weight (one that the choice compares, from the
    // defaults', as these runs set none) for Huber-TV and the sparse prior and none for the
    // others. The lambda line's start into Start. What the FITS history is then to say, from
    // "prior" on, into HistoryText; "" when the line is not sound (reported).
    static std::string PriorOnLine(const std::string &Err, std::string *Start, std::string *HistoryText)
    {
        HistoryText->clear();
        const size_t At = Err.rfind("\nlambda "), Prior = Err.rfind(", prior ");
        if (At == std::string::npos || Prior == std::string::npos || Prior < At || Err.back() != '\n') {
            ADD_FAILURE() << "no lambda line naming a prior at the end of: " << Err;
            return "";
        }
        *Start = Err.substr(At + 1, Prior - At - 1);
        const std::string Text = Err.substr(Prior + 8, Err.size() - Prior - 9);
        const size_t Colon = Text.find(':');
        const std::string Name = Text.substr(0, Colon);
        const std::string Weight = Colon == std::string::npos ? "" : Text.substr(Colon + 1);
        if (Name == "tv") {
            EXPECT_EQ(Weight, "") << Text;
            *HistoryText = "prior tv (auto)";
        } else if (Name == "tgv") {
            EXPECT_EQ(Weight, "1,1") << Text;
            *HistoryText = "prior tgv (auto) tgv:1,1";
        } else if (Name == "huber" || Name == "sparse") {
            const bool Huber = Name == "huber";
            EXPECT_EQ(strtof(Weight.c_str(), nullptr),
                      Huber ? HuberCandidate(VESK_HUBER_DEFAULT) : VESK_SPARSE_DEFAULT)
                << Text;
            *HistoryText = "prior " + Name + " (auto) " + Name + ":" + Weight;
        } else {
            ADD_FAILURE() << "no prior of the four: " << Text;
            return "";
        }
        return Name;
    }
};

// lambda:auto with prior:auto: the lambda line ends in the prior chosen (the sparse prior on a
// star field), which the FITS history names as chosen, weight and all; with a fixed lambda the
// line names the prior too, one of the four; an unknown prior is refused before anything is read.
TEST_F(PriorAutoRun, CommandLineReportsTheChoice)
{
    WriteObserved("stars.png", StarField(Side, Side, 5), 0.02, 5);
    RunResult R = Run({"K:disk:1", "lambda:auto", "prior:auto", "stars.png", "stars.fits"});
    ASSERT_EQ(R.Status, 0) << R.Err;
    std::string Start, Expected;
    EXPECT_EQ(PriorOnLine(R.Err, &Start, &Expected), "sparse");
    double Lambda = 0, Sigma = 0;
    char End = 0;
    EXPECT_EQ(sscanf(Start.c_str(), "lambda %lf (noise sigma %lf/255%c", &Lambda, &Sigma, &End), 3) << Start;
    EXPECT_EQ(End, ')');
    EXPECT_GT(Lambda, 0);
    EXPECT_GT(Sigma, 0);
    std::string History = this->History("stars.fits");
    EXPECT_NE(History.find(" (auto) noise gaussian " + Expected), std::string::npos) << History;

    WriteObserved("smooth.png", SmoothShading(Side, Side, 1), 0.005, 3);
    R = Run({"K:disk:1", "lambda:300", "prior:auto", "smooth.png", "smooth.fits"});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_NE(PriorOnLine(R.Err, &Start, &Expected), "");
    EXPECT_EQ(sscanf(Start.c_str(), "lambda 300.0 (noise sigma %lf/255%c", &Sigma, &End), 2) << Start;
    EXPECT_EQ(End, ')');
    History = this->History("smooth.fits");
    EXPECT_NE(History.find(" lambda 300 noise gaussian " + Expected), std::string::npos) << History;

    R = Run({"prior:bogus", "smooth.png", "out.png"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "Unknown prior, \"bogus\" (tv, tgv, huber, sparse or auto).\n");
    EXPECT_FALSE(FileExists(Path("out.png")));
}

} // namespace
