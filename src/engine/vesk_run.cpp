// The run driver: TvRestore's protocol for every model (the first report, the iterations with
// their grace, convergence and divergence, the final report), and the entry points that run it.
// The automatic lambda (vesk_auto.cpp) iterates through the same loop.
#include "vesk_run.h"

#include "basic.h"
#include "vesk_fftw.h"
#include "vesk_internal.h"

#include <cmath>
#include <cstring>

// The models' states as the driver steps them (vesk_setup.cpp, vesk_free.cpp).
std::unique_ptr<Restoration> MirrorRestorationOf(float *u, const float *f, int Width, int Height,
                                                 int NumChannels, const VeskOpt &O);
std::unique_ptr<Restoration> FreeRestorationOf(const float *u, const float *f, int Width, int Height,
                                               int NumChannels, const VeskOpt &O);

std::unique_ptr<Restoration> BuildRestoration(float *u, const float *f, int Width, int Height,
                                              int NumChannels, const VeskOpt &O)
{
    if (!u || !f || u == f || Width < 2 || Height < 2 || NumChannels < 1) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return nullptr;
    }
    return O.Boundary == VESK_BOUNDARY_FREE ? FreeRestorationOf(u, f, Width, Height, NumChannels, O)
                                            : MirrorRestorationOf(u, f, Width, Height, NumChannels, O);
}

bool Diverged(float Delta)
{
    // A NaN or an infinity anywhere in u makes the sum behind Delta NaN or infinite, so this one
    // test watches the whole estimate; an infinite Delta from finite values means changes beyond
    // 1e19 per pixel, a divergence all the same.
    if (std::isfinite(Delta))
        return false;
    Fail(KELVO_ERROR_DIVERGED, "The restoration diverged: the estimate is no longer finite.\n");
    return true;
}

RunEnd Iterate(Restoration &R, int MinIterations, float Tol, int MaxIter, const RunReport &Report,
               int *Iterations, float *Delta)
{
    const VeskOpt &O = Report.O;
    for (*Iterations = 0;;) {
        *Delta = R.Step();
        if (Diverged(*Delta))
            return RUN_DIVERGED;
        ++*Iterations;
        if (*Iterations >= MinIterations && *Delta < Tol)
            return RUN_CONVERGED;
        if (O.PlotFun) {
            R.Output(Report.u);
            if (!O.PlotFun(0, Report.Before + *Iterations, *Delta, Report.u, Report.Width,
                           Report.Height, Report.NumChannels, O.PlotContext))
                return RUN_STOPPED;
        }
        if (*Iterations >= MaxIter)
            return RUN_LIMIT;
    }
}

void ReportEnd(const RunReport &Report, int Result, int Iterations, float Delta)
{
    const VeskOpt &O = Report.O;
    if (O.PlotFun)
        O.PlotFun(Result, Iterations, Delta, Report.u, Report.Width, Report.Height,
                  Report.NumChannels, O.PlotContext);
}

namespace {

// TvRestore's run of R, built for u and f. Returns as TvRestore.
int RunRestoration(Restoration &R, float *u, const float *f, int Width, int Height, int NumChannels,
        const VeskOpt &O)
{
    const size_t NumEl = (size_t)Width * Height * NumChannels;
    if (R.NormF == 0.0f) {
        memcpy(u, f, sizeof(float) * NumEl);
        if (O.Range)
            RangeClamp(u, NumEl, O);
        return 1;
    }
    float Delta = O.Tol > 0.0f ? 1000.0f * O.Tol : 1000.0f;
    const RunReport Report{O, u, Width, Height, NumChannels, 0};
    RunEnd End = RUN_LIMIT;
    int Iterations = 0;
    if (O.PlotFun && !O.PlotFun(0, 0, Delta, u, Width, Height, NumChannels, O.PlotContext))
        End = RUN_STOPPED;
    else if (O.MaxIter >= 1)
        End = Iterate(R, R.FirstTest, O.Tol * R.TolShare, O.MaxIter, Report, &Iterations, &Delta);
    if (End == RUN_DIVERGED)
        return 0;
    R.WriteResult(u);
    if (End == RUN_STOPPED) {
        SetStatus(KELVO_ERROR_CANCELLED);
        return 2;
    }
    const int Result = End == RUN_CONVERGED ? 1 : 2;
    ReportEnd(Report, Result, End == RUN_CONVERGED ? Iterations : O.MaxIter, Delta);
    return Result;
}

int RestoreWith(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt &O)
{
    StatusCall Call;
    FftwSession Session(O);
    try {
        std::unique_ptr<Restoration> R = BuildRestoration(u, f, Width, Height, NumChannels, O);
        return Call.End(R ? RunRestoration(*R, u, f, Width, Height, NumChannels, O) : 0);
    } catch (...) {
        ReportException();
        return Call.End(0);
    }
}

} // namespace

int TvRestore(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt)
{
    return RestoreWith(u, f, Width, Height, NumChannels, Opt ? *Opt : VeskDefaultOpt);
}

int TvRestoreFree(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt)
{
    VeskOpt O = Opt ? *Opt : VeskDefaultOpt;
    O.Boundary = VESK_BOUNDARY_FREE;
    return RestoreWith(u, f, Width, Height, NumChannels, O);
}

float VeskConvergenceTol(const VeskOpt *Opt)
{
    const VeskOpt &O = Opt ? *Opt : VeskDefaultOpt;
    return O.Boundary == VESK_BOUNDARY_FREE ? O.Tol * FreeSolverTolFactor() : O.Tol;
}
