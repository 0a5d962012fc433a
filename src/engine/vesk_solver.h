// The solver's workspace and the steps of one split Bregman iteration. Private to the engine:
// TvRestore (vesk.h) is the interface; these are declared so that the engine's parts and the
// tests can drive and check the steps one by one.
#ifndef KELVO_VESK_SOLVER_H
#define KELVO_VESK_SOLVER_H

#include "vesk.h"

#include <fftw3.h>

typedef struct {
    float x, y;
} NumVec2;

typedef struct SolverState {
    float *u;
    const float *f;
    NumVec2 *d;
    NumVec2 *dMinusB;
    float *Ku;
    float NormF;
    float Alpha;
    int Width, Height;
    int ExtWidth, ExtHeight;
    int NumChannels;
    VeskOpt Opt;
    int SplitZ;
    float *z;
    float *zMinusB;
    float *DataBuf, *SolveBuf;
    void *DataHat, *SolveHat; // float (DCT path) or fftwf_complex (Fourier path)
    float *DenomHat;
    void *KernelHat;
    fftwf_plan DataForward, SolveForward;
    fftwf_plan DataInverse, SolveInverse;
    struct FastEngine *Fast; // fast mode's threads and transforms; null in exact mode
    class WorkerPool *Pool;  // fast mode's threads (the FastEngine's), for the passes over rows
    // The range's split (Opt.Range): w = u projected onto the range, wMinusB = w - b; Beta is
    // Gamma3 / Gamma1, the weight of w in the linear step.
    float *w;
    float *wMinusB;
    float Beta;
    // The sparse prior (Opt.Prior): w's projection shrinks towards each channel's background by
    // SparseShrink, SparseWeight / Gamma3; SparseBackground holds one level a channel.
    float SparseShrink;
    float *SparseBackground;
    struct TgvEngine *Tgv; // the second-order prior's fields and transforms (Opt.Prior); else null
} SolverState;

typedef float (*USolverFun)(SolverState *S);
typedef void (*ZSolverFun)(SolverState *S);

// Fills S from the arguments (the choice of steps, with its checks and messages) and builds every
// buffer and plan, up to and including pointing Ku at DataBuf. Returns 1 with the chosen steps, or
// 0 after releasing whatever was built. Does not compute NormF or clear d.
int SolverSetup(SolverState *S, USolverFun *USolver, ZSolverFun *ZSolver, float *u,
                const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt);
// Releases everything S owns (null members are skipped), then returns FFTW to its initial state
// when no restoration is under way (FftwCleanupIfIdle) and S->Opt.FftwCleanup is set.
void SolverRelease(SolverState *S);

void DUpdate(SolverState *S);
void Divergence(float *Dest, int DestWidth, int DestHeight, const NumVec2 *Field, int Width,
                int Height, int NumChannels);
float UUpdate(SolverState *S);
void ZSolveL2(SolverState *S);
void ZSolveL1(SolverState *S);
void ZSolvePoisson(SolverState *S);
float UDeconvFourier(SolverState *S);
float UDeconvFourierZ(SolverState *S);
float UDeconvDct(SolverState *S);
float UDeconvDctZ(SolverState *S);
void SymmetricPadding(float *Dest, const float *Src, int Width, int Height, int NumChannels);

#endif
