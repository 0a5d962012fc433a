/*
 * Exercises the in-memory metadata record, a list of keys with byte values that is set, searched,
 * replaced, removed, copied and cleared through a handle. Value and Keys turn the lookup by key
 * and the walk by index into strings, so that the tests can compare whole states of a record. The
 * first test follows one record through its life and then a copy that must outlive the clearing of
 * its source. The second passes null handles, a null key and indices out of range, which must fail
 * and leave the outputs and the record as they were.
 */
#include "metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Value(const KelvoMetadata *M, const char *Key)
{
    const uint8_t *Data = nullptr;
    size_t Size = 0;
    if (!KelvoMetadataFind(M, Key, &Data, &Size))
        return "<none>";
    return std::string(reinterpret_cast<const char *>(Data), Size);
}

std::vector<std::string> Keys(const KelvoMetadata *M)
{
    std::vector<std::string> Out;
    for (int i = 0; i < KelvoMetadataCount(M); i++) {
        const char *Key = nullptr;
        EXPECT_EQ(KelvoMetadataEntry(M, i, &Key, nullptr, nullptr), 1);
        Out.push_back(Key);
    }
    return Out;
}

// Entries keep the order of their first setting; a second setting replaces the value in place,
// and values are bytes (a NUL inside stays).
TEST(Metadata, SetFindReplaceRemove)
{
    KelvoMetadata *M = KelvoMetadataCreate();
    ASSERT_NE(M, nullptr);
    EXPECT_EQ(KelvoMetadataCount(M), 0);
    ASSERT_EQ(KelvoMetadataSet(M, "icc", "abc", 3), 1);
    ASSERT_EQ(KelvoMetadataSet(M, "exif", "II*\0\x08", 5), 1);
    // A null pointer is taken here because the size is 0; BadArguments shows the same pointer
    // refused with a size of 1.
    ASSERT_EQ(KelvoMetadataSet(M, "text:Comment", nullptr, 0), 1);
    ASSERT_EQ(KelvoMetadataSet(M, "icc", "profile", 7), 1);
    EXPECT_EQ(Keys(M), (std::vector<std::string>{"icc", "exif", "text:Comment"}));
    EXPECT_EQ(Value(M, "icc"), "profile");
    EXPECT_EQ(Value(M, "exif"), std::string("II*\0\x08", 5));
    EXPECT_EQ(Value(M, "text:Comment"), "");
    EXPECT_EQ(Value(M, "xmp"), "<none>");

    EXPECT_EQ(KelvoMetadataRemove(M, "exif"), 1);
    EXPECT_EQ(KelvoMetadataRemove(M, "exif"), 0);
    EXPECT_EQ(Keys(M), (std::vector<std::string>{"icc", "text:Comment"}));

    KelvoMetadata *Copy = KelvoMetadataCreate();
    // The copy starts with an entry of its own, so the comparison of keys below also shows that
    // copying replaces the old contents.
    ASSERT_EQ(KelvoMetadataSet(Copy, "xmp", "x", 1), 1);
    ASSERT_EQ(KelvoMetadataCopy(Copy, M), 1);
    EXPECT_EQ(Keys(Copy), Keys(M));
    EXPECT_EQ(Value(Copy, "icc"), "profile");
    KelvoMetadataClear(M);
    EXPECT_EQ(KelvoMetadataCount(M), 0);
    EXPECT_EQ(Value(Copy, "icc"), "profile"); // a copy, not a view
    KelvoMetadataFree(Copy);
    KelvoMetadataFree(M);
}

TEST(Metadata, BadArguments)
{
    KelvoMetadata *M = KelvoMetadataCreate();
    EXPECT_EQ(KelvoMetadataSet(nullptr, "icc", "a", 1), 0);
    EXPECT_EQ(KelvoMetadataSet(M, nullptr, "a", 1), 0);
    EXPECT_EQ(KelvoMetadataSet(M, "icc", nullptr, 1), 0);
    EXPECT_EQ(KelvoMetadataCount(M), 0);
    const char *Key = "untouched";
    EXPECT_EQ(KelvoMetadataEntry(M, 0, &Key, nullptr, nullptr), 0);
    EXPECT_EQ(KelvoMetadataEntry(M, -1, &Key, nullptr, nullptr), 0);
    EXPECT_STREQ(Key, "untouched");
    EXPECT_EQ(KelvoMetadataCount(nullptr), 0);
    EXPECT_EQ(KelvoMetadataFind(nullptr, "icc", nullptr, nullptr), 0);
    EXPECT_EQ(KelvoMetadataCopy(M, nullptr), 0);
    KelvoMetadataClear(nullptr);
    KelvoMetadataFree(nullptr);
    KelvoMetadataFree(M);
}

} // namespace
