// The mirrored model's two paths. SolverSetup (vesk_setup.cpp) sizes the workspace and chooses
// the path; each path's file builds its transforms and solves the linear step its own way: the
// DCT path (vesk_dct.cpp) on the picture's own grid for kernels symmetric about their centre, the
// Fourier path (vesk_fourier.cpp) on the mirrored 2W x 2H extension for any other. Private to
// the engine.
#ifndef KELVO_VESK_PATHS_H
#define KELVO_VESK_PATHS_H

#include "vesk_workspace.h"

#include <cstddef>
#include <cstdint>

// The DCT path (vesk_dct.cpp). SetupDct builds S's transforms (S's other buffers allocated, Alpha
// and Beta set): the buffers of B, the kernel's eigenvalues, the denominators, the plans, and
// without z the fidelity term; 0 on failure. DctDenominators and DctPrecompute recompute
// the denominators and the fidelity term from S's Alpha and Beta, for a change of lambda.
int SetupDct(SolverState *S, const WorkspaceBytes &B);
void DctDenominators(SolverState *S);
void DctPrecompute(SolverState *S);

// The Fourier path (vesk_fourier.cpp), as the DCT path's: SetupFourier also sets the extension's
// size (ExtWidth x ExtHeight, 2W x 2H). FourierPlaneCount is the number of complex coefficients
// of one plane of its transforms, the W + 1 non-redundant columns of each of the 2H rows.
int SetupFourier(SolverState *S, const WorkspaceBytes &B);
void FourierDenominators(SolverState *S);
void FourierPrecompute(SolverState *S);
size_t FourierPlaneCount(const SolverState *S);

#endif
