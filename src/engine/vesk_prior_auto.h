// prior:auto's entry points (vesk_prior_auto.cpp) for the automatic choice of lambda
// (vesk_auto.cpp) and the restorations' entry points (vesk_restore.cpp).
#ifndef KELVO_VESK_PRIOR_AUTO_H
#define KELVO_VESK_PRIOR_AUTO_H

#include "vesk.h"
#include "vesk_gcv.h"

// The prior of O (and its weight) into R.
void SetChosen(VeskAutoResult *R, const VeskOpt &O);
// What prior:auto chose with lambda:auto: the options of the prior (TvOpt's but for the prior and
// its weight), the criterion's minimiser in log lambda, and the iterations and evaluations of the
// search and the choice together.
struct PriorChoice {
    VeskOpt Opt;
    double LogLambda;
    int Iterations, Evaluations;
};
// The joint choice of prior and lambda after TV's search, Tv and TvFound its run and result, u
// TV's estimate; TvOpt's prior is TV, Eps the twin's perturbation. 1 with *Choice; 2 when the
// callback stopped it (u then TV's estimate, the status set); 0 on failure (reported).
int ChoosePrior(AutoRun &Tv, const SearchResult &TvFound, float *u, const float *f, int Width,
                int Height, int NumChannels, const VeskOpt &TvOpt, const LambdaBounds &Bounds,
                float Eps, PriorChoice *Choice);
// TvRestorePriorAuto's work (R not null), its states released by their owners when an exception
// leaves.
int RestorePriorAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                     const VeskOpt &O, VeskAutoResult *R);

#endif
