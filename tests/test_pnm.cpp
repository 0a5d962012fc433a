// PGM and PPM: netpbm's own files of every kind read against their plain sources, the header's
// spellings, hostile files, and the bytes the writer puts out.
#include "imageio.h"

#include "image_reading.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Each float read in these tests asks for this layout: whole planes one after another, R, G, B,
// then A, so pixel i of channel k sits at k * Width * Height + i.
const int PLANAR_RGBA = PIXFMT_FLOAT32 | PIXFMT_PLANAR;

// A source picture: its samples (gray, or R, G, B per pixel) and their maxval.
struct Source {
    // Channels is 1 or 3. PlanarRgba treats a value other than 3 as gray and takes one sample per
    // pixel.
    int Width, Height, Channels;
    uint32_t MaxValue;
    // Row by row with channels interleaved, Width * Height * Channels entries in all. The loops
    // index it without a bounds check, so a shorter list would be read past its end.
    std::vector<uint32_t> Samples;
};

// tests/data/README.md and make_deep_fixtures.sh.
const Source Gray8 = {4, 3, 1, 255, {0, 50, 100, 150, 200, 250, 255, 1, 2, 3, 128, 127}};
const Source Rgb8 = {4, 3, 3, 255, {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255,
                                    0, 0, 0, 10, 20, 30, 200, 100, 50, 128, 128, 128,
                                    255, 255, 0, 0, 255, 255, 255, 0, 255, 1, 2, 3}};
// Values around 256 expose a wrong byte order: 256 is 0x0100 and would come back as 1 if its bytes
// were swapped, while 257 (0x0101) reads the same either way.
const Source Gray16 = {4, 3, 1, 65535, {0, 1, 255, 256, 257, 4095, 12345, 32768, 40000, 54321,
                                        65534, 65535}};
const Source Rgb16 = {4, 3, 3, 65535, {65535, 0, 0, 0, 65535, 0, 0, 0, 65535, 65535, 65535, 65535,
                                       0, 0, 0, 1, 2, 3, 1000, 20000, 30000, 32767, 32768, 32769,
                                       65534, 1, 4660, 43981, 52719, 4096, 255, 256, 257, 12345,
                                       23456, 34567}};
// A maxval above 255 but below 65535: raw samples take two bytes each, yet must be scaled by 1000,
// so 500 becomes 0.5.
const Source Gray1000 = {4, 3, 1, 1000, {0, 1, 999, 1000, 500, 250, 750, 3, 998, 2, 10, 100}};
const Source Rgb15 = {2, 2, 3, 15, {0, 1, 2, 3, 4, 5, 15, 14, 13, 7, 8, 15}};

// Planes R, G, B, A of the source at full precision: s / maxval, correctly rounded.
std::vector<float> PlanarRgba(const Source &S)
{
    const int N = S.Width * S.Height;
    // Filling with 1 makes the fourth plane opaque alpha already; the loop below overwrites only
    // the first three.
    std::vector<float> Out(4 * (size_t)N, 1.0f);
    // A gray source puts its one sample into all three colour planes; a colour source picks sample
    // k of pixel i.
    for (int i = 0; i < N; i++)
        for (int k = 0; k < 3; k++)
            Out[k * N + i] = (float)S.Samples[i * S.Channels + (S.Channels == 3 ? k : 0)] / (float)S.MaxValue;
    return Out;
}

TEST(ReadPnm, NetpbmFilesOfEveryKind)
{
    struct Case {
        const char *Name; // made by netpbm, or the plain source itself
        const Source &From;
    };
    // Files that share a Source must decode to identical pixels, however their samples are stored.
    const Case Cases[] = {
        {"src_gray.pgm", Gray8},           {"pnm_gray.pgm", Gray8},
        {"src_rgb.ppm", Rgb8},             {"pnm_rgb.ppm", Rgb8},
        {"src_gray16.pgm", Gray16},        {"pnm_gray16.pgm", Gray16},
        {"src_rgb16.ppm", Rgb16},          {"pnm_rgb16.ppm", Rgb16},
        {"pnm_plain_rgb16.ppm", Rgb16},    {"src_gray1000.pgm", Gray1000},
        {"pnm_gray1000.pgm", Gray1000},    {"src_rgb15.ppm", Rgb15},
        {"pnm_rgb15.ppm", Rgb15},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        char Type[8];
        EXPECT_EQ(IdentifyImageType(Type, DataFile(C.Name).c_str()), 1);
        EXPECT_STREQ(Type, "PNM");
        const Reading<float> R = ReadAs<float>(DataFile(C.Name), PLANAR_RGBA, 4);
        // The size assertions that follow also guard the indexing further down, which runs over
        // the source's dimensions.
        ASSERT_TRUE(R.Ok) << R.Err;
        ASSERT_EQ(R.Width, C.From.Width);
        ASSERT_EQ(R.Height, C.From.Height);
        // Exact float equality is fair here: sample and maxval are both below 2^24, so each
        // converts exactly and only the division rounds.
        EXPECT_EQ(R.Elements, PlanarRgba(C.From));
        // 8-bit layouts: the samples rounded to the nearest of 256 levels, halves up.
        const Reading<uint8_t> Bytes = ReadAs<uint8_t>(DataFile(C.Name), PIXFMT_NO_ALPHA, 3);
        ASSERT_TRUE(Bytes.Ok) << Bytes.Err;
        const uint32_t M = C.From.MaxValue;
        for (int i = 0; i < C.From.Width * C.From.Height; i++)
            for (int k = 0; k < 3; k++) {
                const uint32_t s = C.From.Samples[i * C.From.Channels + (C.From.Channels == 3 ? k : 0)];
                // Integer form of floor(s * 255 / M + 1/2). For s = 500 and M = 1000 it is (255000
                // + 1000) / 2000 = 128, the half in 127.5 going up. The largest numerator, at M =
                // 65535, still fits 32 bits.
                EXPECT_EQ(Bytes.Elements[3 * i + k], (2 * s * 255 + M) / (2 * M)) << i;
            }
    }
}

// Builds binary samples byte by byte, so zeros are kept; a string made from a literal would end at
// the first one.
std::string Raw(std::initializer_list<int> Bytes)
{
    std::string Out;
    for (int B : Bytes)
        Out += (char)B;
    return Out;
}

// White space of every kind and comments wherever white space may stand.
TEST(ReadPnm, HeaderSpellings)
{
    TempDir Dir;
    struct Case {
        std::string Bytes;
        std::vector<float> Gray; // of a picture one row high
    };
    // In raw files one white-space byte ends the header and the next byte is already a sample.
    // With maxval 4, bytes 4 and 1 give 1 and 0.25; 0x80 0x01 is 32769, most significant byte
    // first.
    const Case Cases[] = {
        {"P5 2 1 255 " + Raw({0, 255}), {0, 1}},
        {"P5\r\n2\t1\v255\f" + Raw({51, 102}), {0.2f, 0.4f}},
        {"P5#comment\n 2 # width\n#\n1\n255\n" + Raw({0, 255}), {0, 1}},
        {"P5 2#x\n1 4\n" + Raw({4, 1}), {1, 0.25f}},
        {"P5 1 1 65535\n" + Raw({0x80, 0x01}), {32769.0f / 65535}},
        {"P2 3 1 7 0 # a comment between samples\n 7\t3", {0, 1, 3.0f / 7}},
        {"P2\n1 1\n1\n1\n", {1}},
    };
    const std::string Path = Dir.File("h.pgm");
    for (const Case &C : Cases) {
        WriteFileBytes(Path, C.Bytes);
        const Reading<float> R = ReadAs<float>(Path, PLANAR_RGBA, 4);
        ASSERT_TRUE(R.Ok) << C.Bytes << ": " << R.Err;
        EXPECT_EQ(R.Height, 1);
        // With a height of 1, the first Width elements are the whole red plane, which for gray
        // equals the sample values.
        EXPECT_EQ(std::vector<float>(R.Elements.begin(), R.Elements.begin() + R.Width), C.Gray) << C.Bytes;
    }
}

// Each refused with its reason before anything of its claimed size is allocated; none hangs.
TEST(ReadPnm, HostileFilesAreRefused)
{
    TempDir Dir;
    const std::string Header = "Invalid PNM header.\n";
    const std::string Truncated = "PNM file is truncated.\n";
    const std::string Sample = "Invalid PNM sample (beyond maxval, or not a number).\n";
    struct Case {
        std::string Bytes, Reason;
    };
    // Many cases sit just past a limit: side 10001, maxval 65536, sample 256 of 255, or 35 bytes
    // where 4 * 3 * 3 = 36 are needed.
    const Case Cases[] = {
        {"P5 ", Header},
        {"P5 " + std::string(100000, ' '), Header},          // a header that never ends
        {"P5 #" + std::string(100000, 'x'), Header},         // nor does its comment
        {"P5 4 3", Header},
        {"P5 4x 3 255\n", Header},
        {"P5 -4 3 255\n", Header},
        {"P5 4 3 255", Header},                              // no byte ends the header
        {"P5 4 3 255x", Header},
        {"P5 1 1 99999999999999999999\n" + Raw({0}), Header},
        {"P5 1 1 65536\n" + Raw({0, 0}), "PNM maxval 65536 is not between 1 and 65535.\n"},
        {"P5 1 1 0\n" + Raw({0}), "PNM maxval 0 is not between 1 and 65535.\n"},
        {"P5 10001 1 255\n", "Image dimensions exceed the limit of 10000 pixels on a side.\n"},
        {"P6 1 4294967295 255\n", "Image dimensions exceed the limit of 10000 pixels on a side.\n"},
        {"P5 0 3 255\n", "Image has zero width or height.\n"},
        {"P6 10000 10000 65535\n" + Raw({1, 2, 3}), Truncated}, // 600 MB claimed
        {"P6 4 3 255\n" + std::string(35, 'a'), Truncated},
        {"P2 2 1 255\n7", Truncated},
        {"P2 10000 10000 255\n1 2 3", Truncated},
        {"P2 2 1 255\n7 x", Sample},
        {"P2 2 1 255\n7 256", Sample},
        {"P2 2 1 255\n7 -1", Sample},
        {"P5 2 1 1000\n" + Raw({0x03, 0xE9, 0, 0}), Sample}, // 1001
        {"P5 2 1 200\n" + Raw({200, 201}), Sample},
    };
    const std::string Path = Dir.File("bad.pnm");
    for (const Case &C : Cases) {
        WriteFileBytes(Path, C.Bytes);
        const Reading<float> R = ReadAs<float>(Path, PLANAR_RGBA, 4);
        // Cut to 40 bytes so that a failure on the 100000-byte headers stays readable.
        EXPECT_FALSE(R.Ok) << C.Bytes.substr(0, 40);
        // The whole text is compared: the specific reason comes first, then the line naming the
        // file.
        EXPECT_EQ(R.Err, C.Reason + "Failed to read \"" + Path + "\".\n") << C.Bytes.substr(0, 40);
    }
}

TEST(ReadPnm, SurvivesFlippedBitsAndCuts)
{
    for (const char *Seed : {"pnm_rgb16.ppm", "pnm_gray1000.pgm", "src_rgb15.ppm"}) {
        const std::string Bytes = ReadFileBytes(DataFile(Seed));
        ExpectSaneReads(Bytes, 0, Bytes.size(), 1);
    }
}

// Raw files: P5 for gray and P6 for colour, maxval 255 or 65535, two-byte samples most significant
// first, alpha left out.
TEST(WritePnm, TheBytesOfTheFile)
{
    TempDir Dir;
    const std::vector<float> Gray = {0.0f, 1.0f};
    // Planes of two pixels: R 1, 0.5; G 0, 0.2; B 0.25, 1; A 0.5, 0. The first pixel is therefore
    // 1, 0, 0.25, written as 255, 0, 64 at 8 bits (63.75 rounded).
    const std::vector<float> Rgba = {1.0f, 0.5f, 0.0f, 0.2f, 0.25f, 1.0f, 0.5f, 0.0f};
    struct Case {
        const char *Name;
        std::vector<float> Planes;
        int Format, Depth;
        std::string Bytes;
    };
    // The .pnm names yield P5 for gray input and P6 for colour, and the upper-case extension works
    // too. At 16 bits 0.25 becomes 16384, the bytes 0x40 0x00.
    const Case Cases[] = {
        {"g.pgm", Gray, PIXFMT_FLOAT32 | PIXFMT_GRAY | PIXFMT_PLANAR, 8, "P5\n2 1\n255\n" + Raw({0, 255})},
        {"g.PNM", Gray, PIXFMT_FLOAT32 | PIXFMT_GRAY | PIXFMT_PLANAR, 16,
         "P5\n2 1\n65535\n" + Raw({0, 0, 255, 255})},
        {"c.ppm", Rgba, PLANAR_RGBA, 8, "P6\n2 1\n255\n" + Raw({255, 0, 64, 128, 51, 255})},
        {"c.pnm", Rgba, PLANAR_RGBA, 16,
         "P6\n2 1\n65535\n" + Raw({0xFF, 0xFF, 0, 0, 0x40, 0x00, 0x80, 0x00, 0x33, 0x33, 0xFF, 0xFF})},
    };
    for (const Case &C : Cases) {
        const std::string Path = Dir.File(C.Name);
        // The case is const, so a copy supplies the writable buffer.
        std::vector<float> In = C.Planes;
        ASSERT_EQ(WriteImageWithDepth(In.data(), 2, 1, Path.c_str(), C.Format, 90, C.Depth), 1) << C.Name;
        EXPECT_EQ(ReadFileBytes(Path), C.Bytes) << C.Name;
    }
}

} // namespace
