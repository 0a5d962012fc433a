// The run driver: TvRestore's protocol for every model (the first report, the iterations with
// their grace, convergence and divergence, the final report), and the entry points that run it.
// The automatic lambda (vesk_auto.cpp) iterates through the same loop.
#include "vesk_run.h"

#include "basic.h"
#include "vesk_fftw.h"
#include "vesk_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

// The models' states as the driver steps them (vesk_setup.cpp, vesk_free.cpp); Missing, when
// not null, marks the pixels of the free-boundary model's picture that were not observed.
std::unique_ptr<Restoration> MirrorRestorationOf(float *u, const float *f, int Width, int Height,
                                                 int NumChannels, const VeskOpt &O);
std::unique_ptr<Restoration> FreeRestorationOf(const float *u, const float *f, int Width, int Height,
                                               int NumChannels, const VeskOpt &O, const uint8_t *Missing);

namespace {

// A picture with missing pixels (NaN in any channel): they get no weight in the fidelity term, so
// the prior fills them, and a value that the arithmetic can carry, the mean of the observed
// pixels of their channel, in the observation and the initial guess. The mirrored model weighs
// the pixels through a varying lambda (lambda where observed, 0 where missing), which it keeps in
// step with lambda; the free-boundary model has a weight per pixel of its own.
class MissingPixels : public Restoration {
public:
    // 0 after a message (or with the status of a bad argument) when the run cannot be built.
    bool Build(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt &O)
    {
        const size_t Plane = (size_t)Width * Height, N = Plane * NumChannels;
        Missing.assign(Plane, 0);
        for (size_t i = 0; i < N; i++)
            if (std::isnan(f[i]))
                Missing[i % Plane] = 1;
        Filled.assign(f, f + N);
        for (int k = 0; k < NumChannels; k++) {
            double Sum = 0;
            size_t Seen = 0;
            for (size_t i = 0; i < Plane; i++)
                if (!Missing[i]) {
                    Sum += f[Plane * k + i];
                    Seen++;
                }
            if (Seen == 0) {
                Fail(KELVO_ERROR_INVALID_ARGUMENT, "The picture has no observed pixel (all are NaN).\n");
                return false;
            }
            // The sparse prior shrinks towards the median of what the model is given: filled with
            // the observed median, the picture keeps it however much of it is missing.
            const float Fill = O.Prior == VESK_PRIOR_SPARSE ? ObservedMedian(f + Plane * k, Plane)
                                                            : (float)(Sum / (double)Seen);
            for (size_t i = 0; i < Plane; i++)
                if (Missing[i])
                    Filled[Plane * k + i] = u[Plane * k + i] = Fill;
        }
        VeskOpt Inner = O;
        if (O.Boundary == VESK_BOUNDARY_FREE) {
            Model = FreeRestorationOf(u, Filled.data(), Width, Height, NumChannels, Inner, Missing.data());
        } else if (O.VaryingLambda && (O.LambdaWidth != Width || O.LambdaHeight != Height)) {
            // The set-up refuses the mismatch with its message.
            Model = MirrorRestorationOf(u, Filled.data(), Width, Height, NumChannels, O);
        } else {
            // Lambda's own checks first: the weights made from it would be refused in other words.
            if (!O.VaryingLambda && !CheckParameters(O, 1, 0))
                return false;
            Caller = O.VaryingLambda;
            Weights.resize(Plane);
            Weigh(O.Lambda);
            VeskSetVaryingLambda(&Inner, Weights.data(), Width, Height);
            Model = MirrorRestorationOf(u, Filled.data(), Width, Height, NumChannels, Inner);
        }
        if (!Model)
            return false;
        NormF = Model->NormF;
        FirstTest = Model->FirstTest;
        TolShare = Model->TolShare;
        return true;
    }
    float Step() override { return Model->Step(); }
    bool SetLambda(float Lambda) override
    {
        if (!Model->SetLambda(Lambda))
            return false;
        if (!Weights.empty() && !Caller)
            Weigh(Lambda);
        return true;
    }
    void Blurred(float *Ku) override { Model->Blurred(Ku); }
    void Output(float *u) override { Model->Output(u); }
    void WriteResult(float *u) override { Model->WriteResult(u); }
    bool PriorDormant() override { return Model->PriorDormant(); }

private:
    // The fidelity weight of each pixel: lambda (or the caller's) where observed, none where not.
    void Weigh(float Lambda)
    {
        for (size_t i = 0; i < Weights.size(); i++)
            Weights[i] = Missing[i] ? 0.0f : Caller ? Caller[i] : Lambda;
    }

    std::vector<uint8_t> Missing;
    std::vector<float> Filled, Weights;
    const float *Caller = nullptr; // the caller's varying lambda, if any
    std::unique_ptr<Restoration> Model;
};

// Once the prior engages, the iteration moves away from the quadratic minimiser it had settled
// on, slowly at first, as after a change of lambda: a small change says little until it has gone
// on for a while. Blocking only the dormant iterations would let a run stop right after its first
// pixels engage, with the result it had while dormant.
constexpr int EngagedBeforeTest = 10;

bool HasMissing(const float *f, size_t Count)
{
    for (size_t i = 0; i < Count; i++)
        if (std::isnan(f[i]))
            return true;
    return false;
}

} // namespace

std::unique_ptr<Restoration> BuildRestoration(float *u, const float *f, int Width, int Height,
                                              int NumChannels, const VeskOpt &O)
{
    if (!u || !f || u == f || Width < 2 || Height < 2 || NumChannels < 1) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return nullptr;
    }
    // A picture beyond what the transforms index is refused by the model's set-up, before its
    // pixels are looked at.
    const bool Indexable = 4 * (int64_t)Width * Height * NumChannels <= std::numeric_limits<int>::max();
    if (Indexable && HasMissing(f, (size_t)Width * Height * NumChannels)) {
        std::unique_ptr<MissingPixels> R(new MissingPixels);
        if (!R->Build(u, f, Width, Height, NumChannels, O))
            return nullptr;
        return R;
    }
    return O.Boundary == VESK_BOUNDARY_FREE
               ? FreeRestorationOf(u, f, Width, Height, NumChannels, O, nullptr)
               : MirrorRestorationOf(u, f, Width, Height, NumChannels, O);
}

bool AllZero(const float *Split, size_t Count)
{
    for (size_t i = 0; i < Count; i++)
        if (Split[i] != 0.0f)
            return false;
    return true;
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
    int LastDormant = -EngagedBeforeTest;
    for (*Iterations = 0;;) {
        *Delta = R.Step();
        if (Diverged(*Delta))
            return RUN_DIVERGED;
        ++*Iterations;
        if (R.PriorDormant())
            LastDormant = *Iterations;
        if (*Iterations >= MinIterations && *Delta < Tol &&
            *Iterations - LastDormant >= EngagedBeforeTest)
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

int RunRestoration(Restoration &R, float *u, const float *f, int Width, int Height, int NumChannels,
                   const VeskOpt &O, int Before)
{
    const size_t NumEl = (size_t)Width * Height * NumChannels;
    if (R.NormF == 0.0f) {
        // A picture of zeros, where it was observed, is its own restoration.
        for (size_t i = 0; i < NumEl; i++)
            u[i] = std::isnan(f[i]) ? 0.0f : f[i];
        if (O.Range)
            RangeClamp(u, NumEl, O);
        return 1;
    }
    float Delta = O.Tol > 0.0f ? 1000.0f * O.Tol : 1000.0f;
    const RunReport Report{O, u, Width, Height, NumChannels, Before};
    RunEnd End = RUN_LIMIT;
    int Iterations = 0;
    if (O.PlotFun && !O.PlotFun(0, Before, Delta, u, Width, Height, NumChannels, O.PlotContext))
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
    ReportEnd(Report, Result, Before + (End == RUN_CONVERGED ? Iterations : O.MaxIter), Delta);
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
        // ReportException lets the unwinding that ends a thread go on (pthread_exit, as Python
        // ends a daemon thread in its progress callback at exit).
        ReportException();
        return Call.End(0);
    }
}

float VeskConvergenceTol(const VeskOpt *Opt)
{
    const VeskOpt &O = Opt ? *Opt : VeskDefaultOpt;
    return O.Boundary == VESK_BOUNDARY_FREE ? O.Tol * FreeSolverTolFactor() : O.Tol;
}
