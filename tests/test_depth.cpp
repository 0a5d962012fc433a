// Full precision: 16-bit and float files read sample for sample against their sources, and
// pictures written at 16 and 32 bits read back bit for bit, with what an independent look at the
// file shows (libtiff; the PNG, netpbm and FITS headers).
#include "imageio.h"

#include "image_reading.h"
#include "temp_files.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// The sources of the deep_ fixtures (tests/data/make_deep_fixtures.sh): 4 x 3, rows top to bottom.
const int W = 4, H = 3, N = W * H;
const uint16_t Gray16[N] = {0, 1, 255, 256, 257, 4095, 12345, 32768, 40000, 54321, 65534, 65535};
const uint16_t Alpha16[N] = {65535, 0, 32768, 65535, 1, 65534, 12345, 65535, 0, 30000, 65535, 2};
const uint16_t Rgb16[N][3] = {
    {65535, 0, 0}, {0, 65535, 0},      {0, 0, 65535},        {65535, 65535, 65535},
    {0, 0, 0},     {1, 2, 3},          {1000, 20000, 30000}, {32767, 32768, 32769},
    {65534, 1, 4660}, {43981, 52719, 4096}, {255, 256, 257},  {12345, 23456, 34567},
};

enum class Source { Gray, GrayAlpha, Rgb, Rgba };

uint16_t Sample(Source S, int Pixel, int Channel)
{
    if (Channel == 3)
        return (S == Source::GrayAlpha || S == Source::Rgba) ? Alpha16[Pixel] : 65535;
    return (S == Source::Rgb || S == Source::Rgba) ? Rgb16[Pixel][Channel] : Gray16[Pixel];
}

// A 16-bit sample on the 0..1 scale: the division correctly rounded to single precision.
float Scaled(uint16_t s) { return (float)s / 65535.0f; }

// The planes R, G, B, A (descriptor 257) a full-precision read of the source gives.
std::vector<float> PlanarRgba(Source S)
{
    std::vector<float> Out(4 * N);
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < N; i++)
            Out[k * N + i] = Scaled(Sample(S, i, k));
    return Out;
}

const int PLANAR_RGBA = PIXFMT_FLOAT32 | PIXFMT_PLANAR;
const int PLANAR_RGB = PIXFMT_FLOAT32 | PIXFMT_NO_ALPHA | PIXFMT_PLANAR;
const int PLANAR_GRAY = PIXFMT_FLOAT32 | PIXFMT_GRAY | PIXFMT_PLANAR;

struct Fixture {
    const char *Name;
    Source From;
    bool Float; // 32-bit float samples (s / 65535 as the file stores it)
};

// ImageMagick's own gray, gray + alpha, RGB and RGBA 16-bit PNGs; netpbm's min-is-white TIFF;
// TIFF in strips and tiles, contiguous and in planes, uncompressed, LZW and Deflate, 16-bit and
// float.
const Fixture Fixtures[] = {
    {"deep_gray.png", Source::Gray, false},
    {"deep_gray_alpha.png", Source::GrayAlpha, false},
    {"deep_rgb.png", Source::Rgb, false},
    {"deep_rgba.png", Source::Rgba, false},
    {"deep_gray.tif", Source::Gray, false},
    {"deep_gray_white.tif", Source::Gray, false},
    {"deep_rgb_planes.tif", Source::Rgb, false},
    {"deep_rgba_tiles.tif", Source::Rgba, false},
    {"deep_rgb_float.tif", Source::Rgb, true},
    {"deep_rgba_float_planes.tif", Source::Rgba, true},
};

TEST(ReadFullPrecision, EverySampleOfEveryFixture)
{
    for (const Fixture &F : Fixtures) {
        SCOPED_TRACE(F.Name);
        const Reading<float> Read = ReadAs<float>(DataFile(F.Name), PLANAR_RGBA, 4);
        ASSERT_TRUE(Read.Ok) << Read.Err;
        ASSERT_EQ(Read.Width * Read.Height, N);
        const std::vector<float> &Rgba = Read.Elements;
        EXPECT_EQ(Rgba, PlanarRgba(F.From));
        // In double precision the integer samples get the double quotient, float samples widen.
        const std::vector<double> Doubles =
            ReadAs<double>(DataFile(F.Name), PIXFMT_FLOAT64 | PIXFMT_PLANAR, 4).Elements;
        ASSERT_EQ(Doubles.size(), 4u * N);
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < N; i++) {
                const uint16_t s = Sample(F.From, i, k);
                EXPECT_EQ(Doubles[k * N + i], F.Float ? (double)Scaled(s) : s / 65535.0) << k << " " << i;
            }
        // A gray file gives its own gray, not a luma weighed from three equal channels.
        if (F.From == Source::Gray || F.From == Source::GrayAlpha) {
            const std::vector<float> Gray = ReadAs<float>(DataFile(F.Name), PLANAR_GRAY, 1).Elements;
            EXPECT_EQ(Gray, std::vector<float>(Rgba.begin(), Rgba.begin() + N));
        }
    }
}

// Colour weighed into a luma: (0.299 R + 0.587 G) + 0.114 B of the scaled samples.
TEST(ReadFullPrecision, LumaOfColour)
{
    const float Tolerance = 1e-6f; // a few units in the last place of values up to 1
    const std::vector<float> Gray = ReadAs<float>(DataFile("deep_rgb.png"), PLANAR_GRAY, 1).Elements;
    ASSERT_EQ(Gray.size(), (size_t)N);
    for (int i = 0; i < N; i++) {
        const double Luma = 0.299 * Rgb16[i][0] / 65535.0 + 0.587 * Rgb16[i][1] / 65535.0 +
                            0.114 * Rgb16[i][2] / 65535.0;
        EXPECT_NEAR(Gray[i], Luma, Tolerance) << i;
    }
}

// 8-bit layouts read what the 8-bit path has always read: libpng keeps the high byte of a 16-bit
// sample; a float file, which has no 8-bit path in libtiff, is rounded as the 8-bit writer rounds.
TEST(ReadFullPrecision, EightBitLayoutsKeepTheEightBitReading)
{
    const std::vector<uint8_t> Png = ReadAs<uint8_t>(DataFile("deep_rgb.png"), PIXFMT_NO_ALPHA, 3).Elements;
    const std::vector<uint8_t> Float = ReadAs<uint8_t>(DataFile("deep_rgb_float.tif"), PIXFMT_NO_ALPHA, 3).Elements;
    ASSERT_EQ(Png.size(), (size_t)3 * N);
    ASSERT_EQ(Float.size(), (size_t)3 * N);
    for (int i = 0; i < N; i++)
        for (int k = 0; k < 3; k++) {
            const uint32_t s = Rgb16[i][k];
            EXPECT_EQ(Png[3 * i + k], s >> 8) << i;
            EXPECT_EQ(Float[3 * i + k], (2 * s * 255 + 65535) / (2 * 65535)) << i; // nearest, halves up
        }
}

/* ---- Writing ---- */

// What the file says about itself, read without the program's own readers.
struct FileLayout {
    int Bits = 0;     // per sample
    int Channels = 0; // samples per pixel
    bool Float = false;
    bool operator==(const FileLayout &O) const
    {
        return Bits == O.Bits && Channels == O.Channels && Float == O.Float;
    }
};

std::ostream &operator<<(std::ostream &Out, const FileLayout &L)
{
    return Out << L.Bits << " bits x " << L.Channels << (L.Float ? " float" : "");
}

FileLayout InspectPng(const std::string &Bytes)
{
    static const int ChannelsOfType[7] = {1, 0, 3, 1, 2, 0, 4};
    FileLayout L;
    if (Bytes.size() > 25 && (uint8_t)Bytes[25] <= 6) {
        L.Bits = (uint8_t)Bytes[24];
        L.Channels = ChannelsOfType[(uint8_t)Bytes[25]];
    }
    return L;
}

FileLayout InspectTiff(const std::string &Path)
{
    FileLayout L;
    TIFFSetWarningHandler(nullptr);
    TIFF *T = TIFFOpen(Path.c_str(), "r");
    if (!T)
        return L;
    uint16_t Bits = 0, Spp = 0, Format = SAMPLEFORMAT_UINT;
    TIFFGetField(T, TIFFTAG_BITSPERSAMPLE, &Bits);
    TIFFGetField(T, TIFFTAG_SAMPLESPERPIXEL, &Spp);
    TIFFGetFieldDefaulted(T, TIFFTAG_SAMPLEFORMAT, &Format);
    TIFFClose(T);
    L.Bits = Bits;
    L.Channels = Spp;
    L.Float = Format == SAMPLEFORMAT_IEEEFP;
    return L;
}

// The header netpbm's formats begin with: P5 (gray) or P6 (colour), width, height, maxval.
FileLayout InspectPnm(const std::string &Bytes)
{
    FileLayout L;
    char Kind = 0;
    int W = 0, H = 0;
    unsigned Max = 0;
    if (sscanf(Bytes.c_str(), "P%c %d %d %u", &Kind, &W, &H, &Max) == 4) {
        L.Channels = Kind == '5' ? 1 : Kind == '6' ? 3 : 0;
        L.Bits = Max == 255 ? 8 : Max == 65535 ? 16 : 0;
    }
    return L;
}

// A FITS header: BITPIX, and NAXIS3 where there is a third axis.
FileLayout InspectFits(const std::string &Bytes)
{
    FileLayout L;
    auto Value = [&Bytes](const std::string &Key) {
        for (size_t At = 0; At + 80 <= Bytes.size() && At < 2880; At += 80)
            if (Bytes.compare(At, 8, (Key + "        ").substr(0, 8)) == 0)
                return atoi(Bytes.substr(At + 10, 20).c_str());
        return 0;
    };
    const int Bitpix = Value("BITPIX");
    L.Bits = Bitpix < 0 ? -Bitpix : Bitpix;
    L.Float = Bitpix < 0;
    L.Channels = Value("NAXIS") == 3 ? Value("NAXIS3") : 1;
    return L;
}

FileLayout Inspect(const std::string &Path)
{
    const std::string Ext = Path.substr(Path.rfind('.') + 1);
    if (Ext == "png")
        return InspectPng(ReadFileBytes(Path));
    if (Ext == "tif")
        return InspectTiff(Path);
    if (Ext == "pgm" || Ext == "ppm" || Ext == "pnm")
        return InspectPnm(ReadFileBytes(Path));
    if (Ext == "fits")
        return InspectFits(ReadFileBytes(Path));
    ADD_FAILURE() << "no inspection for " << Path;
    return {};
}

// Values for every sample of a 3 x 2 picture of four planes: the ends of the scale, levels between
// 8-bit steps, values beyond the scale (clamped at 16 bits, kept at 32) and NaN (0 at 16 bits).
const int PW = 3, PH = 2, PN = PW * PH;
const float Values[4 * PN] = {
    0.0f, 1.0f, 0.5f, 0.3f, 1.0f / 65535, 65534.0f / 65535,
    0.7f, 0.123456f, -0.25f, 1.75f, 0.0001f, 0.99991f,
    0.2f, 0.4f, 0.6f, 0.8f, 1e-20f, 3.0f,
    1.0f, 0.25f, 0.0f, 1.0f, 0.5f, 0.75f, // alpha, not opaque everywhere
};

// What a value written at Depth reads back as. 8 and 16 bits round in single precision, as the
// 8-bit writer always has (0.7f * 65535 is 45874.5 there and rounds up, though 0.7f lies just
// below it).
float AtDepth(float v, int Depth)
{
    if (Depth == 32)
        return v;
    const float Clamped = !(v >= 0) ? 0 : v > 1 ? 1 : v;
    const float Top = Depth == 8 ? 255.0f : 65535.0f;
    return std::floor(Clamped * Top + 0.5f) / Top;
}

bool SameBits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST(WriteDepth, EveryValueReadBackBitForBit)
{
    TempDir Dir;
    struct Case {
        const char *Name;
        int Depth;
        bool Float, Alpha; // the file holds floats; the format has alpha
    };
    const Case Cases[] = {
        {"out.png", 16, false, true}, {"out.tif", 16, false, true}, {"out.tif", 32, true, true},
        {"out.pgm", 8, false, false}, {"out.ppm", 16, false, false}, {"out.fits", 32, true, false},
    };
    struct Layout {
        int Format, Channels;
    };
    const Layout Layouts[] = {{PLANAR_GRAY, 1}, {PLANAR_RGB, 3}, {PLANAR_RGBA, 4}};
    for (const Case &C : Cases)
        for (const Layout &L : Layouts) {
            SCOPED_TRACE(std::string(C.Name) + " at " + std::to_string(C.Depth) + ", " +
                         std::to_string(L.Channels) + " channels");
            const std::string Path = Dir.File(C.Name);
            std::vector<float> In(Values, Values + L.Channels * PN);
            testing::internal::CaptureStderr();
            const int Ok = WriteImageWithDepth(In.data(), PW, PH, Path.c_str(), L.Format, 90, C.Depth);
            ASSERT_EQ(Ok, 1) << testing::internal::GetCapturedStderr();
            testing::internal::GetCapturedStderr();
            const int FileChannels = C.Alpha || L.Channels < 4 ? L.Channels : 3;
            EXPECT_EQ(Inspect(Path), (FileLayout{C.Depth, FileChannels, C.Float}));
            // Read back as RGBA, where gray is three equal planes and missing alpha is 1.
            const std::vector<float> Back = ReadAs<float>(Path, PLANAR_RGBA, 4).Elements;
            ASSERT_EQ(Back.size(), (size_t)4 * PN);
            for (int i = 0; i < 4 * PN; i++) {
                const int Plane = i / PN, Pixel = i % PN;
                const int From = L.Channels == 1 && Plane < 3 ? 0 : Plane;
                const float Expected = From < FileChannels ? AtDepth(Values[From * PN + Pixel], C.Depth) : 1.0f;
                EXPECT_TRUE(SameBits(Back[i], Expected)) << i << ": read " << Back[i] << ", not " << Expected;
            }
        }
}

// Colour whose three channels agree everywhere is written as gray, and alpha that is opaque
// everywhere is left out; either stays when one pixel needs it.
TEST(WriteDepth, ChannelsThatCarryNothingAreLeftOut)
{
    TempDir Dir;
    const std::string Path = Dir.File("c.png");
    struct Case {
        std::vector<float> Planes; // R, G, B, A of two pixels
        int Channels;
    };
    const Case Cases[] = {
        {{0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.9f, 1, 1}, 1},
        {{0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.9f, 1, 0.5f}, 2},
        {{0.1f, 0.9f, 0.1f, 0.9f, 0.1f, 0.8f, 1, 1}, 3},
        {{0.1f, 0.9f, 0.2f, 0.9f, 0.1f, 0.9f, 0, 1}, 4},
    };
    for (const Case &C : Cases) {
        std::vector<float> In = C.Planes;
        ASSERT_EQ(WriteImageWithDepth(In.data(), 2, 1, Path.c_str(), PLANAR_RGBA, 90, 16), 1);
        EXPECT_EQ(Inspect(Path), (FileLayout{16, C.Channels, false}));
        std::vector<float> Expected;
        for (float v : C.Planes)
            Expected.push_back(AtDepth(v, 16));
        EXPECT_EQ(ReadAs<float>(Path, PLANAR_RGBA, 4).Elements, Expected) << C.Channels;
    }
}

// Depth 8 is the 8-bit writers' output, byte for byte, and no depth means 8.
TEST(WriteDepth, EightBitsIsTheDefault)
{
    TempDir Dir;
    std::vector<float> In(Values, Values + 3 * PN);
    for (const char *Name : {"a.bmp", "a.jpg", "a.png", "a.tif", "a.ppm"}) {
        const std::string Default = Dir.File(std::string("default_") + Name);
        const std::string Eight = Dir.File(std::string("eight_") + Name);
        ASSERT_EQ(WriteImage(In.data(), PW, PH, Default.c_str(), PLANAR_RGB, 90), 1);
        ASSERT_EQ(WriteImageWithDepth(In.data(), PW, PH, Eight.c_str(), PLANAR_RGB, 90, 8), 1);
        EXPECT_EQ(ReadFileBytes(Eight), ReadFileBytes(Default)) << Name;
    }
}

// Refused before the file is touched, by the write and by the check made before the work.
TEST(WriteDepth, DepthsAFormatCannotHoldAreRefused)
{
    TempDir Dir;
    struct Case {
        const char *Name;
        int Depth;
        const char *Reason;
    };
    const Case Cases[] = {
        {"x.jpg", 16, "Depth 16 is not available for JPEG files, which take depth 8 only.\n"},
        {"x.JPEG", 32, "Depth 32 is not available for JPEG files, which take depth 8 only.\n"},
        {"x.bmp", 16, "Depth 16 is not available for BMP files, which take depth 8 only.\n"},
        {"x.png", 32, "Depth 32 is not available for PNG files, which take depth 8 or 16.\n"},
        {"x.tif", 12, "Depth 12 is not available for TIFF files, which take depth 8, 16 or 32.\n"},
        {"x.png", -8, "Depth -8 is not available for PNG files, which take depth 8 or 16.\n"},
        {"x.PPM", 32, "Depth 32 is not available for PNM files, which take depth 8 or 16.\n"},
        {"x.fits", 8, "Depth 8 is not available for FITS files, which take depth 32 only.\n"},
        {"x.fit", 16, "Depth 16 is not available for FITS files, which take depth 32 only.\n"},
    };
    float Pixel[3] = {0.5f, 0.5f, 0.5f};
    for (const Case &C : Cases) {
        const std::string Path = Dir.File(C.Name);
        const std::string Expected = "Failed to write \"" + Path + "\".\n" + C.Reason;
        testing::internal::CaptureStderr();
        EXPECT_EQ(WriteImageWithDepth(Pixel, 1, 1, Path.c_str(), PLANAR_RGB, 90, C.Depth), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), Expected);
        testing::internal::CaptureStderr();
        EXPECT_EQ(CheckImageOutputWithDepth(Path.c_str(), C.Depth), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), Expected);
        EXPECT_NE(access(Path.c_str(), F_OK), 0) << Path;
    }
}

} // namespace
