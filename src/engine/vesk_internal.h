// The engine's private interface between its files: the element-wise steps (vesk_steps.cpp), fast
// mode's side (vesk_fast.cpp), the choice between the two (vesk_dispatch.cpp), the second-order
// prior (vesk_tgv.cpp) and the state's set-up (vesk_setup.cpp). Not part of the library's
// interface; the tests include it to check the steps one by one.
#ifndef KELVO_VESK_INTERNAL_H
#define KELVO_VESK_INTERNAL_H

#include "vesk_solver.h"
#include "vesk_workspace.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

class WorkerPool;

// The z-step of each noise model for one element, in the order of operations the engine keeps:
// P = Ku, F = f, Z = z, T = z - b (updated with z), o = the element's lambda / gamma2.
inline void ZStepL2(float P, float F, float &Z, float &T, float o)
{
    const float v = (P + Z) - T;
    const float zNew = (v + F * o) / (o + 1.0f);
    T = (((zNew + zNew) - Z) - P) + T;
    Z = zNew;
}

// Mask ? a : b, bit by bit. Both sides are computed anyway, so that loops around it stay free of
// branches: the compiler may not turn a choice between floating-point operations into one.
inline float Choose(uint32_t Mask, float a, float b)
{
    uint32_t A, B;
    memcpy(&A, &a, sizeof A);
    memcpy(&B, &b, sizeof B);
    const uint32_t R = (A & Mask) | (B & ~Mask);
    float r;
    memcpy(&r, &R, sizeof r);
    return r;
}

inline uint32_t MaskOf(bool Condition)
{
    return Condition ? ~0u : 0u;
}

// The soft threshold of r at o around F: (F - o) + r above o, (F + o) + r below -o, else F.
inline void ZStepL1(float P, float F, float &Z, float &T, float o)
{
    const float r = ((P - F) + Z) - T;
    const float zNew = Choose(MaskOf(r > o), (F - o) + r, Choose(MaskOf(r < -o), (F + o) + r, F));
    T = (((zNew + zNew) - Z) - P) + T;
    Z = zNew;
}

inline void ZStepPoisson(float P, float F, float &Z, float &T, float o)
{
    const float v = (P + Z) - T;
    const float c = (v - o) * 0.5f;
    const float zNew = c + sqrtf(c * c + F * o);
    T = (((zNew + zNew) - Z) - P) + T;
    Z = zNew;
}

// VeskRestoreBytes for one prior (not VESK_PRIOR_AUTO): the workspace of the run Opt selects.
int CountRestoreBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes);
// The bytes of a prior:auto restoration (Opt.Prior VESK_PRIOR_AUTO), at a fixed lambda or not:
// the candidates' runs it holds at once (vesk_prior_auto.cpp). 0 for arguments it cannot count.
int PriorAutoBytes(int Width, int Height, int NumChannels, const VeskOpt &Opt, double *Bytes);

// The median of the Count values of f that are not NaN, 0 without any: the sparse prior's
// background (the level of a dark sky, however bright its sources), per channel.
float ObservedMedian(const float *f, size_t Count);

// The iterations before a Huber-TV run may count as converged: its d-step's Bregman terms settle
// towards their fixed point by T / (Eps + T) an iteration (T = 1 / Gamma1) where the gradient lies
// in the quadratic piece, so until they have a gradient above Epsilon is not yet known to be an
// edge (the change per iteration dips, then rises once the terms carry such pixels past the
// knee). The count brings them within 5% of it, at most 30 (a tiny Epsilon, TV's limit, leaves
// the rest to the dormant rule); 0 for other priors.
int HuberSettleIterations(const VeskOpt &O);

// The element-wise passes over a range of rows, for the fast mode's threads: rows of the picture
// (DUpdateRows, every channel of each), or rows of all the planes in turn, row r being row
// r % Height of plane r / Height (the others). The whole passes are these over every row; the
// arithmetic of each element is the same either way.
void DUpdateRows(SolverState *S, int Row0, int Row1);
void DivergenceRows(float *Dest, int DestWidth, int DestHeight, const NumVec2 *Field, int Width,
                    int Height, int Row0, int Row1);
void SymmetricPaddingRows(float *Dest, const float *Src, int Width, int Height, int Row0, int Row1);
// The linear step's solution coefficient by coefficient, between the forward and the inverse
// transform, in the u-solvers without z of both paths (UDeconvDct, UDeconvFourier).
void DivideByDenominator(float *Solve, const float *Data, const float *Denom, size_t PlaneCount,
                         int Parts, int NumChannels);
// The range's split (Opt.Range), over rows of all the planes: SolveBuf -= Beta wMinusB (SolveBuf
// holding planes of DestWidth x DestHeight), the linear step's share of it; the projection of w with its Bregman term. RangeClamp puts Count
// values of an estimate in Opt's range, for the result.
void RangeRhsRows(SolverState *S, int DestWidth, int DestHeight, int Row0, int Row1);
void RangeStepRows(SolverState *S, int Row0, int Row1);
void RangeClamp(float *u, size_t Count, const VeskOpt &Opt);
// The range's step for the iteration loops: exact mode's, or fast mode's on its threads.
void SolverRangeStep(SolverState *S);
// The z-step of S's noise model.
void ZSolveRows(SolverState *S, int Row0, int Row1);

// Fast mode (Opt.Fast): the worker pool and the transforms of a mirrored-path state, and the
// steps that use them. FastSetup runs in SolverSetup before the transforms are planned (0 after a
// message on failure); FastRelease in SolverReleaseBuffers.
int FastSetup(SolverState *S);
// Fast mode's threads for Opt: the pool (Opt.Threads, or one per processor) and FFTW's threads. 0
// after a message when they cannot be had.
int FastThreadsStart(const VeskOpt &Opt, std::unique_ptr<WorkerPool> *Pool, int *Threads);
void FastRelease(SolverState *S);
// After the plans are made: keeps what measuring them taught FFTW, for later runs.
void FastPlanned(SolverState *S);
// The DCT path's transforms in fast mode, in place of exact mode's REDFT plans. 0 on failure.
int FastDctPlans(SolverState *S);
// The Fourier path's in fast mode: besides its plans, the DCT that gives the forward transforms
// of mirrored extensions. 0 on failure.
int FastFourierPlans(SolverState *S);
// Fast mode on the Fourier path: Hat := the spectrum of the mirrored extension of Picture (the
// state's size), as DATA_FORWARD gives it from the padded picture, through DataBuf. 0 (nothing
// done) elsewhere.
int FastSpectrumOfMirrored(SolverState *S, const float *Picture, float *Hat);
// The kernel's DCT eigenvalues from its folded quarter ((W + 1) x (H + 1), nonzero in its first
// Rows x Cols corner) by direct sums of cosines, in place of a DCT-I of the whole grid, which
// FFTW plans slowly for the odd sizes W + 1 and H + 1. 0 (nothing written) when the corner is too
// large for that to pay or reaches the far edges.
int FastDctKernel(SolverState *S, const float *Quarter, int Rows, int Cols);
// What fast mode allocates beyond exact mode's buffers, in bytes (Dct: the DCT path; Threads as
// in the record, 0 for one per processor).
double FastExtraBytes(int Width, int Height, int NumChannels, int Dct, int Threads);
// The threads and the FFTW flags S's plans are made with (vesk_dispatch.cpp): one thread and
// exact mode's flags in exact mode.
int SolverPlanThreads(const SolverState *S);
unsigned SolverPlanFlags(const SolverState *S);
// Runs one of S's four transforms (fast mode may run them its own way).
enum { DATA_FORWARD, DATA_INVERSE, SOLVE_FORWARD, SOLVE_INVERSE };
void SolverExecute(SolverState *S, int Which);
// Fast mode's side of those: its threads and flags, and the transforms it runs its own way (1
// when it ran Which, 0 when FFTW's plan is to).
int FastPlanThreads(const SolverState *S);
unsigned FastPlanFlags(const SolverState *S);
int FastExecute(SolverState *S, int Which);
// Fast mode on the Fourier path: Buf := the first Height rows of every plane of the inverse of
// Hat, laid out and aligned as SolveHat and SolveBuf (Hat destroyed), as SOLVE_INVERSE computes
// them. 0 (nothing done) elsewhere; with null arrays it only tells whether it could.
int FastQuarterInverse(SolverState *S, float *Hat, float *Buf);
// Fast mode on the DCT path: its cosine transforms of the state's size (vesk_fastdct.h), for
// other fields of that size. Null elsewhere.
struct FastDct *FastDctOf(SolverState *S);
// Fast mode on the Fourier path: Hat := the spectrum of the mirrored extension of Buf's planes of
// the picture's size (held one after another; Buf destroyed), as MirroredForward gives it. 1 when
// done; 0 elsewhere, and with null arrays it only tells whether it could.
int FastMirroredSpectrum(SolverState *S, float *Buf, float *Hat);
// The steps of one iteration, for TvRestore and the automatic lambda: exact mode's DUpdate, the
// chosen u- and z-solvers, or fast mode's parallel ones (the second-order prior's own split step
// is TgvSplitStep).
void SolverDStep(SolverState *S);
float FastUSolve(SolverState *S);
void FastZSolve(SolverState *S);
float FastUUpdate(SolverState *S);

// u := the solution in SolveBuf (rows of ExtWidth), and the change relative to NormF: UUpdate in
// exact mode, summed per chunk on the threads in fast mode.
float SolverUUpdate(SolverState *S);

// The second-order prior (Opt.Prior == VESK_PRIOR_TGV; vesk_tgv.cpp). TgvSetup builds S->Tgv once
// the state's own transforms are planned (Dct: the DCT path), v and e at zero; 0 after a message.
// TgvSplitStep takes SolverDStep's place (d = shrink(grad u - v + b), e = shrink(E v + b_e)),
// TgvUSolve the u-solver's (u and v together). TgvBytes is what TgvSetup allocates.
int TgvSetup(SolverState *S, int Dct);
void TgvRelease(SolverState *S);
void TgvSplitStep(SolverState *S);
float TgvUSolve(SolverState *S);
uint64_t TgvBytes(int Width, int Height, int NumChannels, int Dct);
// The fields of a TGV state, for tests: v_x and v_y (NumChannels planes each of Plane values,
// rows of Stride; v_x's last column and v_y's last row are not kept), e and its Bregman term
// (e11, e22, e12, each NumEl values in the picture's layout) and e's penalty weight over gamma1.
struct TgvFields {
    float *vx, *vy;
    int Stride;
    size_t Plane;
    float *e, *eMinusB;
    size_t NumEl;
    float Mu;
};
TgvFields TgvFieldsOf(SolverState *S);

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

// The share of the tolerance at which free-boundary runs count as converged.
float FreeSolverTolFactor(void);

#endif
