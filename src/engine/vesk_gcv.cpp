// The criterion of the automatic choices, generalised cross-validation over warm-started
// restorations (lambda:auto in vesk_auto.cpp, prior:auto in vesk_prior_auto.cpp).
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
// terms), so every lambda after the first costs a fraction of a fresh run.
#include "vesk_gcv.h"

#include "vesk_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

// The criterion needs the restorations it compares less exactly than the result: they stop at a
// change this many times the tolerance, the final run at the tolerance itself.
constexpr float EvaluationTolFactor = 2.0f;
// After a change of lambda the first iterations move slowly from the old solution, so a small
// change says little about convergence until the run has gone on for a while.
constexpr int MinIterationsAfterChange = 10;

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

} // namespace

AutoRun::AutoRun(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt &Opt)
    : u(u), f(f), W(Width), H(Height), NC(NumChannels), Opt(Opt), N((size_t)Width * Height * NumChannels)
{
}

AutoRun::~AutoRun()
{
    Main.reset();
    Twin.reset();
}

int AutoRun::Setup(float Eps, const float *TwinStart)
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

double AutoRun::Evaluate(float Lambda)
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

int AutoRun::Converge(float Lambda, float Tol)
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

void AutoRun::WriteEstimate()
{
    Main->WriteResult(u);
}

const float *AutoRun::TwinEstimate()
{
    Twin->Output(ue.data());
    return ue.data();
}

namespace {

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

} // namespace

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

int CountAutoBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes)
{
    double One;
    if (!Bytes || !CountRestoreBytes(Width, Height, NumChannels, Opt, &One))
        return 0;
    // The twin's workspace, and its observation, estimate, perturbation and both blurred
    // estimates, and the initial estimate, from which the result is restored afresh.
    *Bytes = 2 * One + 6.0 * sizeof(float) * Width * (double)Height * NumChannels;
    return 1;
}
