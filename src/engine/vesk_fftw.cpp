#include "vesk_fftw.h"

#include <fftw3.h>

#include <mutex>

namespace {

std::mutex Planner;
bool ThreadsReady = false;   // under Planner
int Restorations = 0;        // under Planner: restorations between Begin and End

} // namespace

std::mutex &PlannerLock(void)
{
    return Planner;
}

int FftwThreadsReady(void)
{
    std::lock_guard<std::mutex> Guard(Planner);
    if (!ThreadsReady) {
        if (!fftwf_init_threads())
            return 0;
        fftwf_make_planner_thread_safe();
        ThreadsReady = true;
    }
    return 1;
}

void SetPlanThreads(int Threads)
{
    if (ThreadsReady)
        fftwf_plan_with_nthreads(Threads > 1 ? Threads : 1);
}

void DestroyPlan(fftwf_plan Plan)
{
    if (!Plan)
        return;
    std::lock_guard<std::mutex> Guard(Planner);
    fftwf_destroy_plan(Plan);
}

void FftwRestorationBegin(void)
{
    std::lock_guard<std::mutex> Guard(Planner);
    Restorations++;
}

namespace {

// With the planner lock held.
void CleanupIfIdle()
{
    if (Restorations > 0)
        return;
    // fftwf_cleanup() would drop the threaded solvers that fftwf_init_threads() registered; the
    // next fast restoration registers them again.
    if (ThreadsReady) {
        fftwf_cleanup_threads();
        ThreadsReady = false;
    } else {
        fftwf_cleanup();
    }
}

} // namespace

void FftwRestorationEnd(bool Cleanup)
{
    std::lock_guard<std::mutex> Guard(Planner);
    if (Restorations > 0)
        Restorations--;
    if (Cleanup)
        CleanupIfIdle();
}

void FftwCleanupIfIdle(void)
{
    std::lock_guard<std::mutex> Guard(Planner);
    CleanupIfIdle();
}
