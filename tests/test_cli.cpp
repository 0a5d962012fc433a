// End-to-end runs of the kelvo binary as shell users run it: pipes ("-" for standard input and
// output, a pseudo-terminal made here standing in for a terminal there), --version and -h.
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
    unsigned short Columns = 80;   // of the terminal
    rlim_t FileSizeLimit = RLIM_INFINITY;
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
            signal(SIGXFSZ, SIG_IGN);
        if (dup2(In, 0) < 0 || dup2(Out, 1) < 0 || dup2(Err, 2) < 0 || chdir(Dir.c_str()) != 0 ||
            setrlimit(RLIMIT_FSIZE, &Limit) != 0)
            _exit(127);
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

bool FullMatch(const std::string &Text, const std::string &Pattern)
{
    return std::regex_match(Text, std::regex(Pattern));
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
    Streams InTerminal, OutTerminal, EmptyIn, GarbageIn, Gone;
    InTerminal.StdinTerminal = true;
    OutTerminal.StdoutTerminal = true;
    EmptyIn.StdinBytes = &Empty;
    GarbageIn.StdinBytes = &Garbage;
    Gone.StdoutReaderGone = true;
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
         "File \"-\" is an unrecognized format.\nSorry, only BMP/JPEG/PNG/TIFF reading is supported.\n"},
        {{"in.png", "-", "type:tif"}, &Gone,
         "Unable to write to standard output: Broken pipe.\nError writing to \"-\".\n"},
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
}

// type: with a named output file: the name decides, as it always did, with a warning.
TEST_F(Cli, TypeWithAnOutputFile)
{
    WritePicture("in.png", Picture(12, 10, 3), 12, 10, 3);
    const Outcome R = Start({"type:png", "K:disk:1", "in.png", "out.bmp"});
    EXPECT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err.rfind("Warning: type:png is for standard output; the type of \"out.bmp\" follows "
                          "from its name.\n", 0), 0u) << R.Err;
    EXPECT_EQ(ReadFile(Path("out.bmp")).substr(0, 2), "BM");
}

} // namespace
