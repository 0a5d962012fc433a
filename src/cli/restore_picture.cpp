// The run of one picture with the settings of the command line: its memory, its restoration
// (with what the run shows of its course, RunObserver) and the whole of it from the input read to
// the output written, RestorePicture. The single picture of a command line (kelvo.cpp) and every
// picture of a batch (batch.cpp) are run this one way.
#include "restore_picture.h"

#include "basic.h"
#include "imageio.h"
#include "standard_streams.h"
#include "vesk.h"

#include <cmath>
#include <cstdio>
#include <cstring>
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

void RunObserver::LambdaChosen(const VeskAutoResult &Found)
{
    // On a line of its own after the progress lines, so that it can be reused as given.
    ErrorMessage("%s", LambdaText(Found).c_str());
}

std::string LambdaText(const VeskAutoResult &Found)
{
    const double L = Found.Lambda;
    char Text[96];
    if (Found.Sigma >= 0)
        snprintf(Text, sizeof Text, L >= 10 ? "lambda %.1f (noise sigma %.2f/255)\n"
                                            : "lambda %.2f (noise sigma %.2f/255)\n",
                 L, 255.0 * Found.Sigma);
    else
        snprintf(Text, sizeof Text, L >= 10 ? "lambda %.1f (noise sigma unknown)\n"
                                            : "lambda %.2f (noise sigma unknown)\n", L);
    return Text;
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

int KelvoRestoreObserved(ImageObj u, ImageObj f, const RunSettings *Settings, RunObserver &Observer)
{
    VeskOpt Opt = Settings->Engine;
    // The observation is the initial guess.
    memcpy(u.Data, f.Data, sizeof(float) * (size_t)f.Width * f.Height * f.NumChannels);
    VeskSetKernel(&Opt, Settings->Kernel.Data, Settings->Kernel.Width, Settings->Kernel.Height);
    VeskSetPlotFun(&Opt, ObserverPlot, &Observer);
    int Result;
    if (Settings->AutoLambda) {
        VeskAutoResult Found;
        Result = TvRestoreAuto(u.Data, f.Data, f.Width, f.Height, f.NumChannels, &Opt, &Found);
        if (Result)
            Observer.LambdaChosen(Found);
    } else {
        Result = TvRestore(u.Data, f.Data, f.Width, f.Height, f.NumChannels, &Opt);
    }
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

int ReadInput(ImageObj *f, const RunSettings &Settings)
{
    if (IsStandardStream(Settings.InputFile))
        return ReadStandardInput(f, Settings.MaxPixels);
    return ReadImageObjWithLimit(f, Settings.InputFile, Settings.MaxPixels);
}

int WriteOutput(ImageObj u, const RunSettings &Settings)
{
    return IsStandardStream(Settings.OutputFile)
               ? WriteStandardOutput(u, Settings.Type, Settings.JpegQuality, Settings.Depth)
               : WriteImageObjWithDepth(u, Settings.OutputFile, Settings.JpegQuality, Settings.Depth);
}

// RestorePicture's work; f and u are filled here and released by the caller on every path.
int RestoreInto(const RunSettings &Settings, RunObserver &Observer, ImageObj *f, ImageObj *u)
{
    Observer.Reading(Settings.InputFile);
    if (!ReadInput(f, Settings))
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
    if (!KelvoRestoreObserved(*u, *f, &Settings, Observer))
        return 1;
    Observer.Writing(Settings.OutputFile);
    if (!WriteOutput(*u, Settings)) {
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
