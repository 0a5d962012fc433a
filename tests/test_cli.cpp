// End-to-end runs of the kelvo binary as shell users run it: batches (outdir:), pipes ("-" for
// standard input and output), the progress on a terminal (under a pseudo-terminal made here) and
// the unchanged text when stderr is no terminal, --version and -h.
#include "fifo_feeder.h"
#include "kelvo_run.h"
#include "temp_files.h"
#include "version.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fftw3.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// How a run's standard streams are connected. By default stdin is /dev/null and stdout and
// stderr are pipes that the test reads.
struct Streams {
    std::string StdinFile;        // read from this file (a redirection), when not empty
    const std::string *StdinBytes = nullptr; // else fed through a pipe, when not null
    bool StdinTerminal = false, StdoutTerminal = false, StderrTerminal = false;
    bool StdoutReaderGone = false; // a pipe whose reading end is closed before the run
    bool StdoutClosed = false;     // no descriptor 1 at all (>&- in a shell)
    unsigned short Columns = 80;   // of the terminal
    rlim_t FileSizeLimit = RLIM_INFINITY;
    // Under FileSizeLimit SIGXFSZ is ignored, so that a write past it fails; this leaves it at its
    // default, as a shell's ulimit -f does, which ends a process that does not see to it.
    bool FileSizeSignal = false;
};

struct Outcome {
    int Status = -1; // the exit status, or -1 when a signal ended the run
    std::string Out, Err;
    std::string Terminal; // what the run wrote to the terminal, byte for byte
};

class Fd {
public:
    explicit Fd(int Value = -1) : Value_(Value) {}
    ~Fd() { Reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return Value_; }
    void Reset(int Value = -1)
    {
        if (Value_ >= 0)
            close(Value_);
        Value_ = Value;
    }

private:
    int Value_;
};

bool MakePipe(Fd *Read, Fd *Write)
{
    int Ends[2];
    if (pipe2(Ends, O_CLOEXEC) != 0)
        return false;
    Read->Reset(Ends[0]);
    Write->Reset(Ends[1]);
    return true;
}

// Runs Binary in Dir with Args, its streams connected as S says, and collects what it writes.
// A pseudo-terminal in raw mode (no line-end translation) stands in for a terminal.
Outcome Launch(const std::string &Binary, const std::string &Dir, const std::vector<std::string> &Args,
               const Streams &S)
{
    Outcome R;
    Fd Master, Slave, InRead, InWrite, OutRead, OutWrite, ErrRead, ErrWrite;
    const bool Terminal = S.StdinTerminal || S.StdoutTerminal || S.StderrTerminal;
    if (Terminal) {
        Master.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (Master.Get() < 0 || grantpt(Master.Get()) != 0 || unlockpt(Master.Get()) != 0)
            return R;
        Slave.Reset(open(ptsname(Master.Get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        termios Mode;
        if (Slave.Get() < 0 || tcgetattr(Slave.Get(), &Mode) != 0)
            return R;
        cfmakeraw(&Mode);
        struct winsize Size = {};
        Size.ws_row = 24;
        Size.ws_col = S.Columns;
        if (tcsetattr(Slave.Get(), TCSANOW, &Mode) != 0 || ioctl(Master.Get(), TIOCSWINSZ, &Size) != 0)
            return R;
    }
    Fd StdinFile(S.StdinFile.empty() ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                                     : open(S.StdinFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (StdinFile.Get() < 0 || (S.StdinBytes && !MakePipe(&InRead, &InWrite)) ||
        !MakePipe(&OutRead, &OutWrite) || !MakePipe(&ErrRead, &ErrWrite))
        return R;
    if (S.StdoutReaderGone)
        OutRead.Reset();

    std::vector<char *> Argv{const_cast<char *>(Binary.c_str())};
    for (const std::string &A : Args)
        Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    fflush(nullptr);
    const pid_t Pid = fork();
    if (Pid < 0)
        return R;
    if (Pid == 0) {
        const int In = S.StdinTerminal ? Slave.Get() : S.StdinBytes ? InRead.Get() : StdinFile.Get();
        const int Out = S.StdoutTerminal ? Slave.Get() : OutWrite.Get();
        const int Err = S.StderrTerminal ? Slave.Get() : ErrWrite.Get();
        // The test program may ignore SIGPIPE; a run gets the default, as from a shell.
        signal(SIGPIPE, SIG_DFL);
        const struct rlimit Limit = {S.FileSizeLimit, S.FileSizeLimit};
        if (S.FileSizeLimit != RLIM_INFINITY)
            signal(SIGXFSZ, S.FileSizeSignal ? SIG_DFL : SIG_IGN);
        if (dup2(In, 0) < 0 || dup2(Out, 1) < 0 || dup2(Err, 2) < 0 || chdir(Dir.c_str()) != 0 ||
            setrlimit(RLIMIT_FSIZE, &Limit) != 0)
            _exit(127);
        if (S.StdoutClosed)
            close(1);
        execv(Binary.c_str(), Argv.data());
        _exit(127);
    }
    Slave.Reset();
    InRead.Reset();
    OutWrite.Reset();
    ErrWrite.Reset();

    size_t Fed = 0;
    if (S.StdinBytes && S.StdinBytes->empty())
        InWrite.Reset();
    // A run stuck for this long has failed; no test run takes a second of it.
    const int TimeoutMs = 300000;
    for (;;) {
        struct pollfd Polls[4];
        std::string *Sinks[4];
        Fd *Sources[4];
        int Count = 0;
        auto Watch = [&](Fd &F, short Events, std::string *Sink) {
            if (F.Get() >= 0) {
                Polls[Count] = {F.Get(), Events, 0};
                Sinks[Count] = Sink;
                Sources[Count++] = &F;
            }
        };
        Watch(InWrite, POLLOUT, nullptr);
        Watch(OutRead, POLLIN, &R.Out);
        Watch(ErrRead, POLLIN, &R.Err);
        Watch(Master, POLLIN, &R.Terminal);
        if (Count == 0 || poll(Polls, Count, TimeoutMs) <= 0)
            break;
        for (int i = 0; i < Count; i++) {
            if (!Polls[i].revents)
                continue;
            if (!Sinks[i]) { // the run's stdin
                const ssize_t Written = (Polls[i].revents & POLLOUT)
                                            ? write(InWrite.Get(), S.StdinBytes->data() + Fed,
                                                    S.StdinBytes->size() - Fed)
                                            : -1;
                if (Written > 0)
                    Fed += (size_t)Written;
                if (Written <= 0 || Fed == S.StdinBytes->size())
                    InWrite.Reset();
                continue;
            }
            char Buffer[1 << 16];
            const ssize_t Got = read(Sources[i]->Get(), Buffer, sizeof Buffer);
            if (Got > 0)
                Sinks[i]->append(Buffer, (size_t)Got);
            else if (Got == 0 || errno != EINTR) // a pseudo-terminal ends with EIO
                Sources[i]->Reset();
        }
        if (OutRead.Get() < 0 && ErrRead.Get() < 0 && Master.Get() < 0)
            break;
    }
    int Raw = 0;
    waitpid(Pid, &Raw, 0);
    R.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
    return R;
}

// The pieces a terminal shows one after another: the text between carriage returns and line ends,
// blanks at their ends dropped (they clear what a longer text left), empty ones left out.
std::vector<std::string> Pieces(const std::string &Terminal)
{
    std::vector<std::string> Out;
    std::string Piece;
    auto Flush = [&] {
        while (!Piece.empty() && (Piece.back() == ' ' || Piece.back() == '\b'))
            Piece.pop_back();
        if (!Piece.empty())
            Out.push_back(Piece);
        Piece.clear();
    };
    for (char c : Terminal) {
        if (c == '\r' || c == '\n')
            Flush();
        else
            Piece += c;
    }
    Flush();
    return Out;
}

// The lines a terminal shows at the end, blanks at their ends dropped: a carriage return moves
// to the start of the line, a line end to the start of the next (as a terminal's own output
// processing makes of it), a backspace one column back; any other byte is written over what stood
// in its column.
std::vector<std::string> ScreenLines(const std::string &Terminal)
{
    std::vector<std::string> Rows(1);
    size_t Column = 0;
    for (char c : Terminal) {
        if (c == '\r') {
            Column = 0;
        } else if (c == '\n') {
            Rows.emplace_back();
            Column = 0;
        } else if (c == '\b') {
            Column -= Column > 0;
        } else {
            std::string &Row = Rows.back();
            if (Row.size() <= Column)
                Row.resize(Column + 1, ' ');
            Row[Column++] = c;
        }
    }
    std::vector<std::string> Lines;
    for (std::string &Row : Rows) {
        while (!Row.empty() && Row.back() == ' ')
            Row.pop_back();
        if (!Row.empty())
            Lines.push_back(Row);
    }
    return Lines;
}

bool FullMatch(const std::string &Text, const std::string &Pattern)
{
    return std::regex_match(Text, std::regex(Pattern));
}

// A picture with noise of 0.02 (5 grey levels), enough for lambda:auto to estimate.
std::vector<float> NoisyPicture(int W, int H, int NC, unsigned Seed)
{
    std::vector<float> Planes = Picture(W, H, NC);
    std::mt19937 Rng(Seed);
    std::normal_distribution<float> Noise(0.0f, 0.02f);
    for (float &v : Planes)
        v = std::min(std::max(v + Noise(Rng), 0.0f), 1.0f);
    return Planes;
}

class Cli : public KelvoRun {
protected:
    Outcome Start(const std::vector<std::string> &Args, const Streams &S = Streams())
    {
        return Launch(Binary, Dir, Args, S);
    }
    void MakeDir(const std::string &Name) { ASSERT_EQ(mkdir(Path(Name).c_str(), 0755), 0) << Name; }
};

// ---------------------------------------------------------------------------------------------
// Batches. The fixture's name is matched by the ThreadSanitizer run of scripts/test.sh: a batch in
// fast mode restores several pictures at once on threads of its own.

class BatchRun : public Cli {};

// Three good pictures among three that cannot be read: the good ones are written completely, the
// others are reported by name and the rest go on, the status is 1 and the summary says how many.
// In exact mode one picture at a time, in fast mode several at once.
TEST_F(BatchRun, BadFilesAmongGoodOnes)
{
    WritePicture("a.png", Picture(24, 20, 3), 24, 20, 3);
    WritePicture("b.bmp", Picture(20, 16, 1), 20, 16, 1);
    WritePicture("c.tif", Picture(18, 22, 3), 18, 22, 3);
    std::ofstream(Path("garbage.png")) << "not a picture at all";
    const std::string Png = ReadFile(Path("a.png"));
    std::ofstream(Path("cut.png"), std::ios::binary) << Png.substr(0, Png.size() / 2);
    const std::vector<std::string> Good = {"a.png", "b.bmp", "c.tif"};
    const std::vector<std::string> Bad = {"garbage.png", "cut.png", "missing.png"};
    struct Mode {
        const char *Fast;  // the batch's
        const char *Alone; // a run of one picture that gives the same bytes
    };
    for (const Mode &M : {Mode{"fast:-1", ""}, Mode{"fast:3", "fast:1"}}) {
        SCOPED_TRACE(M.Fast);
        const bool Exact = std::string(M.Fast) == "fast:-1";
        (void)!system(("rm -rf " + Quote(Path("out"))).c_str());
        MakeDir("out");
        std::vector<std::string> Args = {"K:disk:1", "lambda:300", "outdir:out", "a.png",
                                         "garbage.png", "b.bmp", "cut.png", "missing.png", "c.tif"};
        if (!Exact)
            Args.insert(Args.begin(), M.Fast);
        const Outcome R = Start(Args);
        EXPECT_EQ(R.Status, 1) << R.Err;
        EXPECT_EQ(R.Out, "");
        ASSERT_GE(R.Err.size(), 1u);
        const std::string Summary = "3 of 6 pictures restored; 3 failed.\n";
        ASSERT_GE(R.Err.size(), Summary.size());
        EXPECT_EQ(R.Err.substr(R.Err.size() - Summary.size()), Summary) << R.Err;
        EXPECT_EQ(DirectoryEntries(Path("out")), (std::set<std::string>{"a.png", "b.bmp", "c.tif"}));
        for (const std::string &Name : Good) {
            EXPECT_TRUE(std::regex_search(R.Err, std::regex("(^|\n)" + std::regex_replace(Name, std::regex("\\."), "\\.") +
                                                            ": \\d+ iterations, \\d+\\.\\d s\n")))
                << Name << "\n" << R.Err;
            std::vector<std::string> One = {"K:disk:1", "lambda:300", Name, "alone-" + Name};
            if (!Exact)
                One.insert(One.begin(), M.Alone);
            ASSERT_EQ(Start(One).Status, 0) << Name;
            EXPECT_EQ(ReadFile(Path("out/" + Name)), ReadFile(Path("alone-" + Name))) << Name;
        }
        for (const std::string &Name : Bad)
            EXPECT_NE(R.Err.find("\n" + Name + ": failed\n"), std::string::npos) << Name << "\n" << R.Err;
        // Each failure's reason comes just before its line.
        EXPECT_NE(R.Err.find("Unable to open file \"missing.png\".\nmissing.png: failed\n"),
                  std::string::npos) << R.Err;
        EXPECT_NE(R.Err.find("Failed to read \"cut.png\".\ncut.png: failed\n"), std::string::npos);
        EXPECT_NE(R.Err.find("File \"garbage.png\" is an unrecognized format.\nSorry, only "
                             "BMP/JPEG/PNG/TIFF/PGM/PPM/FITS reading is supported.\ngarbage.png: failed\n"),
                  std::string::npos);
        EXPECT_EQ(R.Err.find("Iteration"), std::string::npos) << "no progress lines in a batch";
    }
}

// The output's name: the input's base name, with type:'s extension or its own; one that another
// input already takes, and standard input, fail. An existing output is replaced only by a
// complete result, and a failed picture leaves it as it was.
TEST_F(BatchRun, OutputNamesAndExistingOutputs)
{
    MakeDir("in");
    MakeDir("in/sub");
    MakeDir("out");
    WritePicture("in/one.png", Picture(16, 12, 3), 16, 12, 3);
    WritePicture("in/sub/one.png", Picture(12, 16, 3), 12, 16, 3);
    WritePicture("in/two.tif", Picture(16, 16, 1), 16, 16, 1);
    std::ofstream(Path("in/three.jpeg")) << "garbage";
    std::ofstream(Path("out/three.bmp")) << "the previous output";
    std::ofstream(Path("out/two.bmp")) << "the previous output";
    const Outcome R = Start({"K:disk:1", "outdir:out/", "type:bmp", "in/one.png", "in/sub/one.png",
                             "in/two.tif", "-", "in/three.jpeg"});
    EXPECT_EQ(R.Status, 1);
    EXPECT_NE(R.Err.find("\"in/sub/one.png\" would be written to \"out/one.bmp\", the result of "
                         "\"in/one.png\".\nin/sub/one.png: failed\n"),
              std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("Standard input (\"-\") cannot be part of a batch (outdir:).\n-: failed\n"),
              std::string::npos) << R.Err;
    EXPECT_NE(R.Err.find("\nin/three.jpeg: failed\n"), std::string::npos);
    EXPECT_EQ(R.Err.substr(R.Err.rfind('\n', R.Err.size() - 2) + 1),
              "2 of 5 pictures restored; 3 failed.\n");
    EXPECT_EQ(DirectoryEntries(Path("out")), (std::set<std::string>{"one.bmp", "two.bmp", "three.bmp"}));
    EXPECT_EQ(ReadFile(Path("out/three.bmp")), "the previous output");
    int W = 0, H = 0;
    EXPECT_EQ(ReadPlanes(Path("out/one.bmp"), &W, &H).size(), 16u * 12 * 3);
    EXPECT_EQ(ReadPlanes(Path("out/two.bmp"), &W, &H).size(), 16u * 16 * 3);
    EXPECT_EQ(ReadFile(Path("out/one.bmp")).substr(0, 2), "BM");

    // Without type: each keeps its own type; all well gives status 0.
    const Outcome Own = Start({"K:disk:1", "outdir", "out", "in/one.png", "in/two.tif"});
    EXPECT_EQ(Own.Status, 0) << Own.Err;
    EXPECT_EQ(Own.Err.substr(Own.Err.size() - 22), "\n2 pictures restored.\n") << Own.Err;
    EXPECT_EQ(ReadFile(Path("out/one.png")).substr(1, 3), "PNG");
    EXPECT_EQ(ReadFile(Path("out/two.tif")).substr(0, 2), "II");

    // A write that fails part way (a file size limit stands in for a full disk) keeps the old
    // output, and no temporary file is left behind.
    WritePicture("big.png", NoisyPicture(200, 150, 3, 3), 200, 150, 3);
    std::ofstream(Path("out/big.png")) << "the previous output";
    Streams Limited;
    Limited.FileSizeLimit = 8192;
    const Outcome Cut = Start({"K:disk:1", "outdir:out", "big.png"}, Limited);
    EXPECT_EQ(Cut.Status, 1);
    EXPECT_NE(Cut.Err.find("Error writing to \"out/big.png\".\nbig.png: failed\n"), std::string::npos)
        << Cut.Err;
    EXPECT_EQ(ReadFile(Path("out/big.png")), "the previous output");
    EXPECT_EQ(DirectoryEntries(Path("out")),
              (std::set<std::string>{"one.bmp", "two.bmp", "three.bmp", "one.png", "two.tif", "big.png"}));
}

// A file size limit (ulimit -f) that the results reach, with SIGXFSZ at its default: each write
// fails with its reason as on a full disk, the old output stays, no temporary file is left and the
// batch goes on to its summary, also with several pictures written at once.
TEST_F(BatchRun, FileSizeLimitIsAFailedWrite)
{
    MakeDir("out");
    WritePicture("big.png", NoisyPicture(200, 150, 3, 3), 200, 150, 3);
    WritePicture("other.png", NoisyPicture(150, 200, 3, 4), 150, 200, 3);
    Streams Limited;
    Limited.FileSizeLimit = 8192;
    Limited.FileSizeSignal = true;
    for (const char *Fast : {"", "fast:2"}) {
        SCOPED_TRACE(Fast);
        std::ofstream(Path("out/big.png")) << "the previous output";
        std::vector<std::string> Args = {"K:disk:1", "outdir:out", "big.png", "other.png"};
        if (*Fast)
            Args.insert(Args.begin(), Fast);
        const Outcome R = Start(Args, Limited);
        EXPECT_EQ(R.Status, 1) << R.Err;
        for (const std::string Name : {"big.png", "other.png"})
            EXPECT_NE(R.Err.find("Unable to write to file \"out/" + Name + "\": File too large.\nFailed to "
                                 "write \"out/" + Name + "\".\nError writing to \"out/" + Name + "\".\n" +
                                 Name + ": failed\n"),
                      std::string::npos) << R.Err;
        EXPECT_EQ(R.Err.substr(R.Err.rfind('\n', R.Err.size() - 2) + 1), "0 of 2 pictures restored; 2 failed.\n");
        EXPECT_EQ(ReadFile(Path("out/big.png")), "the previous output");
        EXPECT_EQ(DirectoryEntries(Path("out")), std::set<std::string>{"big.png"});
    }
}

// What is wrong with the batch as a whole stops it before any input is read.
TEST_F(BatchRun, RefusedBeforeTheWork)
{
    std::ofstream(Path("file")) << "x";
    struct Case {
        std::vector<std::string> Args;
        std::string Err;
    };
    const Case Cases[] = {
        {{"outdir:nodir", "missing.png"},
         "Unable to write to directory \"nodir\": No such file or directory.\n"},
        {{"outdir:file", "missing.png"}, "Unable to write to directory \"file\": Not a directory.\n"},
        {{"outdir:.", "u:x.png", "missing.png"},
         "A batch (outdir:) names each result after its input; it takes no output file (u:, output:).\n"},
        {{"outdir:.", "type:gif", "missing.png"}, "Unknown output type, \"gif\" (bmp, jpg, png, tif, pgm, ppm, pnm or fits).\n"},
        {{"outdir:", ""}, "Expected a value for option outdir.\n"},
    };
    for (const Case &C : Cases) {
        const Outcome R = Start(C.Args);
        EXPECT_EQ(R.Status, 1) << C.Err;
        EXPECT_EQ(R.Err, C.Err);
        EXPECT_EQ(R.Out, "");
    }
    EXPECT_EQ(DirectoryEntries(Dir), (std::set<std::string>{"file"}));
}

// lambda:auto puts its choice on each picture's line; quiet leaves only the summary (and what
// failed).
TEST_F(BatchRun, AutomaticLambdaAndQuiet)
{
    MakeDir("out");
    WritePicture("n1.png", NoisyPicture(40, 32, 3, 1), 40, 32, 3);
    WritePicture("n2.png", NoisyPicture(32, 40, 1, 2), 32, 40, 1);
    const Outcome R = Start({"fast:2", "K:disk:1", "lambda:auto", "outdir:out", "n1.png", "n2.png"});
    EXPECT_EQ(R.Status, 0) << R.Err;
    for (const char *Name : {"n1.png", "n2.png"})
        EXPECT_TRUE(std::regex_search(R.Err, std::regex(std::string("(^|\n)") + Name +
                                                        ": \\d+ iterations, \\d+\\.\\d s, lambda "
                                                        "\\d+\\.\\d+ \\(noise sigma \\d+\\.\\d\\d/255\\)\n")))
            << R.Err;
    EXPECT_EQ(R.Err.find("\nlambda "), std::string::npos) << "no lambda line of its own";

    std::ofstream(Path("bad.png")) << "garbage";
    const Outcome Q = Start({"quiet", "K:disk:1", "outdir:out", "n1.png", "bad.png", "n2.png"});
    EXPECT_EQ(Q.Status, 1);
    EXPECT_EQ(Q.Err, "File \"bad.png\" is an unrecognized format.\nSorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS "
                     "reading is supported.\nbad.png: failed\n2 of 3 pictures restored; 1 failed.\n");
}

// ---------------------------------------------------------------------------------------------
// Pipes.

const char *const Types[] = {"bmp", "png", "jpg", "tif"};

// A picture of each type reaches kelvo through a pipe (no seeking) and through a redirection, and
// gives the bytes a run reading the file gives.
TEST_F(Cli, StandardInputOfEachType)
{
    for (const char *Type : Types) {
        SCOPED_TRACE(Type);
        const std::string Name = std::string("in.") + Type;
        WritePicture(Name, Picture(20, 16, 3), 20, 16, 3);
        ASSERT_EQ(Start({"K:disk:1", Name, "file.png"}).Status, 0);
        const std::string Bytes = ReadFile(Path(Name));
        Streams Piped;
        Piped.StdinBytes = &Bytes;
        Outcome R = Start({"K:disk:1", "-", "piped.png"}, Piped);
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_EQ(ReadFile(Path("piped.png")), ReadFile(Path("file.png")));
        Streams Redirected;
        Redirected.StdinFile = Path(Name);
        R = Start({"K:disk:1", "f:-", "redirected.png"}, Redirected);
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_EQ(ReadFile(Path("redirected.png")), ReadFile(Path("file.png")));
    }
}

// The result of each type goes to standard output with the bytes of the file of that type, and
// nothing else does: the progress stays on stderr.
TEST_F(Cli, StandardOutputOfEachType)
{
    WritePicture("in.png", Picture(20, 16, 3), 20, 16, 3);
    const std::string Input = ReadFile(Path("in.png"));
    for (const char *Type : Types) {
        SCOPED_TRACE(Type);
        const std::string File = std::string("file.") + Type;
        ASSERT_EQ(Start({"K:disk:1", "in.png", File}).Status, 0);
        const Outcome R = Start({"K:disk:1", "in.png", "-", std::string("type:") + Type});
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_EQ(R.Out, ReadFile(Path(File)));
        EXPECT_NE(R.Err.find("Converged in "), std::string::npos) << R.Err;
        // Both ends in a pipe.
        Streams Piped;
        Piped.StdinBytes = &Input;
        const Outcome Both = Start({"K:disk:1", "-", "u:-", std::string("type:") + Type}, Piped);
        EXPECT_EQ(Both.Status, 0) << Both.Err;
        EXPECT_EQ(Both.Out, R.Out);
    }
    EXPECT_EQ(DirectoryEntries(Dir), (std::set<std::string>{"in.png", "file.bmp", "file.png",
                                                            "file.jpg", "file.tif"}));
}

// What cannot work is refused with a clear message before the input is read: a terminal as the
// source or the destination of binary data, standard output without a type. An empty or garbled
// stdin, and a reader that has gone, fail with their own reasons.
TEST_F(Cli, StandardStreamsRefused)
{
    WritePicture("in.png", Picture(12, 10, 3), 12, 10, 3);
    const std::string Empty, Garbage = "not a picture";
    Streams InTerminal, OutTerminal, EmptyIn, GarbageIn, Gone, Closed;
    InTerminal.StdinTerminal = true;
    OutTerminal.StdoutTerminal = true;
    EmptyIn.StdinBytes = &Empty;
    GarbageIn.StdinBytes = &Garbage;
    Gone.StdoutReaderGone = true;
    Closed.StdoutClosed = true;
    struct Case {
        std::vector<std::string> Args;
        const Streams *S;
        std::string Err; // all of stderr, or its end after the progress
    };
    const std::string StdoutTerminal =
        "Standard output is a terminal; kelvo writes a picture to \"-\" only through a pipe or a "
        "redirection (> restored.png).\n";
    const Case Cases[] = {
        {{"-", "out.png"}, &InTerminal,
         "Standard input is a terminal; kelvo reads a picture from \"-\" only through a pipe or a "
         "redirection (< photo.png).\n"},
        {{"in.png", "-", "type:png"}, &OutTerminal, StdoutTerminal},
        {{"-", "-", "type:png"}, &OutTerminal, StdoutTerminal},
        {{"in.png", "-"}, &GarbageIn,
         "Writing to standard output (\"-\") needs the output type: type:<bmp|jpg|png|tif>.\n"},
        {{"-", "out.png"}, &EmptyIn, "Standard input is empty; there is no picture to read.\n"},
        {{"-", "out.png"}, &GarbageIn,
         "File \"-\" is an unrecognized format.\nSorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS reading is supported.\n"},
        {{"in.png", "-", "type:tif"}, &Gone,
         "Unable to write to standard output: Broken pipe.\nError writing to \"-\".\n"},
        // Closed from the start (>&-): the picture must not go into a file of kelvo's own that
        // took descriptor 1.
        {{"in.png", "-", "type:png"}, &Closed,
         "Standard output is closed; kelvo writes a picture to \"-\" only through a pipe or a "
         "redirection (> restored.png).\n"},
    };
    for (const Case &C : Cases) {
        const Outcome R = Start(C.Args, *C.S);
        EXPECT_EQ(R.Status, 1) << C.Err;
        ASSERT_GE(R.Err.size(), C.Err.size()) << R.Err;
        EXPECT_EQ(R.Err.substr(R.Err.size() - C.Err.size()), C.Err);
        EXPECT_EQ(R.Err.find("Iteration") == std::string::npos, C.S != &Gone) << R.Err;
        EXPECT_EQ(R.Terminal, "") << C.Err;
    }
    EXPECT_EQ(DirectoryEntries(Dir), (std::set<std::string>{"in.png"}));
}

// A file size limit (ulimit -f) that the result reaches, with SIGXFSZ at its default, as a shell
// leaves it: the write fails with its reason, as on a full disk, the old output stays and no
// temporary file is left; also where the file in memory behind standard output reaches it.
TEST_F(Cli, FileSizeLimitIsAFailedWrite)
{
    WritePicture("big.png", NoisyPicture(200, 150, 3, 3), 200, 150, 3);
    std::ofstream(Path("out.png")) << "the previous output";
    Streams Limited;
    Limited.FileSizeLimit = 8192;
    Limited.FileSizeSignal = true;
    struct Case {
        std::vector<std::string> Args;
        std::string Tail; // the end of stderr
    };
    const Case Cases[] = {
        {{"K:disk:1", "big.png", "out.png"},
         "Unable to write to file \"out.png\": File too large.\nFailed to write \"out.png\".\nError "
         "writing to \"out.png\".\n"},
        {{"K:disk:1", "big.png", "-", "type:bmp"},
         "Unable to write to standard output: File too large.\nError writing to \"-\".\n"},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Args[2]);
        const Outcome R = Start(C.Args, Limited);
        EXPECT_EQ(R.Status, 1) << R.Err;
        ASSERT_GE(R.Err.size(), C.Tail.size()) << R.Err;
        EXPECT_EQ(R.Err.substr(R.Err.size() - C.Tail.size()), C.Tail);
        EXPECT_EQ(R.Out, "");
        EXPECT_EQ(ReadFile(Path("out.png")), "the previous output");
        EXPECT_EQ(DirectoryEntries(Dir), (std::set<std::string>{"big.png", "out.png"}));
    }
}

// A pipe that goes on after the picture (cat photo.png /dev/zero | kelvo - out.png): kelvo reads
// the picture and leaves the rest, and restores it as from the file.
TEST_F(Cli, StandardInputThatGoesOnAfterThePicture)
{
    const size_t Tail = (size_t)64 << 20;
    for (const char *Type : {"png", "jpg", "bmp"}) {
        SCOPED_TRACE(Type);
        const std::string Name = std::string("in.") + Type;
        WritePicture(Name, Picture(20, 16, 3), 20, 16, 3);
        ASSERT_EQ(Start({"K:disk:1", Name, "file.png"}).Status, 0);
        const std::string Bytes = ReadFile(Path(Name));
        FifoFeeder Feeder(Path("more.fifo"), Bytes, Tail);
        ASSERT_TRUE(Feeder.Made());
        Streams Piped;
        Piped.StdinFile = Path("more.fifo");
        const Outcome R = Start({"K:disk:1", "-", "piped.png"}, Piped);
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_EQ(ReadFile(Path("piped.png")), ReadFile(Path("file.png")));
        EXPECT_LE(Feeder.Fed(), Bytes.size() + ((size_t)1 << 20)) << "the zeros after the picture were read";
    }
}

// ---------------------------------------------------------------------------------------------
// Progress on a terminal, and the text without one.

// The progress line: the iteration out of the limit, Delta against the tolerance, from the second
// iteration the time left. Its values are not checked, only its form.
std::string IterationPattern(const char *Tol)
{
    return std::string("   Iteration +\\d+ / 140     Delta +\\d+\\.\\d{5} / ") + Tol +
           "(     \\d+:\\d\\d left)?";
}

// On a terminal a run says what it is doing in short phase lines, rewritten in place; what stays
// on the screen is one line for each phase done.
TEST_F(Cli, TerminalProgress)
{
    WritePicture("in.png", NoisyPicture(40, 30, 3, 5), 40, 30, 3);
    struct Case {
        std::vector<std::string> Args;
        const char *Tol;
    };
    for (const Case &C : {Case{{"K:disk:2", "lambda:300", "in.png", "out.png"}, "0\\.00100"},
                          Case{{"K:disk:2", "lambda:300", "boundary:free", "in.png", "out.png"}, "0\\.00025"}}) {
        SCOPED_TRACE(C.Tol);
        Streams S;
        S.StderrTerminal = true;
        const Outcome R = Start(C.Args, S);
        ASSERT_EQ(R.Status, 0) << R.Terminal;
        EXPECT_EQ(R.Err, "");
        const std::vector<std::string> P = Pieces(R.Terminal);
        ASSERT_GE(P.size(), 7u) << R.Terminal;
        EXPECT_EQ(P[0], "Reading in.png...");
        EXPECT_TRUE(FullMatch(P[1], "Read in\\.png \\(40 x 30, colour\\) in \\d+\\.\\d s\\.")) << P[1];
        EXPECT_EQ(P[2], "Planning the restoration...");
        size_t i = 3;
        bool Estimated = false;
        for (; i < P.size() && P[i].rfind("   Iteration", 0) == 0; i++) {
            EXPECT_TRUE(FullMatch(P[i], IterationPattern(C.Tol))) << P[i];
            Estimated = Estimated || P[i].find(" left") != std::string::npos;
        }
        EXPECT_GE(i, 6u) << "at least three iteration lines";
        EXPECT_TRUE(Estimated) << R.Terminal;
        ASSERT_EQ(P.size(), i + 3) << R.Terminal;
        EXPECT_TRUE(FullMatch(P[i], "Converged in \\d+ iterations\\.|Maximum number of iterations exceeded\\."))
            << P[i];
        EXPECT_EQ(P[i + 1], "Writing out.png...");
        EXPECT_TRUE(FullMatch(P[i + 2], "Wrote out\\.png in \\d+\\.\\d s\\.")) << P[i + 2];
        const std::vector<std::string> Screen = ScreenLines(R.Terminal);
        ASSERT_EQ(Screen.size(), 3u) << R.Terminal;
        EXPECT_EQ(Screen[0], P[1]);
        EXPECT_EQ(Screen[1], P[i]);
        EXPECT_EQ(Screen[2], P[i + 2]);
    }
}

// lambda:auto's count runs over all its trial restorations, whose number is not known before:
// its line has the time so far instead of a limit. Its choice stays on a line of its own. The
// standard streams are named as such.
TEST_F(Cli, TerminalProgressOfAutomaticLambdaAndPipes)
{
    WritePicture("in.png", NoisyPicture(40, 30, 3, 6), 40, 30, 3);
    const std::string Bytes = ReadFile(Path("in.png"));
    Streams S;
    S.StderrTerminal = true;
    S.StdinBytes = &Bytes;
    const Outcome R = Start({"K:disk:1", "lambda:auto", "-", "-", "type:png"}, S);
    ASSERT_EQ(R.Status, 0) << R.Terminal;
    EXPECT_EQ(R.Out.substr(1, 3), "PNG");
    const std::vector<std::string> Screen = ScreenLines(R.Terminal);
    ASSERT_EQ(Screen.size(), 4u) << R.Terminal;
    EXPECT_TRUE(FullMatch(Screen[0], "Read standard input \\(40 x 30, colour\\) in \\d+\\.\\d s\\."));
    EXPECT_TRUE(FullMatch(Screen[1], "Converged in \\d+ iterations\\.")) << Screen[1];
    EXPECT_TRUE(FullMatch(Screen[2], "lambda \\d+\\.\\d+ \\(noise sigma \\d+\\.\\d\\d/255\\)")) << Screen[2];
    EXPECT_TRUE(FullMatch(Screen[3], "Wrote standard output in \\d+\\.\\d s\\.")) << Screen[3];
    int Lines = 0;
    for (const std::string &P : Pieces(R.Terminal))
        if (P.rfind("   Iteration", 0) == 0) {
            EXPECT_TRUE(FullMatch(P, "   Iteration +\\d+ \\(lambda:auto\\)     Delta +\\d+\\.\\d{5}     \\d+:\\d\\d so far"))
                << P;
            Lines++;
        }
    EXPECT_GT(Lines, 3);
}

// A kernel without a lambda restores with the default, a lambda for strong noise: on a terminal
// the run ends with what to try instead. Any lambda given, no kernel, or no terminal: no word.
TEST_F(Cli, DefaultLambdaHint)
{
    WritePicture("in.png", NoisyPicture(32, 24, 1, 8), 32, 24, 1);
    const std::string Hint =
        "lambda 20 is the default, suited to strong noise; lambda:auto chooses one for this picture.";
    struct Case {
        std::vector<std::string> Args;
        bool Terminal, Hinted;
    };
    const Case Cases[] = {
        {{"K:disk:2", "in.png", "out.png"}, true, true},
        {{"K:disk:2", "lambda:20", "in.png", "out.png"}, true, false},
        {{"K:disk:2", "lambda:auto", "in.png", "out.png"}, true, false},
        {{"in.png", "out.png"}, true, false},
        {{"K:disk:2", "in.png", "out.png"}, false, false},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Args[0] + " " + C.Args[1] + (C.Terminal ? " on a terminal" : ""));
        Streams S;
        S.StderrTerminal = C.Terminal;
        const Outcome R = Start(C.Args, S);
        ASSERT_EQ(R.Status, 0) << R.Err << R.Terminal;
        const std::vector<std::string> Screen = ScreenLines(C.Terminal ? R.Terminal : R.Err);
        ASSERT_FALSE(Screen.empty());
        EXPECT_EQ(Screen.back() == Hint, C.Hinted) << Screen.back();
        EXPECT_EQ((R.Terminal + R.Err).find("lambda:auto chooses") != std::string::npos, C.Hinted);
    }
}

// A message ends the status line first, so that it starts on a line of its own. A line that is
// rewritten never reaches the terminal's last column, from where a carriage return could not
// reach its start; one that stays may wrap.
TEST_F(Cli, TerminalMessagesAndNarrowTerminals)
{
    std::ofstream(Path("garbage-with-a-long-name.png")) << "not a picture";
    Streams S;
    S.StderrTerminal = true;
    S.Columns = 20;
    const Outcome R = Start({"garbage-with-a-long-name.png", "out.png"}, S);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Terminal, "\rReading garbage-wit\nFile \"garbage-with-a-long-name.png\" is an "
                          "unrecognized format.\nSorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS reading is supported.\n");

    WritePicture("in.png", Picture(40, 30, 3), 40, 30, 3);
    const Outcome Run = Start({"K:disk:2", "in.png", "out.png"}, S);
    EXPECT_EQ(Run.Status, 0);
    size_t Rewritten = 0;
    for (size_t At = 1, Cr; (Cr = Run.Terminal.find('\r', At)) != std::string::npos; At = Cr + 1) {
        const size_t Start = Run.Terminal.find_last_of("\r\n", Cr - 1) + 1;
        std::string Piece = Run.Terminal.substr(Start, Cr - Start);
        while (!Piece.empty() && (Piece.back() == ' ' || Piece.back() == '\b'))
            Piece.pop_back();
        EXPECT_LE(Piece.size(), 19u) << Piece;
        Rewritten++;
    }
    EXPECT_GT(Rewritten, 5u);
}

// A batch on a terminal keeps one status line with the count done and, once one is done, the
// time left, below the pictures' lines; at the end only those and the summary stay. In fast mode
// several pictures at once update it.
TEST_F(BatchRun, TerminalStatusLine)
{
    MakeDir("out");
    for (const char *Name : {"a.png", "b.png", "c.png"})
        WritePicture(Name, Picture(30, 24, 3), 30, 24, 3);
    for (const char *Fast : {"fast:-1", "fast:2"}) {
        SCOPED_TRACE(Fast);
        const bool Exact = std::string(Fast) == "fast:-1";
        Streams S;
        S.StderrTerminal = true;
        std::vector<std::string> Args = {"K:disk:1", "outdir:out", "a.png", "b.png", "c.png"};
        if (!Exact)
            Args.push_back(Fast);
        const Outcome R = Start(Args, S);
        ASSERT_EQ(R.Status, 0) << R.Terminal;
        std::vector<std::string> Screen = ScreenLines(R.Terminal);
        ASSERT_EQ(Screen.size(), 4u) << R.Terminal;
        EXPECT_EQ(Screen[3], "3 pictures restored.");
        // One at a time they end in order; several at once in any.
        if (!Exact)
            std::sort(Screen.begin(), Screen.begin() + 3);
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(FullMatch(Screen[i], std::string(1, (char)('a' + i)) +
                                                 "\\.png: \\d+ iterations, \\d+\\.\\d s")) << Screen[i];
        std::set<std::string> Counts;
        const std::string Pattern = std::string("   [0-3] of 3 pictures done, [0-") + (Exact ? "1" : "2") +
                                    "] under way(     \\d+:\\d\\d left)?";
        for (const std::string &P : Pieces(R.Terminal))
            if (P.rfind("   ", 0) == 0) {
                EXPECT_TRUE(FullMatch(P, Pattern)) << P;
                EXPECT_EQ(P.find(" left") != std::string::npos, P.rfind("   0 of", 0) != 0) << P;
                Counts.insert(P.substr(3, 1));
            }
        EXPECT_EQ(Counts, (std::set<std::string>{"0", "1", "2", "3"}));
    }
}

// When stderr is no terminal, a run prints exactly what kelvo always printed: a progress line per
// iteration ending in a carriage return, then the final line (and lambda:auto's line); quiet
// prints none of it.
TEST_F(Cli, TextWithoutTerminal)
{
    WritePicture("in.png", NoisyPicture(40, 30, 3, 7), 40, 30, 3);
    const std::string Iterations = "(   Iteration +\\d+     Delta +\\d+\\.\\d{4}\r)+";
    const std::string End = "(Converged in \\d+ iterations\\.           |Maximum number of iterations exceeded\\.)\n";
    struct Case {
        std::vector<std::string> Args;
        std::string Pattern;
    };
    const Case Cases[] = {
        {{"K:disk:2", "lambda:300", "in.png", "out.png"}, Iterations + End},
        {{"K:disk:2", "lambda:auto", "in.png", "out.png"},
         Iterations + End + "lambda \\d+\\.\\d+ \\(noise sigma \\d+\\.\\d\\d/255\\)\n"},
        {{"quiet", "K:disk:2", "lambda:300", "in.png", "out.png"}, ""},
        {{"K:disk:2", "-quiet", "lambda:auto", "in.png", "out.png"},
         "lambda \\d+\\.\\d+ \\(noise sigma \\d+\\.\\d\\d/255\\)\n"},
    };
    for (const Case &C : Cases) {
        const Outcome R = Start(C.Args);
        EXPECT_EQ(R.Status, 0) << R.Err;
        EXPECT_TRUE(FullMatch(R.Err, C.Pattern)) << R.Err;
    }
    // quiet changes nothing of the result.
    ASSERT_EQ(Start({"K:disk:2", "lambda:auto", "in.png", "loud.png"}).Status, 0);
    ASSERT_EQ(Start({"quiet", "K:disk:2", "lambda:auto", "in.png", "quiet.png"}).Status, 0);
    EXPECT_EQ(ReadFile(Path("loud.png")), ReadFile(Path("quiet.png")));
    // On a terminal quiet is quiet too.
    Streams S;
    S.StderrTerminal = true;
    const Outcome T = Start({"quiet", "K:disk:2", "in.png", "out.png"}, S);
    EXPECT_EQ(T.Status, 0);
    EXPECT_EQ(T.Terminal, "");
}

// ---------------------------------------------------------------------------------------------
// Conventions.

// --version: the program's version and those of the libraries it was built with, status 0.
TEST_F(Cli, Version)
{
    std::string Fftw = fftwf_version;
    if (Fftw.rfind("fftw-", 0) == 0)
        Fftw = Fftw.substr(5);
    std::string Tiff = TIFFGetVersion();
    Tiff = Tiff.substr(0, Tiff.find('\n'));
    Tiff = Tiff.substr(Tiff.find("Version ") + 8);
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"K:disk:2", "--version", "missing.png"}}) {
        const Outcome R = Start(Args);
        EXPECT_EQ(R.Status, 0);
        EXPECT_EQ(R.Err, "");
        ASSERT_TRUE(FullMatch(R.Out, "kelvo " KELVO_VERSION_STRING "\nFFTW [^\n]+\nlibpng [^\n]+\n"
                                     "libjpeg[^\n]+\nlibtiff [^\n]+\n")) << R.Out;
        EXPECT_NE(R.Out.find("\nFFTW " + Fftw + "\n"), std::string::npos) << R.Out;
        EXPECT_NE(R.Out.find("\nlibpng " PNG_LIBPNG_VER_STRING "\n"), std::string::npos) << R.Out;
        EXPECT_NE(R.Out.find(std::to_string(JPEG_LIB_VERSION) + ")\n"), std::string::npos) << R.Out;
        EXPECT_NE(R.Out.find("\nlibtiff " + Tiff + "\n"), std::string::npos) << R.Out;
    }
}

// -h shows the usage text as --help does, wherever it stands, and stops.
TEST_F(Cli, ShortHelp)
{
    const Outcome Help = Start({"--help"});
    ASSERT_FALSE(Help.Out.empty());
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"-h"}, std::vector<std::string>{"K:disk:1", "-h", "missing.png"}}) {
        const Outcome R = Start(Args);
        EXPECT_EQ(R.Status, Help.Status);
        EXPECT_EQ(R.Out, Help.Out);
        EXPECT_EQ(R.Err, "");
    }
    // Written with a value or a second dash, it is an option kelvo does not have.
    EXPECT_EQ(Start({"-h:1"}).Err, "Unknown option \"h\".\n");
    EXPECT_EQ(Start({"quiet:yes", "missing.png"}).Err, "Option quiet takes no value.\n");
}

// type: with a named output file: the name decides, as it always did, with a warning.
TEST_F(Cli, TypeWithAnOutputFile)
{
    WritePicture("in.png", Picture(12, 10, 3), 12, 10, 3);
    const Outcome R = Start({"type:png", "K:disk:1", "in.png", "out.bmp"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err.rfind("Warning: type:png is for batches (outdir:) and standard output; the type "
                          "of \"out.bmp\" follows from its name.\n", 0), 0u) << R.Err;
    EXPECT_EQ(ReadFile(Path("out.bmp")).substr(0, 2), "BM");
}

} // namespace
