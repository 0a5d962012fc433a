// The engine's own steps beyond TvRestore's single run, for the parts of the engine that drive a
// SolverState themselves (the automatic choice of lambda). Not part of the interface.
#ifndef KELVO_VESK_INTERNAL_H
#define KELVO_VESK_INTERNAL_H

#include "vesk.h"

// Releases what S owns, like SolverRelease, but leaves FFTW's planner as it is, so that another
// state's plans stay valid. The last state released calls fftwf_cleanup() (or SolverRelease).
void SolverReleaseBuffers(SolverState *S);

// Changes the fidelity weight of a state built by SolverSetup, keeping u, d and z and their
// Bregman terms, so that the iteration continues from where it stands. 0 for a lambda that is
// not positive and finite (nothing changed).
int SolverSetLambda(SolverState *S, float Lambda);

// Ku := the kernel applied to the planar picture u (S's size) with mirrored borders, through the
// state's own transforms. Uses the solve buffers, which the next iteration refills.
void SolverBlur(SolverState *S, const float *u, float *Ku);

#endif
