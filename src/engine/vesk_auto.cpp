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

    // Builds both restorations; Eps is the twin's perturbation.
    int Setup(float Eps)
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
        memcpy(ue.data(), fe.data(), sizeof(float) * N);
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
        const RunEnd End = Iterate(*Main, MinIterations, Tol * Main->TolShare, Opt.MaxIter,
                                   RunReport{Opt, u, W, H, NC, TotalIterations}, &Iterations, &Delta);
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

    int TotalIterations = 0;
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

// A plain restoration at a lambda decided without the search.
int RestoreAt(float *u, const float *f, int Width, int Height, int NumChannels, VeskOpt Opt,
              float Lambda, VeskAutoResult *Result)
{
    Opt.Lambda = Lambda;
    Result->Lambda = Lambda;
    return TvRestore(u, f, Width, Height, NumChannels, &Opt);
}

} // namespace

static int CountAutoBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes)
{
    double One;
    if (!Bytes || !VeskRestoreBytes(Width, Height, NumChannels, Opt, &One))
        return 0;
    // The twin's workspace, and its observation, estimate, perturbation and both blurred
    // estimates.
    *Bytes = 2 * One + 5.0 * sizeof(float) * Width * (double)Height * NumChannels;
    return 1;
}

int VeskRestoreAutoBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    return Call.End(CountAutoBytes(Width, Height, NumChannels, Opt, Bytes));
}

namespace {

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
    AutoRun Run(u, f, Width, Height, NumChannels, O);
    if (!Run.Setup(std::max((float)Sigma * TwinScale, MinTwinStep)))
        return 0;

    // Samples in octaves from the guess, first upwards; once the criterion rises, downwards from
    // the guess if the first step already rose.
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
            const double Next = Clamp(At + Direction * Octave);
            if (Next == At)
                break;
            if (!Eval(Next))
                return 0;
            At = Next;
            if (Samples.back().Value > Samples[Samples.size() - 2].Value ||
                (Direction < 0 && Samples.back().Value > Samples.front().Value))
                break;
        }
        // Going up lowered the criterion at every step: its minimum lies above, found already.
        if (Samples.size() >= 2 && Samples[1].Value < Samples[0].Value)
            break;
    }
    if (Run.Stopped) {
        Run.WriteResult();
        SetStatus(KELVO_ERROR_CANCELLED);
        return 2;
    }

    std::sort(Samples.begin(), Samples.end(),
              [](const Sample &A, const Sample &B) { return A.LogLambda < B.LogLambda; });
    size_t Best = 0;
    for (size_t i = 1; i < Samples.size(); i++)
        if (Samples[i].Value < Samples[Best].Value)
            Best = i;
    double LogBest = Samples[Best].LogLambda;
    if (Best > 0 && Best + 1 < Samples.size())
        ParabolaMinimum(Samples[Best - 1], Samples[Best], Samples[Best + 1], &LogBest);
    const float Chosen = (float)std::exp(Clamp(LogBest + std::log(GcvFactor[O.NoiseModel])));

    if (Run.Converge(Chosen, O.Tol) < 0)
        return 0;
    R->Lambda = Chosen;
    R->Evaluations = (int)Samples.size();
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
    *R = {0.0f, -1.0f, 0};
    try {
        return Call.End(RestoreAuto(u, f, Width, Height, NumChannels, Opt, R));
    } catch (...) {
        // ReportException lets the unwinding that ends a thread go on (see RestoreWith).
        ReportException();
        return Call.End(0);
    }
}
