/*
 * Turns the command line into a RunSettings, rejects settings that are bound to fail, and starts
 * either a single restoration or a batch. main passes one RunSettings through ParseParams, then
 * CheckRun, then RunOne or RunBatch, and each stage runs only if the one before it succeeded.
 * While parsing, a ParseState collects facts about file names that can only be judged once the
 * last argument has been seen. main releases the kernel and the file list at the end, whichever
 * stage stopped the run.
 */
#include "kelvo.h"

#include "basic.h"
#include "batch.h"
#include "imageio.h"
#include "kernels.h"
#include "outputfile.h"
#include "progress.h"
#include "standard_streams.h"
#include "version_text.h"
#include "vesk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// CheckRun indexes this table with Opt.NoiseModel, so the order of the names must follow the
// numeric values of the engine's noise models.
const char *const NoiseModelNames[] = {"gaussian", "laplace", "poisson"};
const int ParamBufCapacity = 256;

// The text goes to stdout, while errors go through ErrorMessage. puts adds a newline of its own,
// so a string that already ends in one leaves a blank line after it.
void PrintUsage()
{
    puts("Total variation deconvolution demo\n\n"
         "Usage: kelvo [param:value ...] input output\n\n"
         "where \"input\" and \"output\" are BMP/JPEG/PNG/TIFF files.\n");
    puts("Parameters");
    puts("  K:<kernel>             blur kernel for deconvolution");
    puts("      K:disk:<radius>         filled disk kernel");
    puts("      K:gaussian:<sigma>      Gaussian kernel");
    puts("      K:<file>                read kernel from text or image file");
    puts("  lambda:<value>         fidelity weight");
    puts("  noise:<model>          noisy model");
    puts("      noise:gaussian          additive Gaussian noise (default)");
    puts("      noise:laplace           Laplace noise");
    puts("      noise:poisson           Poisson noise");
    puts("  f:<file>               input file (alternative syntax)");
    puts("  u:<file>               output file (alternative syntax)");
    puts("  jpegquality:<number>   quality for saving JPEG images (0 to 100)");
    puts("\nExample: \n   dovin noise:gaussian:5 K:disk:2 input.bmp blurry.bmp\n");
    puts("More parameters");
    puts("  maxpixels:<number>     refuse inputs of more pixels (for untrusted files)");
    puts("  lambda:auto            choose lambda from the picture (printed when done)");
    puts("  boundary:<mirror|free> the picture mirrored beyond its borders (default), or unknown");
    puts("  fast:<threads>         fast mode on that many threads (0: one per processor)");
    puts("  plan:measure           fast mode: measured FFT plans, kept in ~/.cache/kelvo");
    puts("  range:<lo>,<hi>        hold the result to lo..hi (0..1 is black to white; range:0,inf)");
    puts("  depth:<8|16|32>        output bits per sample (16: PNG/TIFF/PNM; 32, float: TIFF/FITS)");
    puts("  outdir:<directory>     batch: every file argument is an input, restored into the directory");
    puts("  type:<bmp|jpg|png|tif> output type of a batch, and of standard output");
    puts("  quiet                  no progress on stderr");
    puts("  -                      as the input: standard input; as the output: standard output");
    puts("  -h, --help             this text; --version: the version and its libraries'");
    puts("  prior:<tv|tgv>         regulariser: total variation (default), or second-order TGV");
    puts("  tgv:<alpha0>,<alpha1>  TGV's weights of slope changes and of jumps (default tgv:2,1)");
}

// What the parser keeps besides the settings.
struct ParseState {
    // Output names that a later one replaced, so that the user hears which one is written.
    std::vector<const char *> Replaced;
    // Tells a name given by the user from the default "out.bmp", whose replacement deserves no
    // warning.
    bool OutputGiven = false;
    // Kept apart from OutputGiven because plain file arguments set that one too, and in a batch
    // those are inputs.
    bool OutputOption = false; // u: or output:, which a batch cannot have
    // The inputs of a batch in command-line order: plain file arguments and f: values, but not u:
    // values.
    std::vector<const char *> Files;
};

// The last name wins and each earlier one is remembered. With "a.png b.png c.png", a.png is the
// input, b.png becomes the output, then c.png replaces it and b.png lands in Replaced.
void SetOutputFile(RunSettings *Settings, const char *FileName, ParseState *State)
{
    if (State->OutputGiven)
        State->Replaced.push_back(Settings->OutputFile);
    Settings->OutputFile = FileName;
    State->OutputGiven = true;
}

// The role depends on what came before: the first file is the input, unless f: has already named
// one, and later files are outputs. After "f:a.png", a plain "b.png" is therefore the output.
void SetFileArgument(RunSettings *Settings, const char *FileName, ParseState *State)
{
    State->Files.push_back(FileName);
    if (!Settings->InputFile)
        Settings->InputFile = FileName;
    else
        SetOutputFile(Settings, FileName, State);
}

// Applies one option of the table. Returns 1 when applied, 0 on an error (reported), -1 when
// Name is not an option.
int ApplyOption(RunSettings *Settings, const char *Name, const char *Value, ParseState *State)
{
    // Names are compared with case, so "K" is the kernel and "k" is not an option.
    const bool IsFile = !strcmp(Name, "f") || !strcmp(Name, "input");
    const bool IsOutput = !strcmp(Name, "u") || !strcmp(Name, "output");
    const bool IsKernel = !strcmp(Name, "K");
    const bool IsNoise = !strcmp(Name, "noise");
    const bool IsBoundary = !strcmp(Name, "boundary");
    const bool IsOutDir = !strcmp(Name, "outdir");

    // These options take their text as it is, so one test for a missing value serves them all.
    // Words such as the noise model are checked later by CheckRun, but a kernel is built at once.
    // ReadKernel releases what the kernel held, so a second K: replaces the first without a leak.
    if (IsFile || IsOutput || IsKernel || IsNoise || IsBoundary || IsOutDir) {
        if (!Value) {
            ErrorMessage("Expected a value for option %s.\n", Name);
            return 0;
        }
        // Unlike a plain file argument, f: sets the input even when one is already there.
        if (IsFile) {
            Settings->InputFile = Value;
            State->Files.push_back(Value);
        } else if (IsOutput) {
            SetOutputFile(Settings, Value, State);
            State->OutputOption = true;
        } else if (IsOutDir)
            Settings->OutDir = Value;
        else if (IsNoise)
            Settings->Noise = Value;
        else if (IsBoundary)
            Settings->Boundary = Value;
        else if (!ReadKernel(&Settings->Kernel, Value))
            return 0;
        return 1;
    }
    if (!strcmp(Name, "lambda")) {
        if (Value && !strcmp(Value, "auto")) {
            Settings->AutoLambda = 1;
            return 1;
        }
        // A number cancels an earlier lambda:auto, so the later of the two decides.
        Settings->AutoLambda = 0;
        if (!CliGetNum(&Settings->Lambda, Value, Name))
            return 0;
        if (Settings->Lambda <= 0) {
            ErrorMessage("Parameter lambda must be positive.\n");
            return 0;
        }
        // The number reader lets 1e400 through as infinity, which would turn the whole
        // restoration into NaN.
        if (std::isinf(Settings->Lambda)) {
            ErrorMessage("Parameter lambda must be finite.\n");
            return 0;
        }
        return 1;
    }
    if (!strcmp(Name, "maxpixels")) {
        float Count;
        if (!CliGetNum(&Count, Value, Name))
            return 0;
        // Written as a negated comparison so that NaN, which fails every comparison, is refused
        // too.
        if (!(Count >= 1) || std::isinf(Count)) {
            ErrorMessage("Parameter maxpixels must be a number of pixels, at least 1.\n");
            return 0;
        }
        Settings->MaxPixels = (long long)Count;
        return 1;
    }
    if (!strcmp(Name, "fast")) {
        char *End = nullptr;
        const long Threads = Value ? strtol(Value, &End, 10) : -1;
        // End == Value means no digits were read and *End means text follows them, so "fast:" and
        // "fast:4x" are both refused. Negative numbers must be refused because -1 in FastThreads
        // stands for fast mode not being asked for.
        if (!Value || End == Value || *End || Threads < 0 || Threads > VESK_MAX_THREADS) {
            ErrorMessage("Parameter fast must be a number of threads from 0 (one per processor) "
                         "to %d.\n", VESK_MAX_THREADS);
            return 0;
        }
        Settings->FastThreads = (int)Threads;
        return 1;
    }
    if (!strcmp(Name, "plan")) {
        if (!Value || (strcmp(Value, "measure") && strcmp(Value, "estimate"))) {
            ErrorMessage("Unknown planning, \"%s\" (measure or estimate).\n", Value ? Value : "");
            return 0;
        }
        // The test above leaves just two words, so anything but "measure" here is "estimate",
        // which undoes an earlier plan:measure.
        Settings->PlanMeasure = !strcmp(Value, "measure");
        return 1;
    }
    if (!strcmp(Name, "range")) {
        // Two numbers, either infinite (strtof reads inf and -inf).
        char *End = nullptr;
        const float Low = Value ? strtof(Value, &End) : NAN;
        const bool Comma = Value && End != Value && *End == ',';
        const char *Second = Comma ? End + 1 : nullptr;
        const float High = Second ? strtof(Second, &End) : NAN;
        // For "range:0,inf" the first strtof stops at the comma, Second points to "inf", and the
        // second strtof must end at the end of the string. Equal bounds are accepted; the negated
        // comparison refuses NaN as well as bounds in the wrong order.
        if (!Second || End == Second || *End || !(Low <= High)) {
            ErrorMessage("Parameter range must be two bounds lo,hi with lo <= hi (for example "
                         "range:0,1 or range:0,inf).\n");
            return 0;
        }
        Settings->Range = 1;
        Settings->RangeLow = Low;
        Settings->RangeHigh = High;
        return 1;
    }
    if (!strcmp(Name, "prior")) {
        if (!Value || (strcmp(Value, "tv") && strcmp(Value, "tgv"))) {
            ErrorMessage("Unknown prior, \"%s\" (tv or tgv).\n", Value ? Value : "");
            return 0;
        }
        Settings->Prior = Value;
        return 1;
    }
    if (!strcmp(Name, "tgv")) {
        char *End = nullptr;
        const float Alpha0 = Value ? strtof(Value, &End) : NAN;
        // Second stays null unless a number was read and a comma follows directly, so "tgv:2" and
        // "tgv:,1" both fail the test below. In "tgv:2,1" it points to "1".
        const char *Second = Value && End != Value && *End == ',' ? End + 1 : nullptr;
        const float Alpha1 = Second ? strtof(Second, &End) : NAN;
        auto Positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
        if (!Second || End == Second || *End || !Positive(Alpha0) || !Positive(Alpha1)) {
            ErrorMessage("Parameter tgv must be two positive weights alpha0,alpha1 (for example "
                         "tgv:2,1).\n");
            return 0;
        }
        Settings->TgvAlpha0 = Alpha0;
        Settings->TgvAlpha1 = Alpha1;
        return 1;
    }
    if (!strcmp(Name, "depth")) {
        if (!Value || (strcmp(Value, "8") && strcmp(Value, "16") && strcmp(Value, "32"))) {
            ErrorMessage("Parameter depth must be 8, 16 or 32.\n");
            return 0;
        }
        // Only the three exact strings get this far, so atoi needs no error check.
        Settings->Depth = atoi(Value);
        return 1;
    }
    if (!strcmp(Name, "type")) {
        if (!Value || !ImageTypeWritable(Value)) {
            ErrorMessage("Unknown output type, \"%s\" (bmp, jpg, png, tif, pgm, ppm, pnm or fits).\n", Value ? Value : "");
            return 0;
        }
        Settings->Type = Value;
        return 1;
    }
    // ParseParams handles the bare word itself, so this point is reached only when something was
    // attached to it, as in "quiet:1".
    if (!strcmp(Name, "quiet")) {
        ErrorMessage("Option quiet takes no value.\n");
        return 0;
    }
    if (!strcmp(Name, "jpegquality")) {
        float Quality;
        if (!CliGetNum(&Quality, Value, Name))
            return 0;
        if (Quality < 0 || Quality > 100) {
            ErrorMessage("JPEG quality must be between 0 and 100.\n");
            return 0;
        }
        // The cast drops the fraction: 85.7 is stored as 85.
        Settings->JpegQuality = (int)Quality;
        return 1;
    }
    return -1;
}

} // namespace

// Sets the defaults, applies the arguments from left to right, and then makes the checks that need
// the whole command line. Because the defaults come before the first return, main can free Kernel
// and Files whatever the result.
int ParseParams(RunSettings *Settings, int Argc, const char *Argv[])
{
    Settings->InputFile = nullptr;
    Settings->OutputFile = "out.bmp";
    Settings->JpegQuality = 85;
    Settings->Lambda = 20.0f;
    // Must be empty before any K: is applied, since ReadKernel begins by freeing what the kernel
    // holds.
    Settings->Kernel = NullImage;
    Settings->Noise = "gaussian";
    Settings->MaxPixels = 0;
    Settings->AutoLambda = 0;
    Settings->Boundary = "mirror";
    // Negative means exact mode; 0 cannot serve for that, because fast:0 is a valid request.
    Settings->FastThreads = -1;
    Settings->PlanMeasure = 0;
    Settings->Range = 0;
    Settings->RangeLow = -INFINITY;
    Settings->RangeHigh = INFINITY;
    Settings->Prior = "tv";
    Settings->TgvAlpha0 = 2.0f;
    Settings->TgvAlpha1 = 1.0f;
    // No depth: option can store 0, so it marks that none was given.
    Settings->Depth = 0;
    Settings->OutDir = nullptr;
    Settings->Type = nullptr;
    Settings->Quiet = 0;
    Settings->Files = nullptr;
    Settings->FileCount = 0;

    if (Argc < 2) {
        PrintUsage();
        return 0;
    }

    char ParamBuf[ParamBufCapacity + 1];
    ParseState State;
    for (int i = 1; i < Argc;) {
        // Whole arguments that are not name:value parameters.
        if (!strcmp(Argv[i], "-")) {
            SetFileArgument(Settings, Argv[i], &State);
            i++;
            continue;
        }
        if (!strcmp(Argv[i], "--version")) {
            PrintVersion();
            return 2;
        }
        if (!strcmp(Argv[i], "-h")) {
            PrintUsage();
            return 0;
        }
        // Caught before CliParseArglist, which may take the following argument as a value and so
        // swallow a file name.
        if (!strcmp(Argv[i], "quiet") || !strcmp(Argv[i], "-quiet")) {
            Settings->Quiet = 1;
            i++;
            continue;
        }
        // One leading dash is optional, so "-noise:laplace" equals "noise:laplace". It is
        // remembered because an unknown name with a dash is an error, while one without is a file.
        const bool Dash = Argv[i][0] == '-';
        const char *Start = Argv[i] + (Dash ? 1 : 0);
        const char *Name, *Value;
        const int Last = CliParseArglist(&Name, &Value, ParamBuf, ParamBufCapacity, i, Start, Argc,
                                         Argv, ":");
        if (!Name) { // too long to be an option name
            SetFileArgument(Settings, Value, &State);
            i = Last + 1;
            continue;
        }
        // Only one dash was removed, so "--help" arrives here as "-help".
        if (Name[0] == '-') {
            PrintUsage();
            return 0;
        }
        const int Applied = ApplyOption(Settings, Name, Value, &State);
        if (Applied == 0)
            return 0;
        if (Applied == 1) {
            i = Last + 1;
            continue;
        }
        if (Dash) {
            ErrorMessage("Unknown option \"%s\".\n", Name);
            return 0;
        }
        // A file name; whatever CliParseArglist took as its value is an argument of its own.
        SetFileArgument(Settings, Argv[i], &State);
        i++;
    }

    // Without K: the blur is the identity: disk:0 has half-width 0 and yields a 1 x 1 kernel
    // holding 1.
    if (!Settings->Kernel.Data && !ReadKernel(&Settings->Kernel, "disk:0"))
        return 0;
    if (!Settings->InputFile) {
        PrintUsage();
        return 0;
    }
    // Checked after the loop so that outdir: and u: may come in either order.
    if (Settings->OutDir && State.OutputOption) {
        ErrorMessage("A batch (outdir:) names each result after its input; it takes no output "
                     "file (u:, output:).\n");
        return 0;
    }
    // InputFile is set only where a name is also added to Files, so the count is at least 1 here.
    // The array belongs to the settings and is freed by main; it holds pointers, not copies of the
    // names.
    Settings->Files = static_cast<const char **>(malloc(State.Files.size() * sizeof(const char *)));
    if (!Settings->Files) {
        ErrorMessage("Out of memory.\n");
        return 0;
    }
    std::copy(State.Files.begin(), State.Files.end(), Settings->Files);
    Settings->FileCount = (int)State.Files.size();
    // In a batch the second and later files also passed through SetOutputFile, but they are inputs
    // there, so warning that they are ignored would be wrong.
    if (!Settings->OutDir) {
        for (const char *Name : State.Replaced)
            ErrorMessage("Warning: output \"%s\" is ignored; the result goes to \"%s\".\n", Name,
                         Settings->OutputFile);
        if (Settings->Type && !IsStandardStream(Settings->OutputFile))
            ErrorMessage("Warning: type:%s is for batches (outdir:) and standard output; the type "
                         "of \"%s\" follows from its name.\n", Settings->Type, Settings->OutputFile);
    }
    if (Settings->PlanMeasure && Settings->FastThreads < 0)
        ErrorMessage("Warning: plan:measure is for fast mode (fast:<threads>); exact mode plans "
                     "as always.\n");
    return 1;
}

// Opt is a local copy that serves to translate the names into engine values and test their
// combinations; it is dropped on return. The settings are left unchanged.
int CheckRun(const RunSettings *Settings)
{
    VeskOpt Opt = VeskDefaultOpt;
    if (!VeskSetNoiseModel(&Opt, Settings->Noise)) {
        ErrorMessage("Unknown noise model, \"%s\".\n", Settings->Noise);
        return 0;
    }
    if (!VeskSetBoundary(&Opt, Settings->Boundary)) {
        ErrorMessage("Unknown boundary, \"%s\" (mirror or free).\n", Settings->Boundary);
        return 0;
    }
    if (Settings->Range && Opt.Boundary == VESK_BOUNDARY_FREE) {
        ErrorMessage("A range cannot be combined with free boundaries.\n");
        return 0;
    }
    if (!strcmp(Settings->Prior, "tgv") && Opt.Boundary == VESK_BOUNDARY_FREE) {
        ErrorMessage("The TGV prior cannot be combined with free boundaries.\n");
        return 0;
    }
    float Low, High;
    // Low and High are read only when VeskLambdaRange reports a range for the model. An automatic
    // lambda is skipped, because Settings->Lambda is then not the value in use.
    if (!Settings->AutoLambda && VeskLambdaRange(Opt.NoiseModel, &Low, &High) &&
        !(Settings->Lambda >= Low && Settings->Lambda <= High)) {
        ErrorMessage("Parameter lambda must be between %g and %g with the %s noise model.\n",
                     (double)Low, (double)High, NoiseModelNames[Opt.NoiseModel]);
        return 0;
    }
    // A batch may leave the type out, so its depth is checked here only when type: was given. For
    // standard output, CheckStandardOutput comes first because Type may still be null.
    if (Settings->OutDir) {
        if (!CheckOutputDirectory(Settings->OutDir) ||
            (Settings->Type && !CheckImageTypeDepth(Settings->Type, Settings->Depth, Settings->OutDir)))
            return 0;
    } else if (IsStandardStream(Settings->OutputFile)) {
        if (!CheckStandardOutput(Settings->Type) ||
            !CheckImageTypeDepth(Settings->Type, Settings->Depth, Settings->OutputFile))
            return 0;
    } else if (!CheckImageOutputWithDepth(Settings->OutputFile, Settings->Depth)) {
        ErrorMessage("Error writing to \"%s\".\n", Settings->OutputFile);
        return 0;
    }
    // A batch skips the standard input check; a single run makes it only when its input is "-".
    return Settings->OutDir || !IsStandardStream(Settings->InputFile) || CheckStandardInput();
}

namespace {

// One picture named on the command line, shown as stderr and the quiet option want it.
int RunOne(const RunSettings &Settings)
{
    // Tested first, so quiet wins even when stderr is a terminal. Each observer is a local that
    // outlives the RestorePicture call using it.
    if (Settings.Quiet) {
        QuietRun Quiet;
        return RestorePicture(Settings, Quiet);
    }
    if (StderrIsTerminal()) {
        TerminalRun Terminal(Settings);
        return RestorePicture(Settings, Terminal);
    }
    RunObserver Plain;
    return RestorePicture(Settings, Plain);
}

} // namespace

int main(int argc, char *argv[])
{
    RunSettings Settings;
    OutputFileRemoveOnSignals();
    const int Parsed = ParseParams(&Settings, argc, const_cast<const char **>(argv));
    // Only --version ends with status 0 without a run; the usage text and errors give 1. A run
    // replaces this with its own status.
    int Status = Parsed == 2 ? 0 : 1;
    if (Parsed == 1 && CheckRun(&Settings))
        Status = Settings.OutDir ? RunBatch(Settings) : RunOne(Settings);
    // Files is null when parsing stopped early, which free accepts.
    free(Settings.Files);
    FreeImageObj(Settings.Kernel);
    return Status;
}
