// End-to-end runs of the kelvo binary: usage, options and their errors, exit status, and real
// restorations. The binary is the one of the same build (KELVO_BIN), so the sanitizer build
// runs every case, failure paths included, under AddressSanitizer with leak detection.
#include "imageio.h"
#include "kelvo_run.h"
#include "sanitizer.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char Usage[] =
    "Total variation deconvolution demo\n"
    "\n"
    "Usage: kelvo [param:value ...] input output\n"
    "\n"
    "where \"input\" and \"output\" are BMP/JPEG/PNG/TIFF/PGM/PPM/FITS files.\n"
    "\n"
    "Parameters\n"
    "  K:<kernel>             blur kernel for deconvolution\n"
    "      K:disk:<radius>         filled disk kernel\n"
    "      K:gaussian:<sigma>      Gaussian kernel\n"
    "      K:<file>                read kernel from text or image file\n"
    "  lambda:<value>         fidelity weight\n"
    "  noise:<model>          noise model\n"
    "      noise:gaussian          additive Gaussian noise (default)\n"
    "      noise:laplace           Laplace noise\n"
    "      noise:poisson           Poisson noise\n"
    "  f:<file>               input file (alternative syntax)\n"
    "  u:<file>               output file (alternative syntax)\n"
    "  jpegquality:<number>   quality for saving JPEG images (0 to 100)\n"
    "\n"
    "Example: \n"
    "   kelvo noise:gaussian K:disk:2 input.bmp blurry.bmp\n"
    "\n"
    "More parameters\n"
    "  maxpixels:<number>     refuse inputs of more pixels (for untrusted files)\n"
    "  lambda:auto            choose lambda from the picture (printed when done)\n"
    "  boundary:<mirror|free> the picture mirrored beyond its borders (default), or unknown\n"
    "  fast:<threads>         fast mode on that many threads (0: one per processor)\n"
    "  plan:measure           fast mode: measured FFT plans, kept in ~/.cache/kelvo\n"
    "  range:<lo>,<hi>        hold the result to lo..hi (0..1 is black to white; range:0,inf)\n"
    "  depth:<8|16|32>        output bits per sample (16: PNG/TIFF/PNM; 32, float: TIFF/FITS)\n"
    "  outdir:<directory>     batch: every file argument is an input, restored into the directory\n"
    "  type:<bmp|jpg|png|tif> output type of a batch, and of standard output\n"
    "  quiet                  no progress on stderr\n"
    "  -                      as the input: standard input; as the output: standard output\n"
    "  -h, --help             this text; --version: the version and its libraries'\n"
    "  prior:<tv|tgv>         regulariser: total variation (default), or second-order TGV\n"
    "  tgv:<alpha0>,<alpha1>  TGV's weights of slope changes and of jumps (default tgv:2,1)\n"
    "  light:<stored|linear>  restore the stored values (default), or in linear light (sRGB/ICC curve)\n"
    "  metadata:<keep|none>   keep the input's profile, Exif, texts, FITS cards (default), or none\n"
    "  K:motion:<len>,<angle> motion streak of that length in pixels, angle in degrees\n"
    "  K:airy:<radius>        Airy pattern with its first dark ring at that radius in pixels\n"
    "  K:moffat:<fwhm>,<beta> Moffat profile of that FWHM in pixels, beta above 1\n"
    "  prior:huber            Huber-TV: quadratic below huber:<epsilon> (default 0.03), TV above\n"
    "  huber:<epsilon>        Huber-TV's threshold of the gradient (0..1 scale, per pixel)\n"
    "  prior:sparse           TV with sparsity and positivity, for point sources on a dark sky\n"
    "  sparse:<weight>        its weight of |u - background| against TV's 1 (default 3)\n"
    "  prior:auto             choose the prior for the picture, as lambda:auto chooses lambda\n";


int Mirror(int t, int N)
{
    t %= 2 * N;
    if (t < 0)
        t += 2 * N;
    return t < N ? t : 2 * N - 1 - t;
}

// The disk of radius 2 by its sub-pixel counts (sum 812), applied with mirrored borders.
std::vector<float> BlurDisk2(const std::vector<float> &In, int W, int H, int NC)
{
    static const int Raw[5][5] = {{0, 14, 32, 14, 0},
                                  {14, 63, 64, 63, 14},
                                  {32, 64, 64, 64, 32},
                                  {14, 63, 64, 63, 14},
                                  {0, 14, 32, 14, 0}};
    std::vector<float> Out(In.size());
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double Sum = 0;
                for (int j = -2; j <= 2; j++)
                    for (int i = -2; i <= 2; i++)
                        Sum += Raw[j + 2][i + 2] / 812.0 *
                               In[Mirror(x - i, W) + (size_t)W * (Mirror(y - j, H) + (size_t)H * k)];
                Out[x + (size_t)W * (y + (size_t)H * k)] = (float)Sum;
            }
    return Out;
}

double Psnr(const std::vector<float> &A, const std::vector<float> &B)
{
    double Sum = 0;
    for (size_t i = 0; i < A.size(); i++)
        Sum += ((double)A[i] - B[i]) * ((double)A[i] - B[i]);
    return 10 * std::log10(A.size() / Sum);
}

std::vector<float> Quantised(const std::vector<float> &In)
{
    std::vector<float> Out(In.size());
    for (size_t i = 0; i < In.size(); i++)
        Out[i] = std::floor(std::min(std::max(In[i], 0.0f), 1.0f) * 255.0f + 0.5f) / 255.0f;
    return Out;
}


// ---------------------------------------------------------------------------------------------

TEST_F(KelvoRun, UsageText)
{
    struct Case {
        std::initializer_list<std::string> Args;
        const char *Name;
    };
    for (const Case &C : {Case{{}, "no arguments"}, Case{{"--help"}, "--help"},
                          Case{{"lambda:5"}, "no input file"}, Case{{"--f:in.bmp", "x.bmp"}, "two dashes"}}) {
        const RunResult R = Run(C.Args);
        EXPECT_EQ(R.Status, 1) << C.Name;
        EXPECT_EQ(R.Out, Usage) << C.Name;
        EXPECT_EQ(R.Err, "") << C.Name;
    }
}

// The usage text's example runs as it is written, on a picture of the name it gives.
TEST_F(KelvoRun, TheUsageExampleRunsAsWritten)
{
    const std::string Text = Run({"-h"}).Out;
    const std::string Start = "Example: \n   ";
    const size_t At = Text.find(Start);
    ASSERT_NE(At, std::string::npos);
    const size_t End = Text.find('\n', At + Start.size());
    std::vector<std::string> Words;
    std::istringstream Line(Text.substr(At + Start.size(), End - At - Start.size()));
    for (std::string Word; Line >> Word;)
        Words.push_back(Word);
    ASSERT_GE(Words.size(), 3u);
    EXPECT_EQ(Words[0], "kelvo");
    Words.erase(Words.begin());
    const std::string Input = Words[Words.size() - 2], Output = Words.back();
    WritePicture(Input, Picture(24, 16, 3), 24, 16, 3);
    const RunResult R = RunWords("", Words);
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(FileExists(Path(Output)));
}

TEST_F(KelvoRun, OptionErrors)
{
    WritePicture("in.bmp", Picture(12, 10, 3), 12, 10, 3);
    std::ofstream(Path("negative.txt")) << "0 -1 0\n-1 1 -1\n0 -1 0\n";
    std::ofstream(Path("nan.txt")) << "0.5 nan\n";
    struct Case {
        std::initializer_list<std::string> Args;
        const char *Err;
    };
    const Case Cases[] = {
        {{"-help"}, "Unknown option \"help\".\n"},
        {{"-lamda:5", "in.bmp"}, "Unknown option \"lamda\".\n"},
        {{"lambda:0", "in.bmp"}, "Parameter lambda must be positive.\n"},
        {{"lambda:-1", "in.bmp"}, "Parameter lambda must be positive.\n"},
        {{"lambda:abc", "in.bmp"}, "Invalid syntax \"abc\".\n"},
        {{"lambda:1e400", "in.bmp"}, "Parameter lambda must be finite.\n"},
        {{"jpegquality:1e400", "in.bmp"}, "JPEG quality must be between 0 and 100.\n"},
        {{"lambda:5 ", "in.bmp"}, "Invalid syntax \"5 \".\n"},
        {{"in.bmp", "lambda"}, "Expected a number for lambda.\n"},
        {{"jpegquality:101", "in.bmp"}, "JPEG quality must be between 0 and 100.\n"},
        {{"jpegquality:-1", "in.bmp"}, "JPEG quality must be between 0 and 100.\n"},
        {{"jpegquality:.5", "in.bmp"}, "Invalid syntax \".5\".\n"},
        {{"jpegquality:50.5", "in.bmp"}, "JPEG quality must be a whole number between 0 and 100.\n"},
        {{"range:inf,inf", "in.bmp"}, "Parameter range must be two bounds lo,hi with lo <= hi (for example "
                                      "range:0,1 or range:0,inf).\n"},
        // Refused with the option, before the input is read: its absence goes unnoticed.
        {{"K:negative.txt", "missing.bmp"}, "Kernel \"negative.txt\": the values sum to -3; the sum must be positive.\n"},
        {{"K:nan.txt", "in.bmp"}, "Error reading \"nan.txt\" on line 1:\nInvalid number.\n"},
        {{"in.bmp", "u:"}, "Expected a value for option u.\n"},
        {{"in.bmp", "-K"}, "Expected a value for option K.\n"},
        {{"in.bmp", "noise"}, "Expected a value for option noise.\n"},
        {{"f:"}, "Expected a value for option f.\n"},
        {{"K:nosuchkernel.txt", "in.bmp"},
         "Error reading \"nosuchkernel.txt\":\nUnable to open file.\n"},
        {{"K:DISK:3", "in.bmp"}, "Error reading \"DISK:3\":\nUnable to open file.\n"},
        {{"noise:gaussian:5", "in.bmp", "out.bmp"}, "Unknown noise model, \"gaussian:5\".\n"},
        {{"noise:GAUSSIAN", "in.bmp", "out.bmp"}, "Unknown noise model, \"GAUSSIAN\".\n"},
        {{"missing.bmp"}, "Unable to open file \"missing.bmp\".\n"},
    };
    for (const Case &C : Cases) {
        const RunResult R = Run(C.Args);
        std::string Joined;
        for (const std::string &A : C.Args)
            Joined += A + " ";
        EXPECT_EQ(R.Status, 1) << Joined;
        EXPECT_EQ(R.Err, C.Err) << Joined;
        EXPECT_EQ(R.Out, "") << Joined;
    }
    EXPECT_FALSE(FileExists(Path("out.bmp"))) << "no failed run writes its output";
}

// A name part longer than the 256-character name buffer makes the argument a file name.
TEST_F(KelvoRun, OverlongNameIsAFileName)
{
    const std::string Long = std::string(300, 'a') + ":b.bmp";
    const RunResult R = Run({"-" + Long});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "Unable to open file \"" + Long + "\".\n");
}

// The output is written also for accepted edge values; only the run's own report is printed.
TEST_F(KelvoRun, AcceptedLimitsAndDefaults)
{
    WritePicture("in.bmp", Picture(12, 10, 3), 12, 10, 3);
    struct Case {
        std::initializer_list<std::string> Args;
        const char *Output;
    };
    const Case Cases[] = {
        {{"in.bmp"}, "out.bmp"},
        {{"lambda:0.5", "in.bmp", "a.png"}, "a.png"},
        {{"jpegquality:100", "in.bmp", "b.jpg"}, "b.jpg"},
        {{"jpegquality:5e1", "in.bmp", "c.jpeg"}, "c.jpeg"},
        {{"jpegquality:0", "in.bmp", "d.tif"}, "d.tif"},
        {{"-noise:laplace", "-K:gaussian:0.7", "in.bmp", "e.bmp"}, "e.bmp"},
        {{"noise", "poisson", "in.bmp", "K", ":", "disk:1", "f.bmp"}, "f.bmp"},
    };
    for (const Case &C : Cases) {
        const RunResult R = Run(C.Args);
        EXPECT_EQ(R.Status, 0) << C.Output << ": " << R.Err;
        EXPECT_EQ(R.Out, "") << C.Output;
        EXPECT_TRUE(R.Err.find("Converged in ") != std::string::npos ||
                    R.Err.find("Maximum number of iterations exceeded.\n") != std::string::npos)
            << R.Err;
        int W = 0, H = 0;
        EXPECT_EQ(ReadPlanes(Path(C.Output), &W, &H).size(), 12u * 10 * 3) << C.Output;
    }
}

// The same run spelled in different ways gives the same file, byte for byte.
TEST_F(KelvoRun, ArgumentSpellingsAndPositions)
{
    WritePicture("in.bmp", Picture(16, 12, 3), 16, 12, 3);
    ASSERT_EQ(Run({"K:disk:2", "lambda:5", "in.bmp", "ref.bmp"}).Status, 0);
    const std::string Reference = ReadFile(Path("ref.bmp"));
    ASSERT_FALSE(Reference.empty());
    struct Case {
        std::initializer_list<std::string> Args;
        const char *Output;
    };
    const Case Cases[] = {
        {{"K", "disk:2", "lambda", ":", "5", "in.bmp", "s1.bmp"}, "s1.bmp"},
        {{"in.bmp", "K:", "disk:2", "s2.bmp", "lambda", ":5"}, "s2.bmp"},
        {{"u:s3.bmp", "lambda", "", "5", "-K:disk:2", "f:in.bmp"}, "s3.bmp"},
        {{"in.bmp", "x.bmp", "s4.bmp", "-lambda:5", "K:disk:1", "K:disk:2"}, "s4.bmp"},
        {{"other.bmp", "u:s5.bmp", "f:in.bmp", "K:disk:2", "lambda:5e0"}, "s5.bmp"},
    };
    for (const Case &C : Cases) {
        const RunResult R = Run(C.Args);
        EXPECT_EQ(R.Status, 0) << C.Output << ": " << R.Err;
        EXPECT_EQ(ReadFile(Path(C.Output)), Reference) << C.Output;
    }
}

// A file named like an option is read as that option and takes the next argument as its value.
TEST_F(KelvoRun, FileNamedLikeAnOption)
{
    WritePicture("input.bmp", Picture(8, 8, 3), 8, 8, 3);
    ASSERT_EQ(std::rename(Path("input.bmp").c_str(), Path("input").c_str()), 0);
    RunResult R = Run({"input", "out.png"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "Unable to open file \"out.png\".\n");
    R = Run({"input", "input", "out.png"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_TRUE(FileExists(Path("out.png")));
}

// A single row or column is refused once read, naming its size, before any work.
TEST_F(KelvoRun, PicturesOfOneRowOrColumnAreRefused)
{
    const int Sizes[][2] = {{1, 40}, {40, 1}};
    for (const auto &Size : Sizes) {
        const int W = Size[0], H = Size[1];
        WritePicture("thin.bmp", Picture(W, H, 1), W, H, 1);
        const RunResult R = Run({"quiet", "thin.bmp", "out.png"});
        EXPECT_EQ(R.Status, 1) << W << "x" << H;
        EXPECT_EQ(R.Err, "Picture \"thin.bmp\" is " + std::to_string(W) + " x " + std::to_string(H) +
                             " pixels; restoring needs at least 2 x 2.\n");
        EXPECT_FALSE(FileExists(Path("out.png")));
    }
}

TEST_F(KelvoRun, UnwritableOutput)
{
    WritePicture("in.bmp", Picture(8, 6, 3), 8, 6, 3);
    struct Case {
        std::string Output;
        std::string Tail;
    };
    const Case Cases[] = {
        {Path("no/such/dir/out.bmp"), "Unable to write to file \"" + Path("no/such/dir/out.bmp") +
                                          "\".\nError writing to \"" + Path("no/such/dir/out.bmp") + "\".\n"},
        {"out.gif", "Failed to write \"out.gif\".\nGIF is not supported.  Sorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS "
                    "writing is supported.\nError writing to \"out.gif\".\n"},
    };
    for (const Case &C : Cases) {
        const RunResult R = Run({"in.bmp", C.Output});
        EXPECT_EQ(R.Status, 1);
        ASSERT_GE(R.Err.size(), C.Tail.size()) << R.Err;
        EXPECT_EQ(R.Err.substr(R.Err.size() - C.Tail.size()), C.Tail);
    }
    EXPECT_FALSE(FileExists(Path("out.gif")));
}

// Progress goes to stderr: one line per iteration ending in a carriage return, then the final
// line. A gray picture comes back gray.
TEST_F(KelvoRun, GrayPictureAndProgress)
{
    WritePicture("gray.bmp", Picture(20, 14, 1), 20, 14, 1);
    const RunResult R = Run({"K:disk:1", "gray.bmp", "gray.png"});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err.rfind("   Iteration    0     Delta  1.0000\r", 0), 0u) << R.Err;
    const std::string Last = R.Err.substr(R.Err.rfind('\r') + 1);
    EXPECT_TRUE(Last.rfind("Converged in ", 0) == 0 || Last == "Maximum number of iterations exceeded.\n") << Last;
    const std::string Png = ReadFile(Path("gray.png"));
    ASSERT_GT(Png.size(), 26u);
    EXPECT_EQ(Png[25], 0) << "colour type 0: gray";
}

// A picture of strong noise restored with a large lambda keeps changing for all 140 iterations;
// the result is written all the same and the run succeeds.
TEST_F(KelvoRun, IterationLimitStillWritesTheOutput)
{
    const int W = 40, H = 32;
    std::vector<float> Noise(W * H * 3);
    std::mt19937 Rng(4);
    for (float &v : Noise)
        v = std::bernoulli_distribution(0.5)(Rng) ? 1.0f : 0.0f;
    WritePicture("noise.bmp", Noise, W, H, 3);
    const RunResult R = Run({"K:gaussian:2", "noise:laplace", "lambda:1000", "noise.bmp", "out.bmp"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_NE(R.Err.find("   Iteration  140     Delta"), std::string::npos);
    EXPECT_NE(R.Err.find("\rMaximum number of iterations exceeded.\n"), std::string::npos) << R.Err;
    int OutW = 0, OutH = 0;
    EXPECT_EQ(ReadPlanes(Path("out.bmp"), &OutW, &OutH).size(), (size_t)W * H * 3);
}

// A picture blurred by a disk of radius 2 (computed here) with noise, restored through files,
// comes out measurably closer to the sharp picture.
TEST_F(KelvoRun, RestorationGetsCloserToTheSharpPicture)
{
    const int W = 64, H = 48;
    const std::vector<float> Sharp = Quantised(Picture(W, H, 3));
    std::vector<float> Blurred = BlurDisk2(Sharp, W, H, 3);
    std::mt19937 Rng(8);
    for (float &v : Blurred)
        v += std::normal_distribution<float>(0.0f, 0.01f)(Rng);
    Blurred = Quantised(Blurred);
    WritePicture("blurry.png", Blurred, W, H, 3);
    const RunResult R = Run({"K:disk:2", "lambda:300", "blurry.png", "restored.png"});
    ASSERT_EQ(R.Status, 0) << R.Err;
    int OutW = 0, OutH = 0;
    const std::vector<float> Restored = ReadPlanes(Path("restored.png"), &OutW, &OutH);
    ASSERT_EQ(Restored.size(), Sharp.size());
    const double Before = Psnr(Blurred, Sharp), After = Psnr(Restored, Sharp);
    EXPECT_GT(After, Before + 3.0) << "PSNR " << Before << " -> " << After;
}

// ---------------------------------------------------------------------------------------------
// The output file: replaced only by a complete new one, checked before the work starts.

std::vector<float> NoisePlanes(int W, int H, int NC, unsigned Seed)
{
    std::vector<float> Out((size_t)W * H * NC);
    std::mt19937 Rng(Seed);
    for (float &v : Out)
        v = (float)(Rng() % 256) / 255.0f;
    return Out;
}

// The write fails part way (a file size limit stands in for a full disk): the old output, and an
// input written over, keep every byte, and no temporary file is left.
TEST_F(KelvoRun, FailedWriteKeepsTheOldOutput)
{
    WritePicture("in.png", NoisePlanes(200, 150, 3, 1), 200, 150, 3);
    const std::string Input = ReadFile(Path("in.png"));
    std::ofstream(Path("out.png")) << "the previous output";
    const std::set<std::string> Before = {".stderr", ".stdout", "in.png", "out.png"};
    const std::string Limit = "trap '' XFSZ; ulimit -f 8; ";
    RunResult R = RunAfter(Limit, {"K:disk:1", "in.png", "out.png"});
    EXPECT_EQ(R.Status, 1);
    const std::string Tail = "Failed to write \"out.png\".\nError writing to \"out.png\".\n";
    ASSERT_GE(R.Err.size(), Tail.size()) << R.Err;
    EXPECT_EQ(R.Err.substr(R.Err.size() - Tail.size()), Tail);
    EXPECT_EQ(ReadFile(Path("out.png")), "the previous output");
    EXPECT_EQ(DirectoryEntries(Dir), Before);

    R = RunAfter(Limit, {"K:disk:1", "in.png", "in.png"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(ReadFile(Path("in.png")), Input);
    EXPECT_EQ(DirectoryEntries(Dir), Before);

    // Without the limit the input is read whole before its replacement is written.
    ASSERT_EQ(Run({"K:disk:1", "in.png", "restored.png"}).Status, 0);
    R = Run({"K:disk:1", "in.png", "in.png"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(ReadFile(Path("in.png")), ReadFile(Path("restored.png")));
}

// A run killed while it writes leaves the old output as it was and removes its temporary file.
TEST_F(KelvoRun, SignalDuringTheWriteKeepsTheOldOutput)
{
    WritePicture("in.bmp", NoisePlanes(1200, 1000, 1, 2), 1200, 1000, 1);
    std::ofstream(Path("out.png")) << "the previous output";
    const std::set<std::string> Before = DirectoryEntries(Dir);
    const int Watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(Watch, 0);
    ASSERT_GE(inotify_add_watch(Watch, Dir.c_str(), IN_MODIFY), 0);

    fflush(nullptr);
    const pid_t Pid = fork();
    if (Pid == 0) {
        const int Null = open("/dev/null", O_WRONLY);
        dup2(Null, 1);
        dup2(Null, 2);
        if (chdir(Dir.c_str()) == 0)
            execl(Binary.c_str(), Binary.c_str(), "in.bmp", "out.png", (char *)nullptr);
        _exit(127);
    }
    // The first bytes reaching the temporary file mark the write as under way; the process is
    // stopped there, so the signal surely arrives before the write is done.
    bool Caught = false;
    alignas(inotify_event) char Buffer[4096];
    struct pollfd Poll = {Watch, POLLIN, 0};
    while (!Caught && poll(&Poll, 1, 120000) == 1) {
        const ssize_t Length = read(Watch, Buffer, sizeof Buffer);
        for (ssize_t At = 0; At < Length;) {
            const inotify_event *E = reinterpret_cast<const inotify_event *>(Buffer + At);
            if (E->len && std::string(E->name).rfind(".out.png.", 0) == 0 && !Caught) {
                kill(Pid, SIGSTOP);
                Caught = true;
            }
            At += (ssize_t)(sizeof(inotify_event) + E->len);
        }
    }
    close(Watch);
    kill(Pid, SIGTERM);
    kill(Pid, SIGCONT);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    ASSERT_TRUE(Caught) << "the write was never seen";
    ASSERT_TRUE(WIFSIGNALED(Status)) << "status " << Status;
    EXPECT_EQ(WTERMSIG(Status), SIGTERM);
    EXPECT_EQ(ReadFile(Path("out.png")), "the previous output");
    EXPECT_EQ(DirectoryEntries(Dir), Before);
}

// An output that cannot be written is refused before the input is even opened, with the messages
// a failed write gives.
TEST_F(KelvoRun, OutputCheckedBeforeTheWork)
{
    struct Case {
        std::string Output, Err;
    };
    const Case Cases[] = {
        {"out.gif", "Failed to write \"out.gif\".\nGIF is not supported.  Sorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS "
                    "writing is supported.\nError writing to \"out.gif\".\n"},
        {"no/dir/out.png", "Unable to write to file \"no/dir/out.png\".\nError writing to \"no/dir/out.png\".\n"},
    };
    for (const Case &C : Cases) {
        const RunResult R = Run({"missing.png", C.Output});
        EXPECT_EQ(R.Status, 1) << C.Output;
        EXPECT_EQ(R.Err, C.Err) << C.Output;
    }
    EXPECT_EQ(DirectoryEntries(Dir), (std::set<std::string>{".stderr", ".stdout"}));
}

TEST_F(KelvoRun, WarningsAndKernelErrors)
{
    WritePicture("in.bmp", Picture(8, 6, 3), 8, 6, 3);
    struct Case {
        std::initializer_list<std::string> Args;
        int Status;
        std::string Err; // the start of stderr
    };
    const Case Cases[] = {
        {{"in.bmp", "b.png", "c.png"}, 0, "Warning: output \"b.png\" is ignored; the result goes to \"c.png\".\n"},
        {{"u:a.png", "in.bmp", "c.png"}, 0, "Warning: output \"a.png\" is ignored; the result goes to \"c.png\".\n"},
        {{"K:disk:4", "in.bmp", "d.png"}, 0, "Warning: the kernel (9x9) is larger than the picture (8x6).\n"},
        {{"K:disk:3", "in.bmp", "e.png"}, 0, "   Iteration    0"}, // 7 x 7 is not larger in both
        {{"K:disk:abc", "in.bmp"}, 1, "Kernel \"disk:abc\": the radius must be a number.\n"},
        {{"K:gaussian:-1", "in.bmp"}, 1, "Kernel \"gaussian:-1\": the sigma must be between 0 and 250.\n"},
    };
    for (const Case &C : Cases) {
        const RunResult R = Run(C.Args);
        EXPECT_EQ(R.Status, C.Status) << C.Err;
        EXPECT_EQ(R.Err.substr(0, C.Err.size()), C.Err);
    }
    EXPECT_FALSE(FileExists(Path("b.png")));
    EXPECT_FALSE(FileExists(Path("a.png")));
    EXPECT_TRUE(FileExists(Path("c.png")));
}

TEST_F(KelvoRun, MaxPixelsCapsTheInput)
{
    WritePicture("in.bmp", Picture(8, 6, 3), 8, 6, 3);
    struct Case {
        std::string Cap;
        int Status;
        std::string Err; // all of stderr, or for a run its start
    };
    const Case Cases[] = {
        {"maxpixels:48", 0, "   Iteration    0"},
        {"maxpixels:1e8", 0, "   Iteration    0"},
        {"maxpixels:47", 1, "Image of 8 x 6 pixels exceeds the limit of 47 pixels.\nFailed to read \"in.bmp\".\n"},
        {"maxpixels:0", 1, "Parameter maxpixels must be a number of pixels, at least 1.\n"},
        {"maxpixels:abc", 1, "Invalid syntax \"abc\".\n"},
    };
    for (const Case &C : Cases) {
        const RunResult R = Run({C.Cap, "in.bmp", "out.png"});
        EXPECT_EQ(R.Status, C.Status) << C.Cap;
        EXPECT_EQ(C.Status ? R.Err : R.Err.substr(0, C.Err.size()), C.Err) << C.Cap;
    }
}

// A FIFO as the input is opened once and read to its end, as from any other program.
TEST_F(KelvoRun, FifoInput)
{
    WritePicture("in.bmp", Picture(8, 6, 3), 8, 6, 3);
    ASSERT_EQ(Run({"in.bmp", "direct.png"}).Status, 0);
    ASSERT_EQ(mkfifo(Path("in.fifo").c_str(), 0600), 0);
    const RunResult R = RunAfter("(cat in.bmp > in.fifo &); ", {"in.fifo", "piped.png"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(ReadFile(Path("piped.png")), ReadFile(Path("direct.png")));
}

// Outside the range in which a model restores 8-bit pictures soundly, the picture would come out
// black, white or drifted: refused before the input is read, with the range named.
TEST_F(KelvoRun, LambdaOutsideTheModelsRange)
{
    struct Case {
        std::initializer_list<std::string> Args;
        std::string Err;
    };
    const std::string Gaussian = "Parameter lambda must be between 0.5 and 100000 with the gaussian noise model.\n";
    const Case Cases[] = {
        {{"lambda:1e-30", "missing.png"}, Gaussian},
        {{"lambda:0.4", "missing.png"}, Gaussian},
        {{"lambda:1e35", "missing.png"}, Gaussian},
        {{"noise:poisson", "lambda:1e12", "missing.png"},
         "Parameter lambda must be between 1 and 1e+06 with the poisson noise model.\n"},
        {{"noise:laplace", "lambda:1", "missing.png"},
         "Parameter lambda must be between 1.5 and 1e+06 with the laplace noise model.\n"},
    };
    for (const Case &C : Cases) {
        const RunResult R = Run(C.Args);
        EXPECT_EQ(R.Status, 1) << C.Err;
        EXPECT_EQ(R.Err, C.Err);
    }
}

// A run that cannot have the memory it needs is refused with both amounts, before the engine
// allocates, instead of being killed by the system. (An address-space limit and AddressSanitizer's
// shadow memory do not go together, so this runs in the optimised build.)
TEST_F(KelvoRun, RunThatCannotFitIsRefused)
{
#if defined(KELVO_TEST_ASAN)
    GTEST_SKIP() << "address-space limits do not work under AddressSanitizer";
#endif
    const int W = 2000, H = 1500;
    WritePicture("in.bmp", NoisePlanes(W, H, 3, 3), W, H, 3);
    const RunResult R = RunAfter("ulimit -v 250000; ", {"K:disk:2", "in.bmp", "out.png"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err.rfind("This restoration needs ", 0), 0u) << R.Err;
    EXPECT_NE(R.Err.find(" MiB are available.\n"), std::string::npos) << R.Err;
    EXPECT_FALSE(FileExists(Path("out.png")));
}

// lambda:auto restores without a lambda from the user and says on a line of its own, after the
// progress, which lambda it chose and which noise it saw, in a form that can be given back.
TEST_F(KelvoRun, AutomaticLambda)
{
    const int W = 64, H = 48;
    const std::vector<float> Sharp = Quantised(Picture(W, H, 3));
    std::vector<float> Blurred = BlurDisk2(Sharp, W, H, 3);
    std::mt19937 Rng(8);
    for (float &v : Blurred)
        v += std::normal_distribution<float>(0.0f, 0.02f)(Rng);
    WritePicture("blurry.png", Quantised(Blurred), W, H, 3);
    for (const char *Noise : {"noise:gaussian", "noise:laplace", "noise:poisson"}) {
        const RunResult R = Run({"K:disk:2", "lambda:auto", Noise, "blurry.png", "restored.png"});
        ASSERT_EQ(R.Status, 0) << Noise << ": " << R.Err;
        const size_t Line = R.Err.rfind("\nlambda ");
        ASSERT_NE(Line, std::string::npos) << R.Err;
        double Lambda = 0, Sigma = 0;
        char End = 0;
        ASSERT_EQ(sscanf(R.Err.c_str() + Line, "\nlambda %lf (noise sigma %lf/255)%c", &Lambda, &Sigma, &End), 3)
            << R.Err.substr(Line);
        EXPECT_EQ(End, '\n');
        EXPECT_GT(Lambda, 0);
        if (std::string(Noise) == "noise:gaussian") {
            EXPECT_NEAR(Sigma, 0.02 * 255, 0.15 * 0.02 * 255); // the noise added, rounding aside
        }
        EXPECT_TRUE(FileExists(Path("restored.png")));
    }
    // Too small to estimate: the default lambda, with a warning.
    WritePicture("tiny.png", Quantised(Picture(12, 10, 1)), 12, 10, 1);
    const RunResult R = Run({"K:disk:1", "lambda:auto", "tiny.png", "tiny-out.png"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err.rfind("Warning: no noise level can be estimated (", 0), 0u) << R.Err;
    EXPECT_NE(R.Err.find("\nlambda 20.0 (noise sigma unknown)\n"), std::string::npos) << R.Err;
}

TEST_F(KelvoRun, BoundaryOption)
{
    WritePicture("in.png", Picture(40, 30, 3), 40, 30, 3);
    RunResult R = Run({"boundary:periodic", "in.png", "out.png"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "Unknown boundary, \"periodic\" (mirror or free).\n");
    for (const char *Boundary : {"boundary:free", "boundary:mirror"}) {
        R = Run({"K:disk:2", "lambda:500", Boundary, "in.png", "out.png"});
        EXPECT_EQ(R.Status, 0) << Boundary << ": " << R.Err;
        int W = 0, H = 0;
        EXPECT_EQ(ReadPlanes(Path("out.png"), &W, &H).size(), (size_t)40 * 30 * 3) << Boundary;
    }
    // The default is the mirrored model, byte for byte.
    ASSERT_EQ(Run({"K:disk:2", "lambda:500", "in.png", "default.png"}).Status, 0);
    EXPECT_EQ(ReadFile(Path("default.png")), ReadFile(Path("out.png")));
}

} // namespace

namespace {

TEST_F(KelvoRun, FastModeOptions)
{
    WritePicture("in.png", Picture(40, 30, 3), 40, 30, 3);
    const std::string Bad =
        "Parameter fast must be a number of threads from 0 (one per processor) to 1024.\n";
    for (const char *Arg : {"fast:-1", "fast:abc", "fast:2.5", "fast:1025", "fast:99999999999",
                            "fast:", "fast:4x"}) {
        const RunResult R = Run({Arg, "in.png", "out.png"});
        EXPECT_EQ(R.Status, 1) << Arg;
        EXPECT_EQ(R.Err, Bad) << Arg;
    }
    RunResult R = Run({"fast:2", "plan:exhaustive", "in.png", "out.png"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "Unknown planning, \"exhaustive\" (measure or estimate).\n");
    EXPECT_FALSE(FileExists(Path("out.png")));
    R = Run({"plan:measure", "K:disk:1", "in.png", "out.png"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_NE(R.Err.find("Warning: plan:measure is for fast mode"), std::string::npos) << R.Err;
    // More threads than processors are allowed; the result agrees with exact mode's.
    ASSERT_EQ(Run({"K:disk:2", "lambda:500", "in.png", "exact.png"}).Status, 0);
    ASSERT_EQ(Run({"K:disk:2", "lambda:500", "fast:64", "in.png", "fast.png"}).Status, 0);
    int W = 0, H = 0;
    const std::vector<float> Exact = ReadPlanes(Path("exact.png"), &W, &H);
    const std::vector<float> Fast = ReadPlanes(Path("fast.png"), &W, &H);
    ASSERT_EQ(Exact.size(), Fast.size());
    for (size_t i = 0; i < Exact.size(); i++)
        ASSERT_LE(std::fabs(Exact[i] - Fast[i]), 1.0f / 255 + 1e-6f) << i;
}

} // namespace

namespace {

TEST_F(KelvoRun, RangeOption)
{
    WritePicture("in.png", Picture(40, 30, 1), 40, 30, 1);
    const std::string Bad = "Parameter range must be two bounds lo,hi with lo <= hi (for example "
                            "range:0,1 or range:0,inf).\n";
    for (const char *Arg : {"range:1,0", "range:abc", "range:0", "range:0,", "range:0,1,2",
                            "range:", "range:nan,1", "range:0;1"}) {
        const RunResult R = Run({Arg, "in.png", "out.png"});
        EXPECT_EQ(R.Status, 1) << Arg;
        EXPECT_EQ(R.Err, Bad) << Arg;
    }
    RunResult R = Run({"range:0,1", "boundary:free", "in.png", "out.png"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "A range cannot be combined with free boundaries.\n");
    EXPECT_FALSE(FileExists(Path("out.png")));
    // Every pixel held to at most 0.2 (51/255), with a fixed and an automatic lambda.
    for (const char *Lambda : {"lambda:500", "lambda:auto"}) {
        R = Run({"K:disk:2", Lambda, "range:-inf,0.2", "in.png", "low.png"});
        ASSERT_EQ(R.Status, 0) << R.Err;
        int W = 0, H = 0;
        for (float v : ReadPlanes(Path("low.png"), &W, &H))
            ASSERT_LE(std::lround(v * 255), 51) << Lambda;
    }
}

TEST_F(KelvoRun, PriorOption)
{
    const struct {
        const char *Arg, *Err;
    } Bad[] = {
        {"prior:tvg", "Unknown prior, \"tvg\" (tv, tgv, huber, sparse or auto).\n"},
        {"tgv:2", "Parameter tgv must be two positive weights alpha0,alpha1 (for example tgv:2,1).\n"},
        {"tgv:2,0", "Parameter tgv must be two positive weights alpha0,alpha1 (for example tgv:2,1).\n"},
        {"tgv:-1,1", "Parameter tgv must be two positive weights alpha0,alpha1 (for example tgv:2,1).\n"},
        {"tgv:2,1,1", "Parameter tgv must be two positive weights alpha0,alpha1 (for example tgv:2,1).\n"},
        {"tgv:inf,1", "Parameter tgv must be two positive weights alpha0,alpha1 (for example tgv:2,1).\n"},
    };
    for (const auto &B : Bad) {
        const RunResult R = Run({B.Arg, "missing.png", "out.png"});
        EXPECT_EQ(R.Status, 1) << B.Arg;
        EXPECT_EQ(R.Err, B.Err) << B.Arg;
    }
    RunResult R = Run({"prior:tgv", "boundary:free", "missing.png", "out.png"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "The TGV prior cannot be combined with free boundaries.\n");

    // A smooth shading, blurred and noisy: TGV restores it closer than TV at the same lambda.
    const int W = 64, H = 48;
    std::vector<float> Sharp((size_t)W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            Sharp[x + (size_t)W * y] = 0.2f + 0.6f * (float)(x * x + 2 * y * y) / (W * W + 2 * H * H);
    Sharp = Quantised(Sharp);
    std::vector<float> Blurred = BlurDisk2(Sharp, W, H, 1);
    std::mt19937 Rng(4);
    for (float &v : Blurred)
        v += std::normal_distribution<float>(0.0f, 0.004f)(Rng);
    WritePicture("smooth.png", Quantised(Blurred), W, H, 1);
    double Quality[2];
    const char *Priors[2] = {"prior:tv", "prior:tgv"};
    for (int p = 0; p < 2; p++) {
        R = Run({"K:disk:2", "lambda:1000", Priors[p], "smooth.png", "out.png"});
        ASSERT_EQ(R.Status, 0) << R.Err;
        int OutW = 0, OutH = 0;
        std::vector<float> Restored = ReadPlanes(Path("out.png"), &OutW, &OutH);
        Restored.resize(Sharp.size()); // the gray picture's first plane
        Quality[p] = Psnr(Restored, Sharp);
    }
    EXPECT_GT(Quality[1], Quality[0] + 1.0) << "TV " << Quality[0] << " dB, TGV " << Quality[1] << " dB";
    // The weights reach the engine: the defaults written out give the same picture, others not.
    std::vector<float> Outputs[3];
    const std::initializer_list<std::string> Runs[3] = {
        {"K:disk:2", "lambda:1000", "prior:tgv", "smooth.png", "a.png"},
        {"K:disk:2", "lambda:1000", "prior:tgv", "tgv:2,1", "smooth.png", "b.png"},
        {"K:disk:2", "lambda:1000", "prior:tgv", "tgv:8,0.5", "smooth.png", "c.png"}};
    for (int i = 0; i < 3; i++) {
        R = Run(Runs[i]);
        ASSERT_EQ(R.Status, 0) << R.Err;
        int OutW = 0, OutH = 0;
        Outputs[i] = ReadPlanes(Path(std::string(1, (char)('a' + i)) + ".png"), &OutW, &OutH);
    }
    EXPECT_EQ(Outputs[0], Outputs[1]);
    EXPECT_NE(Outputs[0], Outputs[2]);
}

// A depth the output format cannot hold is refused before the input is read (it is missing here).
TEST_F(KelvoRun, DepthOption)
{
    struct Case {
        std::initializer_list<std::string> Args;
        const char *Err;
    };
    const Case Cases[] = {
        {{"depth:7", "missing.png"}, "Parameter depth must be 8, 16 or 32.\n"},
        {{"depth:16.0", "missing.png"}, "Parameter depth must be 8, 16 or 32.\n"},
        {{"missing.png", "-depth"}, "Parameter depth must be 8, 16 or 32.\n"},
        {{"depth:16", "missing.png", "out.jpg"},
         "Failed to write \"out.jpg\".\nDepth 16 is not available for JPEG files, which take depth 8 "
         "only.\nError writing to \"out.jpg\".\n"},
        {{"missing.png", "out.png", "depth", "32"},
         "Failed to write \"out.png\".\nDepth 32 is not available for PNG files, which take depth 8 "
         "or 16.\nError writing to \"out.png\".\n"},
    };
    for (const Case &C : Cases) {
        const RunResult R = Run(C.Args);
        EXPECT_EQ(R.Status, 1) << C.Err;
        EXPECT_EQ(R.Err, C.Err);
    }
    EXPECT_EQ(DirectoryEntries(Dir), (std::set<std::string>{".stderr", ".stdout"}));
}

// Float files may hold NaN (FITS marks missing pixels with it) or infinities: refused as the input
// they are, before any restoration.
// Infinities are refused before the work; a NaN is a missing pixel, which the restoration fills.
TEST_F(KelvoRun, InputThatIsNotFinite)
{
    for (float Bad : {INFINITY, -INFINITY}) {
        std::vector<float> Planes(3 * 8 * 8, 0.5f);
        Planes[70] = Bad;
        ASSERT_EQ(WriteImage(Planes.data(), 8, 8, Path("in.fits").c_str(),
                             PIXFMT_FLOAT32 | PIXFMT_NO_ALPHA | PIXFMT_PLANAR, 90), 1);
        const RunResult R = Run({"K:disk:1", "in.fits", "out.tif"});
        EXPECT_EQ(R.Status, 1) << Bad;
        EXPECT_EQ(R.Err, "Input \"in.fits\" holds infinite values.\n");
        EXPECT_FALSE(FileExists(Path("out.tif")));
    }
    std::vector<float> Planes(3 * 8 * 8, 0.5f);
    Planes[70] = std::nanf("");
    ASSERT_EQ(WriteImage(Planes.data(), 8, 8, Path("in.fits").c_str(),
                         PIXFMT_FLOAT32 | PIXFMT_NO_ALPHA | PIXFMT_PLANAR, 90), 1);
    const RunResult R = Run({"K:disk:1", "quiet", "depth:32", "in.fits", "out.tif"});
    ASSERT_EQ(R.Status, 0) << R.Err;
    int W = 0, H = 0;
    for (float v : ReadPlanes(Path("out.tif"), &W, &H))
        EXPECT_NEAR(v, 0.5f, 1e-4f);
}

// A 16-bit ramp restored at depth 16 keeps far more than the 256 levels of an 8-bit output, and a
// float output keeps the values beyond 0..1 that the restoration overshoots to.
TEST_F(KelvoRun, RestorationAtDepth16And32)
{
    const int W = 96, H = 8;
    std::vector<float> Ramp((size_t)W * H);
    for (int i = 0; i < W * H; i++)
        Ramp[i] = 0.2f + 0.6f * (float)i / (float)(W * H);
    ASSERT_EQ(WriteImageWithDepth(Ramp.data(), W, H, Path("ramp.png").c_str(),
                                  PIXFMT_FLOAT32 | PIXFMT_GRAY | PIXFMT_PLANAR, 90, 16), 1);
    for (const char *Depth : {"depth:16", "depth:32"}) {
        const std::string Out = Depth == std::string("depth:16") ? "out.png" : "out.tif";
        const RunResult R = Run({"K:disk:1", "lambda:1000", Depth, "ramp.png", Out});
        ASSERT_EQ(R.Status, 0) << R.Err;
        int OW = 0, OH = 0;
        const std::vector<float> Back = ReadPlanes(Path(Out), &OW, &OH);
        ASSERT_EQ(OW, W);
        ASSERT_EQ(OH, H);
        const std::set<float> Levels(Back.begin(), Back.end());
        EXPECT_GT(Levels.size(), 256u) << Depth;
    }
    // A step overshoots on both sides when it is sharpened; only the float file keeps that.
    std::vector<float> Step((size_t)W * H);
    for (int i = 0; i < W * H; i++)
        Step[i] = i % W < W / 2 ? 0.0f : 1.0f;
    ASSERT_EQ(WriteImageWithDepth(Step.data(), W, H, Path("step.png").c_str(),
                                  PIXFMT_FLOAT32 | PIXFMT_GRAY | PIXFMT_PLANAR, 90, 16), 1);
    ASSERT_EQ(Run({"K:gaussian:1", "lambda:5000", "depth:32", "step.png", "step.tif"}).Status, 0);
    int OW = 0, OH = 0;
    const std::vector<float> Back = ReadPlanes(Path("step.tif"), &OW, &OH);
    ASSERT_FALSE(Back.empty());
    EXPECT_LT(*std::min_element(Back.begin(), Back.end()), 0.0f);
    EXPECT_GT(*std::max_element(Back.begin(), Back.end()), 1.0f);
}

} // namespace
