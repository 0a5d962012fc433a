// prior:auto's entry points (vesk_prior_auto.cpp) for the automatic choice of lambda
// (vesk_auto.cpp) and the restorations' entry points (vesk_restore.cpp).
#ifndef KELVO_VESK_PRIOR_AUTO_H
#define KELVO_VESK_PRIOR_AUTO_H

#include "vesk.h"
#include "vesk_gcv.h"

// The prior of O (and its weight) into R.
void SetChosen(VeskAutoResult *R, const VeskOpt &O);
// The joint choice of prior and lambda after TV's search, Tv and TvFound its run and result, into
// u; TvOpt's prior is TV, Eps the twin's perturbation. Returns as TvRestoreAuto.
int ChoosePriorAndRestore(AutoRun &Tv, const SearchResult &TvFound, float *u, const float *f,
                          int Width, int Height, int NumChannels, const VeskOpt &TvOpt,
                          const LambdaBounds &Bounds, float Eps, VeskAutoResult *R);
// TvRestorePriorAuto's work (R not null), its states released by their owners when an exception
// leaves.
int RestorePriorAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                     const VeskOpt &O, VeskAutoResult *R);

#endif
