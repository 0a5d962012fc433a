// Reading pictures in the tests of the image formats: the reader's block and messages, and the
// hostile variants of a small valid file.
#ifndef KELVO_TESTS_IMAGE_READING_H
#define KELVO_TESTS_IMAGE_READING_H

#include "imageio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

inline std::string DataFile(const std::string &Name)
{
    return std::string(KELVO_TEST_DATA) + "/" + Name;
}

inline std::string ReadFileBytes(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string &Path, const std::string &Bytes)
{
    std::ofstream Out(Path, std::ios::binary);
    Out.write(Bytes.data(), (std::streamsize)Bytes.size());
    EXPECT_TRUE(Out.good()) << Path;
}

// One ReadImage: the elements it gave (none on failure) as T, its size and its messages.
template <typename T> struct Reading {
    std::vector<T> Elements;
    int Width = -1, Height = -1;
    bool Ok = false;
    std::string Err;
};

// Reads Path with descriptor Format, whose pixels have Channels elements of T.
template <typename T> Reading<T> ReadAs(const std::string &Path, int Format, int Channels)
{
    Reading<T> R;
    testing::internal::CaptureStderr();
    void *Image = ReadImage(&R.Width, &R.Height, Path.c_str(), Format);
    R.Err = testing::internal::GetCapturedStderr();
    R.Ok = Image != nullptr;
    if (Image) {
        const T *P = (const T *)Image;
        R.Elements.assign(P, P + (size_t)R.Width * R.Height * Channels);
        free(Image);
    }
    return R;
}

// Reads every variant of Seed: each single bit of its bytes FlipBegin to FlipEnd (exclusive)
// flipped, and each prefix (not the empty one) whose length is a multiple of CutStep. Whatever happens the reader must not touch memory
// it does not own (the sanitizer build checks), a success must describe a sane image and each
// failure must say that it failed. The variants are read from memory (a stream over each, named
// "variant"), and the messages gathered once for all of them: files and captures cost far more
// than the reads.
inline void ExpectSaneReads(const std::string &Seed, size_t FlipBegin, size_t FlipEnd, size_t CutStep)
{
    size_t Failures = 0;
    auto Check = [&](std::string File) {
        FILE *Stream = fmemopen(&File[0], File.size(), "rb");
        ASSERT_NE(Stream, nullptr);
        int W = -1, H = -1;
        void *Image = ReadImageStream(&W, &H, Stream, "variant", PIXFMT_FLOAT32 | PIXFMT_PLANAR, 0);
        fclose(Stream);
        if (!Image) {
            Failures++;
            return;
        }
        free(Image);
        EXPECT_GE(W, 1);
        EXPECT_LE(W, MAX_IMAGE_SIZE);
        EXPECT_GE(H, 1);
        EXPECT_LE(H, MAX_IMAGE_SIZE);
    };
    testing::internal::CaptureStderr();
    for (size_t Bit = FlipBegin * 8; Bit < std::min(Seed.size(), FlipEnd) * 8; Bit++) {
        std::string File = Seed;
        File[Bit / 8] = (char)(File[Bit / 8] ^ (1 << (Bit % 8)));
        Check(File);
    }
    for (size_t Length = CutStep; Length < Seed.size(); Length += CutStep)
        Check(Seed.substr(0, Length));
    // A failure ends in "Failed to read", or (a file no longer recognised) says what it is.
    const std::string Err = testing::internal::GetCapturedStderr();
    size_t Reported = 0;
    for (const std::string Said : {"Failed to read \"variant\".\n", "File \"variant\" is "})
        for (size_t At = Err.find(Said); At != std::string::npos; At = Err.find(Said, At + 1))
            Reported++;
    EXPECT_EQ(Reported, Failures);
}

#endif
