// The run of one picture with the settings of the command line: its memory, its restoration
// (with what the run shows of its course, RunObserver) and the whole of it from the input read to
// the output written, RestorePicture. The single picture of a command line (kelvo.cpp) and every
// picture of a batch (batch.cpp) are run this one way.
#include "restore_picture.h"

#include "basic.h"
#include "handles.h"
#include "imageio.h"
#include "light.h"
#include "standard_streams.h"
#include "version.h"
#include "vesk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

RunSettings DefaultSettings(void)
{
    RunSettings Settings{};
    Settings.OutputFile = "out.bmp";
    Settings.JpegQuality = 85;
    Settings.Kernel = NullImage;
    Settings.Engine = VeskDefaultOpt;
    Settings.Engine.Lambda = KELVO_COMMAND_LAMBDA;
    Settings.Engine.MaxIter = KELVO_COMMAND_MAX_ITER;
    Settings.KeepMetadata = 1;
    return Settings;
}

double RunBytes(const RunSettings *Settings, ImageObj f)
{
    VeskOpt Opt = Settings->Engine;
    VeskSetKernel(&Opt, Settings->Kernel.Data, Settings->Kernel.Width, Settings->Kernel.Height);
    double Engine;
    const int Counted = Settings->AutoLambda
                            ? VeskRestoreAutoBytes(f.Width, f.Height, f.NumChannels, &Opt, &Engine)
                            : VeskRestoreBytes(f.Width, f.Height, f.NumChannels, &Opt, &Engine);
    if (!Counted)
        return 0;
    // Besides the engine's workspace: the output picture, and the copy the writer encodes.
    const double Pixels = (double)f.Width * f.Height;
    const bool Standard = IsStandardStream(Settings->OutputFile);
    const std::string Written =
        Standard ? std::string(".") + (Settings->Type ? Settings->Type : "") : Settings->OutputFile;
    const double Bytes = Engine + Pixels * f.NumChannels * sizeof(float) +
                         ImageWriterBytes(Written.c_str(), Settings->Depth, f.Width, f.Height);
    return Standard ? Bytes + StandardOutputBytes(f.Width, f.Height) : Bytes;
}

int CheckMemory(const RunSettings *Settings, ImageObj f)
{
    const double Bytes = RunBytes(Settings, f);
    return Bytes == 0 || VeskCheckMemory(Bytes);
}

int Kelvo(ImageObj u, ImageObj f, ImageObj Kernel, float Lambda, const char *Noise)
{
    RunSettings Settings = DefaultSettings();
    Settings.Kernel = Kernel;
    Settings.Engine.Lambda = Lambda;
    if (!VeskSetNoiseModel(&Settings.Engine, Noise)) {
        ErrorMessage("Unknown noise model, \"%s\".\n", Noise);
        return 0;
    }
    return KelvoRestore(u, f, &Settings);
}

int RunObserver::Plot(int State, int Iter, float Delta)
{
    return TvRestoreSimplePlot(State, Iter, Delta, nullptr, 0, 0, 0, nullptr);
}

void RunObserver::LambdaChosen(const VeskAutoResult &Found, bool PriorChosen)
{
    // On a line of its own after the progress lines, so that it can be reused as given.
    ErrorMessage("%s", LambdaText(Found, PriorChosen).c_str());
}

std::string LambdaText(const VeskAutoResult &Found, bool PriorChosen)
{
    const double L = Found.Lambda;
    char Text[128];
    int Length;
    if (Found.Sigma >= 0)
        Length = snprintf(Text, sizeof Text, L >= 10 ? "lambda %.1f (noise sigma %.2f/255)"
                                                     : "lambda %.2f (noise sigma %.2f/255)",
                          L, 255.0 * Found.Sigma);
    else
        Length = snprintf(Text, sizeof Text, L >= 10 ? "lambda %.1f (noise sigma unknown)"
                                                     : "lambda %.2f (noise sigma unknown)", L);
    std::string Line(Text, Length > 0 ? (size_t)Length : 0);
    if (PriorChosen) {
        // As the command line takes it, weight and all.
        Line += ", prior ";
        Line += VeskPriorName(Found.Prior);
        if (Found.Prior == VESK_PRIOR_SPARSE || Found.Prior == VESK_PRIOR_HUBER) {
            snprintf(Text, sizeof Text, ":%g", (double)Found.PriorWeight);
            Line += Text;
        } else if (Found.Prior == VESK_PRIOR_TGV) {
            snprintf(Text, sizeof Text, ":%g,%g", (double)Found.PriorWeight, (double)Found.PriorWeight2);
            Line += Text;
        }
    }
    return Line + "\n";
}

std::string DefaultLambdaHint(const RunSettings &Settings)
{
    const bool Identity = (int64_t)Settings.Kernel.Width * Settings.Kernel.Height <= 1;
    if (Settings.LambdaGiven || Identity)
        return "";
    char Text[128];
    snprintf(Text, sizeof Text,
             "lambda %g is the default, suited to strong noise; lambda:auto chooses one for this "
             "picture.\n", (double)KELVO_COMMAND_LAMBDA);
    return Text;
}

int AddHistory(KelvoMetadata *Metadata, const RunSettings &Settings, const VeskAutoResult &Used)
{
    const VeskOpt &O = Settings.Engine;
    char Text[512];
    int Length = snprintf(Text, sizeof Text, "kelvo %s: K:%s lambda %.6g%s noise %s prior %s%s",
                          KelvoVersion(), Settings.KernelText ? Settings.KernelText : "none",
                          (double)Used.Lambda, Settings.AutoLambda ? " (auto)" : "",
                          VeskNoiseModelName(O.NoiseModel), VeskPriorName(Used.Prior),
                          O.Prior == VESK_PRIOR_AUTO ? " (auto)" : "");
    if (Used.Prior == VESK_PRIOR_TGV && Length > 0 && (size_t)Length < sizeof Text)
        Length += snprintf(Text + Length, sizeof Text - (size_t)Length, " tgv:%g,%g",
                           (double)(O.Prior == VESK_PRIOR_AUTO ? Used.PriorWeight : O.TgvAlpha0),
                           (double)(O.Prior == VESK_PRIOR_AUTO ? Used.PriorWeight2 : O.TgvAlpha1));
    // prior:auto may choose a weight of its own.
    const bool Chosen = O.Prior == VESK_PRIOR_AUTO;
    if (Used.Prior == VESK_PRIOR_HUBER && Length > 0 && (size_t)Length < sizeof Text)
        Length += snprintf(Text + Length, sizeof Text - (size_t)Length, " huber:%g",
                           (double)(Chosen ? Used.PriorWeight : O.HuberEpsilon));
    if (Used.Prior == VESK_PRIOR_SPARSE && Length > 0 && (size_t)Length < sizeof Text)
        Length += snprintf(Text + Length, sizeof Text - (size_t)Length, " sparse:%g",
                           (double)(Chosen ? Used.PriorWeight : O.SparseWeight));
    if (O.Boundary == VESK_BOUNDARY_FREE && Length > 0 && (size_t)Length < sizeof Text)
        Length += snprintf(Text + Length, sizeof Text - (size_t)Length, " boundary free");
    if (Settings.RangeGiven && Length > 0 && (size_t)Length < sizeof Text)
        Length += snprintf(Text + Length, sizeof Text - (size_t)Length, " range:%g,%g",
                           (double)O.RangeLow, (double)O.RangeHigh);
    if (Settings.LinearLight && Length > 0 && (size_t)Length < sizeof Text)
        snprintf(Text + Length, sizeof Text - (size_t)Length, " light linear");

    // The cards the file had, then this run's: HISTORY and 72 characters of text a card, the
    // text cut between words where it can be (a kernel file's name may hold anything; bytes a
    // card cannot hold become '?').
    const uint8_t *Cards = nullptr;
    size_t Size = 0;
    std::string All;
    if (KelvoMetadataFind(Metadata, "fits", &Cards, &Size))
        All.assign(reinterpret_cast<const char *>(Cards), Size);
    std::string Rest = Text;
    for (char &c : Rest)
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E)
            c = '?';
    const size_t Room = 72;
    while (!Rest.empty()) {
        size_t Cut = Rest.size() <= Room ? Rest.size() : Rest.rfind(' ', Room);
        if (Cut == std::string::npos || Cut == 0)
            Cut = std::min(Room, Rest.size());
        std::string Card = "HISTORY " + Rest.substr(0, Cut);
        Card.resize(80, ' ');
        All += Card;
        Rest.erase(0, Cut);
        while (!Rest.empty() && Rest[0] == ' ')
            Rest.erase(0, 1);
    }
    return KelvoMetadataSet(Metadata, "fits", All.data(), All.size());
}

int KelvoRestore(ImageObj u, ImageObj f, const RunSettings *Settings)
{
    RunObserver Plain;
    return KelvoRestoreObserved(u, f, Settings, Plain);
}

namespace {

int ObserverPlot(int State, int Iter, float Delta, const float *, int, int, int, void *Context)
{
    return static_cast<RunObserver *>(Context)->Plot(State, Iter, Delta);
}

} // namespace

int KelvoRestoreObserved(ImageObj u, ImageObj f, const RunSettings *Settings, RunObserver &Observer,
                         VeskAutoResult *Used)
{
    VeskOpt Opt = Settings->Engine;
    // The observation is the initial guess.
    memcpy(u.Data, f.Data, sizeof(float) * (size_t)f.Width * f.Height * f.NumChannels);
    VeskSetKernel(&Opt, Settings->Kernel.Data, Settings->Kernel.Width, Settings->Kernel.Height);
    VeskSetPlotFun(&Opt, ObserverPlot, &Observer);
    const bool PriorChosen = Opt.Prior == VESK_PRIOR_AUTO;
    VeskAutoResult Found{Opt.Lambda, -1.0f, 0, Opt.Prior, 0.0f, 0.0f};
    int Result;
    if (Settings->AutoLambda && Settings->LinearLight && Opt.Range) {
        // In linear light much of a photograph lies near black, where a range's bound holds
        // the twin restoration of the search still: the criterion then falls with lambda and
        // chooses one far too large (measured: 15 dB where 30 dB were to be had). So lambda is
        // chosen without the range, and the range holds the restoration at that lambda.
        VeskOpt Unbounded = Opt;
        VeskSetRange(&Unbounded, -INFINITY, INFINITY);
        Result = TvRestoreAuto(u.Data, f.Data, f.Width, f.Height, f.NumChannels, &Unbounded, &Found);
        if (Result) {
            // From the observation again, so that the result is the one a run at the printed
            // lambda (and prior) gives.
            memcpy(u.Data, f.Data, sizeof(float) * (size_t)f.Width * f.Height * f.NumChannels);
            Opt.Lambda = Found.Lambda;
            Opt.Prior = Found.Prior;
            if (Found.Prior == VESK_PRIOR_HUBER)
                Opt.HuberEpsilon = Found.PriorWeight;
            if (Found.Prior == VESK_PRIOR_SPARSE)
                Opt.SparseWeight = Found.PriorWeight;
            if (Found.Prior == VESK_PRIOR_TGV)
                VeskSetTgvWeights(&Opt, Found.PriorWeight, Found.PriorWeight2);
            Result = TvRestore(u.Data, f.Data, f.Width, f.Height, f.NumChannels, &Opt);
        }
        if (Result)
            Observer.LambdaChosen(Found, PriorChosen);
    } else if (Settings->AutoLambda) {
        Result = TvRestoreAuto(u.Data, f.Data, f.Width, f.Height, f.NumChannels, &Opt, &Found);
        if (Result)
            Observer.LambdaChosen(Found, PriorChosen);
    } else if (PriorChosen) {
        Result = TvRestorePriorAuto(u.Data, f.Data, f.Width, f.Height, f.NumChannels, &Opt, &Found);
        if (Result)
            Observer.LambdaChosen(Found, true);
    } else {
        Result = TvRestore(u.Data, f.Data, f.Width, f.Height, f.NumChannels, &Opt);
    }
    if (Used)
        *Used = Found;
    if (!Result)
        ErrorMessage("Error in computation.\n");
    return Result;
}

namespace {

// Float files (TIFF, FITS) may hold infinities, of which the engine could only report its
// estimate diverging; NaN marks a missing pixel (as FITS has it), which the restoration fills.
bool HasInfinity(const ImageObj &f)
{
    const size_t Count = (size_t)f.Width * f.Height * f.NumChannels;
    for (size_t i = 0; i < Count; i++)
        if (std::isinf(f.Data[i]))
            return true;
    return false;
}

int ReadInput(ImageObj *f, const RunSettings &Settings, KelvoMetadata *Metadata)
{
    if (IsStandardStream(Settings.InputFile))
        return ReadStandardInput(f, Settings.MaxPixels, Metadata);
    return ReadImageObjWithMetadata(f, Settings.InputFile, Settings.MaxPixels, Metadata);
}

int WriteOutput(ImageObj u, const RunSettings &Settings, const KelvoMetadata *Metadata)
{
    return IsStandardStream(Settings.OutputFile)
               ? WriteStandardOutput(u, Settings.Type, Settings.JpegQuality, Settings.Depth, Metadata)
               : WriteImageObjWithMetadata(u, Settings.OutputFile, Settings.JpegQuality,
                                           Settings.Depth, Metadata);
}

struct LightFreer {
    void operator()(KelvoLight *Light) const { KelvoLightFree(Light); }
};
using LightPtr = std::unique_ptr<KelvoLight, LightFreer>;

// light:linear: f from its stored values to linear light, with the curve that *Light receives
// (null for a float file, whose values are linear light already). false on a failure (said).
bool DecodeInput(const RunSettings &Settings, const KelvoMetadata *Metadata, ImageObj *f,
                 LightPtr *Light)
{
    const uint8_t *Sample = nullptr, *Profile = nullptr;
    size_t SampleSize = 0, ProfileSize = 0;
    if (KelvoMetadataFind(Metadata, "sample", &Sample, &SampleSize) && SampleSize == 3 &&
        !memcmp(Sample, "f32", 3)) {
        if (!Settings.Quiet)
            ErrorMessage("\"%s\" is a float file, taken as linear light already.\n",
                         Settings.InputFile);
        return true;
    }
    KelvoMetadataFind(Metadata, "icc", &Profile, &ProfileSize);
    Light->reset(KelvoLightCreate(Profile, ProfileSize, f->NumChannels));
    if (!*Light)
        return false;
    if (!Settings.Quiet)
        ErrorMessage("Restoring in linear light, by %s.\n", KelvoLightName(Light->get()));
    return KelvoLightDecode(Light->get(), f->Data, f->Width, f->Height, f->NumChannels) != 0;
}

// RestorePicture's work; f and u are filled here and released by the caller on every path.
int RestoreInto(const RunSettings &Settings, RunObserver &Observer, ImageObj *f, ImageObj *u)
{
    // light:linear needs the input's profile even when the output is to carry nothing of it.
    const bool Linear = Settings.LinearLight != 0;
    const bool Record = Settings.KeepMetadata || Linear;
    MetadataPtr Metadata(Record ? KelvoMetadataCreate() : nullptr);
    if (Record && !Metadata)
        return 1;
    Observer.Reading(Settings.InputFile);
    if (!ReadInput(f, Settings, Metadata.get()))
        return 1;
    Observer.Read(Settings.InputFile, *f);
    // The engine restores pictures of at least 2 x 2 pixels; a row or a column alone it would
    // refuse without a word, and the run would end in "Error in computation.".
    if (f->Width < 2 || f->Height < 2) {
        ErrorMessage("Picture \"%s\" is %d x %d pixels; restoring needs at least 2 x 2.\n",
                     Settings.InputFile, f->Width, f->Height);
        return 1;
    }
    if (HasInfinity(*f)) {
        ErrorMessage("Input \"%s\" holds infinite values.\n", Settings.InputFile);
        return 1;
    }
    LightPtr Light;
    if (Linear && !DecodeInput(Settings, Metadata.get(), f, &Light))
        return 1;
    if (!Settings.KeepMetadata)
        Metadata.reset();
    const ImageObj &K = Settings.Kernel;
    if (K.Width > f->Width && K.Height > f->Height)
        ErrorMessage("Warning: the kernel (%dx%d) is larger than the picture (%dx%d).\n", K.Width,
                     K.Height, f->Width, f->Height);
    Observer.Claim(RunBytes(&Settings, *f));
    if (!CheckMemory(&Settings, *f))
        return 1;
    if (!AllocImageObj(u, f->Width, f->Height, f->NumChannels)) {
        ErrorMessage("Out of memory.\n");
        return 1;
    }
    Observer.Restoring();
    VeskAutoResult Used{};
    if (!KelvoRestoreObserved(*u, *f, &Settings, Observer, &Used))
        return 1;
    if (Light && !KelvoLightEncode(Light.get(), u->Data, u->Width, u->Height, u->NumChannels))
        return 1;
    if (Metadata && !AddHistory(Metadata.get(), Settings, Used))
        return 1;
    Observer.Writing(Settings.OutputFile);
    if (!WriteOutput(*u, Settings, Metadata.get())) {
        ErrorMessage("Error writing to \"%s\".\n", Settings.OutputFile);
        return 1;
    }
    Observer.Written(Settings.OutputFile);
    return 0;
}

} // namespace

int RestorePicture(const RunSettings &Settings, RunObserver &Observer)
{
    ImageObj f = NullImage, u = NullImage;
    const int Status = RestoreInto(Settings, Observer, &f, &u);
    FreeImageObj(u);
    FreeImageObj(f);
    return Status;
}
