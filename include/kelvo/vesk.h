// vesk: total-variation regularised deconvolution by split Bregman iterations.
//
// Images are planar single precision: channel k, row y, column x of a W x H image at index
// x + W * (y + H * k). Create an options record with VeskNewOpt, fill it with the setters and pass
// it to TvRestore.
//
// DEFAULTS. The record's defaults (VeskDefaultOpt, VeskNewOpt) are the library's own: lambda 25,
// at most 100 iterations, progress lines on stderr. The kelvo command and the Python package
// restore with lambda KELVO_COMMAND_LAMBDA (20) and at most KELVO_COMMAND_MAX_ITER (140)
// iterations; a record with those two set computes what the command computes.
//
// Failures: a function that fails reports why through the message handler (messages.h) and
// leaves a status code for its thread (status.h).
//
// Threads: in exact mode (the default), one restoration at a time per process; in fast mode
// (VeskSetFast) any number at once, each on threads of its own.
//
// FFTW's global state. The transforms are FFTW's single-precision ones (fftwf_), whose planner,
// wisdom and threads belong to the whole process, the program's own fftwf_ plans included:
//  - TvRestore, TvRestoreAuto and TvRestoreFree end with fftwf_cleanup() (fftwf_cleanup_threads()
//    after fast mode) when no other restoration is under way. That returns FFTW to its initial
//    state, so that no plan or wisdom outlives a restoration, and it INVALIDATES EVERY
//    SINGLE-PRECISION FFTW PLAN THE PROGRAM HOLDS. A program that keeps fftwf_ plans of its own
//    across a restoration turns this off with VeskSetFftwCleanup(Opt, 0).
//  - The engine plans under a lock of its own: the program must not create or destroy fftwf_
//    plans on other threads while a restoration is under way.
//  - Fast mode starts FFTW's threads (fftwf_init_threads, fftwf_make_planner_thread_safe).
//  - Exact mode gives the same bytes everywhere when FFTW's planner starts from its initial
//    state. Wisdom in the planner (imported by the program, measured by fast mode's plan:measure,
//    or kept by FftwCleanup 0) may make FFTW choose other algorithms, which changes the last bits.
// Double-precision FFTW (fftw_) is not touched.
//
// Compiles as C and C++. Where a comment says that a function prints a message or reports on
// stderr, the text goes to the message handler (messages.h), whose default prints it on stderr.
#ifndef KELVO_VESK_H
#define KELVO_VESK_H

#include "api.h"

KELVO_BEGIN_DECLS

// The command's and the Python package's lambda and iteration limit (see DEFAULTS above).
#define KELVO_COMMAND_LAMBDA 20
#define KELVO_COMMAND_MAX_ITER 140

#define NOISE_L2 0
#define NOISE_L1 1
#define NOISE_POISSON 2

// What the picture is taken to be beyond its borders: its mirror image (the default), or unknown
// (the picture is the visible part of a larger one; see VeskSetBoundary).
#define VESK_BOUNDARY_MIRROR 0
#define VESK_BOUNDARY_FREE 1

// The regulariser: total variation (the default), or total generalised variation of order 2, or
// Huber-TV (quadratic below a threshold of the gradient, TV above it), or TV with sparsity and
// positivity for point sources on a dark background.
#define VESK_PRIOR_TV 0
#define VESK_PRIOR_TGV 1
#define VESK_PRIOR_HUBER 2
#define VESK_PRIOR_SPARSE 3
// Not a prior of its own: the restoration chooses one of the others for the picture (see
// TvRestorePriorAuto).
#define VESK_PRIOR_AUTO 4
// The sparse prior's weight of |u - background| against TV's 1: the default, and the largest
// VeskSetSparse accepts.
#define VESK_SPARSE_DEFAULT 3.0f
#define VESK_SPARSE_MAX 1e4f
// Huber-TV's threshold: the default, and the largest VeskSetHuber accepts.
#define VESK_HUBER_DEFAULT 0.03f
#define VESK_HUBER_MAX 1e4f
// The threshold prior:auto compares Huber-TV at while the record keeps the default one.
#define VESK_HUBER_AUTO 0.1f
// TGV's weight of slope changes (Alpha0) prior:auto compares TGV at while the record keeps the
// default weights.
#define VESK_TGV_AUTO_ALPHA0 1.0f

// Progress callback: State 0 iterating, 1 converged, 2 stopped at the iteration limit. Return 0
// to make TvRestore stop at once; any other value lets it go on.
typedef int (*VeskPlotFun)(int State, int Iter, float Delta, const float *u, int Width, int Height,
                           int NumChannels, void *Context);

typedef struct {
    float Lambda;               // scalar fidelity weight (ignored while VaryingLambda is set)
    const float *VaryingLambda; // optional per-pixel weight, LambdaWidth x LambdaHeight, row-major
    int LambdaWidth;
    int LambdaHeight;
    const float *Kernel;        // KernelWidth x KernelHeight, row-major; null means no blur
    int KernelWidth;
    int KernelHeight;
    float Tol;                  // convergence tolerance on Delta
    float Gamma1;               // penalty weight of d = grad u
    float Gamma2;               // penalty weight of z = Ku
    int MaxIter;
    int NoiseModel;             // NOISE_L2, NOISE_L1 or NOISE_POISSON
    VeskPlotFun PlotFun;        // may be null: no reports
    void *PlotContext;
    char *AlgorithmText;        // 128-byte buffer owned by the record (VeskGetAlgorithm)
    int Boundary;               // VESK_BOUNDARY_MIRROR (default) or VESK_BOUNDARY_FREE
    int Fast;                   // 0: exact mode (default); 1: fast mode (see VeskSetFast)
    int Threads;                // fast mode's threads; 0 means one per processor
    int PlanMeasure;            // fast mode: 1 plans with FFTW_MEASURE and keeps FFTW wisdom
    int FftwCleanup;            // 1 (default): end with fftwf_cleanup(); 0: leave FFTW as it is
    int Range;                  // 1: the estimate is held to [RangeLow, RangeHigh] (VeskSetRange)
    float RangeLow, RangeHigh;
    float Gamma3;               // penalty weight of w = u, the range's split; 0: chosen (default)
    int Prior;                  // VESK_PRIOR_TV (default) or VESK_PRIOR_TGV (VeskSetPrior)
    float TgvAlpha0, TgvAlpha1; // TGV's weights of E v and of grad u - v (VeskSetTgvWeights)
    float HuberEpsilon;         // Huber-TV's threshold of |grad u| (VeskSetHuber)
    float SparseWeight;         // the sparse prior's weight of |u - background| (VeskSetSparse)
} VeskOpt;

extern const VeskOpt VeskDefaultOpt;

// New record holding the defaults, or null (allocation message printed). Free with VeskFreeOpt.
VeskOpt *VeskNewOpt(void);
void VeskFreeOpt(VeskOpt *Opt);

// Setters store their values unchecked; a null record is ignored. The kernel and varying-lambda
// arrays stay the caller's and must outlive the TvRestore call.
void VeskSetLambda(VeskOpt *Opt, float Lambda);
void VeskSetVaryingLambda(VeskOpt *Opt, const float *VaryingLambda, int Width, int Height);
void VeskSetKernel(VeskOpt *Opt, const float *Kernel, int Width, int Height);
void VeskSetTol(VeskOpt *Opt, float Tol);
void VeskSetGamma1(VeskOpt *Opt, float Gamma1);
void VeskSetGamma2(VeskOpt *Opt, float Gamma2);
void VeskSetMaxIter(VeskOpt *Opt, int MaxIter);
// Accepts L2/l2/Gaussian/gaussian, L1/l1/Laplace/laplace/Laplacian/laplacian, Poisson/poisson,
// or null (Gaussian). 1 on success; 0 (record unchanged, nothing printed) otherwise.
int VeskSetNoiseModel(VeskOpt *Opt, const char *NoiseModel);
// The model's name as the command line writes it: "gaussian", "laplace" or "poisson"; null for a
// number that names no model.
const char *VeskNoiseModelName(int NoiseModel);
void VeskSetPlotFun(VeskOpt *Opt, VeskPlotFun PlotFun, void *PlotContext);
// Accepts "mirror" or "free", or null (mirror). With free boundaries TvRestore restores on a
// domain extended by the kernel's half-width and a margin on every side, periodic there, with the
// fidelity term on the observed pixels only (both d and z split off, any noise model and kernel;
// no varying lambda; with Gaussian noise gamma2 is the smaller of lambda and sqrt(gamma1 lambda));
// it runs until the change of the whole extended estimate falls below a quarter of Tol. The
// result is the picture's own domain. 1 on success; 0 (record unchanged, nothing printed)
// otherwise.
int VeskSetBoundary(VeskOpt *Opt, const char *Boundary);

// Exact mode (the default) computes in single precision in a fixed order of operations, with
// FFTW_ESTIMATE plans on one thread, so a run gives the same bytes everywhere. Fast mode gives
// the same restoration to within rounding, several times faster: threaded transforms and passes,
// the DCT through real FFTs, other orders of summation. Threads >= 1 selects fast mode on that
// many threads, 0 fast mode with one thread per processor, a negative value exact mode; more
// than VESK_MAX_THREADS is refused (0, record unchanged, nothing printed). In fast mode several
// restorations may run at the same time in one process, each on its own threads.
#define VESK_MAX_THREADS 1024
int VeskSetFast(VeskOpt *Opt, int Threads);
// The threads fast mode runs on when given 0: one per processor this process may use (its CPU
// affinity), at least 1.
int VeskAvailableProcessors(void);
// Fast mode only: Measure 1 plans the transforms with FFTW_MEASURE (seconds of planning for large
// pictures, then faster iterations) and keeps what it learnt as FFTW wisdom in the user's cache
// directory ($XDG_CACHE_HOME/kelvo, else ~/.cache/kelvo) for later runs; 0 (the default) plans
// with FFTW_ESTIMATE.
void VeskSetPlanMeasure(VeskOpt *Opt, int Measure);
// FftwCleanup 1 (the default) ends every restoration with fftwf_cleanup() when no other is under
// way, which invalidates the program's own single-precision FFTW plans (see the top of this
// header); 0 leaves FFTW's planner, wisdom and threads as the restoration leaves them, so that
// the program's plans stay valid. Either way the restoration destroys its own plans.
void VeskSetFftwCleanup(VeskOpt *Opt, int Cleanup);
// Holds the estimate to Low <= u <= High (intensities on the caller's scale; either bound may be
// infinite: positivity alone is 0, inf). One more split, w = u with penalty weight Gamma3 (0, the
// default: sqrt(Gamma1 Lambda) / 4 for the Gaussian model, 2 Gamma2 where z is split), is
// projected onto the range every iteration; the linear step gains a constant term and stays
// exact per coefficient, so an iteration costs one more pass over the picture, not a transform.
// The result lies in the range exactly. Both paths, every noise model, fast mode and
// TvRestoreAuto; not with free boundaries. Low = -inf with High = inf removes the constraint (the
// default). 1 on success; 0 (record unchanged, nothing printed) for a NaN bound, Low > High, or a
// range that holds no finite value (Low = High = inf, or Low = High = -inf).
int VeskSetRange(VeskOpt *Opt, float Low, float High);
void VeskSetGamma3(VeskOpt *Opt, float Gamma3);
// Accepts "tv" (the default), "tgv" or "huber", or null (tv). TGV of order 2 replaces |grad u| by
// min over vector fields v of Alpha1 |grad u - v| + Alpha0 |E v|, E v the symmetric gradient of v
// (|.| summed over the pixels, each pixel's norm taken over all channels, as TV couples them):
// smooth gradients cost little, so ramps and shading come back without TV's staircases, while
// edges stay sharp. Its linear step solves for u and v together, exactly per coefficient (a
// 3 x 3 system in the DCT or Fourier basis), at about three times TV's transforms per iteration
// and twelve more floats per pixel and channel (24 on the Fourier path). Both paths, every noise model, fast mode, a range
// and TvRestoreAuto; not with free boundaries. 1 on success; 0 (record unchanged, nothing
// printed) otherwise.
// Huber-TV replaces |grad u| by H(|grad u|) with H(s) = s^2 / (2 Epsilon) up to Epsilon and
// s - Epsilon / 2 beyond (the norm over all channels, as TV's): gradients below Epsilon are
// smoothed as by a quadratic prior, so that smooth shading at low noise comes back without TV's
// terraces, while larger ones, edges, cost what TV charges. It changes only the d-step (the
// proximal map of H in place of TV's shrinkage), so it costs what TV costs: both paths, both
// boundaries, every noise model, fast mode, a range and TvRestoreAuto.
// "sparse" adds Weight |u - b| to TV, b each channel's background (the median of its observed
// values), and holds u to u >= 0 (within a range when one is set): a dark sky shrinks to its
// level while point sources keep their peaks, as a star field wants. It is solved with the
// range's split w = u, whose projection becomes a shrinkage towards b, so it costs what TV with
// a range costs: both paths, every noise model, fast mode, a range and TvRestoreAuto; not with
// free boundaries.
// "auto" lets the restoration choose among these for the picture (TvRestorePriorAuto).
int VeskSetPrior(VeskOpt *Opt, const char *Prior);
// The sparse prior's Weight (default VESK_SPARSE_DEFAULT) of |u - background| against TV's 1. 1
// when stored; 0 (record unchanged, nothing printed) unless it is finite, positive and at most
// VESK_SPARSE_MAX.
int VeskSetSparse(VeskOpt *Opt, float Weight);
// Huber-TV's threshold Epsilon (default VESK_HUBER_DEFAULT), a gradient magnitude on the
// intensities' scale (per pixel, 0..1 pictures: a step of Epsilon between neighbours). 1 when
// stored; 0 (record unchanged, nothing printed) unless it is finite, positive and at most
// VESK_HUBER_MAX (beyond that the quadratic weighs 1 / (2 Epsilon) < 5e-5: no prior left).
int VeskSetHuber(VeskOpt *Opt, float Epsilon);
// TGV's weights (defaults Alpha0 = 2, Alpha1 = 1): Alpha1 weighs the jumps of u, Alpha0 the
// changes of its slope; a larger Alpha0 / Alpha1 lets fewer slopes bend. 1 with both stored; 0
// (record unchanged, nothing printed) unless both are positive and finite.
int VeskSetTgvWeights(VeskOpt *Opt, float Alpha0, float Alpha1);
// Prints the record (the defaults for null) on stdout, nine lines.
void VeskPrintOpt(const VeskOpt *Opt);
// Names the algorithm the record selects. The text lives in the record's AlgorithmText (or is a
// constant) and stays valid until the next call on the record or until it is freed. A record
// without a buffer of its own (a copy of VeskDefaultOpt, say) gets a constant text.
const char *VeskGetAlgorithm(const VeskOpt *Opt);
// The change of the estimate below which a TvRestore run with Opt (null: the defaults) counts as
// converged: Opt->Tol, or with free boundaries the share of it that they need (a quarter).
float VeskConvergenceTol(const VeskOpt *Opt);
// Default progress callback: one line per state on stderr; always returns 1.
int TvRestoreSimplePlot(int State, int Iter, float Delta, const float *u, int Width, int Height,
                        int NumChannels, void *Context);

// 1 when a Width x Height kernel can be solved in the DCT domain: odd sides, mirror-symmetric
// left-right and top-bottom (exact comparison; NaN fails).
int VeskKernelIsDctSuitable(const float *Kernel, int Width, int Height);

// Restores u (initial guess on entry, result on return) from the observed f. Returns 1 when
// converged (also when f is all zero: u := f), 2 when stopped without convergence (iteration
// limit, MaxIter < 1, or the callback asked to stop), 0 on failure with the reason on stderr.
// Opt may be null (defaults).
//
// Refused before anything is allocated (u as the caller gave it): bad sizes or pointers, an
// unknown noise model (both without a message), a missing or empty kernel, one whose sum (in
// double precision) is not finite, is beyond single precision or is 0 ("Kernel must have a
// finite, nonzero sum."), one whose sum is negative ("Kernel must have a positive sum."; it would
// restore the negated picture), a varying lambda of the wrong size or with a negative or
// non-finite value (zero is allowed), a lambda that is not positive and finite (checked only
// without a varying lambda, which replaces it), a gamma1 that is not positive and finite, a
// gamma2 that is not (checked only where z is split: the Laplace and Poisson models and a varying
// lambda), a negative or NaN tol (0 runs to MaxIter), and a run that needs more memory than
// AvailableMemoryBytes reports (VeskRestoreBytes; the message names both amounts). A failed allocation names the buffer.
// Lambda is not held to VeskLambdaRange here: that range is for pictures on the 0..1 scale, and
// callers may use another.
//
// A run whose estimate stops being finite (an overflow in the arithmetic, e.g. from a gamma1
// so small that lambda / gamma1 is infinite) fails with 0 as soon as the iteration sees it; u
// then holds no usable result.
//
// Missing pixels: a NaN in f (as FITS marks a pixel that was not observed) makes that pixel
// missing in every channel. It gets no weight in the fidelity term, so that the prior fills it:
// on the mirrored model through a varying lambda of 0 there (lambda, or the caller's varying one,
// elsewhere; z is then split for every noise model), with free boundaries as the margin is. Its
// value in u starts as the mean of the channel's observed pixels. A picture with no observed
// pixel is refused. An infinity in f is no missing pixel: the run diverges.
int TvRestore(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt);

// TvRestore's free-boundary restoration, which TvRestore calls when Opt->Boundary says so.
int TvRestoreFree(float *u, const float *f, int Width, int Height, int NumChannels, const VeskOpt *Opt);

// The range of the scalar lambda in which restorations of pictures on the 0..1 scale (8-bit
// pictures divided by 255, as the program reads them) come out sound with NoiseModel: finite,
// neither black nor white, with the observation's mean, and, for the lambdas in the middle of it,
// closer to the sharp picture. Measured by bench/lambda_range (bench/README.md) over photographs
// and synthetic pictures, gray and colour, on both paths, with 140 iterations, and then narrowed
// by a safety margin. Below it the mean drifts (the divergence's boundary rule, no longer held
// back by the fidelity term) until the picture turns black or white; above it the Gaussian model
// amplifies the noise into black and white pixels and, from about 1e34 for a 512 x 512 picture
// (the point falls as pictures grow), overflows; the Poisson model's z-step loses its precision
// and gives black. The Laplace model stays sound up to
// the largest float; its results stop changing long before its upper bound. Other intensity
// scales have other ranges, so TvRestore does not apply this one. 1 with the bounds stored
// (either pointer may be null); 0 for an unknown model (nothing stored).
int VeskLambdaRange(int NoiseModel, float *Low, float *High);

// What the automatic choice of lambda found: the lambda of the restoration returned, the noise
// level it estimated (the root mean square over the channels, on the 0..1 scale; -1 when none
// could be estimated) and how many lambdas it compared.
typedef struct {
    float Lambda;
    float Sigma;
    int Evaluations;
    // The prior of the restoration returned (with VESK_PRIOR_AUTO the one chosen) and its
    // weights: SparseWeight for the sparse prior, HuberEpsilon for Huber-TV, TgvAlpha0 and
    // TgvAlpha1 for TGV (PriorWeight2 the second), else 0.
    int Prior;
    float PriorWeight, PriorWeight2;
} VeskAutoResult;

// Restores like TvRestore, choosing lambda itself (Opt->Lambda is then only the fallback). The
// noise level comes from VeskEstimateNoise; lambda minimises the generalised cross-validation
// criterion of the noise model (mean squared residual for Gaussian noise, squared mean absolute
// residual for Laplace noise, mean deviance for Poisson noise, each over (1 - df/N)^2, the degrees
// of freedom df from a perturbed twin restoration), searched in octaves within VeskLambdaRange
// from a first guess made from the noise level, and is then raised by a factor of 1.2 (the
// criterion's minimum lies below the lambda that restores best). The result is then restored
// afresh from u's initial estimate at the lambda chosen: exactly what TvRestore gives at
// Result->Lambda. Costs several restorations, the compared ones warm-started, and twice
// TvRestore's memory (VeskRestoreAutoBytes). Progress goes to the callback as one count of
// iterations over all of them. A picture whose noise cannot be estimated (too
// small or too flat) is restored at Opt->Lambda with a warning on stderr; one without noise at
// the top of the range. A varying lambda, MaxIter below 1 or invalid arguments make it TvRestore.
// Result may be null. Returns as TvRestore.
int TvRestoreAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                  const VeskOpt *Opt, VeskAutoResult *Result);

// With Opt->Prior VESK_PRIOR_AUTO the prior is chosen too, by the same criterion. After TV's
// search, Huber-TV (at VESK_HUBER_AUTO, or the record's threshold when it was set), the sparse
// prior (at the record's weight; only on
// a dark background: each channel's median in the darkest quarter of its range) and TGV (with
// Alpha0 VESK_TGV_AUTO_ALPHA0 unless the record's weights were set) are each
// compared once, from TV's estimates, at TV's lambda times the ratio typical of them; the winner
// searches its own lambda from there (TGV in three steps). TGV, which restores smooth pictures
// best, is taken within half a per cent of the lowest criterion. The result is restored afresh with the
// prior and lambda chosen. With free boundaries only TV and Huber-TV compete. Result->Prior and
// PriorWeight name the choice. It costs TV's search, one evaluation a candidate (TGV's at three
// times TV's iterations) and the final restoration, and holds three searches' memory at once
// (VeskRestoreAutoBytes).
//
// TvRestorePriorAuto chooses the prior alone, at Opt->Lambda, with the same criterion and
// candidates, and restores afresh with it (what TvRestore gives with that prior); TvRestore with
// VESK_PRIOR_AUTO runs it (Result null). With a varying lambda it restores with TV. Returns as
// TvRestore.
int TvRestorePriorAuto(float *u, const float *f, int Width, int Height, int NumChannels,
                       const VeskOpt *Opt, VeskAutoResult *Result);
// The name of a prior as VeskSetPrior takes it ("tv", "tgv", "huber", "sparse", "auto"), or
// "(invalid)".
const char *VeskPriorName(int Prior);

// The bytes TvRestoreAuto allocates, as VeskRestoreBytes counts them for TvRestore.
int VeskRestoreAutoBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes);

// 1 when a restoration that needs Bytes fits in what AvailableMemoryBytes reports (or nothing is
// known); else 0 with "This restoration needs %.1f GiB; %.1f GiB are available.\n" on stderr
// (MiB, without decimals, below 1 GiB). TvRestore applies it to its own buffers; a caller holding
// more for the same run (the output picture, the encoder's buffers) may apply it to the whole.
int VeskCheckMemory(double Bytes);

// Bytes that TvRestore allocates for a Width x Height x NumChannels run with Opt (null: the
// defaults): d and dMinusB, z and zMinusB where z is split, the transform buffers of the DCT or
// Fourier path, the kernel transform and the denominators, plus a fixed allowance of 32 MiB for
// FFTW's plans. TvRestore refuses a run whose count exceeds AvailableMemoryBytes. 1 and the count
// in *Bytes; 0 (Bytes untouched, nothing printed) when the arguments describe no run TvRestore
// could make: a null Bytes, sizes below 2 x 2 x 1 or too large, no kernel or an empty one, an
// unknown noise model. Only the sizes and the choice of path and splitting matter; no other
// option is checked.
int VeskRestoreBytes(int Width, int Height, int NumChannels, const VeskOpt *Opt, double *Bytes);

// ---------------------------------------------------------------------------------------------
// Noise level estimate.

// Noise level estimate, per channel, of a planar picture on the 0..1 scale (for 8-bit input the
// rounding to 1/255 is part of the noise). Sigma receives NumChannels standard deviations.
// Returns 1 on success; 0 when the picture cannot give an estimate (too small: fewer than 16 x 16
// pixels; too few usable patches, e.g. constant or all clipped), with Sigma untouched and a reason
// in Reason (a static text, may be null), printing nothing.
int VeskEstimateNoise(const float *f, int Width, int Height, int NumChannels, float *Sigma,
                      const char **Reason);
//
// Each plane's noise variance is read off the eigenvalues of the covariance of its r x r patches
// (Chen, Zhu and Heng, ICCV 2015): the mean of the largest set of smallest eigenvalues whose mean
// does not exceed their median. Patches holding a pixel at 0 or 1 exactly, or one that is not a
// number, are left out; at most VESK_NOISE_MAX_PATCHES patches a plane are examined, on a grid of
// equal steps. "Too few usable patches" means fewer than 2 r^2 unclipped patches that are not
// constant, in any plane. A plane in which at least half of the unclipped patches have 3 x 3
// equal pixels at their centre is noiseless there, and its estimate is 0; so is the estimate of
// a smooth noiseless plane, up to rounding. Noise whose variance follows the signal (Poisson)
// comes out as the root of its mean variance over the unclipped patches. Measured in
// bench/README.md ("Noise estimate"): within a few per cent on blurred 8-bit photographs; too
// high where fine texture outlives the blur (a short motion streak over grass: several times the
// truth at 1 grey level), too low after JPEG compression, which removes much of the noise.

// The patch side and the most patches examined per channel that VeskEstimateNoise uses.
#define VESK_NOISE_PATCH_SIZE 7
#define VESK_NOISE_MIN_PATCH_SIZE 3
#define VESK_NOISE_PATCHES_PER_DIMENSION 40
#define VESK_NOISE_MAX_PATCHES 40000

// The patch side VeskEstimateNoise uses for a Width x Height picture: VESK_NOISE_PATCH_SIZE, or
// less (down to VESK_NOISE_MIN_PATCH_SIZE) when the picture holds fewer than
// VESK_NOISE_PATCHES_PER_DIMENSION r x r patches per dimension r^2.
int VeskNoisePatchSize(int Width, int Height);

// VeskEstimateNoise with the patch side (3 to 10) and the most patches examined per channel
// (at least 1) given; UsedShare, when not null, receives per channel the share of the examined
// patches that were used (those without clipped pixels). For measuring the choice of the two;
// other arguments as there, and a side or count out of range fails with a reason.
int VeskEstimateNoisePatches(const float *f, int Width, int Height, int NumChannels, int PatchSize,
                             int MaxPatches, float *Sigma, float *UsedShare, const char **Reason);

KELVO_END_DECLS

#endif
