#include "basic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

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
    ASSERT_NE(Block, nullptr);
    const size_t Huge = SIZE_MAX - 4096;
    testing::internal::CaptureStderr();
    void *Grown = ReallocWithErrorMessage(Block, Huge); // the old block is gone: leak checks see it
    std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Grown, nullptr);
    EXPECT_EQ(Err, "Memory reallocation of " + std::to_string((unsigned)Huge) + " bytes failed.\n");
}
#endif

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
    Block = static_cast<char *>(ReallocWithErrorMessage(Block, 0));
    EXPECT_NE(Block, nullptr);
    free(Block);
}

TEST(CheckedSize, RefusesNegativeAndOverflowingProducts)
{
    struct Case {
        int64_t A, B, C, D;
        bool Ok;
        uint64_t Bytes;
    };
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
        size_t Bytes = 77;
        EXPECT_EQ(CheckedSize(&Bytes, C.A, C.B, C.C, C.D), C.Ok ? 1 : 0) << C.A << "*" << C.B;
        EXPECT_EQ((uint64_t)Bytes, C.Ok ? C.Bytes : 77u);
    }
}

} // namespace
