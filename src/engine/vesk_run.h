// The run driver (vesk_run.cpp): every restoration the engine makes, mirrored or free-boundary,
// TV or TGV, fixed or automatic lambda, iterates through Iterate, which keeps the one protocol of
// progress reports, grace iterations, convergence and divergence. Private to the engine.
#ifndef KELVO_VESK_RUN_H
#define KELVO_VESK_RUN_H

#include "vesk.h"

#include <memory>

// One restoration that can be stepped, retuned and looked at, whatever its boundary model.
class Restoration {
public:
    virtual ~Restoration() = default;
    // One iteration: the change of the estimate relative to the observation, not finite when the
    // estimate stopped being finite.
    virtual float Step() = 0;
    // A new lambda, keeping the iteration where it stands; false for one that is not positive and
    // finite.
    virtual bool SetLambda(float Lambda) = 0;
    // K u on the picture's own domain.
    virtual void Blurred(float *Ku) = 0;
    // The estimate as it stands into u, the caller's buffer (nothing to do where the state works
    // in it).
    virtual void Output(float *u) = 0;
    // The result into u: the estimate, held to the options' range where they have one.
    virtual void WriteResult(float *u) = 0;
    // Whether the prior is dormant after the last step: its shrinkage left every split at zero
    // while the terms it shrinks still grow. The iteration is then purely quadratic: u settles
    // within a few steps on a minimiser that lambda does not enter, while each step adds grad u
    // to the Bregman terms until they pass the threshold, so a small change says nothing about
    // convergence until the prior engages. With nothing left to grow (a constant estimate, the
    // minimiser of a strong prior) the split is zero at a fixed point: not dormant.
    virtual bool PriorDormant() { return false; }

    // The norm of the observation, by which changes are measured; 0 for a picture of zeros,
    // which is its own restoration.
    float NormF = 0;
    // The first iteration whose change says anything about convergence: the first starts from
    // d = 0, and each further split (z, w, the prior's e) needs one more to see itself updated.
    int FirstTest = 2;
    // The share of the tolerance below which the change counts.
    float TolShare = 1;
};

// Whether all Count floats of Split are zero; stops at the first that is not, so that an engaged
// prior costs a look at a few values.
bool AllZero(const float *Split, size_t Count);
// The change per step below which a Bregman term counts as still: what rounding leaves on a flat
// picture stays below it.
inline float DormantFloor(const VeskOpt &O)
{
    return O.Tol / O.Gamma1;
}

// The restoration of f (the caller's u the initial guess, and for the mirrored model the buffer
// it works in) with O, of the model O's boundary chooses; null after a message when it cannot be
// built. The caller brackets it with an FftwSession.
std::unique_ptr<Restoration> BuildRestoration(float *u, const float *f, int Width, int Height,
                                              int NumChannels, const VeskOpt &O);

// Where the progress of a run goes: O's callback, with the estimate in u (Width x Height x
// NumChannels), the iterations counted from Before on.
struct RunReport {
    const VeskOpt &O;
    float *u;
    int Width, Height, NumChannels;
    int Before;
};

enum RunEnd { RUN_CONVERGED, RUN_LIMIT, RUN_STOPPED, RUN_DIVERGED };

// Iterates R from where it stands, at most MaxIter times: converged at the first iteration from
// the MinIterations-th on whose change falls below Tol and whose prior has been engaged for the
// last EngagedBeforeTest iterations (vesk_run.cpp); after every other one the estimate goes to
// the callback (Output first), which may stop the run. A divergence is reported (message and
// status). Iterations and Delta receive the count and the last change.
RunEnd Iterate(Restoration &R, int MinIterations, float Tol, int MaxIter, const RunReport &Report,
               int *Iterations, float *Delta);

// The final report of a run that ended with Result (1 converged, 2 at the limit) after
// Iterations, the last change Delta.
void ReportEnd(const RunReport &Report, int Result, int Iterations, float Delta);

// 1 with the message and the status when Delta says the estimate diverged.
bool Diverged(float Delta);

// TvRestore's run of R, built for u and f, after Before iterations of earlier runs that the
// progress reports count on from. Returns as TvRestore.
int RunRestoration(Restoration &R, float *u, const float *f, int Width, int Height, int NumChannels,
                   const VeskOpt &O, int Before = 0);

// TvRestore for one prior (not VESK_PRIOR_AUTO, which vesk_restore.cpp hands to prior:auto): the
// restoration built for O and run, in an FFTW session, with the status of the call.
int RestoreWith(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt &O);

#endif
