// The command line: the table of its options (each one's name, the parser that reads its value
// into the settings, and its lines of the usage text), the reading of the arguments through it,
// and the checks made before the input is read. Defaults are DefaultSettings' (restore_picture.cpp)
// and, for the restoration, the library's record.
#include "options.h"

#include "args.h"
#include "basic.h"
#include "batch.h"
#include "imageio.h"
#include "kernels.h"
#include "numbers.h"
#include "standard_streams.h"
#include "version_text.h"
#include "vesk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An argument whose name does not fit into this many characters comes back from CliParseArglist
// without a name, and ParseParams then takes it as a file.
const int ParamBufCapacity = 256;

// What the parser keeps besides the settings.
struct ParseState {
    // Output names that a later one replaced, so that the user hears which one is written.
    std::vector<const char *> Replaced;
    // Set by the first output name, whether plain or from u:, so that a second one is known to
    // replace it.
    bool OutputGiven = false;
    bool OutputOption = false; // u: or output:, which a batch cannot have
    // The plain file arguments and the values of f:, in command line order; names from u: are not
    // among them. ParseParams copies the list into Settings->Files, which is what a batch works
    // through.
    std::vector<const char *> Files;
};

// The last output name wins. From the second one on, the name it displaces is kept for
// ParseParams' warning; the first displaces nothing that the user gave, so it adds no entry.
void SetOutputFile(RunSettings *Settings, const char *FileName, ParseState *State)
{
    if (State->OutputGiven)
        State->Replaced.push_back(Settings->OutputFile);
    Settings->OutputFile = FileName;
    State->OutputGiven = true;
}

// The first file becomes the input, unless f: has already set one, and later files become the
// output. With "a b c" the input is a, the output c, and b lands in Replaced. Each one also goes
// into Files, because an outdir: further along the command line can still turn them all into
// inputs.
void SetFileArgument(RunSettings *Settings, const char *FileName, ParseState *State)
{
    State->Files.push_back(FileName);
    if (!Settings->InputFile)
        Settings->InputFile = FileName;
    else
        SetOutputFile(Settings, FileName, State);
}

// ---------------------------------------------------------------------------------------------
// The parsers: each reads one option's value into the settings. 1 when applied; 0 after the
// message of a bad value.

bool HasValue(const char *Name, const char *Value)
{
    // A parser that gets a null value must stop here, since most of them pass the text on to
    // string functions.
    if (!Value)
        ErrorMessage("Expected a value for option %s.\n", Name);
    return Value != nullptr;
}

// Where a number of a pair ends: a decimal one, or inf with an optional sign (a bound that
// bounds nothing); null when Text starts with neither.
const char *PairNumberEnd(const char *Text)
{
    const int Length = DecimalLength(Text);
    if (Length > 0)
        return Text + Length;
    // These are the white space characters that strtof skips in the C locale, so the end found
    // here agrees with where strtof will start reading.
    const char *Word = Text + strspn(Text, " \t\n\v\f\r");
    if (*Word == '+' || *Word == '-')
        Word++;
    // Three letters are matched and no more. For "infinity" the end falls on the second i, which
    // is neither a comma nor the end of the text, so NumberPair refuses it.
    return strncmp(Word, "inf", 3) ? nullptr : Word + 3;
}

// Two numbers First,Second (decimal, or inf), their values as strtof reads them.
bool NumberPair(const char *Value, float *First, float *Second)
{
    *First = *Second = NAN;
    // Each step yields null when the one before it failed, so one test at the end covers them all.
    // For "0,inf" End reaches the comma, Rest is "inf", and End then reaches the terminator.
    // "0,1,2" leaves End on the second comma and is refused, as is "0" with no comma at all.
    const char *End = Value ? PairNumberEnd(Value) : nullptr;
    const char *Rest = End && *End == ',' ? End + 1 : nullptr;
    End = Rest ? PairNumberEnd(Rest) : nullptr;
    if (!End || *End)
        return false;
    *First = strtof(Value, nullptr);
    *Second = strtof(Rest, nullptr);
    return true;
}

// Counts are whole numbers, written as any other number is (2e3 is one, 2.5 is not).
bool IsWhole(double Number)
{
    // The test for a finite number is needed because floor leaves infinity as it is, so infinity
    // would otherwise count as whole.
    return std::isfinite(Number) && Number == std::floor(Number);
}

// NumberPair lets inf through for the sake of range:, so a pair of weights needs this further
// test. NaN fails it too.
bool PositiveFinite(float v)
{
    return std::isfinite(v) && v > 0.0f;
}

// An input given this way leaves the next plain argument to be the output: after f:a.png, b.png is
// where the result goes. The name is added to Files as well, so that a batch restores it like a
// plain argument.
int ParseInput(RunSettings *Settings, const char *Name, const char *Value, ParseState *State)
{
    if (!HasValue(Name, Value))
        return 0;
    Settings->InputFile = Value;
    State->Files.push_back(Value);
    return 1;
}

// OutputOption marks this form apart from a plain second file, which a batch may have because it
// counts as another input there.
int ParseOutput(RunSettings *Settings, const char *Name, const char *Value, ParseState *State)
{
    if (!HasValue(Name, Value))
        return 0;
    SetOutputFile(Settings, Value, State);
    State->OutputOption = true;
    return 1;
}

// The directory is not touched yet. CheckRun tests it once the whole command line has been
// accepted.
int ParseOutDir(RunSettings *Settings, const char *Name, const char *Value, ParseState *)
{
    if (!HasValue(Name, Value))
        return 0;
    Settings->OutDir = Value;
    return 1;
}

// The kernel is read at once, so a bad one ends the parsing here, unlike a bad noise model.
// HasValue must come first, to keep a null value away from ReadKernel.
int ParseKernel(RunSettings *Settings, const char *Name, const char *Value, ParseState *)
{
    Settings->KernelText = Value;
    return HasValue(Name, Value) && ReadKernel(&Settings->Kernel, Value);
}

// An unknown model or boundary is reported by CheckRun, after the whole command line is read.
int ParseNoise(RunSettings *Settings, const char *Name, const char *Value, ParseState *)
{
    if (!HasValue(Name, Value))
        return 0;
    // A name that is known clears what an earlier option left here, so noise:foo followed by
    // noise:laplace passes CheckRun.
    Settings->UnknownNoise = VeskSetNoiseModel(&Settings->Engine, Value) ? nullptr : Value;
    return 1;
}

int ParseBoundary(RunSettings *Settings, const char *Name, const char *Value, ParseState *)
{
    if (!HasValue(Name, Value))
        return 0;
    // As with the noise model, the last boundary given decides whether CheckRun complains.
    Settings->UnknownBoundary = VeskSetBoundary(&Settings->Engine, Value) ? nullptr : Value;
    return 1;
}

// Takes the word auto or a positive finite number, and the last lambda: on the command line wins.
// The upper and lower limits that depend on the noise model are left to CheckRun, since noise: may
// come after this option.
int ParseLambda(RunSettings *Settings, const char *Name, const char *Value, ParseState *)
{
    Settings->LambdaGiven = 1;
    if (Value && !strcmp(Value, "auto")) {
        Settings->AutoLambda = 1;
        return 1;
    }
    // Undoes an earlier lambda:auto, so "lambda:auto lambda:20" runs with 20.
    Settings->AutoLambda = 0;
    float Lambda;
    if (!CliGetNum(&Lambda, Value, Name))
        return 0;
    Settings->Engine.Lambda = Lambda;
    if (Lambda <= 0) {
        ErrorMessage("Parameter lambda must be positive.\n");
        return 0;
    }
    // The number reader lets 1e400 through as infinity, which would turn the whole restoration
    // into NaN.
    if (std::isinf(Lambda)) {
        ErrorMessage("Parameter lambda must be finite.\n");
        return 0;
    }
    return 1;
}

int ParseMaxPixels(RunSettings *Settings, const char *Name, const char *Value, ParseState *)
{
    float Count;
    if (!CliGetNum(&Count, Value, Name))
        return 0;
    // The comparison is written negated so that NaN, for which every comparison is false, is
    // refused as well. 2.5 passes it and fails IsWhole.
    if (!(Count >= 1) || !IsWhole(Count)) {
        ErrorMessage("Parameter maxpixels must be a number of pixels, at least 1.\n");
        return 0;
    }
    Settings->MaxPixels = (long long)Count;
    return 1;
}

int ParseFast(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    // A missing value leaves Used at 0 and is refused with the rest. Value[Used] must be the
    // terminator, so "4x", of which one character is read, is refused too.
    double Threads = -1;
    const int Used = Value ? ParseDouble(&Threads, Value) : 0;
    if (!Used || Value[Used] || !IsWhole(Threads) || Threads < 0 || Threads > VESK_MAX_THREADS) {
        ErrorMessage("Parameter fast must be a number of threads from 0 (one per processor) "
                     "to %d.\n", VESK_MAX_THREADS);
        return 0;
    }
    VeskSetFast(&Settings->Engine, (int)Threads);
    return 1;
}

int ParsePlan(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    // strcmp gives 0 for a match, so the inner test holds when Value is neither of the two words.
    if (!Value || (strcmp(Value, "measure") && strcmp(Value, "estimate"))) {
        ErrorMessage("Unknown planning, \"%s\" (measure or estimate).\n", Value ? Value : "");
        return 0;
    }
    VeskSetPlanMeasure(&Settings->Engine, !strcmp(Value, "measure"));
    return 1;
}

// NumberPair has to succeed before VeskSetRange sees the bounds, because after a failure they are
// both NaN. The library's setter does the check of lo against hi.
int ParseRange(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    float Low, High;
    if (!NumberPair(Value, &Low, &High) || !VeskSetRange(&Settings->Engine, Low, High)) {
        ErrorMessage("Parameter range must be two bounds lo,hi with lo <= hi (for example "
                     "range:0,1 or range:0,inf).\n");
        return 0;
    }
    // Lets CheckRun refuse a range with free boundaries whichever of the two options came first.
    Settings->RangeGiven = 1;
    return 1;
}

// The list of priors is the library's: a name that VeskSetPrior does not take is the error. The
// names in the message are written out by hand and have to follow that list.
int ParsePrior(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    if (!Value || !VeskSetPrior(&Settings->Engine, Value)) {
        ErrorMessage("Unknown prior, \"%s\" (tv, tgv, huber, sparse or auto).\n", Value ? Value : "");
        return 0;
    }
    return 1;
}

// Three stages, each relying on the one before: the text is a pair, both numbers are positive and
// finite, and the library accepts them. tgv:inf,1 passes the first and stops at the second.
int ParseTgv(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    float Alpha0, Alpha1;
    if (!NumberPair(Value, &Alpha0, &Alpha1) || !PositiveFinite(Alpha0) || !PositiveFinite(Alpha1) ||
        !VeskSetTgvWeights(&Settings->Engine, Alpha0, Alpha1)) {
        ErrorMessage("Parameter tgv must be two positive weights alpha0,alpha1 (for example "
                     "tgv:2,1).\n");
        return 0;
    }
    return 1;
}

// A prior's weight: a whole decimal number that Set (which checks its range) stores, or Message.
int ParsePriorWeight(RunSettings *Settings, const char *Value, int (*Set)(VeskOpt *, float),
                     const char *Message)
{
    // DecimalLength gives how much of the text is a number, and the character after it must be the
    // terminator. For "0.5x" the length is 3 and Value[3] is x, so Set is not called.
    const int Length = Value ? DecimalLength(Value) : 0;
    if (Length <= 0 || Value[Length] || !Set(&Settings->Engine, strtof(Value, nullptr))) {
        ErrorMessage("%s", Message);
        return 0;
    }
    return 1;
}

// Stores the threshold alone; VeskSetHuber is handed over as the setter that also checks the range
// the message states.
int ParseHuber(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    return ParsePriorWeight(Settings, Value, VeskSetHuber,
                            "Parameter huber must be a positive epsilon, at most 1e4 (for example "
                            "huber:0.01).\n");
}

int ParseSparse(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    return ParsePriorWeight(Settings, Value, VeskSetSparse,
                            "Parameter sparse must be a positive weight, at most 1e4 (for example "
                            "sparse:0.5).\n");
}

// The text must be one of the two words exactly, so after the test a single comparison settles the
// flag.
int ParseLight(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    if (!Value || (strcmp(Value, "stored") && strcmp(Value, "linear"))) {
        ErrorMessage("Unknown light, \"%s\" (stored or linear).\n", Value ? Value : "");
        return 0;
    }
    Settings->LinearLight = !strcmp(Value, "linear");
    return 1;
}

// Works as ParseLight does: after the check, anything that is not keep must be none.
int ParseMetadata(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    if (!Value || (strcmp(Value, "keep") && strcmp(Value, "none"))) {
        ErrorMessage("Unknown metadata choice, \"%s\" (keep or none).\n", Value ? Value : "");
        return 0;
    }
    Settings->KeepMetadata = !strcmp(Value, "keep");
    return 1;
}

int ParseDepth(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    // The value is compared as text, so "08" and "16.0" are refused, and atoi below can meet just
    // the three accepted strings. Whether the output type can hold this depth is checked in
    // CheckRun, when both are known.
    if (!Value || (strcmp(Value, "8") && strcmp(Value, "16") && strcmp(Value, "32"))) {
        ErrorMessage("Parameter depth must be 8, 16 or 32.\n");
        return 0;
    }
    Settings->Depth = atoi(Value);
    return 1;
}

// The type is checked here as a name on its own; how it goes with the depth and the destination is
// for CheckRun. ParseParams warns when it has no effect on a single named output.
int ParseType(RunSettings *Settings, const char *, const char *Value, ParseState *)
{
    if (!Value || !ImageTypeWritable(Value)) {
        ErrorMessage("Unknown output type, \"%s\" (bmp, jpg, png, tif, pgm, ppm, pnm or fits).\n",
                     Value ? Value : "");
        return 0;
    }
    Settings->Type = Value;
    return 1;
}

// quiet is a word of its own; quiet:<anything> is a mistake.
int ParseQuietValue(RunSettings *, const char *, const char *, ParseState *)
{
    ErrorMessage("Option quiet takes no value.\n");
    return 0;
}

int ParseJpegQuality(RunSettings *Settings, const char *Name, const char *Value, ParseState *)
{
    float Quality;
    if (!CliGetNum(&Quality, Value, Name))
        return 0;
    // NaN gets past this test, as both comparisons are false for it, and is then refused by
    // IsWhole. 101 and -1 stop here, 90.5 at the next test.
    if (Quality < 0 || Quality > 100) {
        ErrorMessage("JPEG quality must be between 0 and 100.\n");
        return 0;
    }
    if (!IsWhole(Quality)) {
        ErrorMessage("JPEG quality must be a whole number between 0 and 100.\n");
        return 0;
    }
    Settings->JpegQuality = (int)Quality;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The table, in the order of the usage text. A row without a parser is an argument of its own
// that ParseParams reads itself (-, -h), or more lines of an option above (K's later kernels,
// after the lines the usage text has always had); its lines still belong here.

typedef int (*OptionParser)(RunSettings *Settings, const char *Name, const char *Value,
                            ParseState *State);

// One row serves both the parsing and the usage text. FindOption looks at Name, Alias and Parse,
// PrintUsage at Usage and More, so a new option needs its parser in the row and its lines in one
// or both of the texts.
struct Option {
    const char *Name;
    const char *Alias; // another name for the same option, or null
    OptionParser Parse;
    const char *Usage; // its lines in the usage text's parameters, or null
    const char *More;  // its lines under "More parameters", or null
};

// Moving a row changes the usage text, and also which name is suggested for a typing error when
// two are equally near. A name may stand in a second row if that row has no parser, as K does; its
// lines are printed and FindOption passes over it.
const Option Options[] = {
    {"K", nullptr, ParseKernel,
     "  K:<kernel>             blur kernel for deconvolution\n"
     "      K:disk:<radius>         filled disk kernel\n"
     "      K:gaussian:<sigma>      Gaussian kernel\n"
     "      K:<file>                read kernel from text or image file\n",
     nullptr},
    {"maxpixels", nullptr, ParseMaxPixels, nullptr,
     "  maxpixels:<number>     refuse inputs of more pixels (for untrusted files)\n"},
    {"lambda", nullptr, ParseLambda,
     "  lambda:<value>         fidelity weight\n",
     "  lambda:auto            choose lambda from the picture (printed when done)\n"},
    {"noise", nullptr, ParseNoise,
     "  noise:<model>          noise model\n"
     "      noise:gaussian          additive Gaussian noise (default)\n"
     "      noise:laplace           Laplace noise\n"
     "      noise:poisson           Poisson noise\n",
     nullptr},
    {"f", "input", ParseInput,
     "  f:<file>               input file (alternative syntax)\n", nullptr},
    {"u", "output", ParseOutput,
     "  u:<file>               output file (alternative syntax)\n", nullptr},
    {"jpegquality", nullptr, ParseJpegQuality,
     "  jpegquality:<number>   quality for saving JPEG images (0 to 100)\n", nullptr},
    {"boundary", nullptr, ParseBoundary, nullptr,
     "  boundary:<mirror|free> the picture mirrored beyond its borders (default), or unknown\n"},
    {"fast", nullptr, ParseFast, nullptr,
     "  fast:<threads>         fast mode on that many threads (0: one per processor)\n"},
    {"plan", nullptr, ParsePlan, nullptr,
     "  plan:measure           fast mode: measured FFT plans, kept in ~/.cache/kelvo\n"},
    {"range", nullptr, ParseRange, nullptr,
     "  range:<lo>,<hi>        hold the result to lo..hi (0..1 is black to white; range:0,inf)\n"},
    {"depth", nullptr, ParseDepth, nullptr,
     "  depth:<8|16|32>        output bits per sample (16: PNG/TIFF/PNM; 32, float: TIFF/FITS)\n"},
    {"outdir", nullptr, ParseOutDir, nullptr,
     "  outdir:<directory>     batch: every file argument is an input, restored into the directory\n"},
    {"type", nullptr, ParseType, nullptr,
     "  type:<bmp|jpg|png|tif> output type of a batch, and of standard output\n"},
    {"quiet", nullptr, ParseQuietValue, nullptr,
     "  quiet                  no progress on stderr\n"},
    {"-", nullptr, nullptr, nullptr,
     "  -                      as the input: standard input; as the output: standard output\n"},
    {"-h", nullptr, nullptr, nullptr,
     "  -h, --help             this text; --version: the version and its libraries'\n"},
    {"prior", nullptr, ParsePrior, nullptr,
     "  prior:<tv|tgv>         regulariser: total variation (default), or second-order TGV\n"},
    {"tgv", nullptr, ParseTgv, nullptr,
     "  tgv:<alpha0>,<alpha1>  TGV's weights of slope changes and of jumps (default tgv:2,1)\n"},
    {"light", nullptr, ParseLight, nullptr,
     "  light:<stored|linear>  restore the stored values (default), or in linear light (sRGB/ICC curve)\n"},
    {"metadata", nullptr, ParseMetadata, nullptr,
     "  metadata:<keep|none>   keep the input's profile, Exif, texts, FITS cards (default), or none\n"},
    {"K", nullptr, nullptr, nullptr,
     "  K:motion:<len>,<angle> motion streak of that length in pixels, angle in degrees\n"
     "  K:airy:<radius>        Airy pattern with its first dark ring at that radius in pixels\n"
     "  K:moffat:<fwhm>,<beta> Moffat profile of that FWHM in pixels, beta above 1\n"},
    {"huber", nullptr, ParseHuber, nullptr,
     "  prior:huber            Huber-TV: quadratic below huber:<epsilon> (default 0.03), TV above\n"
     "  huber:<epsilon>        Huber-TV's threshold of the gradient (0..1 scale, per pixel)\n"},
    {"sparse", nullptr, ParseSparse, nullptr,
     "  prior:sparse           TV with sparsity and positivity, for point sources on a dark sky\n"
     "  sparse:<weight>        its weight of |u - background| against TV's 1 (default 3)\n"
     "  prior:auto             choose the prior for the picture, as lambda:auto chooses lambda\n"},
};

// Names are matched whole and with their case, so k: is not K:. Rows without a parser are skipped,
// which is why a caller may call Parse on the result without testing it. Null means that the
// argument is no option.
const Option *FindOption(const char *Name)
{
    for (const Option &O : Options)
        if (O.Parse && (!strcmp(Name, O.Name) || (O.Alias && !strcmp(Name, O.Alias))))
            return &O;
    return nullptr;
}

// Goes through the table twice, since the two groups of lines stand on either side of the example.
// A row with both texts, such as lambda, appears in each group.
void PrintUsage()
{
    fputs("Total variation deconvolution demo\n\n"
          "Usage: kelvo [param:value ...] input output\n\n"
          "where \"input\" and \"output\" are BMP/JPEG/PNG/TIFF/PGM/PPM/FITS files.\n\n"
          "Parameters\n", stdout);
    for (const Option &O : Options)
        if (O.Usage)
            fputs(O.Usage, stdout);
    fputs("\nExample: \n   kelvo noise:gaussian K:disk:2 input.bmp blurry.bmp\n\n"
          "More parameters\n", stdout);
    for (const Option &O : Options)
        if (O.More)
            fputs(O.More, stdout);
}

// The edits (insertions, deletions, substitutions) that turn A into B.
size_t EditDistance(const std::string &A, const std::string &B)
{
    // One row of the table is enough. Before pass i, Row[j] is the distance from the first i - 1
    // letters of A to the first j letters of B; to begin with, from nothing to j letters, that is
    // j insertions.
    std::vector<size_t> Row(B.size() + 1);
    for (size_t j = 0; j <= B.size(); j++)
        Row[j] = j;
    for (size_t i = 1; i <= A.size(); i++) {
        // Diagonal holds the previous pass's value one column to the left, which the loop has
        // overwritten by the time it is needed.
        size_t Diagonal = Row[0];
        Row[0] = i;
        for (size_t j = 1; j <= B.size(); j++) {
            // Saved before Row[j] is overwritten, to be the diagonal of the next column. The three
            // choices below are dropping A's letter, inserting B's letter, and matching or
            // substituting. "lamda" against "lambda" comes to 1, the inserted b.
            const size_t Above = Row[j];
            Row[j] = std::min({Row[j] + 1, Row[j - 1] + 1, Diagonal + (A[i - 1] == B[j - 1] ? 0 : 1)});
            Diagonal = Above;
        }
    }
    return Row[B.size()];
}

// An argument name:value whose name is a word (letters, digits, underscores) names a parameter
// the user meant to give, unless a file of that name exists: a file whose name has that form must
// exist to be read, or be written with its directory (./name:...), to be an output.
bool LooksLikeParameter(const char *Argument, const char *Name)
{
    if (!strchr(Argument, ':') || !Name[0])
        return false;
    // A dot or a slash in the name is enough to make the argument a file. The cast matters because
    // isalnum is undefined for negative values, which a plain char can have for letters outside
    // ASCII.
    for (const char *c = Name; *c; c++)
        if (!(isalnum((unsigned char)*c) || *c == '_'))
            return false;
    struct stat Info;
    // The file system is asked last, when the form alone already looks like a parameter. A failing
    // stat counts as no such file.
    return stat(Argument, &Info) != 0;
}

// "Unknown parameter", with the parameter whose name is nearest when it is near.
void ReportUnknownParameter(const char *Name, const char *Argument)
{
    const char *Nearest = nullptr;
    // The comparison with Best is strict, so at equal distance the earlier row keeps its place.
    size_t Best = 3; // two edits at the most
    for (const Option &O : Options) {
        for (const char *Candidate : {O.Name, O.Alias}) {
            // Must precede EditDistance, whose std::string parameters cannot be built from a null
            // alias.
            if (!O.Parse || !Candidate)
                continue;
            const size_t Distance = EditDistance(Name, Candidate);
            // The second condition keeps short names from matching anything. "x" is one edit from
            // K, but K has one letter, so it is not suggested, while "lamda" at distance 1 from
            // lambda is.
            if (Distance < Best && Distance < strlen(Candidate)) {
                Best = Distance;
                Nearest = Candidate;
            }
        }
    }
    if (Nearest)
        ErrorMessage("Unknown parameter \"%s\" in \"%s\"; did you mean %s?\n", Name, Argument, Nearest);
    else
        ErrorMessage("Unknown parameter \"%s\" in \"%s\".\n", Name, Argument);
}

} // namespace

// Reads the arguments from left to right, then settles what depends on all of them: the default
// kernel, the list of files, the warnings. The order of the tests in the loop matters, because
// each relies on the earlier ones having taken their cases. Parsers and helpers print their own
// messages, so a 0 from them is passed on without another. main goes on to CheckRun when the
// result is 1, and exits with status 0 when it is 2.
int ParseParams(RunSettings *Settings, int Argc, const char *Argv[])
{
    *Settings = DefaultSettings();

    if (Argc < 2) {
        PrintUsage();
        return 0;
    }

    char ParamBuf[ParamBufCapacity + 1];
    ParseState State;
    for (int i = 1; i < Argc;) {
        // Whole arguments that are not name:value parameters.
        if (!strcmp(Argv[i], "-")) {
            // Has to come before the dash is stripped below, which would leave an empty name.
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
        // Compared as a whole argument, because CliParseArglist could take the following argument,
        // perhaps the input file, as its value.
        if (!strcmp(Argv[i], "quiet") || !strcmp(Argv[i], "-quiet")) {
            Settings->Quiet = 1;
            i++;
            continue;
        }
        // One leading dash is optional, so -K:disk:2 and K:disk:2 are the same option.
        const bool Dash = Argv[i][0] == '-';
        const char *Start = Argv[i] + (Dash ? 1 : 0);
        const char *Name, *Value;
        // Last is the index of the last argument used, which lies beyond i when the value was an
        // argument of its own; going on from Last + 1 steps over it.
        const int Last = CliParseArglist(&Name, &Value, ParamBuf, ParamBufCapacity, i, Start, Argc,
                                         Argv, ":");
        if (!Name) { // too long to be an option name
            SetFileArgument(Settings, Value, &State);
            i = Last + 1;
            continue;
        }
        // One dash is already gone, so this is an argument that began with two, such as --help.
        // --version was handled above.
        if (Name[0] == '-') {
            PrintUsage();
            return 0;
        }
        if (const Option *O = FindOption(Name)) {
            if (!O->Parse(Settings, Name, Value, &State))
                return 0;
            i = Last + 1;
            continue;
        }
        // A dashed argument is not tried as a file. A file whose name starts with a dash can be
        // given with its directory, as ./-name.
        if (Dash) {
            ErrorMessage("Unknown option \"%s\".\n", Name);
            return 0;
        }
        // "lamda:5" ends the run here with a suggestion instead of being taken for an input or
        // output file. in.png has no colon and goes on as a file.
        if (LooksLikeParameter(Argv[i], Name)) {
            ReportUnknownParameter(Name, Argv[i]);
            return 0;
        }
        // A file name; whatever CliParseArglist took as its value is an argument of its own.
        SetFileArgument(Settings, Argv[i], &State);
        i++;
    }

    // Done after the loop, so that the default kernel is read just when no K: option supplied one.
    if (!Settings->Kernel.Data && !ReadKernel(&Settings->Kernel, "disk:0"))
        return 0;
    if (!Settings->InputFile) {
        PrintUsage();
        return 0;
    }
    // Tested here and not in the parsers, because outdir: and u: can come in either order.
    if (Settings->OutDir && State.OutputOption) {
        ErrorMessage("A batch (outdir:) names each result after its input; it takes no output "
                     "file (u:, output:).\n");
        return 0;
    }
    // The array must come from malloc because main releases it with free. It holds the pointers
    // alone, the names themselves are not copied. State goes away on return, so its vector could
    // not be handed out. Both places that set InputFile also add to Files, so the size is at least
    // one here.
    Settings->Files = static_cast<const char **>(malloc(State.Files.size() * sizeof(const char *)));
    if (!Settings->Files) {
        ErrorMessage("Out of memory.\n");
        return 0;
    }
    std::copy(State.Files.begin(), State.Files.end(), Settings->Files);
    Settings->FileCount = (int)State.Files.size();
    // In a batch these warnings would be wrong: with "outdir:out a b c" the plain arguments also
    // went through SetOutputFile, so Replaced holds b, which is an input there.
    if (!Settings->OutDir) {
        for (const char *Name : State.Replaced)
            WarningMessage("Warning: output \"%s\" is ignored; the result goes to \"%s\".\n", Name,
                         Settings->OutputFile);
        if (Settings->Type && !IsStandardStream(Settings->OutputFile))
            WarningMessage("Warning: type:%s is for batches (outdir:) and standard output; the type "
                         "of \"%s\" follows from its name.\n", Settings->Type, Settings->OutputFile);
    }
    // Only a warning: the run goes on, and the option has no bearing on exact mode.
    if (Settings->Engine.PlanMeasure && !Settings->Engine.Fast)
        WarningMessage("Warning: plan:measure is for fast mode (fast:<threads>); exact mode plans "
                     "as always.\n");
    return 1;
}

// Holds the checks that need several options together, which is why they wait until parsing is
// over. Conflicts between settings come first and the destination is tried after them, so a
// contradictory command line is refused before CheckOutputDirectory creates its trial file. The
// first failure is reported and ends the checks.
int CheckRun(const RunSettings *Settings)
{
    const VeskOpt &Opt = Settings->Engine;
    if (Settings->UnknownNoise) {
        ErrorMessage("Unknown noise model, \"%s\".\n", Settings->UnknownNoise);
        return 0;
    }
    if (Settings->UnknownBoundary) {
        ErrorMessage("Unknown boundary, \"%s\" (mirror or free).\n", Settings->UnknownBoundary);
        return 0;
    }
    if (Settings->RangeGiven && Opt.Boundary == VESK_BOUNDARY_FREE) {
        ErrorMessage("A range cannot be combined with free boundaries.\n");
        return 0;
    }
    if (Opt.Prior == VESK_PRIOR_TGV && Opt.Boundary == VESK_BOUNDARY_FREE) {
        ErrorMessage("The TGV prior cannot be combined with free boundaries.\n");
        return 0;
    }
    if (Opt.Prior == VESK_PRIOR_SPARSE && Opt.Boundary == VESK_BOUNDARY_FREE) {
        ErrorMessage("The sparse prior cannot be combined with free boundaries.\n");
        return 0;
    }
    float Low, High;
    // With lambda:auto the number in Opt.Lambda is not the user's choice, so it is not held to the
    // limits. The negated form refuses NaN as well.
    if (!Settings->AutoLambda && VeskLambdaRange(Opt.NoiseModel, &Low, &High) &&
        !(Opt.Lambda >= Low && Opt.Lambda <= High)) {
        ErrorMessage("Parameter lambda must be between %g and %g with the %s noise model.\n",
                     (double)Low, (double)High, VeskNoiseModelName(Opt.NoiseModel));
        return 0;
    }
    // Without type: each result takes its input's extension, so there is no single type to check
    // the depth against here. The directory is tested either way.
    if (Settings->OutDir) {
        if (!CheckOutputDirectory(Settings->OutDir) ||
            (Settings->Type && !CheckImageTypeDepth(Settings->Type, Settings->Depth, Settings->OutDir)))
            return 0;
    } else if (IsStandardStream(Settings->OutputFile)) {
        // Standard output has no file name to take a type from, so both checks work from
        // Settings->Type.
        if (!CheckStandardOutput(Settings->Type) ||
            !CheckImageTypeDepth(Settings->Type, Settings->Depth, Settings->OutputFile))
            return 0;
    } else if (!CheckImageOutputWithDepth(Settings->OutputFile, Settings->Depth)) {
        ErrorMessage("Error writing to \"%s\".\n", Settings->OutputFile);
        return 0;
    }
    // Standard input is checked last, and just for a single picture that is read from it; a batch
    // or a named input file passes without the call.
    return Settings->OutDir || !IsStandardStream(Settings->InputFile) || CheckStandardInput();
}
