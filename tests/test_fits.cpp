// FITS: files built here byte by byte from the standard (80-character cards in 2880-byte blocks,
// big-endian data, the first row at the bottom), read against the values their headers define;
// hostile headers; what the writer puts in the file.
#include "cliio.h"
#include "imageio.h"

#include "image_reading.h"
#include "temp_files.h"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int PLANAR_RGBA = PIXFMT_FLOAT32 | PIXFMT_PLANAR;
const size_t Block = 2880;

std::string PadTo(std::string Text, size_t Multiple, char Fill)
{
    Text.append((Multiple - Text.size() % Multiple) % Multiple, Fill);
    return Text;
}

// A header card: the keyword in columns 1 to 8, "= " and the value right-aligned to column 30.
std::string Card(const std::string &Key, const std::string &Value)
{
    std::string C = Key;
    C.resize(8, ' ');
    C += "= ";
    C += std::string(Value.size() < 20 ? 20 - Value.size() : 0, ' ') + Value;
    C.resize(80, ' ');
    return C;
}

struct Hdu {
    std::vector<std::pair<std::string, std::string>> Keys; // after SIMPLE or XTENSION
    int Bitpix = 8;
    std::vector<double> Stored; // the stored values, in FITS order (first row at the bottom)

    // The mandatory keywords in the standard's order (an extension's PCOUNT and GCOUNT right
    // after the axes), then the others.
    std::string Header(bool Primary) const
    {
        std::string H = Primary ? Card("SIMPLE", "T") : Card("XTENSION", "'IMAGE   '");
        H += Card("BITPIX", std::to_string(Bitpix));
        for (const auto &K : Keys)
            if (K.first.rfind("NAXIS", 0) == 0)
                H += Card(K.first, K.second);
        if (!Primary)
            H += Card("PCOUNT", "0") + Card("GCOUNT", "1");
        for (const auto &K : Keys)
            if (K.first.rfind("NAXIS", 0) != 0)
                H += Card(K.first, K.second);
        H += std::string("END").append(77, ' ');
        return PadTo(H, Block, ' ');
    }

    std::string Data() const
    {
        std::string D;
        for (double v : Stored) {
            uint64_t Bits = 0;
            int Bytes = std::abs(Bitpix) / 8;
            if (Bitpix == -32) {
                const float f = (float)v;
                uint32_t u;
                memcpy(&u, &f, 4);
                Bits = u;
            } else if (Bitpix == -64) {
                memcpy(&Bits, &v, 8);
            } else {
                Bits = (uint64_t)(int64_t)v;
            }
            for (int i = Bytes - 1; i >= 0; i--)
                D += (char)(Bits >> (8 * i) & 0xFF);
        }
        return PadTo(D, Block, '\0');
    }
};

std::string Fits(const Hdu &Primary) { return Primary.Header(true) + Primary.Data(); }

Hdu Image(int Bitpix, std::vector<std::pair<std::string, std::string>> Keys, std::vector<double> Stored)
{
    Hdu H;
    H.Bitpix = Bitpix;
    H.Keys = std::move(Keys);
    H.Stored = std::move(Stored);
    return H;
}

using Keys = std::vector<std::pair<std::string, std::string>>;

// NAXIS and the NAXISn of the lengths.
Keys Axes(std::initializer_list<const char *> Lengths)
{
    Keys K = {{"NAXIS", std::to_string(Lengths.size())}};
    int n = 1;
    for (const char *Length : Lengths)
        K.push_back({"NAXIS" + std::to_string(n++), Length});
    return K;
}

const Keys Plane2x2 = Axes({"2", "2"});

// FITS order (bottom row first) of a 2 x 2 picture whose rows, top to bottom, are a b / c d.
std::vector<double> BottomUp(double a, double b, double c, double d) { return {c, d, a, b}; }

Keys Join(Keys A, const Keys &B)
{
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

struct Expectation {
    const char *Name;
    std::string File;
    std::vector<float> Gray; // top row first
};

// Integer data: the physical value over the largest one its type holds; floats as they are.
// Bytes and unsigned 16-bit data divide in single precision like every other 8- and 16-bit format,
// the rest in double precision, rounded once.
TEST(ReadFits, ValuesTheHeaderDefines)
{
    const double U32 = 4294967295.0, S32 = 2147483647.0;
    const float Quarter = 0.25f;
    Hdu Extension = Image(16, Join(Plane2x2, {{"BZERO", "32768"}}), BottomUp(-32768, -1, 0, 32767));
    Hdu Empty = Image(8, {{"NAXIS", "0"}, {"EXTEND", "T"}}, {});
    const Expectation Cases[] = {
        {"BITPIX 8", Fits(Image(8, Plane2x2, BottomUp(0, 1, 128, 255))),
         {0, 1.0f / 255, 128.0f / 255, 1}},
        {"BITPIX 16, unsigned by BZERO",
         Fits(Image(16, Join(Plane2x2, {{"BZERO", "32768"}}), BottomUp(-32768, -1, 0, 32767))),
         {0, 32767.0f / 65535, 32768.0f / 65535, 1}},
        {"BITPIX 16", Fits(Image(16, Plane2x2, BottomUp(-32768, -1, 0, 32767))),
         {(float)(-32768 / 32767.0), (float)(-1 / 32767.0), 0, 1}},
        {"BITPIX 32, unsigned by BZERO",
         Fits(Image(32, Join(Plane2x2, {{"BZERO", "2147483648"}}), BottomUp(-2147483648.0, 0, 2147483647, 1))),
         {0, (float)(2147483648.0 / U32), 1, (float)(2147483649.0 / U32)}},
        {"BITPIX 32", Fits(Image(32, Plane2x2, BottomUp(1, -5, 2147483647, 1000))),
         {(float)(1 / S32), (float)(-5 / S32), 1, (float)(1000 / S32)}},
        {"BITPIX 16, BSCALE 0.5 and BZERO 100: largest 100 + 0.5 x 32767",
         Fits(Image(16, Join(Plane2x2, {{"BSCALE", "0.5"}, {"BZERO", "100"}}), BottomUp(0, 2, -200, 32767))),
         {(float)(100 / 16483.5), (float)(101 / 16483.5), 0, 1}},
        {"BITPIX -32", Fits(Image(-32, Plane2x2, BottomUp(0.5, -1.25, 3e5, 1e-3))),
         {0.5f, -1.25f, 3e5f, 1e-3f}},
        {"BITPIX -32, BSCALE 2 and BZERO 1", Fits(Image(-32, Join(Plane2x2, {{"BSCALE", "2"}, {"BZERO", "1"}}),
                                                         BottomUp(0.5, -1, Quarter, 0))),
         {2, -1, 1.5f, 1}},
        {"BITPIX -64", Fits(Image(-64, Plane2x2, BottomUp(0.1, 2.0 / 3, -7.5, 12345.678))),
         {(float)0.1, (float)(2.0 / 3), -7.5f, (float)12345.678}},
        {"a cube of one plane", Fits(Image(8, Axes({"2", "2", "1"}), BottomUp(0, 51, 102, 255))),
         {0, 0.2f, 0.4f, 1}},
        {"the first extension", Empty.Header(true) + Extension.Header(false) + Extension.Data(),
         {0, 32767.0f / 65535, 32768.0f / 65535, 1}},
        {"a file that ends with its data, inside its last block",
         Fits(Image(-32, Plane2x2, BottomUp(1, 2, 3, 4))).substr(0, Block + 16), {1, 2, 3, 4}},
    };
    TempDir Dir;
    const std::string Path = Dir.File("in.fits");
    for (const Expectation &C : Cases) {
        SCOPED_TRACE(C.Name);
        WriteFileBytes(Path, C.File);
        char Type[8];
        EXPECT_EQ(IdentifyImageType(Type, Path.c_str()), 1);
        EXPECT_STREQ(Type, "FITS");
        const Reading<float> R = ReadAs<float>(Path, PLANAR_RGBA, 4);
        ASSERT_TRUE(R.Ok) << R.Err;
        ASSERT_EQ(R.Width, 2);
        ASSERT_EQ(R.Height, 2);
        std::vector<float> Expected = C.Gray;
        Expected.insert(Expected.end(), C.Gray.begin(), C.Gray.end());
        Expected.insert(Expected.end(), C.Gray.begin(), C.Gray.end());
        Expected.insert(Expected.end(), 4, 1.0f);
        EXPECT_EQ(R.Elements, Expected);
    }
}

// Three planes are red, green and blue; axes past the third may be there with length 1.
TEST(ReadFits, CubeOfThreePlanesIsColour)
{
    // One row of two pixels: red (255, 0, 0) and (10, 20, 30).
    const std::vector<double> Planes = {255, 10, 0, 20, 0, 30};
    TempDir Dir;
    const std::string Path = Dir.File("cube.fit");
    for (const Keys &K : {Axes({"2", "1", "3"}), Axes({"2", "1", "3", "1"})}) {
        WriteFileBytes(Path, Fits(Image(8, K, Planes)));
        const Reading<float> R = ReadAs<float>(Path, PLANAR_RGBA, 4);
        ASSERT_TRUE(R.Ok) << R.Err;
        EXPECT_EQ(R.Elements, (std::vector<float>{1, 10.0f / 255, 0, 20.0f / 255, 0, 30.0f / 255, 1, 1}));
    }
}

// Pixels equal to BLANK (integer data) and NaN (float data) are missing: NaN, whatever the
// scaling; the others keep the values they would have without BLANK. A gray picture with missing
// pixels is still one channel.
TEST(ReadFits, MissingPixelsAreNaN)
{
    const float M = NAN;
    const Expectation Cases[] = {
        {"BITPIX 16, BLANK -32768", Fits(Image(16, Join(Plane2x2, {{"BLANK", "-32768"}}), BottomUp(-32768, 100, 0, 32767))),
         {M, (float)(100 / 32767.0), 0, 1}},
        {"BITPIX 8, BLANK 0", Fits(Image(8, Join(Plane2x2, {{"BLANK", "0"}}), BottomUp(0, 51, 102, 255))),
         {M, 0.2f, 0.4f, 1}},
        {"unsigned BITPIX 16, BLANK 0", Fits(Image(16, Join(Plane2x2, {{"BZERO", "32768"}, {"BLANK", "0"}}),
                                                  BottomUp(0, 1, -32768, 32767))),
         {M, 32769.0f / 65535, 0, 1}},
        {"BITPIX -32, NaN", Fits(Image(-32, Plane2x2, BottomUp(0.5, NAN, 2, -1))), {0.5f, M, 2, -1}},
    };
    TempDir Dir;
    const std::string Path = Dir.File("holes.fits");
    for (const Expectation &C : Cases) {
        SCOPED_TRACE(C.Name);
        WriteFileBytes(Path, C.File);
        ImageObj Image = NullImage;
        ASSERT_EQ(ReadImageObj(&Image, Path.c_str()), 1);
        ASSERT_EQ(Image.Width, 2);
        ASSERT_EQ(Image.Height, 2);
        EXPECT_EQ(Image.NumChannels, 1);
        for (int i = 0; i < 4; i++) {
            if (std::isnan(C.Gray[i]))
                EXPECT_TRUE(std::isnan(Image.Data[i])) << i;
            else
                EXPECT_EQ(Image.Data[i], C.Gray[i]) << i;
        }
        FreeImageObj(Image);
    }
}

// Refused with the reason, before memory of the claimed size is allocated.
TEST(ReadFits, HostileFilesAreRefused)
{
    const std::string Neither = "FITS image of ";
    struct Case {
        const char *Name;
        std::string File, Reason; // the reason's beginning
    };
    Hdu Table;
    Table.Keys = Join(Axes({"4", "1"}), {{"TFIELDS", "1"}, {"TFORM1", "'J'"}});
    std::string TableHdu = Table.Header(false);
    TableHdu.replace(0, 80, Card("XTENSION", "'BINTABLE'"));
    const Hdu Empty = Image(8, {{"NAXIS", "0"}, {"EXTEND", "T"}}, {});
    // A plane of 2 x 2 with Count axes in all, those past the second of length 1: cfitsio's own
    // header parser fails on more than a hundred.
    auto ManyAxes = [](int Count) {
        Keys K = {{"NAXIS", std::to_string(Count)}, {"NAXIS1", "2"}, {"NAXIS2", "2"}};
        for (int n = 3; n <= Count; n++)
            K.push_back({"NAXIS" + std::to_string(n), "1"});
        return K;
    };
    const Case Cases[] = {
        {"104 axes", Fits(Image(8, ManyAxes(104), {1, 2, 3, 4})), "FITS image of 104 axes is neither"},
        {"999 axes in the first extension", Empty.Header(true) + Image(8, ManyAxes(999), {1, 2, 3, 4}).Header(false),
         "FITS image of 999 axes is neither"},
        {"fewer axes than none", Fits(Image(8, {{"NAXIS", "-3"}}, {})), "FITS image of -3 axes is neither"},
        {"no END card", PadTo(Card("SIMPLE", "T") + Card("BITPIX", "8") + Card("NAXIS", "0"), Block, ' '),
         "FITS error: "},
        {"too wide", Fits(Image(8, Axes({"10001", "1"}), {})),
         "Image dimensions exceed the limit of 10000 pixels on a side.\n"},
        {"absurd", Fits(Image(8, Axes({"1", "4000000000000"}), {})), ""},
        {"no rows", Fits(Image(8, Axes({"1", "0"}), {})),
         "Image has zero width or height.\n"},
        {"one axis", Fits(Image(8, Axes({"4"}), {1, 2, 3, 4})), Neither},
        {"two planes", Fits(Image(8, Axes({"2", "2", "2"}), std::vector<double>(8))), Neither},
        {"a fourth axis", Fits(Image(8, Axes({"1", "1", "1", "2"}), {1, 2})), Neither},
        {"800 MB claimed", Fits(Image(-64, Axes({"10000", "10000"}), {1})),
         "FITS file is truncated.\n"},
        {"half the data", Fits(Image(-32, Plane2x2, {1, 2, 3, 4})).substr(0, Block + 8), "FITS file is truncated.\n"},
        {"BSCALE 0", Fits(Image(16, Join(Plane2x2, {{"BSCALE", "0"}}), {1, 2, 3, 4})),
         "FITS scaling (BZERO 0, BSCALE 0) leaves no range of values.\n"},
        {"no image", Empty.Header(true), "FITS file holds no image.\n"},
        {"a table", Empty.Header(true) + TableHdu + std::string(Block, '\0'),
         "FITS file holds no image in its primary HDU or first extension.\n"},
        {"BITPIX 12", Fits(Image(12, Plane2x2, {})), "FITS error: "},
    };
    TempDir Dir;
    const std::string Path = Dir.File("bad.fits");
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        WriteFileBytes(Path, C.File);
        const Reading<float> R = ReadAs<float>(Path, PLANAR_RGBA, 4);
        EXPECT_FALSE(R.Ok);
        const std::string Tail = "Failed to read \"" + Path + "\".\n";
        ASSERT_GE(R.Err.size(), C.Reason.size() + Tail.size()) << R.Err;
        EXPECT_EQ(R.Err.substr(0, C.Reason.size()), C.Reason) << R.Err;
        EXPECT_EQ(R.Err.substr(R.Err.size() - Tail.size()), Tail);
    }
}

// A tile-compressed image (a table that cfitsio presents as an image) made by cfitsio itself.
TEST(ReadFits, CompressedImagesAreRefused)
{
    size_t Size = 0;
    void *Memory = nullptr;
    fitsfile *F = nullptr;
    int Status = 0;
    fits_create_memfile(&F, &Memory, &Size, 2880, realloc, &Status);
    fits_set_compression_type(F, RICE_1, &Status);
    long Axes[2] = {4, 4};
    fits_create_img(F, SHORT_IMG, 2, Axes, &Status);
    short Pixels[16] = {0};
    fits_write_img(F, TSHORT, 1, 16, Pixels, &Status);
    fits_close_file(F, &Status);
    ASSERT_EQ(Status, 0);
    const std::string Bytes((const char *)Memory, Size);
    free(Memory);
    TempDir Dir;
    const std::string Path = Dir.File("rice.fits");
    WriteFileBytes(Path, Bytes);
    const Reading<float> R = ReadAs<float>(Path, PLANAR_RGBA, 4);
    EXPECT_FALSE(R.Ok);
    EXPECT_EQ(R.Err, "Compressed FITS images are not supported.\nFailed to read \"" + Path + "\".\n");
}

TEST(ReadFits, SurvivesFlippedBitsAndCuts)
{
    const Hdu Extension = Image(16, Join(Plane2x2, {{"BZERO", "32768"}}), BottomUp(1, 2, 3, 4));
    const Hdu Empty = Image(8, {{"NAXIS", "0"}, {"EXTEND", "T"}}, {});
    // Flipped in the cards that say anything (the rest of a header block is blanks): those of the
    // primary header, and those of the extension; cut at every card and halfway through each.
    ExpectSaneReads(Fits(Image(-32, Axes({"2", "2", "3"}), std::vector<double>(12, 0.5))), 0, 8 * 80, 40);
    ExpectSaneReads(Empty.Header(true) + Extension.Header(false) + Extension.Data(), Block,
                    Block + 10 * 80, 40);
}

// BITPIX -32, the rows bottom up, a cube for colour; floats as they are.
TEST(WriteFits, TheCardsAndTheData)
{
    const float Planes[12] = {0.5f, -1.0f, 2.5f, 1e-30f, // R: a b / c d
                              0, 1, 0.25f, 0.75f,        // G
                              1, 0, 3, 4};               // B
    struct Case {
        const char *Name;
        int Format;
        int Naxis;
    };
    TempDir Dir;
    for (const Case &C : {Case{"g.fits", PIXFMT_FLOAT32 | PIXFMT_GRAY | PIXFMT_PLANAR, 2},
                          Case{"c.FIT", PIXFMT_FLOAT32 | PIXFMT_NO_ALPHA | PIXFMT_PLANAR, 3}}) {
        const std::string Path = Dir.File(C.Name);
        std::vector<float> In(Planes, Planes + 12);
        ASSERT_EQ(WriteImage(In.data(), 2, 2, Path.c_str(), C.Format, 90), 1);
        const std::string Bytes = ReadFileBytes(Path);
        ASSERT_EQ(Bytes.size() % Block, 0u);
        const std::string Head = Bytes.substr(0, Block);
        EXPECT_EQ(Head.substr(0, 30), Card("SIMPLE", "T").substr(0, 30));
        EXPECT_NE(Head.find(Card("BITPIX", "-32").substr(0, 30)), std::string::npos);
        EXPECT_NE(Head.find(Card("NAXIS", std::to_string(C.Naxis)).substr(0, 30)), std::string::npos);
        EXPECT_NE(Head.find(Card("NAXIS1", "2").substr(0, 30)), std::string::npos);
        EXPECT_NE(Head.find(Card("NAXIS2", "2").substr(0, 30)), std::string::npos);
        // The data: big-endian floats, bottom row first, plane after plane.
        const int Count = C.Naxis == 2 ? 4 : 12;
        for (int i = 0; i < Count; i++) {
            const int Plane = i / 4, InPlane = i % 4;
            const int Row = 1 - InPlane / 2, Column = InPlane % 2;
            uint32_t Word = 0;
            for (int b = 0; b < 4; b++)
                Word = Word << 8 | (uint8_t)Bytes[Block + 4 * i + b];
            float Value;
            memcpy(&Value, &Word, 4);
            EXPECT_EQ(Value, Planes[Plane * 4 + Row * 2 + Column]) << C.Name << " " << i;
        }
    }
}

} // namespace
