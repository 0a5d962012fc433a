// FFTW's global state, shared by every restoration in the process. Private to the engine.
//
// FFTW's planner, its thread count for new plans and fftwf_cleanup() are process-wide. Exact mode
// plans as it always has (FFTW_ESTIMATE, one thread); fast mode may run several restorations at
// once, so every plan is made and destroyed under one lock, with the thread count set inside it,
// and fftwf_cleanup() runs only when no restoration is left that could still hold a plan.
#ifndef KELVO_VESK_FFTW_H
#define KELVO_VESK_FFTW_H

#include "vesk.h"

#include <fftw3.h>

#include <memory>
#include <mutex>

// Exact mode's planner flags, for every plan it makes: estimate mode keeps planning free of trial
// runs and the same everywhere, and every plan may overwrite its input, since the solvers refill
// their inputs before each execution.
constexpr unsigned ExactPlanFlags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;

// The flags of a restoration's iteration plans: exact mode's, but measured in fast mode with
// PlanMeasure.
inline unsigned PlanFlagsFor(const VeskOpt &Opt)
{
    return Opt.Fast && Opt.PlanMeasure ? FFTW_MEASURE | FFTW_DESTROY_INPUT : ExactPlanFlags;
}

// Held while a plan is made or destroyed.
std::mutex &PlannerLock(void);

// Makes FFTW's threads and its planner's thread safety ready (once per process), for fast mode.
// 0 when FFTW's threads cannot be initialised.
int FftwThreadsReady(void);

// Sets the thread count of the plans made next; the planner lock must be held. Does nothing
// while FFTW's threads were never made ready and Threads is 1, so that exact mode alone never
// touches them.
void SetPlanThreads(int Threads);

// The threads worth giving FFTW for transforms of planes of PlaneElements values, out of
// Threads: FFTW's threaded plans lose to its single-threaded ones below planes of about
// 512 x 512 (measured with FFTW 3.3.10, 1 and 4 threads, gray and colour), and with FFTW_ESTIMATE
// some small sizes take a hundred times as long.
inline int FftThreadsFor(int Threads, double PlaneElements)
{
    return PlaneElements >= 262144.0 ? Threads : 1;
}

// Calls Make() under the planner lock, new plans spread over Threads threads.
template <typename F> fftwf_plan MakePlan(int Threads, F &&Make)
{
    std::lock_guard<std::mutex> Guard(PlannerLock());
    SetPlanThreads(Threads);
    return Make();
}

// fftwf_destroy_plan under the planner lock; null is ignored.
void DestroyPlan(fftwf_plan Plan);

struct PlanDeleter {
    void operator()(fftwf_plan_s *Plan) const { DestroyPlan(Plan); }
};
using PlanPtr = std::unique_ptr<fftwf_plan_s, PlanDeleter>;

// For blocks from fftwf_malloc.
struct FftwFree {
    void operator()(void *p) const { fftwf_free(p); }
};

// Brackets a restoration. FftwRestorationEnd calls fftwf_cleanup() when no other restoration is
// under way, which returns FFTW to its initial state as exact mode always has, unless Cleanup is
// false (the options' FftwCleanup, for programs that keep FFTW plans of their own).
void FftwRestorationBegin(void);
void FftwRestorationEnd(bool Cleanup = true);
// fftwf_cleanup() when no restoration is under way (for states released outside of one).
void FftwCleanupIfIdle(void);

// A restoration's bracket, for the engine's entry points.
class FftwSession {
public:
    explicit FftwSession(const VeskOpt &Opt) : Cleanup(Opt.FftwCleanup != 0) { FftwRestorationBegin(); }
    ~FftwSession() { FftwRestorationEnd(Cleanup); }
    FftwSession(const FftwSession &) = delete;
    FftwSession &operator=(const FftwSession &) = delete;

private:
    const bool Cleanup;
};

#endif
