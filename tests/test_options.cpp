// The command line's table of options: each option's good values reach the typed settings, each
// bad one is refused with its own message, and the defaults are the program's.
#include "options.h"

#include "messages.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

void WriteFileBytes(const std::string &Path, const std::string &Bytes)
{
    std::ofstream(Path, std::ios::binary) << Bytes;
}

// The library's messages during the life of the object.
class Captured {
public:
    Captured()
    {
        KelvoGetMessageHandler(&Saved, &SavedContext);
        KelvoSetMessageHandler(Receive, this);
    }
    ~Captured() { KelvoSetMessageHandler(Saved, SavedContext); }
    std::string Text;
    std::vector<bool> Warnings;

private:
    static void Receive(const char *Message, void *Context)
    {
        Captured *Self = static_cast<Captured *>(Context);
        Self->Text += Message;
        Self->Warnings.push_back(KelvoMessageIsWarning() != 0);
    }
    KelvoMessageHandler Saved;
    void *SavedContext;
};

// ParseParams over "kelvo <Args> in.png <dir>/out.png", then CheckRun when it parsed.
struct Parsed {
    int Result = 0;  // ParseParams's
    int Checked = 0; // CheckRun's, when it was reached
    std::string Messages;
    RunSettings Settings;
};

Parsed Parse(const std::vector<std::string> &Args, const TempDir &Dir)
{
    std::vector<std::string> All = {"kelvo"};
    All.insert(All.end(), Args.begin(), Args.end());
    const std::string Input = Dir.File("in.png"), Output = Dir.File("out.png");
    All.push_back(Input);
    All.push_back(Output);
    std::vector<const char *> Argv;
    for (const std::string &A : All)
        Argv.push_back(A.c_str());
    Parsed P;
    Captured Messages;
    P.Result = ParseParams(&P.Settings, (int)Argv.size(), Argv.data());
    if (P.Result == 1)
        P.Checked = CheckRun(&P.Settings);
    P.Messages = Messages.Text;
    free(P.Settings.Files);
    FreeImageObj(P.Settings.Kernel);
    P.Settings.Files = nullptr;
    P.Settings.Kernel = NullImage;
    return P;
}

TEST(CommandOptions, DefaultsAreTheProgramsOverTheLibrarysRecord)
{
    const RunSettings D = DefaultSettings();
    // The program restores with lambda 20 and at most 140 iterations; the library's own record
    // keeps 25 and 100.
    EXPECT_EQ(D.Engine.Lambda, 20.0f);
    EXPECT_EQ(D.Engine.MaxIter, 140);
    EXPECT_EQ(VeskDefaultOpt.Lambda, 25.0f);
    EXPECT_EQ(VeskDefaultOpt.MaxIter, 100);
    EXPECT_EQ(D.Engine.NoiseModel, NOISE_L2);
    EXPECT_EQ(D.Engine.Boundary, VESK_BOUNDARY_MIRROR);
    EXPECT_EQ(D.Engine.Prior, VESK_PRIOR_TV);
    EXPECT_EQ(D.Engine.Fast, 0);
    EXPECT_EQ(D.Engine.Range, 0);
    EXPECT_EQ(D.JpegQuality, 85);
    EXPECT_STREQ(D.OutputFile, "out.bmp");
    EXPECT_EQ(D.AutoLambda, 0);
}

TEST(CommandOptions, GoodValuesReachTheTypedSettings)
{
    TempDir Dir;
    struct Case {
        std::vector<std::string> Args;
        std::function<bool(const RunSettings &)> Holds;
    };
    const Case Cases[] = {
        {{"lambda:300"}, [](const RunSettings &S) { return S.Engine.Lambda == 300.0f && !S.AutoLambda; }},
        {{"lambda:2.5e3"}, [](const RunSettings &S) { return S.Engine.Lambda == 2500.0f; }},
        {{"lambda:auto"}, [](const RunSettings &S) { return S.AutoLambda == 1 && S.Engine.Lambda == 20.0f; }},
        {{"lambda:auto", "lambda:40"}, [](const RunSettings &S) { return !S.AutoLambda && S.Engine.Lambda == 40.0f; }},
        {{"noise:laplace"}, [](const RunSettings &S) { return S.Engine.NoiseModel == NOISE_L1; }},
        {{"noise:Poisson"}, [](const RunSettings &S) { return S.Engine.NoiseModel == NOISE_POISSON; }},
        {{"noise:foo", "noise:l2"}, [](const RunSettings &S) { return S.Engine.NoiseModel == NOISE_L2 && !S.UnknownNoise; }},
        {{"boundary:free"}, [](const RunSettings &S) { return S.Engine.Boundary == VESK_BOUNDARY_FREE; }},
        {{"fast:0"}, [](const RunSettings &S) { return S.Engine.Fast == 1 && S.Engine.Threads == 0; }},
        {{"fast:3", "plan:measure"}, [](const RunSettings &S) { return S.Engine.Threads == 3 && S.Engine.PlanMeasure == 1; }},
        // A count is a whole number, written as any number is.
        {{"fast:1e1"}, [](const RunSettings &S) { return S.Engine.Fast == 1 && S.Engine.Threads == 10; }},
        {{"range:0,1"}, [](const RunSettings &S) {
             return S.Engine.Range == 1 && S.Engine.RangeLow == 0.0f && S.Engine.RangeHigh == 1.0f && S.RangeGiven;
         }},
        // Both bounds infinite hold nothing back; the option was still given.
        {{"range:-inf,inf"}, [](const RunSettings &S) { return S.Engine.Range == 0 && S.RangeGiven == 1; }},
        {{"range:0,inf"}, [](const RunSettings &S) { return S.Engine.Range == 1 && std::isinf(S.Engine.RangeHigh); }},
        {{"prior:tgv"}, [](const RunSettings &S) { return S.Engine.Prior == VESK_PRIOR_TGV; }},
        {{"tgv:3,0.5"}, [](const RunSettings &S) { return S.Engine.TgvAlpha0 == 3.0f && S.Engine.TgvAlpha1 == 0.5f; }},
        {{"depth:16"}, [](const RunSettings &S) { return S.Depth == 16; }},
        {{"maxpixels:1000"}, [](const RunSettings &S) { return S.MaxPixels == 1000; }},
        {{"jpegquality:90"}, [](const RunSettings &S) { return S.JpegQuality == 90; }},
        {{"quiet"}, [](const RunSettings &S) { return S.Quiet == 1; }},
        {{"K:disk:2"}, [](const RunSettings &S) {
             double Sum = 0;
             for (int i = 0; i < S.Kernel.Width * S.Kernel.Height; i++)
                 Sum += S.Kernel.Data[i];
             return S.Kernel.Width == S.Kernel.Height && S.Kernel.Width % 2 == 1 && S.Kernel.Width > 1 &&
                    std::fabs(Sum - 1.0) < 1e-5;
         }},
        // Without K the kernel is the identity, 1 x 1.
        {{}, [](const RunSettings &S) { return S.Kernel.Width == 1 && S.Kernel.Height == 1 && S.Kernel.Data[0] == 1.0f; }},
    };
    for (const Case &C : Cases) {
        std::vector<std::string> Args = C.Args;
        std::vector<std::string> All = {"kelvo"};
        All.insert(All.end(), Args.begin(), Args.end());
        All.push_back(Dir.File("in.png"));
        All.push_back(Dir.File("out.png"));
        std::vector<const char *> Argv;
        for (const std::string &A : All)
            Argv.push_back(A.c_str());
        RunSettings S;
        Captured Messages;
        ASSERT_EQ(ParseParams(&S, (int)Argv.size(), Argv.data()), 1) << Args.size() << Messages.Text;
        EXPECT_TRUE(C.Holds(S)) << (Args.empty() ? "(none)" : Args[0]);
        EXPECT_STREQ(S.InputFile, Dir.File("in.png").c_str());
        EXPECT_STREQ(S.OutputFile, Dir.File("out.png").c_str());
        free(S.Files);
        FreeImageObj(S.Kernel);
    }
}

TEST(CommandOptions, BadValuesAreRefusedWithTheirMessage)
{
    TempDir Dir;
    const std::string Range = "Parameter range must be two bounds lo,hi with lo <= hi (for example "
                              "range:0,1 or range:0,inf).\n";
    const std::string Tgv = "Parameter tgv must be two positive weights alpha0,alpha1 (for example "
                            "tgv:2,1).\n";
    const std::string Fast = "Parameter fast must be a number of threads from 0 (one per processor) "
                             "to 1024.\n";
    struct Case {
        std::string Arg;
        std::string Message;
    };
    const Case Cases[] = {
        {"lambda:-1", "Parameter lambda must be positive.\n"},
        {"lambda:0", "Parameter lambda must be positive.\n"},
        {"lambda:1e400", "Parameter lambda must be finite.\n"},
        {"lambda:abc", "Invalid syntax \"abc\".\n"},
        {"maxpixels:0", "Parameter maxpixels must be a number of pixels, at least 1.\n"},
        {"fast:x", Fast},
        {"fast:-1", Fast},
        {"fast:1025", Fast},
        {"fast:2x", Fast},
        {"plan:foo", "Unknown planning, \"foo\" (measure or estimate).\n"},
        {"range:1,0", Range},
        {"range:1", Range},
        {"range:nan,1", Range},
        {"range:0,1,2", Range},
        {"prior:tgv2", "Unknown prior, \"tgv2\" (tv, tgv, huber, sparse or auto).\n"},
        {"tgv:1", Tgv},
        {"tgv:0,1", Tgv},
        {"tgv:1,inf", Tgv},
        {"depth:7", "Parameter depth must be 8, 16 or 32.\n"},
        {"type:xyz", "Unknown output type, \"xyz\" (bmp, jpg, png, tif, pgm, ppm, pnm or fits).\n"},
        {"quiet:1", "Option quiet takes no value.\n"},
        {"jpegquality:101", "JPEG quality must be between 0 and 100.\n"},
        {"jpegquality:-1", "JPEG quality must be between 0 and 100.\n"},
        // Counts are whole numbers, and numbers decimal.
        {"jpegquality:50.5", "JPEG quality must be a whole number between 0 and 100.\n"},
        {"maxpixels:1.5", "Parameter maxpixels must be a number of pixels, at least 1.\n"},
        {"range:0x0,1", Range},
        {"tgv:0x2,1", Tgv},
        // Bounds that hold no finite value; the library's setter refuses them.
        {"range:inf,inf", Range},
        {"range:-inf,-inf", Range},
        // Kernel files that give no usable kernel, refused with the option, before the input.
        {"K:" + Dir.File("negative.txt"),
         "Kernel \"" + Dir.File("negative.txt") + "\": the values sum to -3; the sum must be positive.\n"},
        {"K:" + Dir.File("empty.txt"), "Kernel \"" + Dir.File("empty.txt") + "\": the file holds no values.\n"},
    };
    Dir.Write("negative.txt", "0 -1 0\n-1 1 -1\n0 -1 0\n");
    Dir.Write("empty.txt", "# no values yet\n");
    for (const Case &C : Cases) {
        const Parsed P = Parse({C.Arg}, Dir);
        EXPECT_EQ(P.Result, 0) << C.Arg;
        EXPECT_EQ(P.Messages, C.Message) << C.Arg;
    }
    // The library's setter refuses a range without a finite value itself, for every caller.
    VeskOpt Opt = VeskDefaultOpt;
    EXPECT_EQ(VeskSetRange(&Opt, INFINITY, INFINITY), 0);
    EXPECT_EQ(VeskSetRange(&Opt, -INFINITY, -INFINITY), 0);
    EXPECT_EQ(Opt.Range, 0);
    // An option that needs a value and has none: the last argument.
    for (const char *Name : {"f", "input", "u", "output", "K", "noise", "boundary", "outdir"}) {
        const std::string Arg = std::string(Name) + ":";
        const char *Argv[] = {"kelvo", "in.png", Arg.c_str()};
        RunSettings S;
        Captured Messages;
        EXPECT_EQ(ParseParams(&S, 3, Argv), 0) << Name;
        EXPECT_EQ(Messages.Text, "Expected a value for option " + std::string(Name) + ".\n");
        free(S.Files);
        FreeImageObj(S.Kernel);
    }
}

// A mistyped parameter is no file name: it is refused before anything is read, with the nearest
// parameter's name when one is near. A file of such a name that exists is still an input.
TEST(CommandOptions, UnknownParametersAreRefusedUnlessAFileOfTheNameExists)
{
    TempDir Dir;
    const struct {
        const char *Arg, *Message;
    } Cases[] = {
        {"lamda:5", "Unknown parameter \"lamda\" in \"lamda:5\"; did you mean lambda?\n"},
        {"nosie:laplace", "Unknown parameter \"nosie\" in \"nosie:laplace\"; did you mean noise?\n"},
        {"jpegqualty:90", "Unknown parameter \"jpegqualty\" in \"jpegqualty:90\"; did you mean jpegquality?\n"},
        {"xyzzy:5", "Unknown parameter \"xyzzy\" in \"xyzzy:5\".\n"},
    };
    for (const auto &C : Cases) {
        const Parsed P = Parse({C.Arg}, Dir);
        EXPECT_EQ(P.Result, 0) << C.Arg;
        EXPECT_EQ(P.Messages, C.Message);
    }
    // Names with a directory in them are files, whether or not they exist yet.
    EXPECT_EQ(Parse({"./results:v2.png"}, Dir).Result, 1);
    const std::string Saved = std::filesystem::current_path().string();
    std::filesystem::current_path(Dir.File(""));
    WriteFileBytes("take:two.png", "x");
    const char *Argv[] = {"kelvo", "take:two.png", "out.png"};
    RunSettings S;
    Captured Messages;
    EXPECT_EQ(ParseParams(&S, 3, Argv), 1) << Messages.Text;
    EXPECT_STREQ(S.InputFile, "take:two.png");
    free(S.Files);
    FreeImageObj(S.Kernel);
    std::filesystem::current_path(Saved);
}

// The noise model and the boundary are parsed with the rest but reported with the run's checks,
// after the whole command line is read, as the other checks of the run are.
TEST(CommandOptions, UnknownNoiseAndBoundaryAreReportedByTheRunsChecks)
{
    TempDir Dir;
    struct Case {
        std::vector<std::string> Args;
        std::string Message;
    };
    const Case Cases[] = {
        {{"noise:foo"}, "Unknown noise model, \"foo\".\n"},
        {{"noise:gaussian", "noise:foo"}, "Unknown noise model, \"foo\".\n"},
        {{"boundary:bar"}, "Unknown boundary, \"bar\" (mirror or free).\n"},
        {{"range:0,1", "boundary:free"}, "A range cannot be combined with free boundaries.\n"},
        {{"range:-inf,inf", "boundary:free"}, "A range cannot be combined with free boundaries.\n"},
        {{"prior:tgv", "boundary:free"}, "The TGV prior cannot be combined with free boundaries.\n"},
        {{"lambda:1e9"}, "Parameter lambda must be between 0.5 and 100000 with the gaussian noise model.\n"},
        {{"noise:poisson", "lambda:0.1"}, "Parameter lambda must be between 1 and 1e+06 with the poisson noise model.\n"},
    };
    for (const Case &C : Cases) {
        const Parsed P = Parse(C.Args, Dir);
        EXPECT_EQ(P.Result, 1) << C.Args[0];
        EXPECT_EQ(P.Checked, 0) << C.Args[0];
        EXPECT_EQ(P.Messages, C.Message) << C.Args[0];
    }
    // lambda:auto is not held to the range, and a sound run passes the checks.
    EXPECT_EQ(Parse({"lambda:auto", "noise:laplace"}, Dir).Checked, 1);
}

TEST(CommandOptions, ReplacedOutputsAndUselessOptionsAreWarnings)
{
    TempDir Dir;
    const std::string First = Dir.File("first.png");
    const std::string Input = Dir.File("in.png"), Output = Dir.File("out.png");
    const char *Argv[] = {"kelvo", "plan:measure", Input.c_str(), First.c_str(), Output.c_str()};
    RunSettings S;
    Captured Messages;
    ASSERT_EQ(ParseParams(&S, 5, Argv), 1);
    EXPECT_EQ(Messages.Text, "Warning: output \"" + First + "\" is ignored; the result goes to \"" +
                                 Output + "\".\nWarning: plan:measure is for fast mode "
                                 "(fast:<threads>); exact mode plans as always.\n");
    EXPECT_EQ(Messages.Warnings, std::vector<bool>({true, true}));
    free(S.Files);
    FreeImageObj(S.Kernel);
}

} // namespace
