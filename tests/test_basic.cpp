/*
 * Tests the allocation wrappers, the overflow-checked size product and the query for available
 * memory. The wrappers' messages are captured from stderr and compared as whole strings, so a
 * change of wording there has to be made here too. The memory query is tried in three settings:
 * against the real machine, in a forked child under a lowered address-space limit, and on small
 * proc and cgroup trees written to a temporary directory. Result variables start with values no
 * right answer has, which shows whether a call wrote to them.
 */
#include "basic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sanitizer.h"

namespace {

// The two calls are compared as one string, "…placeholders 7-x\n", which also proves that
// ErrorMessage adds no line end or separator of its own.
TEST(ErrorMessage, PrintsFormatVerbatimOnStderrOnly)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ErrorMessage("plain text, no placeholders");
    ErrorMessage(" %d-%s\n", 7, "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain text, no placeholders 7-x\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MallocWithErrorMessage, SucceedsQuietly)
{
    testing::internal::CaptureStderr();
    void *Block = MallocWithErrorMessage(1000);
    EXPECT_NE(Block, nullptr);
    free(Block);
    Block = MallocWithErrorMessage(0); // never counts as a failure
    EXPECT_NE(Block, nullptr);
    free(Block);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

#if !defined(__SANITIZE_ADDRESS__)
// A request larger than any address space fails in the allocator itself. (Under AddressSanitizer
// such a request is reported as an error instead of returning null, so the check runs in the
// optimised build only.)
TEST(MallocWithErrorMessage, FailureReportsTheByteCount)
{
    const size_t Huge = SIZE_MAX - 4096;
    testing::internal::CaptureStderr();
    void *Block = MallocWithErrorMessage(Huge);
    std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Block, nullptr);
    EXPECT_EQ(Err, "Memory allocation of " + std::to_string((unsigned)Huge) + " bytes failed.\n");
}

TEST(ReallocWithErrorMessage, FailureReleasesTheOldBlock)
{
    void *Block = MallocWithErrorMessage(16);
    // With a null Block the next call would be a plain allocation, and nothing would be tested
    // about the release of an old block.
    ASSERT_NE(Block, nullptr);
    const size_t Huge = SIZE_MAX - 4096;
    testing::internal::CaptureStderr();
    void *Grown = ReallocWithErrorMessage(Block, Huge); // the old block is gone: leak checks see it
    std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Grown, nullptr);
    EXPECT_EQ(Err, "Memory reallocation of " + std::to_string((unsigned)Huge) + " bytes failed.\n");
}
#endif

// Bytes 0 and 3 are the first and last of the 4-byte block, so a copy that is cut short at either
// end shows up after the growth to 4096.
TEST(ReallocWithErrorMessage, KeepsContentsAndAcceptsNull)
{
    char *Block = static_cast<char *>(ReallocWithErrorMessage(nullptr, 4));
    ASSERT_NE(Block, nullptr);
    Block[0] = 'a';
    Block[3] = 'd';
    Block = static_cast<char *>(ReallocWithErrorMessage(Block, 4096));
    ASSERT_NE(Block, nullptr);
    EXPECT_EQ(Block[0], 'a');
    EXPECT_EQ(Block[3], 'd');
    // Plain realloc may free the block and return null for size 0. The wrapper has to return a
    // block, which the caller still frees.
    Block = static_cast<char *>(ReallocWithErrorMessage(Block, 0));
    EXPECT_NE(Block, nullptr);
    free(Block);
}

TEST(CheckedSize, RefusesNegativeAndOverflowingProducts)
{
    struct Case {
        int64_t A, B, C, D;
        bool Ok;
        // Compared when Ok is true; the refused rows just hold 0 here.
        uint64_t Bytes;
    };
    // The bounds: 2^31 * 2^31 = 2^62 is accepted and 2^32 * 2^32 = 2^64 overflows. INT64_MAX * 2 =
    // 2^64 - 2 would still fit 64 unsigned bits, yet it is refused, so the limit lies below that.
    // The 2^62 row needs a 64-bit size_t.
    const Case Cases[] = {
        {10000, 10000, 4, 4, true, 1600000000ull},
        {0, 5, 4, 1, true, 0},
        {-1, 5, 4, 1, false, 0},
        {5, 5, -4, 1, false, 0},
        {INT64_MAX, 2, 1, 1, false, 0},
        {1ll << 31, 1ll << 31, 1, 1, true, 1ull << 62},
        {1ll << 32, 1ll << 32, 1, 1, false, 0},
    };
    for (const Case &C : Cases) {
        // 77 must survive a refusal: CheckedSize writes its result on success alone.
        size_t Bytes = 77;
        EXPECT_EQ(CheckedSize(&Bytes, C.A, C.B, C.C, C.D), C.Ok ? 1 : 0) << C.A << "*" << C.B;
        EXPECT_EQ((uint64_t)Bytes, C.Ok ? C.Bytes : 77u);
    }
}

// MemTotal from /proc/meminfo, in bytes; 0 where there is none.
double MemTotalBytes()
{
    FILE *File = fopen("/proc/meminfo", "r");
    double Bytes = 0;
    if (File) {
        unsigned long long KiB;
        // The match starts at the beginning of the file, so this relies on MemTotal being the
        // first line. KiB is read only after a successful conversion.
        if (fscanf(File, "MemTotal: %llu kB", &KiB) == 1)
            Bytes = 1024.0 * (double)KiB;
        fclose(File);
    }
    return Bytes;
}

TEST(AvailableMemoryBytes, SomethingButNotMoreThanTheMachineHas)
{
    const double Total = MemTotalBytes();
    if (Total == 0)
        GTEST_SKIP() << "no /proc/meminfo here";
    double Bytes = -1;
    ASSERT_EQ(AvailableMemoryBytes(&Bytes), 1);
    EXPECT_GT(Bytes, 0.0);
    EXPECT_LE(Bytes, Total);
    // A null pointer is allowed and asks just whether the figure is known.
    EXPECT_EQ(AvailableMemoryBytes(nullptr), 1);
}

// In a child process: an address-space limit 100 MiB above what the process maps now leaves at
// most those 100 MiB; a limit below it leaves nothing.
TEST(AvailableMemoryBytes, FollowsTheAddressSpaceLimit)
{
#if defined(KELVO_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than a limit can allow";
#else
    FILE *Statm = fopen("/proc/self/statm", "r");
    if (!Statm)
        GTEST_SKIP() << "no /proc/self/statm here";
    fclose(Statm);
    const double MiB = 1048576.0;
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    // The limit applies to a whole process, so it is lowered in a child and the test program keeps
    // its own.
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    // The child reports through its exit status, 1 for statm, 2 for the limit or the query, 3 for
    // a short write. It leaves by _exit, so that it neither runs the test program's exit handlers
    // nor flushes its copied stdio buffers.
    if (Child == 0) {
        close(Pipe[0]);
        double Results[2] = {-1, -1};
        for (int i = 0; i < 2; i++) {
            unsigned long long Pages = 0;
            FILE *File = fopen("/proc/self/statm", "r");
            if (!File || fscanf(File, "%llu", &Pages) != 1)
                _exit(1);
            fclose(File);
            const double Mapped = (double)Pages * (double)sysconf(_SC_PAGESIZE);
            struct rlimit Limit;
            getrlimit(RLIMIT_AS, &Limit);
            // With 40 MiB mapped the soft limit is 140 MiB in the first pass and 20 MiB in the
            // second. The low one comes last because new mappings fail under it, and the next pass
            // would have to open statm again.
            Limit.rlim_cur = (rlim_t)(i == 0 ? Mapped + 100 * MiB : Mapped / 2);
            if (setrlimit(RLIMIT_AS, &Limit) != 0 || AvailableMemoryBytes(&Results[i]) != 1)
                _exit(2);
        }
        const ssize_t Written = write(Pipe[1], Results, sizeof Results);
        _exit(Written == (ssize_t)sizeof Results ? 0 : 3);
    }
    // While the parent held this end open, the read below would block forever if the child exited
    // without writing.
    close(Pipe[1]);
    double Results[2] = {-1, -1};
    const ssize_t Got = read(Pipe[0], Results, sizeof Results);
    close(Pipe[0]);
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    ASSERT_EQ(WEXITSTATUS(Status), 0);
    ASSERT_EQ(Got, (ssize_t)sizeof Results);
    EXPECT_LE(Results[0], 100 * MiB);
    // The 10 MiB of slack allow for what the child maps between reading statm and the query.
    EXPECT_GE(Results[0], 90 * MiB);
    EXPECT_EQ(Results[1], 0.0);
#endif
}

// A proc and a cgroup file system of the test's own, in a new directory: proc/... and sys/...,
// the files given by path and text. The cgroup limit binds at every level from the process's
// cgroup up; usage less inactive file cache counts against it; the least of all figures wins.
TEST(AvailableMemoryBytes, TakesTheLeastOfTheCgroupLimits)
{
    // The made-up trees do not replace the process's real address-space limit, which could be the
    // least figure and spoil the expected values.
    struct rlimit Limit;
    if (getrlimit(RLIMIT_AS, &Limit) != 0 || Limit.rlim_cur != RLIM_INFINITY)
        GTEST_SKIP() << "an address-space limit is set here";
    const double MiB = 1048576.0;
    // MemAvailable is 8192 MiB, the answer wherever no cgroup limit is lower. The tiny MemFree
    // would show at once if it were used instead.
    const char *Meminfo = "MemTotal:       16777216 kB\nMemFree:  1 kB\nMemAvailable:    8388608 kB\n";
    struct File {
        const char *Path, *Text;
    };
    struct Case {
        const char *What;
        std::vector<File> Files;
        double MiBLeft; // negative: nothing known
    };
    // In MiB: 1024 - 256 = 768, and 128 of inactive cache raise that to 896. For outer/inner the
    // parent decides, 512 - 112 = 400; in the container 300 - 44 = 256. The v1 case gives 2048 -
    // 1536 + 256 = 768 and holds decoys: inactive_file beside the total_inactive_file that counts,
    // and a limit of 1 byte under the pids controller.
    const Case Cases[] = {
        {"v2: limit less usage",
         {{"proc/meminfo", Meminfo}, {"proc/self/cgroup", "0::/box\n"},
          {"sys/box/memory.max", "1073741824\n"}, {"sys/box/memory.current", "268435456\n"}},
         768},
        {"v2: inactive file cache is reclaimed first",
         {{"proc/meminfo", Meminfo}, {"proc/self/cgroup", "0::/box\n"},
          {"sys/box/memory.max", "1073741824\n"}, {"sys/box/memory.current", "268435456\n"},
          {"sys/box/memory.stat", "anon 1\nactive_file 2\ninactive_file 134217728\nfile 3\n"}},
         896},
        {"v2: a limit above binds the cgroups below",
         {{"proc/meminfo", Meminfo}, {"proc/self/cgroup", "0::/outer/inner\n"},
          {"sys/outer/inner/memory.max", "max\n"}, {"sys/outer/inner/memory.current", "104857600\n"},
          {"sys/outer/memory.max", "536870912\n"}, {"sys/outer/memory.current", "117440512\n"}},
         400},
        {"v2: max is no limit",
         {{"proc/meminfo", Meminfo}, {"proc/self/cgroup", "0::/box\n"},
          {"sys/box/memory.max", "max\n"}, {"sys/box/memory.current", "268435456\n"}},
         8192},
        {"v2: a limit above what the machine has",
         {{"proc/meminfo", Meminfo}, {"proc/self/cgroup", "0::/box\n"},
          {"sys/box/memory.max", "68719476736\n"}, {"sys/box/memory.current", "0\n"}},
         8192},
        {"v2: usage beyond the limit",
         {{"proc/meminfo", Meminfo}, {"proc/self/cgroup", "0::/box\n"},
          {"sys/box/memory.max", "104857600\n"}, {"sys/box/memory.current", "209715200\n"}},
         0},
        {"v2 in a container: the path from outside, the limit at the mount's root",
         {{"proc/meminfo", Meminfo}, {"proc/self/cgroup", "0::/docker/abc\n"},
          {"sys/memory.max", "314572800\n"}, {"sys/memory.current", "46137344\n"}},
         256},
        {"v1: the memory controller's hierarchy",
         {{"proc/meminfo", Meminfo},
          {"proc/self/cgroup", "12:pids:/job\n4:cpu,memory:/job\n1:name=systemd:/\n0::/\n"},
          {"sys/memory/memory.limit_in_bytes", "9223372036854771712\n"},
          {"sys/memory/memory.usage_in_bytes", "4294967296\n"},
          {"sys/memory/job/memory.limit_in_bytes", "2147483648\n"},
          {"sys/memory/job/memory.usage_in_bytes", "1610612736\n"},
          {"sys/memory/job/memory.stat", "cache 5\ninactive_file 7\ntotal_inactive_file 268435456\n"},
          {"sys/pids/job/memory.limit_in_bytes", "1\n"}},
         768},
        {"only the cgroup knows",
         {{"proc/self/cgroup", "0::/box\n"}, {"sys/box/memory.max", "1073741824\n"},
          {"sys/box/memory.current", "1048576\n"}},
         1023},
        {"nothing known", {{"proc/self/cgroup", "0::/box\n"}}, -1},
    };
    const std::string Base = testing::TempDir() + "kelvo_cgroup_" + std::to_string(getpid());
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        std::error_code Ignored;
        // Files of an earlier case, such as box/memory.stat, would otherwise change the result of
        // a later one.
        std::filesystem::remove_all(Base, Ignored);
        for (const char *Dir : {"/proc/self", "/sys"})
            ASSERT_TRUE(std::filesystem::create_directories(Base + Dir));
        for (const File &F : C.Files) {
            const std::filesystem::path Path = Base + "/" + F.Path;
            std::filesystem::create_directories(Path.parent_path());
            // The temporary stream is closed at the end of this statement, so the text is in the
            // file before the query reads it.
            std::ofstream(Path) << F.Text;
        }
        double Bytes = -7;
        const int Known = AvailableMemoryBytesAt(&Bytes, (Base + "/proc").c_str(), (Base + "/sys").c_str());
        if (C.MiBLeft < 0) {
            EXPECT_EQ(Known, 0);
            // When nothing is known the output must stay untouched.
            EXPECT_EQ(Bytes, -7);
        } else {
            EXPECT_EQ(Known, 1);
            // Exact comparison works because the expected values are whole numbers of bytes far
            // below 2^53, which a double holds exactly.
            EXPECT_EQ(Bytes, C.MiBLeft * MiB);
        }
    }
    std::error_code Ignored;
    std::filesystem::remove_all(Base, Ignored);
}

} // namespace
