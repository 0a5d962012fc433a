// The automatic choice of lambda, lambda:auto: the criterion (vesk_gcv.cpp) sampled in octaves
// from a first guess made from the noise estimate until it rises again; a parabola through the
// three lowest points in log lambda gives its minimum. The minimiser of the criterion lies a
// little below the lambda that restores best (measured: 0.6 to 1 times it), and the restoration
// degrades much faster above the best lambda than below it, so the result is the minimiser times a
// modest factor. With prior:auto the prior is chosen after TV's search (vesk_prior_auto.cpp).
#include "vesk.h"

#include "basic.h"
#include "vesk_fftw.h"
#include "vesk_gcv.h"
#include "vesk_prior_auto.h"
#include "vesk_internal.h"
#include "vesk_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Restorations compared at most, besides the final one.
constexpr int MaxEvaluations = 9;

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

// A plain restoration at a lambda decided without the search (the prior still chosen).
int RestoreAt(float *u, const float *f, int Width, int Height, int NumChannels, VeskOpt Opt,
              float Lambda, VeskAutoResult *Result)
{
    Opt.Lambda = Lambda;
    Result->Lambda = Lambda;
    if (Opt.Prior == VESK_PRIOR_AUTO)
        return RestorePriorAuto(u, f, Width, Height, NumChannels, Opt, Result);
    return RestoreWith(u, f, Width, Height, NumChannels, Opt);
}

// TvRestore for what TvRestoreAuto cannot search: prior:auto's choice at the record's lambda, or
// a plain run.
int RestoreAsGiven(float *u, const float *f, int Width, int Height, int NumChannels,
                   const VeskOpt *Opt, VeskAutoResult *R)
{
    const VeskOpt &O = Opt ? *Opt : VeskDefaultOpt;
    if (O.Prior == VESK_PRIOR_AUTO)
        return RestorePriorAuto(u, f, Width, Height, NumChannels, O, R);
    return RestoreWith(u, f, Width, Height, NumChannels, O);
}

} // namespace

int VeskRestoreAutoBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    if (Opt && Opt->Prior == VESK_PRIOR_AUTO)
        return Call.End(PriorAutoBytes(Width, Height, NumChannels, *Opt, Bytes));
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
        return RestoreAsGiven(u, f, Width, Height, NumChannels, Opt, R);
    float Low, High;
    if (!VeskLambdaRange(O.NoiseModel, &Low, &High))
        return RestoreAsGiven(u, f, Width, Height, NumChannels, Opt, R);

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

    // The result is restored afresh from the initial guess.
    const std::vector<float> Start(u, u + N);
    // Declared before the run, so that its states are released before the session ends.
    FftwSession Session(O);
    VeskOpt First = O;
    if (O.Prior == VESK_PRIOR_AUTO)
        First.Prior = VESK_PRIOR_TV;
    std::unique_ptr<AutoRun> Search(new AutoRun(u, f, Width, Height, NumChannels, First));
    AutoRun &Run = *Search;
    if (!Run.Setup(std::max((float)Sigma * TwinScale, MinTwinStep)))
        return 0;

    const LambdaBounds Bounds{LogLow, LogHigh};
    SearchResult Found;
    const int Searched = SearchLambda(Run, Guess, MaxEvaluations, Bounds, &Found);
    if (Searched == 0)
        return 0;
    if (Searched == 2) {
        Run.WriteEstimate();
        SetStatus(KELVO_ERROR_CANCELLED);
        return 2;
    }
    PriorChoice Choice{O, Found.LogBest, Run.TotalIterations, Found.Evaluations};
    if (O.Prior == VESK_PRIOR_AUTO) {
        const int Chosen = ChoosePrior(Run, Found, u, f, Width, Height, NumChannels, First, Bounds,
                                       std::max((float)Sigma * TwinScale, MinTwinStep), &Choice);
        if (Chosen != 1)
            return Chosen;
    }

    // Afresh rather than on from the last sample's state: a run that comes down to the chosen
    // lambda from a larger one keeps some of that lambda's terraces at the tolerance (on the
    // scientific benchmark's cell up to 1 dB), and the result is then exactly TvRestore's at the
    // lambda (and prior) reported.
    R->Lambda = (float)std::exp(Bounds.Clamp(Choice.LogLambda + std::log(GcvFactor[O.NoiseModel])));
    R->Evaluations = Choice.Evaluations;
    SetChosen(R, Choice.Opt);
    const int Before = Choice.Iterations;
    Search.reset();
    memcpy(u, Start.data(), sizeof(float) * N);
    VeskOpt Final = Choice.Opt;
    Final.Lambda = R->Lambda;
    std::unique_ptr<Restoration> Result = BuildRestoration(u, f, Width, Height, NumChannels, Final);
    return Result ? RunRestoration(*Result, u, f, Width, Height, NumChannels, Final, Before) : 0;
}

} // namespace

int TvRestoreAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                  const VeskOpt *Opt, VeskAutoResult *Result)
{
    StatusCall Call;
    VeskAutoResult Ignored;
    VeskAutoResult *R = Result ? Result : &Ignored;
    *R = {0.0f, -1.0f, 0, VESK_PRIOR_TV, 0.0f, 0.0f};
    SetChosen(R, Opt ? *Opt : VeskDefaultOpt);
    try {
        return Call.End(RestoreAuto(u, f, Width, Height, NumChannels, Opt, R));
    } catch (...) {
        // ReportException lets the unwinding that ends a thread go on (see RestoreWith).
        ReportException();
        return Call.End(0);
    }
}
