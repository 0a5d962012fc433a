// The run of one picture as the command line sets it: the settings, what the run shows of its
// course, and the restoration from the input read to the output written. For kelvo's single
// picture (kelvo.cpp) and for each picture of a batch (batch.cpp).
#ifndef KELVO_RESTORE_PICTURE_H
#define KELVO_RESTORE_PICTURE_H

#include "cliio.h"
#include "vesk.h"

#include <string>

// The parsed command line (options.h). The texts point into the argument vector (or at
// constants) and are not copied; Kernel is owned and released by the caller with FreeImageObj.
// Every value is typed: no layer below the command line reads an option's text again.
typedef struct {
    const char *InputFile;  // f:, input:, or the first file argument; null until given
    const char *OutputFile; // u:, output:, or any later file argument; "out.bmp" by default
    int JpegQuality;        // jpegquality:, 85 by default
    ImageObj Kernel;        // K:, or "disk:0" (the identity) when none was given
    const char *KernelText; // K:'s text as given, null when none was
    // The restoration's options as the command line sets them: lambda (KELVO_COMMAND_LAMBDA by
    // default), the iteration limit (KELVO_COMMAND_MAX_ITER), noise:, boundary:, fast:, plan:,
    // range:, prior: and tgv:, the rest the library's defaults. The kernel and the progress
    // callback are set for each run.
    VeskOpt Engine;
    int AutoLambda;         // lambda:auto, 0 by default
    int LambdaGiven;        // lambda: was given, a value or auto; 0 by default
    int RangeGiven;         // range: was given (Engine.Range is 0 for -inf,inf)
    // A noise model or a boundary that names none, reported by CheckRun (null when fine).
    const char *UnknownNoise, *UnknownBoundary;
    long long MaxPixels;    // maxpixels:, the most pixels an input may have; 0 (by default): any
                            // picture within the readers' side limit
    int Depth;              // depth:, bits per output sample (8, 16, 32); 0 (by default): the
                            // output format's own
    const char *OutDir;     // outdir:, the directory of a batch; null (by default) for one picture
    const char *Type;       // type:, the output type of a batch and of standard output; null by
                            // default
    int Quiet;              // quiet, 0 by default
    int KeepMetadata;       // metadata:keep (1, the default) or metadata:none (0): whether what
                            // the input says about itself goes into the output
    int LinearLight;        // light:linear (1) or light:stored (0, the default): restore in linear
                            // light (the input's ICC profile's curves, or sRGB), or the stored
                            // values as they are
    const char **Files;     // every input named (file arguments, f:, input:), in order, FileCount
    int FileCount;          // of them: the inputs of a batch. Allocated by ParseParams (null when
                            // none), released by the caller with free()
} RunSettings;

// The settings before the command line is read: every default of the program in one place.
RunSettings DefaultSettings(void);

// The bytes that the restoration of f, the output picture and the writer's copy take (and the
// file made in memory for standard output). 0 when the engine could make no run of f: it says
// why itself.
double RunBytes(const RunSettings *Settings, ImageObj f);

// Whether RunBytes fits in the memory the system has available. 1 to go on; 0 with the amounts
// on stderr.
int CheckMemory(const RunSettings *Settings, ImageObj f);

// Restores f into u (same size) with the kernel, lambda and noise model name. Returns the
// engine's result (1 converged, 2 iteration limit) or 0 on failure, with the reason printed.
int Kelvo(ImageObj u, ImageObj f, ImageObj Kernel, float Lambda, const char *Noise);

// Kelvo with every setting of the command line: the choice of lambda left to the engine when
// AutoLambda is set (Engine.Lambda is then the fallback for a picture whose noise cannot be
// estimated; the lambda chosen and the noise level estimated are printed on a line of their own
// on stderr after the progress lines), and the rest of Engine.
int KelvoRestore(ImageObj u, ImageObj f, const RunSettings *Settings);

// The line KelvoRestore prints for what lambda:auto found, with its line end; with PriorChosen
// (prior:auto) it names the prior chosen too.
std::string LambdaText(const VeskAutoResult &Found, bool PriorChosen = false);

// What the run of one picture shows of its course. This base shows what kelvo always showed:
// the progress lines of TvRestoreSimplePlot and the chosen lambda on a line of its own.
class RunObserver {
public:
    virtual ~RunObserver() = default;
    // Before and after the read of the input Name (the picture as read).
    virtual void Reading(const char *) {}
    virtual void Read(const char *, const ImageObj &) {}
    // Before the memory check of a run that needs Bytes; may wait until they can be had.
    virtual void Claim(double) {}
    // Before the restoration's set-up, then its progress as a VeskPlotFun gets it (returns 1).
    virtual void Restoring() {}
    virtual int Plot(int State, int Iter, float Delta);
    // What lambda:auto or prior:auto found, after the last progress line.
    virtual void LambdaChosen(const VeskAutoResult &Found, bool PriorChosen);
    // Before and after the output Name is written.
    virtual void Writing(const char *) {}
    virtual void Written(const char *) {}
};

// Shows nothing of the progress: the quiet option.
class QuietRun : public RunObserver {
public:
    int Plot(int, int, float) override { return 1; }
};

// What to try when a run used the default lambda: a line for a terminal, after the run, when a
// kernel was given and no lambda (empty otherwise). The default suits strong noise, so on an
// ordinary photograph the result barely sharpens, and nothing would tell the user why.
std::string DefaultLambdaHint(const RunSettings &Settings);

// KelvoRestore reporting to Observer instead; *Used, when given, receives the lambda and prior of
// the restoration (lambda:auto's and prior:auto's choices, or the ones set).
int KelvoRestoreObserved(ImageObj u, ImageObj f, const RunSettings *Settings, RunObserver &Observer,
                         VeskAutoResult *Used = nullptr);

// What a FITS header keeps of a run: HISTORY cards (appended to Metadata's "fits" cards) with
// kelvo's version and the restoration's settings, Used holding the lambda and prior used. 1, or 0
// with a message when memory runs out.
int AddHistory(KelvoMetadata *Metadata, const RunSettings &Settings, const VeskAutoResult &Used);

// One picture of Settings: reads Settings->InputFile (a file, or "-" for standard input),
// restores it and writes Settings->OutputFile (a file, or "-" for standard output, in
// Settings->Type), telling Observer. CheckRun's checks are the caller's. The exit status: 0 when
// the output was written, 1 on a failure (the reason on stderr).
int RestorePicture(const RunSettings &Settings, RunObserver &Observer);

#endif
