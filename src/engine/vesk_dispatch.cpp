// Which mode's step runs: each step of a mirrored-model iteration as exact mode computes it (the
// steps of vesk_steps.cpp, whole, and FFTW's plans) or as fast mode does (vesk_fast.cpp: the same
// steps over rows on its threads, its own transforms). The paths and the driver call these; the
// second-order prior's own steps are chosen by the driver.
#include "vesk_internal.h"

#include "vesk_fftw.h"

int SolverPlanThreads(const SolverState *S)
{
    return S->Fast ? FastPlanThreads(S) : 1;
}

unsigned SolverPlanFlags(const SolverState *S)
{
    return S->Fast ? FastPlanFlags(S) : ExactPlanFlags;
}

void SolverExecute(SolverState *S, int Which)
{
    if (S->Fast && FastExecute(S, Which))
        return;
    const fftwf_plan Plans[] = {S->DataForward, S->DataInverse, S->SolveForward, S->SolveInverse};
    fftwf_execute(Plans[Which]);
}

float SolverUUpdate(SolverState *S)
{
    return S->Fast ? FastUUpdate(S) : UUpdate(S);
}

void SolverDStep(SolverState *S)
{
    if (!S->Fast) {
        DUpdate(S);
        return;
    }
    SolverForRows(S, S->Height, S->Width * S->NumChannels,
                  [S](int Begin, int End) { DUpdateRows(S, Begin, End); });
}

void SolverRangeStep(SolverState *S)
{
    SolverForRows(S, S->Height * S->NumChannels, S->Width,
                  [S](int Begin, int End) { RangeStepRows(S, Begin, End); });
}
