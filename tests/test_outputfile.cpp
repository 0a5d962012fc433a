// Replacing output files: the old file survives every failure, no temporary file is left behind,
// links, modes and concurrent writers behave as a careful user expects.
#include "imageio.h"
#include "outputfile.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// A noisy RGBA picture: it compresses badly, so its files are large and slow to write.
std::vector<uint8_t> Noise(int W, int H, unsigned Seed)
{
    std::mt19937 Random(Seed);
    std::vector<uint8_t> P((size_t)W * H * 4);
    for (size_t i = 0; i < P.size(); i++)
        P[i] = i % 4 == 3 ? 255 : (uint8_t)Random();
    return P;
}

int Write(const std::vector<uint8_t> &P, int W, int H, const std::string &Path)
{
    return WriteImage(const_cast<uint8_t *>(P.data()), W, H, Path.c_str(), 0, 90);
}

mode_t ModeOf(const std::string &Path)
{
    struct stat St;
    EXPECT_EQ(stat(Path.c_str(), &St), 0) << Path;
    return St.st_mode & 07777;
}

// Runs Body in a child process and returns its wait status.
template <typename Fun> int InChild(Fun Body)
{
    fflush(nullptr);
    const pid_t Pid = fork();
    if (Pid == 0)
        _exit(Body());
    int Status = -1;
    waitpid(Pid, &Status, 0);
    return Status;
}

class OutputFileTest : public InTempDir {};

// The write fails part way (the file size limit stands in for a full disk): the old output keeps
// every byte and the directory holds nothing new, for every writer.
TEST_F(OutputFileTest, FailedWriteKeepsTheOldFile)
{
    const std::vector<uint8_t> Big = Noise(300, 200, 1);
    for (const char *Name : {"out.bmp", "out.png", "out.jpg", "out.tif"}) {
        const std::string Old = "the previous output, which must survive";
        Dir.Write(Name, Old);
        const std::set<std::string> Before = DirectoryEntries(Dir.Path());
        const int Status = InChild([&] {
            signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
            struct rlimit Limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &Limit);
            return Write(Big, 300, 200, Name);
        });
        ASSERT_TRUE(WIFEXITED(Status)) << Name;
        EXPECT_EQ(WEXITSTATUS(Status), 0) << Name << ": the write should have failed";
        EXPECT_EQ(ReadAll(Name), Old) << Name;
        EXPECT_EQ(DirectoryEntries(Dir.Path()), Before) << Name;
    }
}

TEST_F(OutputFileTest, AbortAndCommit)
{
    Dir.Write("out.png", "old");
    OutputFile Out;
    ASSERT_EQ(OutputFileOpen(&Out, "out.png"), 1);
    fputs("half a picture", Out.Stream);
    EXPECT_EQ(ReadAll("out.png"), "old") << "nothing reaches the output before the commit";
    OutputFileAbort(&Out);
    EXPECT_EQ(ReadAll("out.png"), "old");
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"out.png"});

    ASSERT_EQ(OutputFileOpen(&Out, "out.png"), 1);
    fputs("new", Out.Stream);
    EXPECT_EQ(OutputFileCommit(&Out), 1);
    EXPECT_EQ(ReadAll("out.png"), "new");
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"out.png"});
}

// A new file gets what fopen would give it under the umask; a replaced one keeps its mode.
TEST_F(OutputFileTest, Permissions)
{
    const std::vector<uint8_t> P = Noise(4, 3, 2);
    const mode_t Saved = umask(027);
    EXPECT_EQ(Write(P, 4, 3, "new.png"), 1);
    EXPECT_EQ(ModeOf("new.png"), 0640u);
    Dir.Write("kept.png", "old");
    ASSERT_EQ(chmod("kept.png", 0604), 0);
    EXPECT_EQ(Write(P, 4, 3, "kept.png"), 1);
    EXPECT_EQ(ModeOf("kept.png"), 0604u);
    umask(Saved);
}

// Links: a symbolic link is followed (also a relative one, from its own directory) and stays a
// link; a hard link is broken, so the other name keeps the old picture, which is what makes
// writing over the input safe.
TEST_F(OutputFileTest, LinksAreFollowedOrBroken)
{
    const std::vector<uint8_t> P = Noise(5, 4, 3);
    ASSERT_EQ(Write(P, 5, 4, "reference.png"), 1);
    const std::string Expected = ReadAll("reference.png");

    std::filesystem::create_directory("sub");
    Dir.Write("sub/target.png", "old");
    ASSERT_EQ(symlink("target.png", "sub/link.png"), 0);
    ASSERT_EQ(symlink("sub/link.png", "chain.png"), 0);
    EXPECT_EQ(Write(P, 5, 4, "chain.png"), 1);
    EXPECT_EQ(ReadAll("sub/target.png"), Expected);
    EXPECT_TRUE(std::filesystem::is_symlink("chain.png"));
    EXPECT_TRUE(std::filesystem::is_symlink("sub/link.png"));

    ASSERT_EQ(symlink("made-by-link.png", "dangling.png"), 0);
    EXPECT_EQ(Write(P, 5, 4, "dangling.png"), 1);
    EXPECT_EQ(ReadAll("made-by-link.png"), Expected);
    EXPECT_TRUE(std::filesystem::is_symlink("dangling.png"));

    Dir.Write("input.png", "the input");
    ASSERT_EQ(link("input.png", "output.png"), 0);
    EXPECT_EQ(Write(P, 5, 4, "output.png"), 1);
    EXPECT_EQ(ReadAll("output.png"), Expected);
    EXPECT_EQ(ReadAll("input.png"), "the input");

    ASSERT_EQ(symlink("loop2.png", "loop1.png"), 0);
    ASSERT_EQ(symlink("loop1.png", "loop2.png"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Write(P, 5, 4, "loop1.png"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to write to file \"loop1.png\".\n");
}

// What cannot be replaced by a rename is written in place: a device stays the device.
TEST_F(OutputFileTest, DevicesAreWrittenInPlace)
{
    const std::vector<uint8_t> P = Noise(5, 4, 4);
    ASSERT_EQ(symlink("/dev/null", "null.png"), 0);
    EXPECT_EQ(Write(P, 5, 4, "null.png"), 1);
    struct stat St;
    ASSERT_EQ(stat("/dev/null", &St), 0);
    EXPECT_TRUE(S_ISCHR(St.st_mode));
    EXPECT_TRUE(std::filesystem::is_symlink("null.png"));
}

// The early check: the same answer and message the write would give, and no file left behind.
TEST_F(OutputFileTest, CheckBeforeTheWork)
{
    std::filesystem::create_directory("adir.png");
    struct Case {
        const char *Name;
        int Ok;
        std::string Err;
    };
    const Case Cases[] = {
        {"fine.png", 1, ""},
        {"no/such/dir/x.png", 0, "Unable to write to file \"no/such/dir/x.png\".\n"},
        {"adir.png", 0, "Unable to write to file \"adir.png\".\n"},
        {"x.gif", 0,
         "Failed to write \"x.gif\".\nGIF is not supported.  Sorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS writing is "
         "supported.\n"},
    };
    for (const Case &C : Cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(CheckImageOutput(C.Name), C.Ok) << C.Name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), C.Err) << C.Name;
    }
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"adir.png"});

    if (geteuid() != 0) { // the superuser may write anything
        Dir.Write("readonly.png", "old");
        ASSERT_EQ(chmod("readonly.png", 0444), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(CheckImageOutput("readonly.png"), 0);
        EXPECT_EQ(Write(Noise(2, 2, 5), 2, 2, "readonly.png"), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ReadAll("readonly.png"), "old");
    }
}

// A signal during the write removes the temporary file and still ends the process by that signal.
TEST_F(OutputFileTest, SignalRemovesTheTemporaryFile)
{
    for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
        Dir.Write("out.png", "old");
        const int Status = InChild([&] {
            signal(Signal, SIG_DFL);
            OutputFileRemoveOnSignals();
            OutputFile Out;
            if (!OutputFileOpen(&Out, "out.png"))
                return 1;
            fputs("partial", Out.Stream);
            fflush(Out.Stream);
            raise(Signal);
            return 2;
        });
        ASSERT_TRUE(WIFSIGNALED(Status)) << Signal << ": status " << Status;
        EXPECT_EQ(WTERMSIG(Status), Signal);
        EXPECT_EQ(ReadAll("out.png"), "old");
        EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"out.png"}) << Signal;
    }
}

// However many outputs are being written at once, more than any batch has threads, a signal
// removes every temporary file.
TEST_F(OutputFileTest, SignalRemovesEveryTemporaryFile)
{
    struct rlimit Files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Files), 0);
    for (int Count : {17, 1100}) {
        SCOPED_TRACE(Count);
        // Each output holds a descriptor.
        const rlim_t Needed = (rlim_t)Count + 64;
        if (Files.rlim_max != RLIM_INFINITY && Files.rlim_max < Needed) {
            ADD_FAILURE() << "the descriptor limit (" << Files.rlim_max << ") is too low for the case";
            continue;
        }
        const int Status = InChild([&] {
            struct rlimit Raised = Files;
            if (Raised.rlim_cur != RLIM_INFINITY && Raised.rlim_cur < Needed)
                Raised.rlim_cur = Needed;
            if (setrlimit(RLIMIT_NOFILE, &Raised) != 0)
                return 3;
            signal(SIGTERM, SIG_DFL);
            OutputFileRemoveOnSignals();
            std::vector<OutputFile> Outs((size_t)Count);
            for (int i = 0; i < Count; i++) {
                if (!OutputFileOpen(&Outs[(size_t)i], ("out" + std::to_string(i) + ".png").c_str()))
                    return 1;
                fputs("partial", Outs[(size_t)i].Stream);
                fflush(Outs[(size_t)i].Stream);
            }
            raise(SIGTERM);
            return 2;
        });
        ASSERT_TRUE(WIFSIGNALED(Status)) << "status " << Status;
        EXPECT_EQ(WTERMSIG(Status), SIGTERM);
        EXPECT_EQ(DirectoryEntries(Dir.Path()).size(), 0u) << "temporary files left behind";
    }
}

// A write past the file size limit (ulimit -f) fails with its reason as a full disk would, leaves
// the old output and no temporary file, and does not end the process by the signal the limit
// raises (SIGXFSZ, left at its default here), which is as it was after the write: not blocked and
// not pending.
TEST_F(OutputFileTest, FileSizeLimitIsAFailedWrite)
{
    const std::vector<uint8_t> Big = Noise(300, 200, 1);
    for (const std::string Name : {"out.bmp", "out.png", "out.jpg", "out.tif", "out.pgm", "out.fits"}) {
        SCOPED_TRACE(Name);
        const std::string Old = "the previous output, which must survive";
        Dir.Write(Name, Old);
        const std::set<std::string> Before = DirectoryEntries(Dir.Path());
        int Messages[2];
        ASSERT_EQ(pipe(Messages), 0);
        const int Status = InChild([&] {
            close(Messages[0]);
            dup2(Messages[1], STDERR_FILENO);
            signal(SIGXFSZ, SIG_DFL);
            const struct rlimit Limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &Limit);
            const int Written = Write(Big, 300, 200, Name);
            sigset_t Mask, Pending;
            pthread_sigmask(SIG_BLOCK, nullptr, &Mask);
            sigpending(&Pending);
            if (sigismember(&Mask, SIGXFSZ) || sigismember(&Pending, SIGXFSZ))
                return 3;
            return Written;
        });
        close(Messages[1]);
        std::string Err;
        char Buffer[4096];
        for (ssize_t Got; (Got = read(Messages[0], Buffer, sizeof Buffer)) > 0;)
            Err.append(Buffer, (size_t)Got);
        close(Messages[0]);
        ASSERT_TRUE(WIFEXITED(Status)) << "ended by signal " << WTERMSIG(Status);
        EXPECT_EQ(WEXITSTATUS(Status), 0) << "1: the write succeeded; 3: SIGXFSZ left blocked or pending";
        const std::string Tail = "Unable to write to file \"" + Name + "\": File too large.\nFailed to write \"" +
                                 Name + "\".\n";
        ASSERT_GE(Err.size(), Tail.size()) << Err;
        EXPECT_EQ(Err.substr(Err.size() - Tail.size()), Tail);
        EXPECT_EQ(ReadAll(Name), Old);
        EXPECT_EQ(DirectoryEntries(Dir.Path()), Before);
    }
}

// Several writers of one name at once: the file that remains is one of theirs, whole.
TEST_F(OutputFileTest, ConcurrentWritersLeaveOneWholeFile)
{
    const int Writers = 4, W = 800, H = 600;
    std::vector<std::string> Expected;
    for (int i = 0; i < Writers; i++) {
        const std::string Name = "ref" + std::to_string(i) + ".png";
        ASSERT_EQ(Write(Noise(W, H, 10 + i), W, H, Name), 1);
        Expected.push_back(ReadAll(Name));
    }
    int Go[2];
    ASSERT_EQ(pipe(Go), 0);
    std::vector<pid_t> Children;
    for (int i = 0; i < Writers; i++) {
        fflush(nullptr);
        const pid_t Pid = fork();
        if (Pid == 0) {
            close(Go[1]);
            char Byte;
            // Everyone starts when the pipe closes, so the writes overlap.
            if (read(Go[0], &Byte, 1) != 0)
                _exit(3);
            const std::vector<uint8_t> P = Noise(W, H, 10 + i);
            int Failures = 0;
            for (int Round = 0; Round < 3; Round++)
                Failures += Write(P, W, H, "shared.png") != 1;
            _exit(Failures);
        }
        Children.push_back(Pid);
    }
    close(Go[0]);
    close(Go[1]);
    for (pid_t Pid : Children) {
        int Status;
        waitpid(Pid, &Status, 0);
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
    }
    const std::string Result = ReadAll("shared.png");
    EXPECT_NE(std::find(Expected.begin(), Expected.end(), Result), Expected.end());
    EXPECT_EQ(DirectoryEntries(Dir.Path()).size(), (size_t)Writers + 1) << "no temporary file is left";
}

} // namespace
