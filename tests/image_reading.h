// Reading pictures in the tests of the image formats: the reader's block and messages, and the
// hostile variants of a small valid file.
#ifndef KELVO_TESTS_IMAGE_READING_H
#define KELVO_TESTS_IMAGE_READING_H

#include "imageio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// Every single bit of Seed flipped, and every prefix of it.
inline void ForEachHostileVariant(const std::string &Seed,
                                  const std::function<void(const std::string &)> &Check)
{
    for (size_t Bit = 0; Bit < Seed.size() * 8; Bit++) {
        std::string File = Seed;
        File[Bit / 8] = (char)(File[Bit / 8] ^ (1 << (Bit % 8)));
        Check(File);
    }
    for (size_t Length = 0; Length < Seed.size(); Length++)
        Check(Seed.substr(0, Length));
}

// Reads a hostile file: whatever happens the reader must not touch memory it does not own (the
// sanitizer build checks), a success must describe a sane image and a failure must say why.
inline void ExpectSaneRead(const std::string &Path)
{
    const Reading<float> R = ReadAs<float>(Path, PIXFMT_FLOAT32 | PIXFMT_PLANAR, 4);
    if (R.Ok) {
        EXPECT_GE(R.Width, 1);
        EXPECT_LE(R.Width, MAX_IMAGE_SIZE);
        EXPECT_GE(R.Height, 1);
        EXPECT_LE(R.Height, MAX_IMAGE_SIZE);
    } else {
        EXPECT_NE(R.Err, "");
    }
}

#endif
