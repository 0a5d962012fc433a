// The mirrored model's two paths and what vesk.cpp's set-up shares with them. SolverSetup
// (vesk.cpp) sizes the workspace and chooses the path; each path's file builds its transforms
// and solves the linear step its own way: the DCT path (vesk_dct.cpp) on the picture's own grid
// for kernels symmetric about their centre, the Fourier path (vesk_fourier.cpp) on the mirrored
// 2W x 2H extension for any other. Private to those three files.
#ifndef KELVO_VESK_PATHS_H
#define KELVO_VESK_PATHS_H

#include "vesk_solver.h"

#include <cstddef>
#include <cstdint>

// Every plan may overwrite its input: the solvers refill their inputs before each execution, and
// estimate mode keeps planning free of trial runs.
static const unsigned PlanFlags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;

// The byte count of every buffer one restoration allocates, worked out in one place (vesk.cpp's
// WorkspaceFor) for the set-up and for VeskRestoreBytes, so that the two cannot drift apart.
// Counted in 64 bits.
struct WorkspaceBytes {
    uint64_t d, dMinusB;
    uint64_t z, zMinusB; // 0 without z
    uint64_t w, wMinusB; // 0 without a range
    uint64_t DataHat, SolveHat, DataBuf, SolveBuf, KernelHat; // from fftwf_malloc
    uint64_t DenomHat;
    uint64_t Tgv; // the second-order prior's fields and transforms; 0 without it
};

// The set-up both paths share (vesk.cpp). AllocTransformBuffers allocates S's transform buffers
// and denominators as B sizes them for the chosen path (fast mode also faults their pages in); 0
// after a message naming the one that failed.
int AllocTransformBuffers(SolverState *S, const WorkspaceBytes &B);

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
