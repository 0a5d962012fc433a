// The criterion of the automatic choices (vesk_gcv.cpp), which lambda:auto (vesk_auto.cpp) and
// prior:auto (vesk_prior_auto.cpp) compare restorations by: the pair of restorations whose
// criterion is taken, the search in lambda, and the noise level's fallback for dark skies.
#ifndef KELVO_VESK_GCV_H
#define KELVO_VESK_GCV_H

#include "vesk.h"
#include "vesk_run.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The measured ratio between the best lambda and the criterion's minimiser, taken at the low end,
// per noise model.
inline constexpr double GcvFactor[3] = {1.2, 1.25, 1.2};
// The twin's perturbation, in units of the estimated noise: large enough to rise above the
// solver's own noise, small enough for the restoration to respond to it almost linearly.
inline constexpr float TwinScale = 0.5f;
// The perturbation used when the picture shows hardly any noise.
inline constexpr float MinTwinStep = 0.5f / 255.0f;
// Below this the picture counts as free of noise: a twentieth of a grey level, far below the
// rounding of an 8-bit file (0.29 grey levels).
inline constexpr double NoiselessSigma = 0.05 / 255.0;

// Two restorations of the same picture at the same lambda, the second of its observation plus a
// fixed perturbation (the twin), stepped together: the criterion's value of the first, from its
// residual and the degrees of freedom the twin measures. Both go on from where the previous
// lambda left them.
class AutoRun {
public:
    AutoRun(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt &Opt);
    ~AutoRun();
    AutoRun(const AutoRun &) = delete;
    AutoRun &operator=(const AutoRun &) = delete;

    // Builds both restorations, the main one from u as it stands and the twin from TwinStart
    // (null: from its own observation); Eps is the twin's perturbation.
    int Setup(float Eps, const float *TwinStart = nullptr);
    // Restores at Lambda from the current state until converged. The criterion's value, or a
    // negative number on failure (reported); Stopped is set when the callback asked to stop.
    double Evaluate(float Lambda);
    // Restores at Lambda from the current state until the change falls below Tol (times the
    // restoration's share), without the twin. The number of iterations, or -1 on failure
    // (reported).
    int Converge(float Lambda, float Tol);
    // The main restoration's estimate into u, as it gives its result.
    void WriteEstimate();
    // The twin's estimate as it stands.
    const float *TwinEstimate();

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

struct LambdaBounds {
    double LogLow, LogHigh;
    double Clamp(double LogLambda) const { return std::clamp(LogLambda, LogLow, LogHigh); }
};

struct SearchResult {
    double LogBest = 0; // the criterion's minimiser, in log lambda
    double Value = 0;   // the lowest criterion sampled
    int Evaluations = 0;
};

// Samples the criterion in octaves from Guess (log lambda), first upwards; once it rises,
// downwards from the guess if the first step already rose; at most MaxEvaluations samples. A
// parabola through the three lowest points gives the minimiser. 1 when found, 2 when the
// callback stopped the run, 0 on failure (reported).
int SearchLambda(AutoRun &Run, double Guess, int MaxEvaluations, const LambdaBounds &Bounds,
                 SearchResult *Found);

// A rough noise level per plane (Sigmas) when the noise estimate failed for the picture's
// clipping alone (Reason is its reason) and finds noise: a sky so dark that its noise reaches 0 in
// most patches.
bool RoughNoiseOfClippedPicture(const char *Reason, const float *f, int W, int H, int NC,
                                float *Sigmas);

// TvRestoreAuto's bytes for a prior other than VESK_PRIOR_AUTO: two restorations and the twin's
// fields. 0 for arguments VeskRestoreBytes cannot count.
int CountAutoBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes);

#endif
