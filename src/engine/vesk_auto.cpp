// The automatic choice of lambda: generalised cross-validation over warm-started restorations.
//
// For a fidelity weight lambda the restoration u(lambda) leaves a residual statistic S (the mean
// squared residual Ku - f for Gaussian noise, the squared mean absolute residual for Laplace
// noise, the mean Poisson deviance for Poisson noise) and has df degrees of freedom, the
// divergence of f -> Ku(f). Generalised cross-validation minimises S / (1 - df/N)^2, which needs
// no noise level: an error in the noise estimate, which a discrepancy rule would turn into a
// wrong lambda by octaves (the residual moves by only a few per cent per octave near the best
// lambda), does not move it. df comes from a Monte-Carlo twin: the same restoration of f + eps b
// for a fixed Gaussian b, run for exactly as many iterations, gives df = b'(Ku' - Ku) / eps.
//
// Both restorations go on from where the previous lambda left them (u, d, z and the Bregman
// terms), so every lambda after the first costs a fraction of a fresh run. Lambda moves in octaves
// from a first guess made from the noise estimate until the criterion rises again; a parabola
// through the three lowest points in log lambda gives its minimum. The minimiser of the criterion
// lies a little below the lambda that restores best (measured: 0.6 to 1 times it), and the
// restoration degrades much faster above the best lambda than below it, so the result is the
// minimiser times a modest factor.
#include "vesk.h"

#include "basic.h"
#include "vesk_fftw.h"
#include "vesk_internal.h"
#include "vesk_run.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// The measured ratio between the best lambda and the criterion's minimiser, taken at the low end,
// per noise model.
constexpr double GcvFactor[3] = {1.2, 1.25, 1.2};
// The criterion needs the restorations it compares less exactly than the result: they stop at a
// change this many times the tolerance, the final run at the tolerance itself.
constexpr float EvaluationTolFactor = 2.0f;
// After a change of lambda the first iterations move slowly from the old solution, so a small
// change says little about convergence until the run has gone on for a while.
constexpr int MinIterationsAfterChange = 10;
// Restorations compared at most, besides the final one.
constexpr int MaxEvaluations = 9;
// The twin's perturbation, in units of the estimated noise: large enough to rise above the
// solver's own noise, small enough for the restoration to respond to it almost linearly.
constexpr float TwinScale = 0.5f;
// The perturbation used when the picture shows hardly any noise.
constexpr float MinTwinStep = 0.5f / 255.0f;
// Below this the picture counts as free of noise: a twentieth of a grey level, far below the
// rounding of an 8-bit file (0.29 grey levels).
constexpr double NoiselessSigma = 0.05 / 255.0;

// prior:auto's candidates, with their weights as multiples of the record's (Huber-TV's threshold,
// the sparse prior's weight), each but TV searched from TV's best lambda times its ratio (the
// median ratio of their best lambdas to TV's on the scientific benchmark's pictures), in fewer
// steps than TV's search, which comes from much further away. Second weights were tried and left
// out: Huber-TV at three times its threshold (which beats Wiener's filter on dense texture at its
// best lambda) was never the criterion's choice there, and the sparse prior at three times its
// weight was chosen where it lost 2.1 dB. TGV comes last: it is taken against the lowest
// criterion of all the others (Beats).
struct Candidate {
    int Prior;
    float WeightScale;
    double Ratio;
};
constexpr Candidate Candidates[] = {{VESK_PRIOR_TV, 1.0f, 1.0},
                                    {VESK_PRIOR_HUBER, 1.0f, 1.0},
                                    {VESK_PRIOR_SPARSE, 1.0f, 4.0},
                                    {VESK_PRIOR_TGV, 1.0f, 1.0}};

// The options of candidate C on Base (whose prior is TV's).
VeskOpt CandidateOpt(const VeskOpt &Base, const Candidate &C)
{
    VeskOpt O = Base;
    O.Prior = C.Prior;
    if (C.Prior == VESK_PRIOR_HUBER)
        O.HuberEpsilon = std::min(Base.HuberEpsilon * C.WeightScale, VESK_HUBER_MAX);
    if (C.Prior == VESK_PRIOR_SPARSE)
        O.SparseWeight = std::min(Base.SparseWeight * C.WeightScale, VESK_SPARSE_MAX);
    return O;
}
constexpr int CandidateEvaluations = 4;
// The comparison needs each candidate near its fixed point, not converged: capped at this many
// iterations from TV's estimates it chose as uncapped runs did on the benchmark's 60 cases, and
// TGV, whose iterations cost three of TV's, no longer runs to the limit there.
constexpr int CandidateIterations = 40;
// TGV restores smooth shading far better than the others and edges as well as TV, while its
// criterion stays within a few tenths of a per cent of theirs where it does; so it is taken
// within this share of the lowest criterion (measured on the benchmark's 60 cases: 0.5% keeps
// every case where TGV was best without taking one where it lost more than 0.9 dB).
constexpr double TgvPreference = 0.005;

// The sparse prior is a candidate only where its picture can be: sources on a dark background,
// each channel's median within this share of its range above its darkest value. Elsewhere the
// criterion can prefer it wrongly: on a photograph in linear light, whose noise is a dozen times
// weaker in the shadows than in the highlights, it chose the sparse prior at 32 times TV's
// lambda (15.7 dB where TV gave 29.6). Star fields and the deep field lie at 0.02 to 0.06, that
// photograph's channels at 0.42 (red) to 0.09, photographs stored as encoded at 0.3 to 0.6.
constexpr double DarkBackgroundShare = 0.25;

bool DarkBackground(const float *f, size_t Plane, int NumChannels)
{
    for (int k = 0; k < NumChannels; k++) {
        const float *p = f + Plane * k;
        float Low = INFINITY, High = -INFINITY;
        for (size_t i = 0; i < Plane; i++)
            if (!std::isnan(p[i])) {
                Low = std::min(Low, p[i]);
                High = std::max(High, p[i]);
            }
        if (!(High > Low) || ObservedMedian(p, Plane) - Low > DarkBackgroundShare * (High - Low))
            return false;
    }
    return true;
}

bool CandidateAllowed(int Prior, const VeskOpt &O, bool Dark)
{
    if (Prior == VESK_PRIOR_SPARSE && !Dark)
        return false;
    // TGV and the sparse prior have no free-boundary model.
    return O.Boundary != VESK_BOUNDARY_FREE || Prior == VESK_PRIOR_HUBER || Prior == VESK_PRIOR_TV;
}

// Whether a candidate of criterion Value (of Prior) beats the best so far.
bool Beats(int Prior, double Value, double Best)
{
    return Prior == VESK_PRIOR_TGV ? Value <= Best * (1 + TgvPreference) : Value < Best;
}

void SetChosen(VeskAutoResult *R, const VeskOpt &O)
{
    R->Prior = O.Prior;
    R->PriorWeight = O.Prior == VESK_PRIOR_SPARSE  ? O.SparseWeight
                     : O.Prior == VESK_PRIOR_HUBER ? O.HuberEpsilon
                                                   : 0.0f;
}

// First guesses from the noise level: the best lambdas of test pictures lie near these (a factor
// of 2 either way), which the search then refines.
double FirstGuess(int NoiseModel, double Sigma, double Mean)
{
    switch (NoiseModel) {
    case NOISE_L1: return 0.2 / Sigma;
    case NOISE_POISSON: return 0.4 * Mean / (Sigma * Sigma);
    default: return 0.15 / (Sigma * Sigma);
    }
}

// The mean statistic of the noise model over the observed elements: those of the pixels that
// Missing (one flag a pixel, N / Plane channels) does not mark.
double Statistic(int NoiseModel, const float *f, const float *Ku, size_t N,
                 const std::vector<uint8_t> &Missing)
{
    double Sum = 0;
    size_t Seen = 0;
    for (size_t i = 0; i < N; i++) {
        if (Missing[i % Missing.size()])
            continue;
        Seen++;
        const double r = (double)Ku[i] - f[i];
        if (NoiseModel == NOISE_L2) {
            Sum += r * r;
        } else if (NoiseModel == NOISE_L1) {
            Sum += std::fabs(r);
        } else {
            // The Poisson deviance; an estimate of no intensity where photons arrived is held at
            // a tiny intensity rather than at an infinite deviance.
            const double m = std::max((double)Ku[i], 1e-6), o = f[i];
            Sum += 2.0 * ((o > 0 ? o * std::log(o / m) : 0.0) - o + m);
        }
    }
    const double Mean = Sum / (double)Seen;
    return NoiseModel == NOISE_L1 ? Mean * Mean : Mean;
}

class AutoRun {
public:
    AutoRun(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt &Opt)
        : u(u), f(f), W(Width), H(Height), NC(NumChannels), Opt(Opt),
          N((size_t)Width * Height * NumChannels)
    {
    }
    ~AutoRun()
    {
        Main.reset();
        Twin.reset();
    }
    AutoRun(const AutoRun &) = delete;
    AutoRun &operator=(const AutoRun &) = delete;

    // Builds both restorations, the main one from u as it stands and the twin from TwinStart
    // (null: from its own observation); Eps is the twin's perturbation.
    int Setup(float Eps, const float *TwinStart = nullptr)
    {
        this->Eps = Eps;
        // A pixel missing (NaN) in one channel is missing in all, as the restoration takes it.
        Missing.assign((size_t)W * H, 0);
        for (size_t i = 0; i < N; i++)
            if (std::isnan(f[i]))
                Missing[i % Missing.size()] = 1;
        fe.resize(N);
        ue.resize(N);
        b.resize(N);
        Ku.resize(N);
        Kue.resize(N);
        std::mt19937 Random(12345);
        std::normal_distribution<float> Normal(0.0f, 1.0f);
        for (size_t i = 0; i < N; i++) {
            b[i] = Normal(Random);
            fe[i] = f[i] + Eps * b[i];
            // The Poisson model has no meaning for negative observations.
            if (Opt.NoiseModel == NOISE_POISSON && fe[i] < 0.0f)
                fe[i] = 0.0f;
        }
        memcpy(ue.data(), TwinStart ? TwinStart : fe.data(), sizeof(float) * N);
        Main = BuildRestoration(u, f, W, H, NC, Opt);
        Twin = Main ? BuildRestoration(ue.data(), fe.data(), W, H, NC, Opt) : nullptr;
        return Twin != nullptr;
    }

    // Restores at Lambda from the current state until converged. The criterion's value, or a
    // negative number on failure (reported); Stopped is set when the callback asked to stop.
    double Evaluate(float Lambda)
    {
        const int Iterations = Converge(Lambda, EvaluationTolFactor * Opt.Tol);
        if (Iterations < 0)
            return -1;
        if (Stopped)
            return 0;
        if (!Twin->SetLambda(Lambda))
            return -1;
        for (int i = 0; i < Iterations; i++)
            if (Diverged(Twin->Step()))
                return -1;
        Main->Blurred(Ku.data());
        Twin->Blurred(Kue.data());
        double Div = 0;
        size_t Seen = 0;
        for (size_t i = 0; i < N; i++)
            if (!Missing[i % Missing.size()]) {
                Div += (double)b[i] * ((double)Kue[i] - Ku[i]);
                Seen++;
            }
        const double Share = std::min(Div / Eps / (double)Seen, 0.999);
        const double Gcv =
            Statistic(Opt.NoiseModel, f, Ku.data(), N, Missing) / ((1 - Share) * (1 - Share));
        return std::isfinite(Gcv) ? Gcv : -1;
    }

    // Restores at Lambda from the current state until the change falls below Tol (times the
    // restoration's share), without the twin. The number of iterations, or -1 on failure
    // (reported).
    int Converge(float Lambda, float Tol)
    {
        if (!Main->SetLambda(Lambda))
            return -1;
        const int MinIterations =
            TotalIterations == 0 ? Main->FirstTest : std::max(Main->FirstTest, MinIterationsAfterChange);
        int Iterations;
        float Delta;
        const RunEnd End = Iterate(*Main, MinIterations, Tol * Main->TolShare,
                                   IterationCap > 0 ? std::min(Opt.MaxIter, IterationCap) : Opt.MaxIter,
                                   RunReport{Opt, u, W, H, NC, ReportOffset + TotalIterations},
                                   &Iterations, &Delta);
        TotalIterations += Iterations;
        if (End == RUN_DIVERGED)
            return -1;
        Converged = End == RUN_CONVERGED;
        Stopped = End == RUN_STOPPED;
        Main->Output(u);
        return Iterations;
    }

    // The result into u, as the restoration gives it.
    void WriteResult() { Main->WriteResult(u); }
    // The twin's estimate as it stands.
    const float *TwinEstimate()
    {
        Twin->Output(ue.data());
        return ue.data();
    }

    int TotalIterations = 0;
    // Iterations of earlier runs, which the progress reports count on from.
    int ReportOffset = 0;
    // At most this many iterations a Converge (0: Opt.MaxIter).
    int IterationCap = 0;
    bool Converged = false, Stopped = false;

private:
    float *u;
    const float *f;
    const int W, H, NC;
    const VeskOpt Opt;
    const size_t N;
    float Eps = 0;
    std::unique_ptr<Restoration> Main, Twin;
    std::vector<float> fe, ue, b, Ku, Kue;
    std::vector<uint8_t> Missing;
};

struct Sample {
    double LogLambda, Value;
};

// The minimum of the parabola through three samples in log lambda, when they bracket one.
bool ParabolaMinimum(const Sample &A, const Sample &B, const Sample &C, double *LogLambda)
{
    const double x0 = A.LogLambda, x1 = B.LogLambda, x2 = C.LogLambda;
    const double d0 = (B.Value - A.Value) / (x1 - x0), d1 = (C.Value - B.Value) / (x2 - x1);
    const double Curvature = (d1 - d0) / (x2 - x0);
    if (!(Curvature > 0))
        return false;
    *LogLambda = std::clamp(0.5 * (x0 + x1) - d0 / (2 * Curvature), x0, x2);
    return true;
}

// The mean of the observed elements.
double MeanOf(const float *f, size_t N)
{
    double Sum = 0;
    size_t Seen = 0;
    for (size_t i = 0; i < N; i++)
        if (!std::isnan(f[i])) {
            Sum += f[i];
            Seen++;
        }
    return Seen ? Sum / (double)Seen : 0;
}

// A rough noise level per plane for a picture whose patches the estimate had to leave out
// nearly all of, as clipped: a sky so dark that its noise reaches 0 in most patches. The median
// absolute difference of neighbouring pixels that are both unclipped, over sqrt(2), as a standard
// deviation (times 1.4826). Clipping and content bias it, which does no harm here: the criterion
// needs no noise level, only its first guess and the twin's perturbation take it. False when a
// plane has too few such pairs.
bool RoughNoise(const float *f, int W, int H, int NC, float *Sigmas)
{
    std::vector<float> d;
    auto Inside = [](float v) { return v > 0.0f && v < 1.0f; };
    for (int k = 0; k < NC; k++) {
        const float *p = f + (size_t)W * H * k;
        d.clear();
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const float v = p[x + (size_t)W * y];
                if (!Inside(v))
                    continue;
                if (x + 1 < W && Inside(p[x + 1 + (size_t)W * y]))
                    d.push_back(std::fabs(p[x + 1 + (size_t)W * y] - v));
                if (y + 1 < H && Inside(p[x + (size_t)W * (y + 1)]))
                    d.push_back(std::fabs(p[x + (size_t)W * (y + 1)] - v));
            }
        if (d.size() < 64)
            return false;
        std::nth_element(d.begin(), d.begin() + (long)(d.size() / 2), d.end());
        Sigmas[k] = (float)(1.4826 * d[d.size() / 2] / std::sqrt(2.0));
    }
    return true;
}

// The rough level when the patches failed for their clipping alone and it finds noise.
bool RoughNoiseOfClippedPicture(const char *Reason, const float *f, int W, int H, int NC,
                                float *Sigmas)
{
    if (!Reason || strcmp(Reason, "the picture has too few unclipped, non-constant patches") != 0)
        return false;
    if (!RoughNoise(f, W, H, NC, Sigmas))
        return false;
    double SumVariance = 0;
    for (int k = 0; k < NC; k++)
        SumVariance += (double)Sigmas[k] * Sigmas[k];
    return std::sqrt(SumVariance / NC) > NoiselessSigma;
}

int RestorePriorAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                     const VeskOpt &O, VeskAutoResult *R);

// A plain restoration at a lambda decided without the search (the prior still chosen).
int RestoreAt(float *u, const float *f, int Width, int Height, int NumChannels, VeskOpt Opt,
              float Lambda, VeskAutoResult *Result)
{
    Opt.Lambda = Lambda;
    Result->Lambda = Lambda;
    if (Opt.Prior == VESK_PRIOR_AUTO)
        return RestorePriorAuto(u, f, Width, Height, NumChannels, Opt, Result);
    return TvRestore(u, f, Width, Height, NumChannels, &Opt);
}

struct LambdaBounds {
    double LogLow, LogHigh;
    double Clamp(double LogLambda) const { return std::clamp(LogLambda, LogLow, LogHigh); }
};

struct SearchResult {
    double LogBest = 0;      // the criterion's minimiser, in log lambda
    double Value = 0;        // the lowest criterion sampled
    int Evaluations = 0;
};

// Samples the criterion in octaves from Guess (log lambda), first upwards; once it rises,
// downwards from the guess if the first step already rose; at most MaxEvaluations samples. A
// parabola through the three lowest points gives the minimiser. 1 when found, 2 when the
// callback stopped the run, 0 on failure (reported).
int SearchLambda(AutoRun &Run, double Guess, int MaxEvaluations, const LambdaBounds &Bounds,
                 SearchResult *Found)
{
    std::vector<Sample> Samples;
    auto Eval = [&](double LogLambda) {
        const double Value = Run.Evaluate((float)std::exp(LogLambda));
        if (Value >= 0 && !Run.Stopped)
            Samples.push_back({LogLambda, Value});
        return Value >= 0;
    };
    const double Octave = std::log(2.0);
    if (!Eval(Guess))
        return 0;
    for (int Direction : {+1, -1}) {
        double At = Guess;
        while (!Run.Stopped && (int)Samples.size() < MaxEvaluations) {
            const double Next = Bounds.Clamp(At + Direction * Octave);
            if (Next == At)
                break;
            if (!Eval(Next))
                return 0;
            // Stopped, the step's sample was not kept: there is nothing to compare it with.
            if (Run.Stopped)
                break;
            At = Next;
            if (Samples.back().Value > Samples[Samples.size() - 2].Value ||
                (Direction < 0 && Samples.back().Value > Samples.front().Value))
                break;
        }
        // Going up lowered the criterion at every step: its minimum lies above, found already.
        if (Samples.size() >= 2 && Samples[1].Value < Samples[0].Value)
            break;
    }
    if (Run.Stopped)
        return 2;

    std::sort(Samples.begin(), Samples.end(),
              [](const Sample &A, const Sample &B) { return A.LogLambda < B.LogLambda; });
    size_t Best = 0;
    for (size_t i = 1; i < Samples.size(); i++)
        if (Samples[i].Value < Samples[Best].Value)
            Best = i;
    Found->LogBest = Samples[Best].LogLambda;
    if (Best > 0 && Best + 1 < Samples.size())
        ParabolaMinimum(Samples[Best - 1], Samples[Best], Samples[Best + 1], &Found->LogBest);
    Found->Value = Samples[Best].Value;
    Found->Evaluations = (int)Samples.size();
    return 1;
}

} // namespace

int PriorAutoBytes(int Width, int Height, int NumChannels, const VeskOpt &Opt, double *Bytes);

static int CountAutoBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes)
{
    if (Opt && Opt->Prior == VESK_PRIOR_AUTO) {
        // TV's run stays while a candidate is tried beside the best one so far: TV's, TGV's and
        // the sparse prior's (the largest others) at once, with an estimate each.
        double Sum = 3.0 * sizeof(float) * Width * (double)Height * NumChannels;
        for (int Prior : {VESK_PRIOR_TV, VESK_PRIOR_TGV, VESK_PRIOR_SPARSE}) {
            VeskOpt One = *Opt;
            One.Prior = Prior;
            double Bytes1;
            if (!CountAutoBytes(Width, Height, NumChannels, &One, &Bytes1))
                return 0;
            Sum += Bytes1;
        }
        *Bytes = Sum;
        return 1;
    }
    double One;
    if (!Bytes || !VeskRestoreBytes(Width, Height, NumChannels, Opt, &One))
        return 0;
    // The twin's workspace, and its observation, estimate, perturbation and both blurred
    // estimates.
    *Bytes = 2 * One + 5.0 * sizeof(float) * Width * (double)Height * NumChannels;
    return 1;
}

int PriorAutoBytes(int Width, int Height, int NumChannels, const VeskOpt &Opt, double *Bytes)
{
    return CountAutoBytes(Width, Height, NumChannels, &Opt, Bytes);
}

int VeskRestoreAutoBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    return Call.End(CountAutoBytes(Width, Height, NumChannels, Opt, Bytes));
}

namespace {

// One candidate of prior:auto: its options, its run with the estimate it started from, and
// where its criterion was lowest.
struct PriorTrial {
    VeskOpt Opt;
    std::vector<float> Estimate;
    std::unique_ptr<AutoRun> Run;
    SearchResult Found;
};

// The joint choice of prior and lambda, after TV's search in Tv. Every other candidate is
// restored from TV's estimates at TV's best lambda times its ratio and compared there, which
// costs one evaluation each where a search of each would cost several (TGV's alone as much as
// TV's whole search); a winner whose iterations cost what TV's do then searches its own lambda
// from there, TGV keeps that lambda. The best is converged at its lambda into u. Tv's prior is
// TV; its other options are every candidate's.
int ChoosePriorAndRestore(AutoRun &Tv, const SearchResult &TvFound, float *u, const float *f,
                          int Width, int Height, int NumChannels, const VeskOpt &TvOpt,
                          const LambdaBounds &Bounds, float Eps, VeskAutoResult *R)
{
    const size_t N = (size_t)Width * Height * NumChannels;
    const std::vector<float> TvEstimate(u, u + N);
    const float *TwinStart = Tv.TwinEstimate();
    const std::vector<float> TvTwin(TwinStart, TwinStart + N);
    int Iterations = Tv.TotalIterations, Evaluations = TvFound.Evaluations;
    auto Cancelled = [&] {
        memcpy(u, TvEstimate.data(), sizeof(float) * N);
        SetStatus(KELVO_ERROR_CANCELLED);
        return 2;
    };

    std::unique_ptr<PriorTrial> Best;
    double BestValue = TvFound.Value, BestGuess = TvFound.LogBest;
    const bool Dark = DarkBackground(f, (size_t)Width * Height, NumChannels);
    for (const Candidate &C : Candidates) {
        // TV's search is done.
        if (C.Prior == VESK_PRIOR_TV || !CandidateAllowed(C.Prior, TvOpt, Dark))
            continue;
        std::unique_ptr<PriorTrial> Trial(new PriorTrial);
        Trial->Opt = CandidateOpt(TvOpt, C);
        Trial->Estimate = TvEstimate;
        Trial->Run.reset(new AutoRun(Trial->Estimate.data(), f, Width, Height, NumChannels, Trial->Opt));
        Trial->Run->ReportOffset = Iterations;
        if (!Trial->Run->Setup(Eps, TvTwin.data()))
            return 0;
        const double Guess = Bounds.Clamp(TvFound.LogBest + std::log(C.Ratio));
        Trial->Run->IterationCap = CandidateIterations;
        const double Value = Trial->Run->Evaluate((float)std::exp(Guess));
        Trial->Run->IterationCap = 0;
        Iterations += Trial->Run->TotalIterations;
        if (Value < 0)
            return 0;
        if (Trial->Run->Stopped)
            return Cancelled();
        Evaluations++;
        if (Beats(C.Prior, Value, BestValue)) {
            BestValue = Value;
            BestGuess = Guess;
            Best = std::move(Trial);
        }
    }

    double LogBest = Best ? BestGuess : TvFound.LogBest;
    if (Best && Best->Opt.Prior != VESK_PRIOR_TGV) {
        AutoRun &Run = *Best->Run;
        Run.ReportOffset = Iterations - Run.TotalIterations;
        const int Before = Run.TotalIterations;
        SearchResult Found;
        const int Searched = SearchLambda(Run, BestGuess, CandidateEvaluations, Bounds, &Found);
        Iterations += Run.TotalIterations - Before;
        if (Searched == 0)
            return 0;
        if (Searched == 2)
            return Cancelled();
        // Its first evaluation repeats the one compared.
        Evaluations += Found.Evaluations - 1;
        LogBest = Found.LogBest;
    }
    AutoRun &Run = Best ? *Best->Run : Tv;
    const VeskOpt &Chosen = Best ? Best->Opt : TvOpt;
    const float Lambda = (float)std::exp(Bounds.Clamp(LogBest + std::log(GcvFactor[TvOpt.NoiseModel])));
    Run.ReportOffset = Iterations - Run.TotalIterations;
    const int Before = Run.TotalIterations;
    if (Run.Converge(Lambda, TvOpt.Tol) < 0)
        return 0;
    Iterations += Run.TotalIterations - Before;
    R->Lambda = Lambda;
    R->Evaluations = Evaluations;
    SetChosen(R, Chosen);
    Run.WriteResult();
    if (Best)
        memcpy(u, Best->Estimate.data(), sizeof(float) * N);
    if (Run.Stopped) {
        SetStatus(KELVO_ERROR_CANCELLED);
        return 2;
    }
    const int Result = Run.Converged ? 1 : 2;
    ReportEnd(RunReport{Chosen, u, Width, Height, NumChannels, 0}, Result, Iterations, 0.0f);
    return Result;
}

// The twin's perturbation for a picture's noise, its level (the root mean square over channels)
// into *Sigma, left as it is when none can be estimated: then the perturbation for a picture
// without noise.
float TwinStepOf(const float *f, int Width, int Height, int NumChannels, float *Sigma)
{
    float Sigmas[16];
    const char *Reason = nullptr;
    if (!VeskEstimateNoise(f, Width, Height, NumChannels, Sigmas, &Reason) &&
        !RoughNoiseOfClippedPicture(Reason, f, Width, Height, NumChannels, Sigmas))
        return MinTwinStep;
    double SumVariance = 0;
    for (int k = 0; k < NumChannels; k++)
        SumVariance += (double)Sigmas[k] * Sigmas[k];
    *Sigma = (float)std::sqrt(SumVariance / NumChannels);
    return std::max(*Sigma * TwinScale, MinTwinStep);
}

// TvRestorePriorAuto: every candidate restored from u at O.Lambda with its twin, the criterion's
// lowest converged on.
int RestorePriorAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                     const VeskOpt &O, VeskAutoResult *R)
{
    VeskOpt Tv = O;
    Tv.Prior = VESK_PRIOR_TV;
    R->Lambda = O.Lambda;
    SetChosen(R, Tv);
    float Low, High;
    if (!u || !f || u == f || Width < 2 || Height < 2 || NumChannels < 1 || NumChannels > 16 ||
        O.VaryingLambda || O.MaxIter < 1 || !VeskLambdaRange(O.NoiseModel, &Low, &High) ||
        !(std::isfinite(O.Lambda) && O.Lambda > 0.0f))
        return TvRestore(u, f, Width, Height, NumChannels, &Tv);
    double Need;
    if (VeskRestoreAutoBytes(Width, Height, NumChannels, &O, &Need) && !VeskCheckMemory(Need))
        return 0;
    // Within TvRestoreAuto the level is known already.
    float Sigma = R->Sigma;
    const float Eps = Sigma >= 0 ? std::max(Sigma * TwinScale, MinTwinStep)
                                 : TwinStepOf(f, Width, Height, NumChannels, &R->Sigma);
    const size_t N = (size_t)Width * Height * NumChannels;
    const std::vector<float> Start(u, u + N);

    FftwSession Session(O);
    const bool Dark = DarkBackground(f, (size_t)Width * Height, NumChannels);
    std::unique_ptr<PriorTrial> Best;
    double BestValue = 0;
    int Iterations = 0, Evaluations = 0;
    for (const Candidate &C : Candidates) {
        const int Prior = C.Prior;
        if (!CandidateAllowed(Prior, O, Dark))
            continue;
        std::unique_ptr<PriorTrial> Trial(new PriorTrial);
        Trial->Opt = CandidateOpt(Tv, C);
        Trial->Estimate = Start;
        Trial->Run.reset(new AutoRun(Trial->Estimate.data(), f, Width, Height, NumChannels, Trial->Opt));
        Trial->Run->ReportOffset = Iterations;
        if (!Trial->Run->Setup(Eps))
            return 0;
        const double Value = Trial->Run->Evaluate(O.Lambda);
        Iterations += Trial->Run->TotalIterations;
        if (Value < 0)
            return 0;
        if (Trial->Run->Stopped) {
            memcpy(u, Trial->Estimate.data(), sizeof(float) * N);
            SetStatus(KELVO_ERROR_CANCELLED);
            return 2;
        }
        Evaluations++;
        if (!Best || Beats(Prior, Value, BestValue)) {
            BestValue = Value;
            Best = std::move(Trial);
        }
    }
    AutoRun &Run = *Best->Run;
    Run.ReportOffset = Iterations - Run.TotalIterations;
    const int Before = Run.TotalIterations;
    if (Run.Converge(O.Lambda, O.Tol) < 0)
        return 0;
    Iterations += Run.TotalIterations - Before;
    R->Evaluations = Evaluations;
    SetChosen(R, Best->Opt);
    Run.WriteResult();
    memcpy(u, Best->Estimate.data(), sizeof(float) * N);
    if (Run.Stopped) {
        SetStatus(KELVO_ERROR_CANCELLED);
        return 2;
    }
    const int Result = Run.Converged ? 1 : 2;
    ReportEnd(RunReport{Best->Opt, u, Width, Height, NumChannels, 0}, Result, Iterations, 0.0f);
    return Result;
}

// TvRestoreAuto, whose states release themselves when an exception leaves here.
int RestoreAuto(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt,
                VeskAutoResult *R)
{
    const VeskOpt O = Opt ? *Opt : VeskDefaultOpt;
    if (!u || !f || u == f || Width < 2 || Height < 2 || NumChannels < 1 || NumChannels > 16 ||
        O.VaryingLambda || O.MaxIter < 1)
        return TvRestore(u, f, Width, Height, NumChannels, Opt);
    float Low, High;
    if (!VeskLambdaRange(O.NoiseModel, &Low, &High))
        return TvRestore(u, f, Width, Height, NumChannels, Opt);

    float Sigmas[16];
    const char *Reason = nullptr;
    if (!VeskEstimateNoise(f, Width, Height, NumChannels, Sigmas, &Reason) &&
        !RoughNoiseOfClippedPicture(Reason, f, Width, Height, NumChannels, Sigmas)) {
        WarningMessage("Warning: no noise level can be estimated (%s); lambda stays %g.\n",
                     Reason ? Reason : "unknown reason", (double)O.Lambda);
        return RestoreAt(u, f, Width, Height, NumChannels, O, O.Lambda, R);
    }
    double SumVariance = 0;
    for (int k = 0; k < NumChannels; k++)
        SumVariance += (double)Sigmas[k] * Sigmas[k];
    const double Sigma = std::sqrt(SumVariance / NumChannels);
    R->Sigma = (float)Sigma;
    // A picture without noise wants as much fidelity as stays sound.
    if (!(Sigma > NoiselessSigma))
        return RestoreAt(u, f, Width, Height, NumChannels, O, High, R);

    double Need;
    if (VeskRestoreAutoBytes(Width, Height, NumChannels, &O, &Need) && !VeskCheckMemory(Need))
        return 0;

    const size_t N = (size_t)Width * Height * NumChannels;
    const double LogLow = std::log((double)Low), LogHigh = std::log((double)High);
    auto Clamp = [&](double LogLambda) { return std::clamp(LogLambda, LogLow, LogHigh); };
    const double Guess = Clamp(std::log(FirstGuess(O.NoiseModel, Sigma, MeanOf(f, N))));

    // Declared before the run, so that its states are released before the session ends.
    FftwSession Session(O);
    VeskOpt First = O;
    if (O.Prior == VESK_PRIOR_AUTO)
        First.Prior = VESK_PRIOR_TV;
    AutoRun Run(u, f, Width, Height, NumChannels, First);
    if (!Run.Setup(std::max((float)Sigma * TwinScale, MinTwinStep)))
        return 0;

    const LambdaBounds Bounds{LogLow, LogHigh};
    SearchResult Found;
    const int Searched = SearchLambda(Run, Guess, MaxEvaluations, Bounds, &Found);
    if (Searched == 0)
        return 0;
    if (Searched == 2) {
        Run.WriteResult();
        SetStatus(KELVO_ERROR_CANCELLED);
        return 2;
    }
    if (O.Prior == VESK_PRIOR_AUTO)
        return ChoosePriorAndRestore(Run, Found, u, f, Width, Height, NumChannels, First, Bounds,
                                     std::max((float)Sigma * TwinScale, MinTwinStep), R);

    const float Chosen = (float)std::exp(Bounds.Clamp(Found.LogBest + std::log(GcvFactor[O.NoiseModel])));
    if (Run.Converge(Chosen, O.Tol) < 0)
        return 0;
    R->Lambda = Chosen;
    R->Evaluations = Found.Evaluations;
    Run.WriteResult();
    if (Run.Stopped) {
        SetStatus(KELVO_ERROR_CANCELLED);
        return 2;
    }
    const int Result2 = Run.Converged ? 1 : 2;
    ReportEnd(RunReport{O, u, Width, Height, NumChannels, 0}, Result2, Run.TotalIterations, 0.0f);
    return Result2;
}

} // namespace

int TvRestoreAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                  const VeskOpt *Opt, VeskAutoResult *Result)
{
    StatusCall Call;
    VeskAutoResult Ignored;
    VeskAutoResult *R = Result ? Result : &Ignored;
    *R = {0.0f, -1.0f, 0, VESK_PRIOR_TV, 0.0f};
    SetChosen(R, Opt ? *Opt : VeskDefaultOpt);
    try {
        return Call.End(RestoreAuto(u, f, Width, Height, NumChannels, Opt, R));
    } catch (...) {
        // ReportException lets the unwinding that ends a thread go on (see RestoreWith).
        ReportException();
        return Call.End(0);
    }
}

int TvRestorePriorAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                       const VeskOpt *Opt, VeskAutoResult *Result)
{
    StatusCall Call;
    VeskAutoResult Ignored;
    VeskAutoResult *R = Result ? Result : &Ignored;
    *R = {0.0f, -1.0f, 0, VESK_PRIOR_TV, 0.0f};
    try {
        return Call.End(RestorePriorAuto(u, f, Width, Height, NumChannels, Opt ? *Opt : VeskDefaultOpt, R));
    } catch (...) {
        ReportException();
        return Call.End(0);
    }
}
