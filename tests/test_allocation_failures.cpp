// The C interface under failing C++ allocations: the program's operator new fails at the n-th
// allocation, on whichever thread makes it (fast mode's workers included), for n = 1, 2, ...
// until a call gets through. Each call must
// come back (no exception reaches the caller, nothing ends the process), fail with a message or
// succeed, and give back every block it took; the sanitizer build checks the malloc blocks too.
#include "imageio.h"
#include "messages.h"
#include "restoration_cases.h"
#include "status.h"
#include "temp_files.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

// Allocations that may still be made, on any thread, before one fails; negative: no limit.
std::atomic<long> Budget{-1};
std::atomic<bool> Refused{false};
std::atomic<long> LiveBlocks{0};

} // namespace

namespace {

void *Take(size_t Size)
{
    long Left = Budget;
    while (Left > 0 && !Budget.compare_exchange_weak(Left, Left - 1)) {
    }
    if (Left == 0) {
        Refused = true;
        throw std::bad_alloc();
    }
    void *Block = malloc(Size ? Size : 1);
    if (!Block)
        throw std::bad_alloc();
    LiveBlocks++;
    return Block;
}

void Give(void *Block)
{
    if (Block)
        LiveBlocks--;
    free(Block);
}

} // namespace

// Every form the library uses, so that no block crosses between this allocator and another one
// (the sanitizers' own operator new among them).
void *operator new(size_t Size) { return Take(Size); }
void *operator new[](size_t Size) { return Take(Size); }
void *operator new(size_t Size, const std::nothrow_t &) noexcept
{
    try {
        return Take(Size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](size_t Size, const std::nothrow_t &Tag) noexcept { return operator new(Size, Tag); }
void operator delete(void *Block) noexcept { Give(Block); }
void operator delete[](void *Block) noexcept { Give(Block); }
void operator delete(void *Block, size_t) noexcept { Give(Block); }
void operator delete[](void *Block, size_t) noexcept { Give(Block); }
void operator delete(void *Block, const std::nothrow_t &) noexcept { Give(Block); }
void operator delete[](void *Block, const std::nothrow_t &) noexcept { Give(Block); }

namespace {

void Count(const char *, void *Context)
{
    ++*static_cast<int *>(Context);
}

// Runs Call with the n-th allocation failing, for every n until Call needs no more, and Check
// after each; Call returns the interface's result, 0 for failure.
template <typename F, typename G> void EveryAllocationFails(F &&Call, G &&Check)
{
    KelvoMessageHandler SavedHandler;
    void *SavedContext;
    KelvoGetMessageHandler(&SavedHandler, &SavedContext);
    for (long n = 0;; n++) {
        ASSERT_LT(n, 10000) << "the call never got through";
        int Messages = 0;
        KelvoSetMessageHandler(Count, &Messages);
        const long Before = LiveBlocks;
        Refused = false;
        Budget = n;
        int Result = 0;
        bool Escaped = false;
        try {
            Result = Call();
        } catch (...) {
            Escaped = true;
        }
        Budget = -1;
        const long After = LiveBlocks;
        KelvoSetMessageHandler(SavedHandler, SavedContext);
        SCOPED_TRACE("allocation " + std::to_string(n + 1) + " failing");
        EXPECT_FALSE(Escaped) << "an exception left the call";
        EXPECT_EQ(After, Before);
        Check();
        if (!Refused) {
            EXPECT_GT(Result, 0);
            return;
        }
        if (Result == 0) {
            EXPECT_GT(Messages, 0);
        }
    }
}

TEST(AllocationFailures, RestorationsComeBack)
{
    // Fast mode's pictures are large enough for its passes to run on both threads (chunks of at
    // least 16384 pixels), so that allocations fail on the worker too.
    const struct {
        RestorationCase Run;
        int Width, Height;
    } Cases[] = {
        {{"exact mode, DCT path", 0, "mirror", -1, true}, 24, 20},
        {{"exact mode, Fourier path", 0, "mirror", -1, false}, 24, 20},
        {{"fast mode, DCT path", 0, "mirror", 2, true}, 128, 256},
        {{"fast mode, Fourier path", 0, "mirror", 2, false}, 128, 256},
        {{"free boundaries", 0, "free", -1, true}, 24, 20},
        {{"automatic lambda", 1, "mirror", -1, true}, 24, 20},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Run.Name);
        const std::vector<float> f = CasePicture(C.Width, C.Height);
        std::vector<float> u(f.size());
        EveryAllocationFails([&] { return RunCase(C.Run, u.data(), f, C.Width, C.Height, 1); }, [] {});
    }
}

TEST(AllocationFailures, WritesComeBackAndLeaveNoTemporaryFile)
{
    TempDir Dir;
    ASSERT_FALSE(Dir.Path().empty());
    const uint8_t Pixels[2 * 2 * 4] = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 255};
    for (const char *Name : {"out.png", "out.tif", "out.bmp"}) {
        SCOPED_TRACE(Name);
        const std::string Path = Dir.File(Name);
        EveryAllocationFails([&] { return WriteImage((void *)Pixels, 2, 2, Path.c_str(), 0, 85); },
                             [&] {
                                 // Written whole or not at all, and nothing else beside it.
                                 const std::set<std::string> Left = DirectoryEntries(Dir.Path());
                                 EXPECT_TRUE(Left.empty() || Left == std::set<std::string>{Name});
                             });
        std::remove(Path.c_str());
    }
}

// The output's names are the write's only C++ allocations: every write that fails for want of
// one says so in its status, and one that gets through (a refusal it could do without) leaves
// KELVO_OK.
TEST(AllocationFailures, WritesThatFailForMemorySaySo)
{
    TempDir Dir;
    ASSERT_FALSE(Dir.Path().empty());
    const uint8_t Pixel[4] = {10, 20, 30, 255};
    const std::string Path = Dir.File("out.png");
    int Result = 0;
    KelvoStatus Status = KELVO_OK;
    EveryAllocationFails(
        [&] {
            Result = WriteImage((void *)Pixel, 1, 1, Path.c_str(), 0, 85);
            Status = KelvoGetStatus();
            return Result;
        },
        [&] { EXPECT_EQ(Status, Result ? KELVO_OK : KELVO_ERROR_OUT_OF_MEMORY); });
}

} // namespace
