// The engine's helpers (vesk_workspace.cpp): what every part of the engine needs to build and run
// a mirrored-model state, beneath all of them. Private to the engine and its tests.
#ifndef KELVO_VESK_WORKSPACE_H
#define KELVO_VESK_WORKSPACE_H

#include "vesk_solver.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// The byte count of every buffer one restoration allocates, worked out in one place
// (WorkspaceFor, completed by the set-up's WorkspaceOfRun with the prior's share) for the set-up
// and for VeskRestoreBytes, so that the two cannot drift apart. Counted in 64 bits.
struct WorkspaceBytes {
    uint64_t d, dMinusB;
    uint64_t z, zMinusB; // 0 without z
    uint64_t w, wMinusB; // 0 without a range
    uint64_t DataHat, SolveHat, DataBuf, SolveBuf, KernelHat; // from fftwf_malloc
    uint64_t DenomHat;
    uint64_t Tgv; // the second-order prior's fields and transforms; 0 without it
};

// Fills B (Tgv 0) for a Width x Height x NumChannels run on the chosen path (Dct: the DCT path),
// with z where SplitZ and w where Range. 0 when the image is too large: the transforms index a
// whole padded image with int, and every buffer has to fit in size_t.
int WorkspaceFor(WorkspaceBytes *B, int Width, int Height, int NumChannels, int SplitZ, bool Dct,
                 int Range);
// Everything one run needs: the buffers and an allowance for FFTW's plans.
double WorkspaceTotal(const WorkspaceBytes &B);

// Whether a record's NoiseModel names one of the models (callers may store any number).
inline bool KnownNoiseModel(int Model)
{
    return Model >= NOISE_L2 && Model <= NOISE_POISSON;
}

// Whether the run splits z = Ku off: the Laplace and Poisson models and a varying lambda need it.
// The one place that decides it for the mirrored model (the free-boundary model always splits).
inline int SplitsZ(const VeskOpt &O)
{
    return (O.NoiseModel != NOISE_L2 || O.VaryingLambda) ? 1 : 0;
}

// Allocates S's transform buffers and denominators as B sizes them for the chosen path (fast
// mode also faults their pages in); 0 after a message naming the one that failed.
int AllocTransformBuffers(SolverState *S, const WorkspaceBytes &B);
// The restoration's allocations, each with its message on failure (null then): FftwAlloc from
// fftwf_malloc (free with fftwf_free) for the transform buffers; AllocNamed from malloc, naming
// the buffer. ReportPlanningFailure says that S's transforms could not be planned, since the
// planners themselves say nothing.
void *FftwAlloc(uint64_t Bytes);
void *AllocNamed(uint64_t Bytes, const char *What);
void ReportPlanningFailure(const SolverState *S);

// The checks TvRestore makes before it allocates, each with its message: a kernel with elements
// and a finite positive sum; lambda (without a varying one), gamma1, gamma2 (where z is split),
// tol, and LambdaCount varying weights. 1 when the run may go on.
int CheckKernel(const VeskOpt &Opt);
int CheckParameters(const VeskOpt &O, int SplitZ, size_t LambdaCount);

// The range's penalty weight: Opt.Gamma3, or when that is 0 one chosen from the fidelity's weight
// (lambda, or gamma2 where z is split).
float RangeGamma3(const VeskOpt &Opt, int SplitZ);

// Rows of at least this many elements make a chunk of fast mode's passes: below it, waking a
// thread costs more than the work it would take over.
constexpr size_t RowChunkElements = 16384;

// Runs Fun(Row0, Row1) over the rows [0, Rows) of Width elements each: at once in exact mode, in
// chunks on the pool's threads in fast mode.
void SolverForRows(SolverState *S, int Rows, int Width, const std::function<void(int, int)> &Fun);
// Block := zeros; in fast mode its pages faulted in on every thread (and as huge pages where the
// system allows), so that no pass later takes the faults on one thread.
void SolverFirstTouch(SolverState *S, void *Block, size_t Bytes);
// d := 0 and dMinusB := 0, as a run starts.
void SolverClearSplit(SolverState *S);

#endif
