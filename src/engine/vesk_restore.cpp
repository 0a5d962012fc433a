// The restorations' entry points: TvRestore and TvRestoreFree run the restoration of one prior
// (vesk_run.cpp) or, with prior:auto, its choice at the record's lambda (vesk_prior_auto.cpp);
// VeskRestoreBytes counts what either holds.
#include "vesk.h"

#include "basic.h"
#include "vesk_internal.h"
#include "vesk_run.h"

int TvRestore(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt)
{
    if (Opt && Opt->Prior == VESK_PRIOR_AUTO)
        return TvRestorePriorAuto(u, f, Width, Height, NumChannels, Opt, nullptr);
    return RestoreWith(u, f, Width, Height, NumChannels, Opt ? *Opt : VeskDefaultOpt);
}

int TvRestoreFree(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt)
{
    VeskOpt O = Opt ? *Opt : VeskDefaultOpt;
    O.Boundary = VESK_BOUNDARY_FREE;
    if (O.Prior == VESK_PRIOR_AUTO)
        return TvRestorePriorAuto(u, f, Width, Height, NumChannels, &O, nullptr);
    return RestoreWith(u, f, Width, Height, NumChannels, O);
}

int VeskRestoreBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    // TvRestore with prior:auto compares the candidates, whose runs it holds as TvRestoreAuto does.
    if (Opt && Opt->Prior == VESK_PRIOR_AUTO)
        return Call.End(PriorAutoBytes(Width, Height, NumChannels, *Opt, Bytes));
    return Call.End(CountRestoreBytes(Width, Height, NumChannels, Opt, Bytes));
}
