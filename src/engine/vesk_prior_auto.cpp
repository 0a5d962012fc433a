// prior:auto: the prior chosen for the picture by the criterion of lambda:auto (vesk_gcv.cpp), the
// generalised cross-validation of each candidate's restoration with its twin. With lambda:auto
// the choice follows TV's search; with a fixed lambda every candidate is compared at it.
#include "vesk.h"

#include "basic.h"
#include "vesk_fftw.h"
#include "vesk_gcv.h"
#include "vesk_internal.h"
#include "vesk_prior_auto.h"
#include "vesk_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// prior:auto's candidates, each but TV searched from TV's best lambda times its ratio (the median
// ratio of their best lambdas to TV's on the scientific benchmark's pictures), in fewer steps than
// TV's search, which comes from much further away. TGV comes last: it is taken against the lowest
// criterion of all the others (Beats).
struct Candidate {
    int Prior;
    double Ratio;
};
constexpr Candidate Candidates[] = {{VESK_PRIOR_TV, 1.0},
                                    {VESK_PRIOR_HUBER, 1.0},
                                    {VESK_PRIOR_SPARSE, 4.0},
                                    {VESK_PRIOR_TGV, 1.0}};

// The options of candidate C on Base (whose prior is TV's). Huber-TV and TGV compete at weights
// of their own unless the caller set some. Huber-TV at 0.1 beats Wiener's filter on dense texture
// and comes closer to it on smooth shading at low noise (prior:auto at its best lambda beat the
// best peer on 36 of the benchmark's 48 pictures, 35 at 0.03). TGV with Alpha0 = Alpha1 = 1
// lets more slopes bend than the default 2: at its best lambda it beats the best peer on 30 of
// 42 of those pictures where the default does on 24 (the cell, the stain, the deep field), losing
// only on the motion streak and on some photographs by 0.1 to 0.4 dB, which the criterion then
// gives to TV; prior:auto's counts rose to 42/48 at the best lambda and 39/48 with lambda:auto,
// the photographs losing nothing. Second weights were tried and left out: the sparse prior at
// three times its weight was chosen where it lost 2.1 dB.
VeskOpt CandidateOpt(const VeskOpt &Base, const Candidate &C)
{
    VeskOpt O = Base;
    O.Prior = C.Prior;
    if (C.Prior == VESK_PRIOR_HUBER && Base.HuberEpsilon == VESK_HUBER_DEFAULT)
        O.HuberEpsilon = VESK_HUBER_AUTO;
    if (C.Prior == VESK_PRIOR_TGV && Base.TgvAlpha0 == VeskDefaultOpt.TgvAlpha0 &&
        Base.TgvAlpha1 == VeskDefaultOpt.TgvAlpha1)
        O.TgvAlpha0 = VESK_TGV_AUTO_ALPHA0;
    return O;
}

constexpr int CandidateEvaluations = 4;
constexpr int TgvEvaluations = 3;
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

} // namespace

void SetChosen(VeskAutoResult *R, const VeskOpt &O)
{
    R->Prior = O.Prior;
    R->PriorWeight = O.Prior == VESK_PRIOR_SPARSE  ? O.SparseWeight
                     : O.Prior == VESK_PRIOR_HUBER ? O.HuberEpsilon
                     : O.Prior == VESK_PRIOR_TGV   ? O.TgvAlpha0
                                                   : 0.0f;
    R->PriorWeight2 = O.Prior == VESK_PRIOR_TGV ? O.TgvAlpha1 : 0.0f;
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

} // namespace

// Every other candidate is restored from TV's estimates at TV's best lambda times its ratio and
// compared there, which costs one evaluation each where a search of each would cost several
// (TGV's alone as much as TV's whole search); the winner then searches its own lambda from there,
// TGV in fewer steps.
int ChoosePrior(AutoRun &Tv, const SearchResult &TvFound, float *u, const float *f, int Width,
                int Height, int NumChannels, const VeskOpt &TvOpt, const LambdaBounds &Bounds,
                float Eps, PriorChoice *Choice)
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
    if (Best) {
        // TGV's search is shorter and capped as its comparison was: its iterations are the
        // dearest, and its best lambda lies near TV's but for smooth pictures (below it) and the
        // deep field (above), where keeping TV's cost up to 1.3 dB.
        const bool Tgv = Best->Opt.Prior == VESK_PRIOR_TGV;
        AutoRun &Run = *Best->Run;
        Run.ReportOffset = Iterations - Run.TotalIterations;
        const int Before = Run.TotalIterations;
        SearchResult Found;
        Run.IterationCap = Tgv ? CandidateIterations : 0;
        const int Searched =
            SearchLambda(Run, BestGuess, Tgv ? TgvEvaluations : CandidateEvaluations, Bounds, &Found);
        Run.IterationCap = 0;
        Iterations += Run.TotalIterations - Before;
        if (Searched == 0)
            return 0;
        if (Searched == 2)
            return Cancelled();
        // Its first evaluation repeats the one compared.
        Evaluations += Found.Evaluations - 1;
        LogBest = Found.LogBest;
    }
    Choice->Opt = Best ? Best->Opt : TvOpt;
    Choice->LogLambda = LogBest;
    Choice->Iterations = Iterations;
    Choice->Evaluations = Evaluations;
    return 1;
}

namespace {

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

} // namespace

// TvRestorePriorAuto: every candidate restored from u at O.Lambda with its twin and compared, the
// lowest criterion's prior then restored from u afresh.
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
        return RestoreWith(u, f, Width, Height, NumChannels, Tv);
    // A picture of zeros, where observed, is its own restoration, which no criterion can compare
    // (the runs measure their change against the picture's norm).
    const size_t Count = (size_t)Width * Height * NumChannels;
    if (std::all_of(f, f + Count, [](float v) { return v == 0.0f || std::isnan(v); }))
        return RestoreWith(u, f, Width, Height, NumChannels, Tv);
    double Need;
    if (PriorAutoBytes(Width, Height, NumChannels, O, &Need) && !VeskCheckMemory(Need))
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
    // Afresh from the initial estimate, as lambda:auto restores its result: exactly what a plain
    // run of the prior chosen gives.
    const VeskOpt Chosen = Best->Opt;
    Best.reset();
    R->Evaluations = Evaluations;
    SetChosen(R, Chosen);
    memcpy(u, Start.data(), sizeof(float) * N);
    std::unique_ptr<Restoration> Result = BuildRestoration(u, f, Width, Height, NumChannels, Chosen);
    return Result ? RunRestoration(*Result, u, f, Width, Height, NumChannels, Chosen, Iterations) : 0;
}

int PriorAutoBytes(int Width, int Height, int NumChannels, const VeskOpt &Opt, double *Bytes)
{
    if (!Bytes)
        return 0;
    // TV's run stays while a candidate is tried beside the best one so far: TV's, TGV's and the
    // sparse prior's (the largest others) at once, with an estimate each.
    double Sum = 3.0 * sizeof(float) * Width * (double)Height * NumChannels;
    for (int Prior : {VESK_PRIOR_TV, VESK_PRIOR_TGV, VESK_PRIOR_SPARSE}) {
        VeskOpt One = Opt;
        One.Prior = Prior;
        double OneBytes;
        if (!CountAutoBytes(Width, Height, NumChannels, &One, &OneBytes))
            return 0;
        Sum += OneBytes;
    }
    *Bytes = Sum;
    return 1;
}

int TvRestorePriorAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                       const VeskOpt *Opt, VeskAutoResult *Result)
{
    StatusCall Call;
    VeskAutoResult Ignored;
    VeskAutoResult *R = Result ? Result : &Ignored;
    *R = {0.0f, -1.0f, 0, VESK_PRIOR_TV, 0.0f, 0.0f};
    try {
        return Call.End(RestorePriorAuto(u, f, Width, Height, NumChannels, Opt ? *Opt : VeskDefaultOpt, R));
    } catch (...) {
        ReportException();
        return Call.End(0);
    }
}

