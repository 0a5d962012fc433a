#include "codecs.h"
#include "imageio.h"

#include "fifo_feeder.h"
#include "status.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Rgba = std::array<uint8_t, 4>;
using Pixels = std::vector<Rgba>;

// Blocks handed out by the readers come from the malloc family, so they must go back through free.
// The default deleter of unique_ptr cannot serve here, as it does not compile for void.
struct FreeDeleter {
    void operator()(void *Block) const { free(Block); }
};
using Block = std::unique_ptr<void, FreeDeleter>;

std::string DataFile(const std::string &Name) { return std::string(KELVO_TEST_DATA) + "/" + Name; }

// One scratch directory per test program, so parallel CTest cases never share a file name; it is
// removed when the program ends.
std::string TempDir() { return testing::TempDir() + "kelvo_imageio_" + std::to_string(getpid()); }

// Builds a path in the scratch directory and creates that directory on the way. The static local
// runs its lambda on the first call only, so later calls merely join the name; a test that needs a
// scratch path has to come through here, since nothing else creates the directory.
std::string TempFile(const std::string &Name)
{
    static const std::string Dir = [] {
        // The result is not looked at: if the directory is already there, mkdir fails and the
        // existing one is used.
        mkdir(TempDir().c_str(), 0700);
        return TempDir() + "/";
    }();
    return Dir + Name;
}

// GoogleTest runs TearDown of a global environment after the last test, so a test may still read
// files that an earlier step left in the directory.
class TempDirRemover : public testing::Environment {
    void TearDown() override
    {
        // The overload with an error code reports a failed removal through its argument instead of
        // throwing, so cleaning up cannot turn a finished run into a crash. A directory that was
        // never created is no error either.
        std::error_code Ignored;
        std::filesystem::remove_all(TempDir(), Ignored);
    }
};
// The initialiser registers the environment before main starts the tests; the pointer itself is
// not used again. GoogleTest takes ownership of the object, so it must not be deleted here.
testing::Environment *const Remover = testing::AddGlobalTestEnvironment(new TempDirRemover);

// Replaces whatever the path held, since mode "wb" truncates; the loops that reuse one path depend
// on this. The ASSERT inside returns from this helper alone, which is why it returns void, and the
// calling test goes on after a failure.
void WriteBytes(const std::string &Path, const Bytes &Data)
{
    FILE *F = fopen(Path.c_str(), "wb");
    ASSERT_NE(F, nullptr) << Path;
    // An empty vector may have a null data pointer, so fwrite is skipped; the file is still
    // created, with length zero.
    if (!Data.empty())
        fwrite(Data.data(), 1, Data.size(), F);
    fclose(F);
}

// Takes the raw bytes without skipping white space. A file that cannot be opened yields an empty
// vector rather than an error, so callers that index into the result depend on the file being
// there.
Bytes ReadBytes(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    // The extra parentheses around the first argument keep the statement from being parsed as a
    // function declaration.
    return Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// Asks only for existence, not for permission to read, and follows symbolic links.
bool FileExists(const std::string &Path) { return access(Path.c_str(), F_OK) == 0; }

// The sizes start at -1, a value no picture can have, so a reader that leaves them unset is
// noticed. The struct can be moved but not copied, because it owns the block.
struct ReadResult {
    Block Image;
    int Width = -1, Height = -1;
    std::string Err;
};

// Wraps ReadImage so that the picture, its sizes and its messages arrive together. GoogleTest
// allows one stderr capture at a time, so the capture is closed before returning and callers must
// not hold one open around this call. Format 0 means interleaved 8-bit RGBA in row order, the only
// layout AsPixels understands.
ReadResult Read(const std::string &Path, int Format = 0)
{
    ReadResult R;
    testing::internal::CaptureStderr();
    R.Image.reset(ReadImage(&R.Width, &R.Height, Path.c_str(), Format));
    R.Err = testing::internal::GetCapturedStderr();
    return R;
}

// The same as Read, but through the entry point with a pixel cap, and fixed to format 0.
ReadResult ReadWithLimit(const std::string &Path, int64_t MaxPixels)
{
    ReadResult R;
    testing::internal::CaptureStderr();
    R.Image.reset(ReadImageWithLimit(&R.Width, &R.Height, Path.c_str(), 0, MaxPixels));
    R.Err = testing::internal::GetCapturedStderr();
    return R;
}

// Copies a block of Width x Height RGBA bytes, so it is meant for pictures read with format 0;
// with three channels or another row order the copy would run past the block or mix up the pixels.
// A null picture yields pixels of zeros, which lets a comparison fail instead of the program
// crashing.
Pixels AsPixels(const void *Image, int Width, int Height)
{
    Pixels P((size_t)Width * Height);
    if (Image)
        memcpy(P.data(), Image, P.size() * 4);
    return P;
}

// Writes RGBA pixels through WriteImage with descriptor 0; returns WriteImage's result.
int WritePixels(const Pixels &P, int Width, int Height, const std::string &Path, int Quality = 90,
                std::string *Err = nullptr)
{
    // WriteImage takes a non-const pointer, so it works on a copy and P stays usable as the
    // expected value for the read back.
    Pixels Copy = P;
    testing::internal::CaptureStderr();
    const int Ok = WriteImage(Copy.data(), Width, Height, Path.c_str(), 0, Quality);
    // The capture has to be closed whether or not the caller wants the text; without an Err
    // argument the messages are dropped.
    const std::string E = testing::internal::GetCapturedStderr();
    if (Err)
        *Err = E;
    return Ok;
}

// The closing line of a read that failed after the format was recognised. Files that cannot be
// opened or identified end with other messages, and an invalid element type prints none at all.
std::string FailedToRead(const std::string &Path) { return "Failed to read \"" + Path + "\".\n"; }

// The source pictures of tests/data, as RGBA, rows top to bottom.
const Pixels SourceRgb = {
    {255, 0, 0, 255}, {0, 255, 0, 255},   {0, 0, 255, 255},     {255, 255, 255, 255},
    {0, 0, 0, 255},   {10, 20, 30, 255},  {200, 100, 50, 255},  {128, 128, 128, 255},
    {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255}, {1, 2, 3, 255},
};
// Twelve values for the 4 x 3 samples, in the same row order as SourceRgb: index i lies in column
// i % 4 and row i / 4.
const uint8_t SourceGray[12] = {0, 50, 100, 150, 200, 250, 255, 1, 2, 3, 128, 127};
const uint8_t SourceBilevel[12] = {0, 255, 0, 255, 255, 255, 0, 0, 0, 0, 0, 255};
// Paired with SourceRgb by index. Some of these are 0 on coloured pixels, such as the green one at
// index 1, so a reader that clears the colour beneath a transparent pixel does not pass.
const uint8_t SourceAlphas[12] = {255, 0, 128, 255, 255, 64, 255, 1, 255, 255, 200, 255};

Pixels GrayPixels(const uint8_t *Values, size_t Count)
{
    Pixels P;
    for (size_t i = 0; i < Count; i++)
        P.push_back({Values[i], Values[i], Values[i], 255});
    return P;
}

// Where ImageMagick's palette reduction turned (1,2,3) into black.
Pixels SourceRgbLastBlack()
{
    Pixels P = SourceRgb;
    P[11] = {0, 0, 0, 255};
    return P;
}

// The sizes are asserted first because the loop indexes both vectors by the length of the first.
// Differences are taken as doubles, so 0 against 255 counts as 255 and does not wrap to 1.
void ExpectPixelsNear(const Pixels &Actual, const Pixels &Expected, int Tolerance)
{
    ASSERT_EQ(Actual.size(), Expected.size());
    for (size_t i = 0; i < Actual.size(); i++)
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(Actual[i][c], Expected[i][c], Tolerance) << "pixel " << i << " channel " << c;
}

/* ---------------------------------------------------------------------------------------------
 * Identification and dispatch
 * ------------------------------------------------------------------------------------------- */

TEST(IdentifyImageType, SignatureTable)
{
    struct Case {
        Bytes Head;
        const char *Type;
    };
    // The table holds near misses next to the matches. For PCX, a second byte of 5 and a fourth of
    // 0x0F still match while 6 and 0x10 do not; for TIFF, the byte order mark must agree with the
    // order of the 0x2A that follows.
    const Case Cases[] = {
        {{'B', 'M'}, "BMP"},                       // two bytes are enough
        {{'B', 'M', 0, 0, 0, 0}, "BMP"},
        {{0xFF, 0xD8}, "JPEG"},
        {{0xFF, 0xD8, 0xFF}, "JPEG"},
        {{0xFF, 0xD8, 0xFF, 0xE0}, "JPEG"},
        {{0x89, 'P', 'N', 'G', 13, 10}, "PNG"},
        {{0x89, 'P', 'N'}, ""},                    // short files match no four-byte test
        {{'I', 'I', 0x2A, 0}, "TIFF"},
        {{'M', 'M', 0, 0x2A}, "TIFF"},
        {{'I', 'I', 0, 0x2A}, ""},
        {{'G', 'I', 'F', '8', '9', 'a'}, "GIF"},
        {{0x8A, 'M', 'N', 'G'}, "MNG"},
        {{0x0A, 0x05, 0x01, 0x08}, "PCX"},
        {{0x0A, 0x00, 0x01, 0x0F}, "PCX"},
        {{0x0A, 0x06, 0x01, 0x08}, ""},
        {{0x0A, 0x05, 0x01, 0x10}, ""},
        {{0x0A, 0x05, 0x01}, ""},
        {{'B'}, ""},
        {{}, ""},
        {{'h', 'e', 'l', 'l', 'o'}, ""},
    };
    const std::string Path = TempFile("identify.bin");
    for (const Case &C : Cases) {
        WriteBytes(Path, C.Head);
        // Five bytes hold the longest names, four letters and the terminator. The filler shows
        // whether an unrecognised file really clears the buffer: if the function left it alone,
        // "xxxx" would remain where the empty string is expected.
        char Type[5] = "xxxx";
        testing::internal::CaptureStderr();
        const int Found = IdentifyImageType(Type, Path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_STREQ(Type, C.Type) << "file of " << C.Head.size() << " bytes";
        EXPECT_EQ(Found, C.Type[0] ? 1 : 0) << C.Type;
    }
    // A file that cannot be opened behaves like an unrecognised one: the name is cleared and the
    // result is 0.
    char Type[5] = "xxxx";
    EXPECT_EQ(IdentifyImageType(Type, TempFile("does-not-exist").c_str()), 0);
    EXPECT_STREQ(Type, "");
}

TEST(ReadImage, RefusesWhatItCannotRead)
{
    const std::string Gif = TempFile("picture.gif"), Text = TempFile("notes.txt"),
                      Empty = TempFile("empty.png"), Missing = TempFile("missing.bmp");
    WriteBytes(Gif, {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'});
    WriteBytes(Text, {'0', '.', '5', ' ', '1', '\n'});
    WriteBytes(Empty, {});
    const std::string Apology = "\nSorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS reading is supported.\n";
    struct Case {
        std::string Path, Err;
    };
    const Case Cases[] = {
        {Gif, "File \"" + Gif + "\" is a GIF image." + Apology},
        {Text, "File \"" + Text + "\" is an unrecognized format." + Apology},
        {Empty, "File \"" + Empty + "\" is an unrecognized format." + Apology},
        {Missing, "Unable to open file \"" + Missing + "\".\n"},
    };
    for (const Case &C : Cases) {
        ReadResult R = Read(C.Path, 273);
        EXPECT_EQ(R.Image, nullptr) << C.Path;
        EXPECT_EQ(R.Err, C.Err);
    }
}

// PNG data under a .bmp name must decode as PNG. Choosing the reader by extension would send these
// bytes to the BMP reader, which finds no BMP signature in them.
TEST(ReadImage, GoesByContentNotByName)
{
    const std::string Path = TempFile("really-a-png.bmp");
    WriteBytes(Path, ReadBytes(DataFile("im_rgb.png")));
    ReadResult R = Read(Path);
    ASSERT_NE(R.Image, nullptr) << R.Err;
    EXPECT_EQ(R.Width, 4);
    EXPECT_EQ(R.Height, 3);
    EXPECT_EQ(AsPixels(R.Image.get(), 4, 3), SourceRgb);
}

// A FIFO gives its bytes once: the reader opens it once and decodes what it read from it.
TEST(ReadImage, FifoIsOpenedOnce)
{
    struct Case {
        const char *Name;
        Pixels Expected;
    };
    // TIFF data is reached through offsets, which a pipe cannot jump to, so these cases pass only
    // if the bytes are held before decoding. PNG and BMP take the same route with their own
    // readers.
    const Case Cases[] = {
        {"im_rgb.png", SourceRgb},
        {"im_24.bmp", SourceRgb},
        {"im_gray.tif", GrayPixels(SourceGray, 12)},
    };
    const std::string Path = TempFile("input.fifo");
    for (const Case &C : Cases) {
        const Bytes File = ReadBytes(DataFile(C.Name));
        FifoFeeder Feeder(Path, std::string(File.begin(), File.end()));
        ASSERT_TRUE(Feeder.Made()) << Path;
        ReadResult R = Read(Path);
        ASSERT_NE(R.Image, nullptr) << C.Name << ": " << R.Err;
        // Reading from a pipe must be as quiet as reading from a file, so even a successful read
        // with a message on stderr fails here.
        EXPECT_EQ(R.Err, "") << C.Name;
        ASSERT_EQ(R.Width, 4);
        ASSERT_EQ(R.Height, 3);
        EXPECT_EQ(AsPixels(R.Image.get(), 4, 3), C.Expected) << C.Name;
    }
}

// What cannot seek is held in memory, up to a bound: one byte more is refused.
TEST(ReadImage, StreamLongerThanTheBoundIsRefused)
{
    const std::string Path = TempFile("long.fifo");
    // The two letters and the MAX_STREAM_INPUT_BYTES - 1 bytes after them make a stream of
    // MAX_STREAM_INPUT_BYTES + 1, the shortest one over the bound. It begins with a BMP signature,
    // so an unrecognised format cannot be what stops it.
    FifoFeeder Feeder(Path, "BM", (size_t)MAX_STREAM_INPUT_BYTES - 1);
    ASSERT_TRUE(Feeder.Made()) << Path;
    ReadResult R = Read(Path);
    EXPECT_EQ(R.Image, nullptr);
    EXPECT_EQ(R.Err, "Input \"" + Path + "\" is longer than " + std::to_string(MAX_STREAM_INPUT_BYTES) +
                         " bytes, the most read from a pipe or device.\n" + FailedToRead(Path));
}

// The picture itself is valid and only the number 3, which is no element type, is at fault. Here
// the result is null without a word on stderr, not even the usual closing line.
TEST(ReadImage, InvalidElementTypeGivesNullQuietly)
{
    ReadResult R = Read(DataFile("im_rgb.png"), 3 | PIXFMT_PLANAR);
    EXPECT_EQ(R.Image, nullptr);
    EXPECT_EQ(R.Err, "");
}

TEST(WriteImage, FormatFollowsTheExtension)
{
    const Pixels P = {{10, 20, 30, 255}, {40, 50, 60, 255}};
    struct Case {
        const char *Name, *Type;
    };
    // Letter case does not matter, the last extension decides ("c.png.bmp" is a BMP), and a name
    // that is nothing but ".bmp" counts as having one.
    const Case Cases[] = {
        {"a.bmp", "BMP"},    {"b.BMP", "BMP"},    {".bmp", "BMP"},   {"c.png.bmp", "BMP"},
        {"d.png", "PNG"},    {"e.PNG", "PNG"},    {"f.jpg", "JPEG"}, {"g.JPG", "JPEG"},
        {"h.jpeg", "JPEG"},  {"i.Jpeg", "JPEG"},  {"j.tif", "TIFF"}, {"k.TiF", "TIFF"},
        {"l.tiff", "TIFF"},
    };
    for (const Case &C : Cases) {
        const std::string Path = TempFile(C.Name);
        std::string Err;
        ASSERT_EQ(WritePixels(P, 2, 1, Path, 90, &Err), 1) << C.Name << ": " << Err;
        EXPECT_EQ(Err, "") << C.Name;
        char Type[5];
        // The written bytes are identified by their signature, so the test would notice a file
        // with the right name and the wrong content.
        IdentifyImageType(Type, Path.c_str());
        EXPECT_STREQ(Type, C.Type) << C.Name;
    }
}

TEST(WriteImage, UnknownExtensionsCreateNoFile)
{
    const std::string Sorry = "Sorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS writing is supported.\n";
    const std::string Unknown = "Unable to determine format from extension.\n";
    struct Case {
        const char *Name, *Reason;
    };
    const Case Cases[] = {
        {"a.gif", "GIF is not supported.  "}, {"b.GIF", "GIF is not supported.  "},
        {"c.Mng", "MNG is not supported.  "}, {"d.pcx", "PCX is not supported.  "},
        {"e.txt", nullptr},                   {"bmp", nullptr},
        {"f", nullptr},                       {"g.bmpx", nullptr},
        {"gif", nullptr},                     {"h.jpe", nullptr},
    };
    const Pixels P = {{1, 2, 3, 255}};
    for (const Case &C : Cases) {
        // Relative names, so that the three-character cases really are three characters long.
        std::string Err;
        EXPECT_EQ(WritePixels(P, 1, 1, C.Name, 90, &Err), 0) << C.Name;
        EXPECT_EQ(Err, std::string("Failed to write \"") + C.Name + "\".\n" +
                           (C.Reason ? C.Reason : Unknown) + Sorry);
        EXPECT_FALSE(FileExists(C.Name)) << C.Name;
    }
}

TEST(WriteImage, Failures)
{
    Pixels P = {{1, 2, 3, 255}};
    const std::string Png = TempFile("failures.png");
    struct Case {
        void *Image;
        int Width, Height;
        std::string Path, Err;
    };
    const std::string NoDir = TempFile("no-such-dir/x.png");
    // A zero width, a negative height and a null pointer are reported alike, as a null image. The
    // last case has valid pixels and fails on opening the file; it prints only that message,
    // without the "Failed to write" line.
    const Case Cases[] = {
        {P.data(), 0, 5, Png, "Null image.\nFailed to write \"" + Png + "\".\n"},
        {P.data(), 1, -1, Png, "Null image.\nFailed to write \"" + Png + "\".\n"},
        {nullptr, 1, 1, Png, "Null image.\nFailed to write \"" + Png + "\".\n"},
        {P.data(), 1, 1, NoDir, "Unable to write to file \"" + NoDir + "\".\n"},
    };
    for (const Case &C : Cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(WriteImage(C.Image, C.Width, C.Height, C.Path.c_str(), 0, 90), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), C.Err);
    }
    // The three refused calls must not leave even an empty file behind.
    EXPECT_FALSE(FileExists(Png));

    // An invalid element type fails without a message, and nothing is created on disk.
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriteImage(P.data(), 1, 1, Png.c_str(), 3, 90), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(FileExists(Png));
}

// A full disk must show as a failed write, with its reason, also where the bytes only leave the
// stream buffer when the file is closed.
TEST(WriteImage, FullDiskIsAFailure)
{
    if (!FileExists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // Small enough to sit in the stream buffer until the end.
    const Pixels P(8 * 8, Rgba{10, 20, 30, 255});
    for (const char *Ext : {".bmp", ".png", ".jpg"}) {
        const std::string Link = TempFile(std::string("full") + Ext);
        unlink(Link.c_str());
        ASSERT_EQ(symlink("/dev/full", Link.c_str()), 0);
        std::string Err;
        EXPECT_EQ(WritePixels(P, 8, 8, Link, 90, &Err), 0) << Ext;
        // The device behind the link is the file that cannot be written.
        const std::string Tail = "Unable to write to file \"/dev/full\": No space left on device.\n"
                                 "Failed to write \"" + Link + "\".\n";
        ASSERT_GE(Err.size(), Tail.size()) << Ext << ": " << Err;
        EXPECT_EQ(Err.substr(Err.size() - Tail.size()), Tail) << Ext;
        if (std::string(Ext) == ".bmp") {
            EXPECT_EQ(Err, "Error during write to file.\n" + Tail);
        }
        unlink(Link.c_str());
    }
}

TEST(WriteImage, JpegQualityMattersForJpegOnly)
{
    Pixels P;
    // Three channels that change at different rates, 64 pixels without a repeated colour, give
    // JPEG quantisation something to lose. A flat picture could come out the same at quality 10
    // and 100.
    for (int i = 0; i < 64; i++)
        P.push_back({(uint8_t)(i * 4), (uint8_t)(255 - i * 3), (uint8_t)(i * i % 256), 255});
    for (const char *Ext : {".bmp", ".png", ".tif"}) {
        const std::string A = TempFile(std::string("qa") + Ext), B = TempFile(std::string("qb") + Ext);
        ASSERT_EQ(WritePixels(P, 8, 8, A, 5), 1);
        ASSERT_EQ(WritePixels(P, 8, 8, B, 95), 1);
        EXPECT_EQ(ReadBytes(A), ReadBytes(B)) << Ext;
    }
    const std::string Q100 = TempFile("q100.jpg"), Q150 = TempFile("q150.jpg"),
                      Q10 = TempFile("q10.jpg"), Q0 = TempFile("q0.jpg");
    // Quality 150 must produce the same bytes as 100, so values above the range are clamped.
    // Quality 10 proves that the setting has an effect at all, and 0 must still give a file that
    // can be read.
    ASSERT_EQ(WritePixels(P, 8, 8, Q100, 100), 1);
    ASSERT_EQ(WritePixels(P, 8, 8, Q150, 150), 1);
    ASSERT_EQ(WritePixels(P, 8, 8, Q10, 10), 1);
    ASSERT_EQ(WritePixels(P, 8, 8, Q0, 0), 1);
    EXPECT_EQ(ReadBytes(Q100), ReadBytes(Q150));
    EXPECT_NE(ReadBytes(Q100), ReadBytes(Q10));
    ReadResult R = Read(Q0);
    EXPECT_NE(R.Image, nullptr) << R.Err;
}

// Every writer, with the program's own planar float descriptors; lossless formats come back
// bit-identical, alpha included where the format keeps it.
TEST(WriteImage, RoundTripsThroughEveryWriter)
{
    const int W = 4, H = 3;
    // Planar layout: channel k of pixel i sits at i + 12 * k, with alpha as the last plane. Bytes
    // are divided by 255.0f, the same single-precision division the read conversion is held to, so
    // that the values can be compared for equality later.
    std::vector<float> Planes(W * H * 4);
    for (int i = 0; i < W * H; i++) {
        for (int k = 0; k < 3; k++)
            Planes[i + W * H * k] = (float)SourceRgb[i][k] / 255.0f;
        Planes[i + W * H * 3] = (float)SourceAlphas[i] / 255.0f;
    }
    struct Case {
        const char *Name;
        int Format;
        bool KeepsAlpha;
    };
    // Both descriptors mean planar floats in row order; 273 has three planes and 257 a fourth for
    // alpha. With 273 the alpha plane in the buffer is simply not looked at.
    const Case Cases[] = {
        {"rt.bmp", 273, false},      {"rt.png", 273, false},      {"rt.tif", 273, false},
        {"rt-alpha.png", 257, true}, {"rt-alpha.tif", 257, true},
    };
    for (const Case &C : Cases) {
        const std::string Path = TempFile(C.Name);
        testing::internal::CaptureStderr();
        ASSERT_EQ(WriteImage(Planes.data(), W, H, Path.c_str(), C.Format, 100), 1) << C.Name;
        testing::internal::GetCapturedStderr();
        // Reading back with 257 always yields 4 * 12 = 48 floats, whatever was written, so one
        // loop serves all cases. Where no alpha was stored, the last twelve must be exactly 1.
        ReadResult R = Read(Path, 257);
        ASSERT_NE(R.Image, nullptr) << C.Name << R.Err;
        ASSERT_EQ(R.Width, W);
        ASSERT_EQ(R.Height, H);
        const float *Back = (const float *)R.Image.get();
        for (int i = 0; i < W * H * 4; i++) {
            const bool Alpha = i >= W * H * 3;
            const float Expected = Alpha && !C.KeepsAlpha ? 1.0f : Planes[i];
            EXPECT_EQ(Back[i], Expected) << C.Name << " element " << i;
        }
    }
}

/* ---------------------------------------------------------------------------------------------
 * Pixel formats
 * ------------------------------------------------------------------------------------------- */

// Independent statement of the layout rules: channel k of pixel (x, y) and which RGBA byte it
// holds (-1 for the luma).
struct Reference {
    int Channels;
    // Position of an element, counted in elements and not in bytes. For a 3 x 2 picture with three
    // channels, channel 2 of pixel (1, 1) is at 2 + 1 * 3 + 1 * 9 = 14 when interleaved by rows,
    // at 2 + 1 * 6 + 1 * 3 = 11 when interleaved by columns, and at 2 * 6 + 1 + 1 * 3 = 16 when
    // planar by rows.
    size_t Index(int Format, int W, int H, int x, int y, int k) const
    {
        const bool Planar = Format & PIXFMT_PLANAR;
        const size_t Pixel = Planar ? 1 : Channels, Plane = Planar ? (size_t)W * H : 1;
        const bool Columns = Format & PIXFMT_COLUMN_MAJOR;
        const size_t ColumnStep = Columns ? H * Pixel : Pixel, RowStep = Columns ? Pixel : W * Pixel;
        return k * Plane + x * ColumnStep + y * RowStep;
    }
};

// The alpha-first flag counts only with four channels; with three, only the swap of red and blue
// matters. Both flags together reverse the order to alpha, blue, green, red.
int SourceByte(int Format, int Channels, int k)
{
    if (Channels == 1)
        return -1;
    const bool Swap = Format & PIXFMT_SWAP_RB;
    if (Channels == 4 && (Format & PIXFMT_ALPHA_FIRST)) {
        const int Order[4] = {3, 0, 1, 2}, Swapped[4] = {3, 2, 1, 0};
        return Swap ? Swapped[k] : Order[k];
    }
    const int Order[4] = {0, 1, 2, 3}, Swapped[4] = {2, 1, 0, 3};
    return Swap ? Swapped[k] : Order[k];
}

// States the value an element must have, in the precision of its own type, because the tests
// compare for equality. The parentheses fix the order of the additions and the casts round the
// weights before they are used; a different order may change the last bit. In 8 bits the luma is
// rounded to nearest: red gives 0.299 * 255 = 76.245, plus 0.5, cut to 76.
double ExpectedElement(int Type, const Rgba &P, int Byte)
{
    if (Byte >= 0) {
        if (Type == PIXFMT_UINT8)
            return P[Byte];
        if (Type == PIXFMT_FLOAT32)
            return (float)P[Byte] / 255.0f;
        return P[Byte] / 255.0;
    }
    if (Type == PIXFMT_UINT8)
        return (int)(((0.299f * P[0] + 0.587f * P[1]) + 0.114f * P[2]) + 0.5f);
    if (Type == PIXFMT_FLOAT32)
        return ((float)P[0] * (float)(0.299 / 255) + (float)P[1] * (float)(0.587 / 255)) +
               (float)P[2] * (float)(0.114 / 255);
    return (P[0] * (0.299 / 255) + P[1] * (0.587 / 255)) + P[2] * (0.114 / 255);
}

// Widening a byte or a float to double is exact, so equality of the returned values means equality
// of the stored elements.
double ElementAt(const void *Block, int Type, size_t Index)
{
    if (Type == PIXFMT_UINT8)
        return ((const uint8_t *)Block)[Index];
    if (Type == PIXFMT_FLOAT32)
        return ((const float *)Block)[Index];
    return ((const double *)Block)[Index];
}

// Every descriptor on a non-square picture: the read conversion puts each element where the layout
// rules say, and the write conversion turns the block back into the RGBA it came from.
TEST(PixelFormat, EveryDescriptorReadsAndWritesBack)
{
    const int W = 3, H = 2;
    const Pixels Picture = {{255, 0, 0, 255}, {12, 34, 56, 78}, {0, 0, 255, 0},
                            {200, 100, 50, 128}, {7, 7, 7, 255}, {1, 254, 128, 9}};
    // The four channel sets meet three element types and sixteen combinations of the other flags,
    // 192 descriptors in all. The last set shows that gray together with the no-alpha flag is
    // still a single channel.
    const int Channels[] = {0, PIXFMT_NO_ALPHA, PIXFMT_GRAY, PIXFMT_GRAY | PIXFMT_NO_ALPHA};
    for (int Type : {PIXFMT_UINT8, PIXFMT_FLOAT32, PIXFMT_FLOAT64})
        for (int Set : Channels)
            for (int Extra = 0; Extra < 16; Extra++) {
                const int Format = Type | Set | (Extra & 1 ? PIXFMT_SWAP_RB : 0) |
                                   (Extra & 2 ? PIXFMT_ALPHA_FIRST : 0) |
                                   (Extra & 4 ? PIXFMT_PLANAR : 0) |
                                   (Extra & 8 ? PIXFMT_COLUMN_MAJOR : 0);
                const int Ch = (Set & PIXFMT_GRAY) ? 1 : (Set & PIXFMT_NO_ALPHA) ? 3 : 4;
                Pixels In = Picture;
                // ConvertFromRgba takes this buffer over, so it must come from malloc and is not
                // freed here; only the returned block gets an owner.
                uint8_t *Buffer = (uint8_t *)malloc(W * H * 4);
                memcpy(Buffer, In.data(), W * H * 4);
                Block Out(ConvertFromRgba(Buffer, W, H, Format));
                ASSERT_NE(Out, nullptr) << Format;
                const Reference Ref{Ch};
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++)
                        for (int k = 0; k < Ch; k++)
                            EXPECT_EQ(ElementAt(Out.get(), Type, Ref.Index(Format, W, H, x, y, k)),
                                      ExpectedElement(Type, Picture[x + W * y], SourceByte(Format, Ch, k)))
                                << "format " << Format << " pixel " << x << "," << y << " channel " << k;
                // The filler 0xAA occurs nowhere in the picture, so a byte that the write
                // conversion leaves out shows up in the comparison.
                Pixels Back(W * H, Rgba{0xAA, 0xAA, 0xAA, 0xAA});
                ASSERT_EQ(ConvertToRgba(Back[0].data(), Out.get(), W, H, Format), 1);
                for (int i = 0; i < W * H; i++) {
                    Rgba Expected = Picture[i];
                    // What cannot survive the trip: a gray picture comes back as its luma in all
                    // three colours with alpha 255, and three channels come back with alpha 255.
                    // With four channels the original returns unchanged, also where alpha is 0.
                    if (Ch == 1) {
                        const double E = ExpectedElement(Type, Picture[i], -1);
                        // An 8-bit luma was already rounded when it was read. Float and double
                        // lumas keep their fraction and are rounded only here, each in its own
                        // precision, so the last step must not be shared between the types.
                        const uint8_t L = Type == PIXFMT_UINT8     ? (uint8_t)E
                                          : Type == PIXFMT_FLOAT32 ? (uint8_t)(int)((float)E * 255.0f + 0.5f)
                                                                   : (uint8_t)(int)(E * 255.0 + 0.5);
                        Expected = {L, L, L, 255};
                    } else if (Ch == 3) {
                        Expected[3] = 255;
                    }
                    EXPECT_EQ(Back[i], Expected) << "format " << Format << " pixel " << i;
                }
            }
}

TEST(PixelFormat, LayoutExamples)
{
    // 2 x 1 read with 273: planes R0 R1, G0 G1, B0 B1, with and without column order.
    for (int Format : {273, 273 | PIXFMT_COLUMN_MAJOR}) {
        uint8_t *Two = (uint8_t *)malloc(8);
        const uint8_t Src[8] = {255, 0, 51, 9, 0, 102, 255, 9};
        memcpy(Two, Src, 8);
        // With a height of 1 the step from column to column is 1 in either order, so both
        // descriptors must give the same six floats. The two alpha bytes of 9 are dropped.
        Block Out(ConvertFromRgba(Two, 2, 1, Format));
        const float *F = (const float *)Out.get();
        const float Expected[6] = {1.0f, 0.0f, 0.0f, 0.4f, 0.2f, 1.0f};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(F[i], Expected[i]) << i;
    }
    // 3 x 2 gray, column order: (0,0), (0,1), (1,0), (1,1), (2,0), (2,1).
    uint8_t *Six = (uint8_t *)malloc(24);
    for (int i = 0; i < 6; i++)
        memset(Six + 4 * i, 10 * (i + 1), 4); // row order values 10 20 30 / 40 50 60
    // All four bytes of a pixel are equal, so its luma is that same value and the result shows
    // nothing but the order of the elements.
    Block Gray(ConvertFromRgba(Six, 3, 2, PIXFMT_GRAY | PIXFMT_COLUMN_MAJOR));
    const uint8_t *G = (const uint8_t *)Gray.get();
    EXPECT_EQ(Bytes(G, G + 6), (Bytes{10, 40, 20, 50, 30, 60}));
    // Alpha first has no effect on three channels.
    uint8_t *One = (uint8_t *)malloc(4);
    const uint8_t Px[4] = {1, 2, 3, 4};
    memcpy(One, Px, 4);
    Block Rgb(ConvertFromRgba(One, 1, 1, PIXFMT_NO_ALPHA | PIXFMT_ALPHA_FIRST));
    EXPECT_EQ(Bytes((const uint8_t *)Rgb.get(), (const uint8_t *)Rgb.get() + 3), (Bytes{1, 2, 3}));
}

TEST(PixelFormat, LumaValues)
{
    struct Case {
        Rgba P;
        uint8_t Luma8;
    };
    // The weights times 255 are 76.245, 149.685 and 29.07, which round to 76, 150 and 29.
    const Case Cases[] = {
        {{255, 255, 255, 255}, 255}, {{0, 0, 0, 255}, 0}, {{255, 0, 0, 255}, 76},
        {{0, 255, 0, 255}, 150},     {{0, 0, 255, 255}, 29},
    };
    for (const Case &C : Cases) {
        for (int Type : {PIXFMT_UINT8, PIXFMT_FLOAT32, PIXFMT_FLOAT64}) {
            uint8_t *Buffer = (uint8_t *)malloc(4);
            memcpy(Buffer, C.P.data(), 4);
            // The swap flag is set on purpose for a gray result, where it must have no effect. If
            // it exchanged the weights, pure red would give 29 instead of 76.
            Block Out(ConvertFromRgba(Buffer, 1, 1, Type | PIXFMT_GRAY | PIXFMT_SWAP_RB));
            if (Type == PIXFMT_UINT8)
                EXPECT_EQ(*(const uint8_t *)Out.get(), C.Luma8);
            else if (Type == PIXFMT_FLOAT32)
                EXPECT_EQ(*(const float *)Out.get(), ExpectedElement(Type, C.P, -1));
            else
                EXPECT_EQ(*(const double *)Out.get(), ExpectedElement(Type, C.P, -1));
        }
    }
    // White is exactly 1 in single precision; red is 255 times the rounded red weight.
    uint8_t *White = (uint8_t *)malloc(8);
    const uint8_t Src[8] = {255, 255, 255, 255, 255, 0, 0, 255};
    memcpy(White, Src, 8);
    Block Out(ConvertFromRgba(White, 2, 1, 385));
    EXPECT_EQ(((const float *)Out.get())[0], 1.0f);
    EXPECT_EQ(((const float *)Out.get())[1], 255.0f * (float)(0.299 / 255.0));
    // Every gray level maps to itself in 8 bits.
    for (int v = 0; v < 256; v++) {
        uint8_t *Px = (uint8_t *)malloc(4);
        memset(Px, v, 4);
        // The weights add up to 1, and the 0.5 added before truncation absorbs the small error of
        // the float sum, so no level slips to the one below.
        Block L(ConvertFromRgba(Px, 1, 1, PIXFMT_GRAY));
        EXPECT_EQ(*(const uint8_t *)L.get(), v);
    }
}

TEST(PixelFormat, Quantisation)
{
    const float Nan = std::numeric_limits<float>::quiet_NaN();
    const float Inf = std::numeric_limits<float>::infinity();
    // Values are clamped to 0..1 and then rounded by adding 0.5 and truncating: 0.5 gives 127.5 +
    // 0.5 = 128, 0.002 gives 0.51 + 0.5, cut to 1, and 0.0019 gives 0.4845 + 0.5, cut to 0. NaN
    // must come out as 0; it fails every comparison, so a clamp has to be written with that in
    // mind.
    const float Values[] = {-0.5f, 0.0f, 0.5f, 1.0f, 7.0f, 0.002f, 0.0019f, Nan, -0.0f, Inf, -Inf, 1.0001f, 1.2f};
    const uint8_t Expected[] = {0, 0, 128, 255, 255, 1, 0, 0, 0, 255, 0, 255, 255};
    const size_t N = sizeof Values / sizeof Values[0];
    std::vector<float> F(Values, Values + N);
    // The doubles are the same floats widened, so both passes test identical values.
    std::vector<double> D(F.begin(), F.end());
    for (int Type : {PIXFMT_FLOAT32, PIXFMT_FLOAT64}) {
        Pixels Out(N);
        const void *In = Type == PIXFMT_FLOAT32 ? (const void *)F.data() : (const void *)D.data();
        ASSERT_EQ(ConvertToRgba(Out[0].data(), In, (int)N, 1, Type | PIXFMT_GRAY), 1);
        for (size_t i = 0; i < N; i++)
            EXPECT_EQ(Out[i], (Rgba{Expected[i], Expected[i], Expected[i], 255})) << Type << " value " << Values[i];
    }
    // Every byte survives a float and a double round trip.
    for (int Type : {PIXFMT_FLOAT32, PIXFMT_FLOAT64}) {
        uint8_t *All = (uint8_t *)malloc(256 * 4);
        // All four bytes take the value v, so the 256 pixels cover each level in the colours and
        // in alpha.
        for (int v = 0; v < 256; v++)
            memset(All + 4 * v, v, 4);
        Block Out(ConvertFromRgba(All, 16, 16, Type));
        Pixels Back(256);
        ASSERT_EQ(ConvertToRgba(Back[0].data(), Out.get(), 16, 16, Type), 1);
        for (int v = 0; v < 256; v++)
            EXPECT_EQ(Back[v], (Rgba{(uint8_t)v, (uint8_t)v, (uint8_t)v, (uint8_t)v})) << Type;
    }
    uint8_t *Buffer = (uint8_t *)malloc(4);
    EXPECT_EQ(ConvertFromRgba(Buffer, 1, 1, 3), nullptr); // and Buffer is released
    Pixels Out(1);
    // The write conversion signals the invalid element type by its result of 0.
    EXPECT_EQ(ConvertToRgba(Out[0].data(), F.data(), 1, 1, 3 | PIXFMT_GRAY), 0);
}

/* ---------------------------------------------------------------------------------------------
 * GetImagePalette
 * ------------------------------------------------------------------------------------------- */

struct PaletteScan {
    std::unique_ptr<uint32_t, FreeDeleter> Palette;
    int Count = 0, Color = 0, Alpha = 0;
};

// Treats the pixels as a picture one row high. An empty vector has no first element to point at,
// so a null pointer and a width of 0 are passed instead.
PaletteScan Scan(const Pixels &P)
{
    PaletteScan S;
    S.Palette.reset(GetImagePalette(&S.Count, &S.Color, &S.Alpha, P.empty() ? nullptr : P[0].data(),
                                    (int)P.size(), 1));
    return S;
}

// Red in the lowest byte, alpha in the highest: {1, 2, 3, 255} becomes 0xFF030201. The cast is
// needed because shifting 255 by 24 bits does not fit a signed int.
uint32_t Word(const Rgba &P) { return P[0] | P[1] << 8 | P[2] << 16 | (uint32_t)P[3] << 24; }

TEST(GetImagePalette, DistinctWordsInOrderOfAppearance)
{
    Pixels P;
    // The grays fall from 255 to 0, so a palette sorted by value would not pass for one in order
    // of appearance. The repeated pixel after them must not count, which keeps the total at 256,
    // still allowed.
    for (int i = 0; i < 256; i++)
        P.push_back({(uint8_t)(255 - i), (uint8_t)(255 - i), (uint8_t)(255 - i), 255});
    P.push_back(P[5]);
    PaletteScan S = Scan(P);
    ASSERT_NE(S.Palette, nullptr);
    EXPECT_EQ(S.Count, 256);
    EXPECT_EQ(S.Color, 0);
    EXPECT_EQ(S.Alpha, 0);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(S.Palette.get()[i], Word(P[i]));

    // One more colour gives the palette up; pixels after that still count for the flags.
    P.push_back({1, 2, 3, 255});
    // This pixel comes after the palette has been given up and is the only one with an alpha below
    // 255, so the alpha flag proves that the scan went on to the end.
    P.push_back({9, 9, 9, 0});
    S = Scan(P);
    EXPECT_EQ(S.Palette, nullptr);
    EXPECT_EQ(S.Count, -1);
    EXPECT_EQ(S.Color, 1);
    EXPECT_EQ(S.Alpha, 1);

    // Entries are whole RGBA words: the same gray with alpha 255 and 254 makes two of them, and
    // 254 is enough to set the alpha flag.
    S = Scan({{5, 5, 5, 255}, {5, 5, 5, 254}, {5, 5, 5, 255}});
    ASSERT_NE(S.Palette, nullptr);
    EXPECT_EQ(S.Count, 2);
    EXPECT_EQ(S.Color, 0);
    EXPECT_EQ(S.Alpha, 1);

    // Without a picture the palette is absent and both flags are set, the same answer as for a
    // picture that needs colour and alpha.
    S = Scan({});
    EXPECT_EQ(S.Palette, nullptr);
    EXPECT_EQ(S.Count, -1);
    EXPECT_EQ(S.Color, 1);
    EXPECT_EQ(S.Alpha, 1);
}

/* ---------------------------------------------------------------------------------------------
 * BMP reading: files built byte by byte
 * ------------------------------------------------------------------------------------------- */

void Put16(Bytes &B, uint32_t V)
{
    // Low byte first, as BMP stores its numbers. Bits above the sixteenth are dropped.
    B.push_back((uint8_t)V);
    B.push_back((uint8_t)(V >> 8));
}
// Signed fields come in through a cast, so a height of -2 is stored in two's complement as FE FF
// FF FF.
void Put32(Bytes &B, uint32_t V)
{
    Put16(B, V & 0xFFFF);
    Put16(B, V >> 16);
}

// A BMP file as the tests describe it. The info header is written in its 40-byte layout, cut or
// padded to InfoSize; masks go inside a header of 52 bytes or more, else right behind it.
struct BmpFile {
    // Counts its own four bytes. Build writes this number separately from the rest of the header,
    // hence the "InfoSize - 4" there.
    uint32_t InfoSize = 40;
    int32_t Width = 1, Height = 1;
    uint16_t Planes = 1, Bits = 24;
    // The values used are 0 for none, 1 for RLE8, 2 for RLE4 and 3 for bit fields. ColorsUsed 0
    // leaves the number of palette entries to the bit depth.
    uint32_t Compression = 0, ColorsUsed = 0;
    std::vector<uint32_t> Masks;
    std::vector<std::array<uint8_t, 3>> Palette; // R, G, B
    Bytes Data;

    // Puts together everything between the size field and the pixel data first, then derives the
    // sizes and the offset in the file header from its length. The fields are written as given,
    // without checks, so that invalid files can be made too; only the lengths and the offset
    // always follow the real content.
    Bytes Build() const
    {
        Bytes Info;
        // The 12-byte core header has 16-bit sizes and no fields for compression or colours, and
        // its palette entries are three bytes long instead of four.
        if (InfoSize == 12) {
            Put16(Info, (uint32_t)Width);
            Put16(Info, (uint32_t)Height);
            Put16(Info, Planes);
            Put16(Info, Bits);
        } else {
            Put32(Info, (uint32_t)Width);
            Put32(Info, (uint32_t)Height);
            Put16(Info, Planes);
            Put16(Info, Bits);
            Put32(Info, Compression);
            Put32(Info, (uint32_t)Data.size());
            Put32(Info, 2835);
            Put32(Info, 2835);
            Put32(Info, ColorsUsed);
            Put32(Info, 0);
            if (InfoSize > 40)
                for (uint32_t M : Masks)
                    Put32(Info, M);
            // Cuts or zero-fills the header to its stated size: 11 leaves 7 bytes, 108 gives 104.
            // A 52-byte header with three masks is 36 + 12 = 48 long and needs no filling. Sizes
            // below 4 give 0, as the unsigned subtraction would wrap.
            Info.resize(InfoSize >= 4 ? InfoSize - 4 : 0, 0);
            // For the 40-byte header the masks must be added after the resize, which would
            // otherwise cut them off again.
            if (InfoSize <= 40)
                for (uint32_t M : Masks)
                    Put32(Info, M);
        }
        for (const auto &E : Palette) {
            Info.push_back(E[2]);
            Info.push_back(E[1]);
            Info.push_back(E[0]);
            if (InfoSize != 12)
                Info.push_back(0);
        }
        Bytes File = {'B', 'M'};
        Put32(File, (uint32_t)(18 + Info.size() + Data.size()));
        Put32(File, 0);
        // The 18 is the 14-byte file header plus the size field of the info header. With 36 more
        // header bytes the pixels begin at 54; the six-colour palette moves them to 54 + 24 = 78.
        Put32(File, (uint32_t)(18 + Info.size()));
        Put32(File, InfoSize);
        File.insert(File.end(), Info.begin(), Info.end());
        File.insert(File.end(), Data.begin(), Data.end());
        return File;
    }
};

// The last two entries have three different components each, so an exchange of red and blue in the
// palette is noticed.
const std::vector<std::array<uint8_t, 3>> SixColours = {
    {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 8, 7}, {200, 100, 50}};

Rgba Opaque(const std::array<uint8_t, 3> &C) { return {C[0], C[1], C[2], 255}; }

// A bit field of Bits bits holding V, on the 0..255 scale of the picture.
uint8_t FullScale(unsigned V, int Bits) { return (uint8_t)std::lround(V * 255.0 / ((1u << Bits) - 1)); }

// The messages of a BMP file too short for its pixel data, and of one that exceeds the side limit.
const std::string BmpTruncated = "BMP file is truncated.\n";
const std::string SideLimit =
    "Image dimensions exceed the limit of " + std::to_string(MAX_IMAGE_SIZE) + " pixels on a side.\n";

// Fills in the six colours and their count. The values 6 and up are therefore outside the palette,
// and ColorsUsed has to be changed along with Palette when a test replaces it.
BmpFile Paletted(int Bits, uint32_t Compression, int Width, int Height, Bytes Data)
{
    BmpFile F;
    F.Bits = (uint16_t)Bits;
    F.Compression = Compression;
    F.Width = Width;
    F.Height = Height;
    F.Palette = SixColours;
    F.ColorsUsed = (uint32_t)SixColours.size();
    F.Data = std::move(Data);
    return F;
}

// For depths that store colours directly: no palette and a colour count of 0. Masks are placed by
// Build according to InfoSize.
BmpFile Direct(int Bits, int Width, int Height, Bytes Data, uint32_t Compression = 0,
               std::vector<uint32_t> Masks = {}, uint32_t InfoSize = 40)
{
    BmpFile F;
    F.Bits = (uint16_t)Bits;
    F.Width = Width;
    F.Height = Height;
    F.Data = std::move(Data);
    F.Compression = Compression;
    F.Masks = std::move(Masks);
    F.InfoSize = InfoSize;
    return F;
}

struct BmpCase {
    const char *Name;
    BmpFile File;
    // The sizes the reader must report. They are positive even where the file's own fields are
    // negative.
    int Width, Height;
    Pixels Expected; // rows top to bottom
};

std::vector<BmpCase> DecodingCases()
{
    const Rgba K = Opaque(SixColours[0]), R = Opaque(SixColours[1]), G = Opaque(SixColours[2]),
               B = Opaque(SixColours[3]), X = Opaque(SixColours[4]), Y = Opaque(SixColours[5]);
    BmpFile Core = Paletted(8, 0, 2, 1, {0, 255, 0, 0});
    Core.InfoSize = 12;
    Core.ColorsUsed = 0;
    Core.Palette.clear();
    for (int i = 0; i < 256; i++)
        Core.Palette.push_back({(uint8_t)i, (uint8_t)(255 - i), 7});
    BmpFile Many = Paletted(8, 0, 2, 1, {255, 1, 0, 0});
    Many.ColorsUsed = 300;
    Many.Palette.clear();
    for (int i = 0; i < 300; i++)
        Many.Palette.push_back({(uint8_t)i, 1, (uint8_t)(i >> 8)});
    BmpFile DefaultCount = Paletted(1, 0, 2, 1, {0x40, 0, 0, 0});
    DefaultCount.ColorsUsed = 0; // 2 to the power 1
    return {
        // 24 bits: B, G, R, rows bottom-up, padded to 4 bytes (width 1: 3 + 1).
        {"24-bit width 1", Direct(24, 1, 2, {3, 2, 1, 0, 6, 5, 4, 0}), 1, 2, {{4, 5, 6, 255}, {1, 2, 3, 255}}},
        {"24-bit width 3", Direct(24, 3, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}), 3, 1,
         {{3, 2, 1, 255}, {6, 5, 4, 255}, {9, 8, 7, 255}}},
        {"24-bit width 4 has no padding", Direct(24, 4, 2, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4,
                                                            5, 5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8}), 4, 2,
         {{5, 5, 5, 255}, {6, 6, 6, 255}, {7, 7, 7, 255}, {8, 8, 8, 255},
          {1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}, {4, 4, 4, 255}}},
        {"24-bit negative height is top-down", Direct(24, 1, -2, {3, 2, 1, 0, 6, 5, 4, 0}), 1, 2,
         {{1, 2, 3, 255}, {4, 5, 6, 255}}},
        {"24-bit core header", [] { BmpFile F = Direct(24, 1, 1, {3, 2, 1, 0}); F.InfoSize = 12; return F; }(),
         1, 1, {{1, 2, 3, 255}}},
        // A 16-byte header ends after the depth; the fields it lacks are 0, not the pixel bytes behind it.
        {"24-bit 16-byte header", Direct(24, 1, 1, {3, 2, 1, 0}, 0, {}, 16), 1, 1, {{1, 2, 3, 255}}},
        // 1 bit, width 9: 2 data bytes, 2 padding bytes; the last 7 bits are ignored.
        {"1-bit width 9", [] { BmpFile F = Paletted(1, 0, 9, 1, {0xB3, 0x7F, 0xEE, 0xEE}); return F; }(), 9, 1,
         {R, K, R, R, K, K, R, R, K}},
        {"1-bit colours used 0 means 2", DefaultCount, 2, 1, {K, R}},
        // 4 bits, width 3: pixel 2 is the high half of the second byte.
        {"4-bit width 3", Paletted(4, 0, 3, 2, {0x12, 0x3F, 0xEE, 0xEE, 0x45, 0x0F, 0xEE, 0xEE}), 3, 2,
         {X, Y, K, R, G, B}},
        {"8-bit rows", Paletted(8, 0, 2, 2, {1, 2, 0, 0, 3, 4, 0, 0}), 2, 2, {B, X, R, G}},
        {"8-bit negative height is top-down", Paletted(8, 0, 2, -2, {1, 2, 0, 0, 3, 4, 0, 0}), 2, 2, {R, G, B, X}},
        {"8-bit core header reads 256 three-byte entries", Core, 2, 1, {{0, 255, 7, 255}, {255, 0, 7, 255}}},
        {"8-bit with 300 colours reads the first 256", Many, 2, 1, {{255, 1, 0, 255}, {1, 1, 0, 255}}},
        // 16 bits without compression: 5-5-5, alpha 0; odd width adds 2 padding bytes. Every field
        // is scaled to 0..255, so that all ones is 255.
        {"16-bit 555", Direct(16, 1, 2, {0xFF, 0x7F, 0, 0, 0x1F, 0x7C, 0, 0}), 1, 2,
         {{255, 0, 255, 0}, {255, 255, 255, 0}}},
        {"32-bit without compression takes alpha from the fourth byte",
         Direct(32, 1, 1, {0x10, 0x20, 0x30, 0x40}), 1, 1, {{0x30, 0x20, 0x10, 0x40}}},
        {"16-bit 565 masks behind a 40-byte header",
         Direct(16, 2, 1, {0xFF, 0xFF, 0x00, 0xF8}, 3, {0xF800, 0x07E0, 0x001F}), 2, 1,
         {{255, 255, 255, 0}, {255, 0, 0, 0}}},
        // 0x8411: red 16 of 31, green 32 of 63, blue 17 of 31.
        {"16-bit 565 middle values are rounded to the nearest level",
         Direct(16, 1, 1, {0x11, 0x84, 0, 0}, 3, {0xF800, 0x07E0, 0x001F}), 1, 1,
         {{FullScale(16, 5), FullScale(32, 6), FullScale(17, 5), 0}}},
        {"16-bit 4444 masks in a 56-byte header",
         Direct(16, 1, 1, {0xC4, 0xF8, 0, 0}, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, 56), 1, 1,
         {{FullScale(8, 4), FullScale(12, 4), FullScale(4, 4), 255}}},
        {"32-bit masks in a 108-byte header",
         Direct(32, 1, 1, {0x11, 0x22, 0x33, 0x44}, 3, {0xFF, 0xFF00, 0xFF0000, 0xFF000000}, 108), 1, 1,
         {{0x11, 0x22, 0x33, 0x44}}},
        {"32-bit masks in a 52-byte header have no alpha",
         Direct(32, 1, 1, {0x11, 0x22, 0x33, 0x44}, 3, {0xFF0000, 0xFF00, 0xFF}, 52), 1, 1,
         {{0x33, 0x22, 0x11, 0}}},
        {"32-bit narrow and empty masks",
         Direct(32, 1, 1, {0xFF, 0xFF, 0xFF, 0xFF}, 3, {0x3, 0x0, 0xFFFFFFFF}), 1, 1, {{255, 0, 255, 0}}},
        {"32-bit 3-bit field", Direct(32, 1, 1, {0x05, 0, 0, 0}, 3, {0x7, 0x0, 0x0}), 1, 1,
         {{FullScale(5, 3), 0, 0, 0}}},
        // RLE8
        {"RLE8 run and end of bitmap", Paletted(8, 1, 4, 1, {3, 5, 0, 1}), 4, 1, {Y, Y, Y, K}},
        {"RLE8 end of line on every row, no end of bitmap", Paletted(8, 1, 4, 2, {2, 1, 0, 0, 4, 2, 0, 0}), 4, 2,
         {G, G, G, G, R, R, K, K}},
        {"RLE8 odd literal has a pad byte", Paletted(8, 1, 3, 1, {0, 3, 1, 2, 3, 0, 0, 1}), 3, 1, {R, G, B}},
        {"RLE8 even literal has none", Paletted(8, 1, 4, 1, {0, 4, 1, 2, 3, 4, 0, 1}), 4, 1, {R, G, B, X}},
        {"RLE8 delta", Paletted(8, 1, 4, 2, {0, 2, 1, 1, 7, 3, 0, 1}), 4, 2, {K, B, B, B, K, K, K, K}},
        {"RLE8 delta to the last row ends the image", Paletted(8, 1, 2, 2, {1, 1, 0, 2, 0, 2}), 2, 2, {K, K, R, K}},
        {"RLE8 run past the row end writes nothing", Paletted(8, 1, 2, 1, {2, 1, 2, 2, 0, 1}), 2, 1, {R, R}},
        // The literal stops at the row's end; its pad byte is still read (here the unread 03).
        {"RLE8 literal past the row end", Paletted(8, 1, 2, 1, {0, 3, 1, 2, 3, 0, 1}), 2, 1, {R, G}},
        // RLE4
        {"RLE4 run alternates halves", Paletted(4, 2, 5, 1, {5, 0x12, 0, 1}), 5, 1, {R, G, R, G, R}},
        {"RLE4 literal of 3 (2 bytes, no pad)", Paletted(4, 2, 3, 1, {0, 3, 0x12, 0x30, 0, 1}), 3, 1, {R, G, B}},
        {"RLE4 literal of 5 (3 bytes, pad)", Paletted(4, 2, 5, 1, {0, 5, 0x12, 0x34, 0x50, 0, 0, 1}), 5, 1,
         {R, G, B, X, Y}},
        {"RLE4 two rows", Paletted(4, 2, 2, 2, {2, 0x11, 0, 0, 1, 0x22, 0, 1}), 2, 2, {G, K, R, R}},
    };
}

TEST(ReadBmp, DecodesEveryLayout)
{
    const std::string Path = TempFile("decode.bmp");
    for (const BmpCase &C : DecodingCases()) {
        WriteBytes(Path, C.File.Build());
        ReadResult R = Read(Path);
        ASSERT_NE(R.Image, nullptr) << C.Name << ": " << R.Err;
        // Some cases are irregular yet accepted, such as a short last row or a run past the row's
        // end. They must decode without any message.
        EXPECT_EQ(R.Err, "") << C.Name;
        ASSERT_EQ(R.Width, C.Width) << C.Name;
        ASSERT_EQ(R.Height, C.Height) << C.Name;
        EXPECT_EQ(AsPixels(R.Image.get(), R.Width, R.Height), C.Expected) << C.Name;
    }
}

TEST(ReadBmp, Failures)
{
    const std::string &Size = SideLimit;
    const std::string Run = "Invalid BMP run-length data: a code moves outside the image.\n";
    auto Layout = [](int Bits, int Compression) {
        return "Unsupported BMP layout: " + std::to_string(Bits) + " bits per pixel with compression " +
               std::to_string(Compression) + ".\n";
    };
    auto Headers = [](uint64_t Bytes, uint32_t Offset) {
        return "BMP headers of " + std::to_string(Bytes) + " bytes do not fit before the pixel data at offset " +
               std::to_string(Offset) + ".\n";
    };
    auto PaletteCut = [](int Entries, uint32_t Offset) {
        return "BMP palette of " + std::to_string(Entries) + " entries does not fit before the pixel data at offset " +
               std::to_string(Offset) + ".\n";
    };
    auto Index = [](int Entries) {
        return "BMP pixel data holds a palette index beyond the " + std::to_string(Entries) +
               " entries of the palette.\n";
    };
    auto Negative = [](int64_t Width) {
        return "Invalid BMP width " + std::to_string(Width) + " (only a height may be negative).\n";
    };
    BmpFile Tiny = Direct(24, 1, 1, {1, 2, 3, 0});
    auto With = [](BmpFile F, auto Change) {
        Change(F);
        return F;
    };
    // The 32-bit field at offset At (10: data offset, 14: info header size) set to V.
    auto Patch32 = [](Bytes B, size_t At, uint32_t V) {
        for (size_t i = 0; i < 4; i++)
            B[At + i] = (uint8_t)(V >> (8 * i));
        return B;
    };
    auto Cut = [](Bytes B, size_t Count) {
        B.resize(B.size() - Count);
        return B;
    };
    Bytes CutHeader = Tiny.Build();
    CutHeader.resize(30);
    BmpFile NoPalette = Paletted(8, 0, 1, 1, {1, 0, 0, 0});
    NoPalette.Palette.clear();
    NoPalette.ColorsUsed = 0; // 256 entries, none of them in the file
    BmpFile TwoColours = Paletted(8, 0, 3, 1, {0, 1, 2, 0});
    TwoColours.ColorsUsed = 2; // the third index names no entry
    struct Case {
        const char *Name;
        Bytes File;
        std::string Err;
    };
    const Case Cases[] = {
        {"info header below 12", With(Tiny, [](BmpFile &F) { F.InfoSize = 11; }).Build(), "Invalid BMP info header.\n"},
        {"width 10001", With(Tiny, [](BmpFile &F) { F.Width = 10001; }).Build(), Size},
        {"height 10001", With(Tiny, [](BmpFile &F) { F.Height = 10001; }).Build(), Size},
        {"height -10001", With(Tiny, [](BmpFile &F) { F.Height = -10001; }).Build(), Size},
        {"height INT32_MIN", With(Tiny, [](BmpFile &F) { F.Height = INT32_MIN; }).Build(), Size},
        {"width INT32_MIN", With(Tiny, [](BmpFile &F) { F.Width = INT32_MIN; }).Build(), Negative(INT32_MIN)},
        {"negative width", With(Tiny, [](BmpFile &F) { F.Width = -1; }).Build(), Negative(-1)},
        {"core width 65535", With(Tiny, [](BmpFile &F) { F.InfoSize = 12; F.Width = 65535; }).Build(), Size},
        {"zero width", With(Tiny, [](BmpFile &F) { F.Width = 0; }).Build(), "Image has zero width or height.\n"},
        {"zero height", With(Tiny, [](BmpFile &F) { F.Height = 0; }).Build(), "Image has zero width or height.\n"},
        {"two planes", With(Tiny, [](BmpFile &F) { F.Planes = 2; }).Build(), "Invalid BMP plane count 2 (must be 1).\n"},
        {"compression 4", With(Tiny, [](BmpFile &F) { F.Compression = 4; }).Build(), "Unsupported BMP compression 4.\n"},
        {"end of file in the header", CutHeader, "BMP file ends inside its header.\n"},
        {"RLE8 with 4 bits", Paletted(4, 1, 1, 1, {0, 1}).Build(), Layout(4, 1)},
        {"RLE4 with 8 bits", Paletted(8, 2, 1, 1, {0, 1}).Build(), Layout(8, 2)},
        {"2 bits", Paletted(2, 0, 1, 1, {0, 0, 0, 0}).Build(), Layout(2, 0)},
        {"bit fields with 8 bits", Paletted(8, 3, 1, 1, {0, 0, 0, 0}).Build(), Layout(8, 3)},
        {"bit fields with 24 bits", Direct(24, 1, 1, {1, 2, 3, 0}, 3, {1, 2, 4}).Build(), Layout(24, 3)},
        {"RLE with 24 bits", Direct(24, 1, 1, {1, 2, 3, 0}, 1).Build(), Layout(24, 1)},
        // The pixel data must lie behind the headers (14 + 40 bytes, and the 12 bytes of masks
        // behind a 40-byte header) and behind the palette (4 bytes an entry).
        {"data offset inside the file header", Patch32(Tiny.Build(), 10, 10), Headers(54, 10)},
        {"data offset inside the info header", Patch32(Tiny.Build(), 10, 50), Headers(54, 50)},
        {"info header size 0xFFFFFFF0", Patch32(Direct(24, 1, 1, Bytes(20, 1)).Build(), 14, 0xFFFFFFF0),
         Headers(14 + (uint64_t)0xFFFFFFF0, 54)},
        {"data offset inside the masks",
         Patch32(Direct(16, 2, 1, {1, 2, 3, 4}, 3, {0xF800, 0x07E0, 0x001F}).Build(), 10, 62), Headers(66, 62)},
        {"8-bit without its palette", NoPalette.Build(), PaletteCut(256, 54)},
        {"data offset inside the palette", Patch32(Paletted(8, 0, 1, 1, {1, 0, 0, 0}).Build(), 10, 74),
         PaletteCut(6, 74)},
        // Indices naming no entry of the file's palette.
        {"8-bit index beyond the palette", TwoColours.Build(), Index(2)},
        {"4-bit index beyond the palette", Paletted(4, 0, 1, 1, {0x60, 0, 0, 0}).Build(), Index(6)},
        {"RLE8 run of an index beyond the palette", Paletted(8, 1, 2, 1, {2, 6, 0, 1}).Build(), Index(6)},
        {"RLE4 literal with an index beyond the palette", Paletted(4, 2, 3, 1, {0, 3, 0x17, 0x10, 0, 1}).Build(),
         Index(6)},
        // Files shorter than their rows, padding included, the last row too.
        {"no pixel data", Direct(24, 1, 2, {}).Build(), BmpTruncated},
        {"rows missing", Direct(24, 1, 3, {1, 2, 3, 0}).Build(), BmpTruncated},
        {"16-bit rows missing", Direct(16, 1, 3, {1, 2, 0, 0}).Build(), BmpTruncated},
        {"8-bit rows missing", Paletted(8, 0, 1, 3, {1, 0, 0, 0}).Build(), BmpTruncated},
        // The end of the file exactly where the last row starts: 78 of the 90 bytes of a 4 x 3 file.
        {"24-bit ends before the last row", Direct(24, 4, 3, Bytes(24, 7)).Build(), BmpTruncated},
        {"8-bit ends before the last row", Paletted(8, 0, 1, 2, {1, 0, 0, 0}).Build(), BmpTruncated},
        {"16-bit ends before the last row", Direct(16, 1, 2, {1, 2, 0, 0}).Build(), BmpTruncated},
        {"24-bit ends inside the last row", Direct(24, 2, 2, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8}).Build(), BmpTruncated},
        {"24-bit one byte short", Cut(Direct(24, 4, 1, Bytes(12, 9)).Build(), 1), BmpTruncated},
        {"24-bit without the last row's padding", Direct(24, 1, 1, {1, 2, 3}).Build(), BmpTruncated},
        {"8-bit ends inside the last row", Paletted(8, 0, 2, 2, {1, 2, 0, 0, 3}).Build(), BmpTruncated},
        {"16-bit ends inside the last row", Direct(16, 1, 2, {0x1F, 0, 0, 0, 0xE0}).Build(), BmpTruncated},
        {"32-bit one byte short", Direct(32, 1, 1, {1, 2, 3}).Build(), BmpTruncated},
        {"RLE8 ends inside a literal", Paletted(8, 1, 3, 1, {0, 3, 1, 2}).Build(), BmpTruncated},
        {"RLE8 ends before the image does", Paletted(8, 1, 4, 2, {3, 5, 0, 0}).Build(), BmpTruncated},
        {"RLE8 delta past the row", Paletted(8, 1, 4, 2, {0, 2, 5, 0}).Build(), Run},
        {"RLE4 delta past the row", Paletted(4, 2, 4, 2, {0, 2, 5, 0}).Build(), Run},
        {"RLE8 delta above the image", Paletted(8, 1, 4, 2, {0, 2, 0, 3}).Build(), Run},
        {"RLE4 second run past the row", Paletted(4, 2, 2, 1, {2, 0x11, 2, 0x22, 0, 1}).Build(), Run},
        {"RLE4 literal past the row", Paletted(4, 2, 2, 1, {2, 0x11, 0, 3, 0x12, 0x30, 0, 1}).Build(), Run},
    };
    const std::string Path = TempFile("bad.bmp");
    for (const Case &C : Cases) {
        WriteBytes(Path, C.File);
        ReadResult R = Read(Path, 273);
        EXPECT_EQ(R.Image, nullptr) << C.Name;
        EXPECT_EQ(R.Err, C.Err + FailedToRead(Path)) << C.Name;
    }
}

TEST(ReadBmp, ContractOnItsOwnStream)
{
    struct Case {
        Bytes File;
        std::string Err;
        int Ok;
    };
    const Case Cases[] = {
        {{'B', 'X', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0}, "Invalid BMP header.\n", 0},
        {Direct(24, 10001, 1, {}).Build(), SideLimit, 0},
        {Direct(24, 1, 1, {1, 2, 3, 0}).Build(), "", 1},
    };
    for (const Case &C : Cases) {
        FILE *F = tmpfile();
        ASSERT_NE(F, nullptr);
        fwrite(C.File.data(), 1, C.File.size(), F);
        uint8_t *Image = (uint8_t *)&Image;
        int W = -1, H = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadBmp(&Image, &W, &H, F), C.Ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), C.Err);
        if (C.Ok) {
            EXPECT_EQ(W, 1);
            EXPECT_EQ(Bytes(Image, Image + 4), (Bytes{3, 2, 1, 255}));
            free(Image);
        } else {
            EXPECT_EQ(Image, nullptr);
            EXPECT_EQ(W, 0);
            EXPECT_EQ(H, 0);
        }
        fclose(F); // still open: the reader never closes its stream
    }
}

// The masked row readers on their own: bottom row first from the current stream position, and 0
// when a row starts at the end of the stream or runs past it.
TEST(ReadBmp, MaskedRowReaders)
{
    struct Case {
        int Bits;
        Bytes Data;
        int Ok;
    };
    const Case Cases[] = {
        {16, {0x1F, 0x00, 0, 0, 0xE0, 0x03, 0, 0}, 1}, // odd width: 2 padding bytes a row
        {32, {0x0F, 0, 0, 0x80, 0xF0, 0, 0, 0x80}, 1},
        {16, {0x1F}, 0}, // the first row hits the end, so the second starts there
        {16, {0x1F, 0x00, 0, 0, 0xE0, 0x03, 0}, 0}, // the last row lacks a padding byte
        {32, {0x0F, 0, 0, 0x80, 0xF0, 0, 0}, 0},     // the last pixel lacks a byte
    };
    for (const Case &C : Cases) {
        FILE *F = tmpfile();
        ASSERT_NE(F, nullptr);
        fputc(0x55, F); // a byte before the rows, which the readers must not see
        fwrite(C.Data.data(), 1, C.Data.size(), F);
        fseek(F, 1, SEEK_SET);
        Pixels P(2, Rgba{1, 1, 1, 1});
        const int Ok = C.Bits == 16 ? ReadBmp16Bit(P[0].data(), 1, 2, F, 0x7C00, 0x03E0, 0x001F, 0)
                                    : ReadBmp32Bit(P[0].data(), 1, 2, F, 0xF0, 0x0F, 0, 0x80000000);
        fclose(F);
        EXPECT_EQ(Ok, C.Ok) << C.Bits;
        if (Ok && C.Bits == 16) {
            EXPECT_EQ(P, (Pixels{{0, 255, 0, 0}, {0, 0, 255, 0}}));
        } else if (Ok) {
            EXPECT_EQ(P, (Pixels{{255, 0, 0, 255}, {0, 255, 0, 255}}));
        }
    }
}

TEST(ReadBmp, SizeLimitIsInclusive)
{
    const std::string Path = TempFile("limit.bmp");
    // 10000 x 1: one row of 30000 bytes; 1 x 10000: 10000 rows of 4 bytes.
    Bytes Wide(30000), Tall(40000);
    // Each pixel is the bytes 1, 2, 3, thus blue 1 and red 3. A row of 30000 bytes is a multiple
    // of four and needs no padding, while the tall picture has a zero after each pixel. Checking
    // the first and the last pixel shows that the rows kept their place over the full size.
    for (size_t i = 0; i < Wide.size(); i++)
        Wide[i] = (uint8_t)(i % 3 + 1);
    for (size_t i = 0; i < Tall.size(); i++)
        Tall[i] = (uint8_t)(i % 4 == 3 ? 0 : i % 4 + 1);
    for (const BmpFile &F : {Direct(24, 10000, 1, Wide), Direct(24, 1, 10000, Tall)}) {
        WriteBytes(Path, F.Build());
        ReadResult R = Read(Path);
        ASSERT_NE(R.Image, nullptr) << R.Err;
        EXPECT_EQ(R.Width, F.Width);
        EXPECT_EQ(R.Height, F.Height);
        const Pixels P = AsPixels(R.Image.get(), R.Width, R.Height);
        EXPECT_EQ(P.front(), (Rgba{3, 2, 1, 255}));
        EXPECT_EQ(P.back(), (Rgba{3, 2, 1, 255}));
    }
}

TEST(ReadBmp, FilesWrittenByImageMagick)
{
    const Pixels Bilevel = GrayPixels(SourceBilevel, 12);
    Pixels WithAlpha = SourceRgb;
    for (int i = 0; i < 12; i++)
        WithAlpha[i][3] = SourceAlphas[i];
    struct Case {
        const char *Name;
        Pixels Expected;
    };
    // The 4-bit and RLE8 samples went through palette reduction and need the changed last pixel;
    // the others match the source exactly, and im_32a.bmp keeps its colours where alpha is 0.
    const Case Cases[] = {
        {"im_24.bmp", SourceRgb},          {"im_core.bmp", SourceRgb},
        {"im_4.bmp", SourceRgbLastBlack()}, {"im_rle8.bmp", SourceRgbLastBlack()},
        {"im_1.bmp", Bilevel},             {"im_32a.bmp", WithAlpha},
    };
    for (const Case &C : Cases) {
        ReadResult R = Read(DataFile(C.Name));
        ASSERT_NE(R.Image, nullptr) << C.Name << ": " << R.Err;
        ASSERT_EQ(R.Width, 4);
        ASSERT_EQ(R.Height, 3);
        EXPECT_EQ(AsPixels(R.Image.get(), 4, 3), C.Expected) << C.Name;
    }
}

// Hostile variants of small valid files: every single bit flipped and every prefix. Whatever
// happens, the reader must not touch memory it does not own (the sanitizer build checks), and a
// success must describe a sane image.
TEST(ReadBmp, SurvivesFlippedBitsAndCuts)
{
    // One seed for each decoding path: plain rows, RLE8 with a delta and a literal, RLE4 with
    // literals, and 16-bit masks. The first is 78 bytes long and alone gives 624 files with one
    // flipped bit and 78 shortened ones.
    const std::vector<Bytes> Seeds = {
        Direct(24, 3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0}).Build(),
        Paletted(8, 1, 4, 2, {0, 2, 1, 1, 7, 3, 0, 0, 0, 3, 1, 2, 3, 0, 0, 1}).Build(),
        Paletted(4, 2, 5, 2, {0, 5, 0x12, 0x34, 0x50, 0, 0, 0, 3, 0x45, 0, 1}).Build(),
        Direct(16, 3, 1, {1, 2, 3, 4, 5, 6, 0, 0}, 3, {0xF800, 0x07E0, 0x001F}).Build(),
    };
    const std::string Path = TempFile("hostile.bmp");
    auto Check = [&Path](const Bytes &File) {
        WriteBytes(Path, File);
        // Descriptor 273 sends an accepted picture through the conversion to floats as well, which
        // touches each of its pixels.
        ReadResult R = Read(Path, 273);
        if (R.Image) {
            EXPECT_GE(R.Width, 1);
            EXPECT_LE(R.Width, MAX_IMAGE_SIZE);
            EXPECT_GE(R.Height, 1);
            EXPECT_LE(R.Height, MAX_IMAGE_SIZE);
        } else {
            // A refusal must say something; for a valid descriptor a null picture without a
            // message is an error of the reader.
            EXPECT_NE(R.Err, "");
        }
    };
    for (const Bytes &Seed : Seeds) {
        for (size_t Bit = 0; Bit < Seed.size() * 8; Bit++) {
            Bytes File = Seed;
            File[Bit / 8] ^= (uint8_t)(1 << (Bit % 8));
            Check(File);
        }
        for (size_t Length = 0; Length < Seed.size(); Length++)
            Check(Bytes(Seed.begin(), Seed.begin() + Length));
    }
}

/* ---------------------------------------------------------------------------------------------
 * BMP writing
 * ------------------------------------------------------------------------------------------- */

Bytes ExpectedBmpHeader(uint32_t FileSize, uint32_t Offset, int W, int H, int Bits, uint32_t DataSize,
                        uint32_t ColorsField)
{
    // Writes out the 54 bytes, 14 of file header and 40 of info header, without using
    // BuildBmpHeader, so the two can be checked against each other. DataSize counts the rows with
    // their padding but not the palette.
    Bytes B = {'B', 'M'};
    Put32(B, FileSize);
    Put32(B, 0);
    Put32(B, Offset);
    Put32(B, 40);
    Put32(B, (uint32_t)W);
    Put32(B, (uint32_t)H);
    Put16(B, 1);
    Put16(B, (uint32_t)Bits);
    Put32(B, 0);
    Put32(B, DataSize);
    Put32(B, 2835);
    Put32(B, 2835);
    Put32(B, ColorsField);
    Put32(B, 0);
    return B;
}

TEST(WriteBmp, ExactFiles)
{
    // The writer's rule, as these cases fix it: 8 bits with a palette if twice the number of
    // colours is below the number of pixels, else 24 bits.
    struct Case {
        const char *Name;
        Pixels P;
        int W, H;
        Bytes Expected;
    };
    // 3 x 1 of one colour: 8 bits, one palette entry (2 x 1 < 3); the row is 3 bytes + 1 pad.
    Bytes OneColour = ExpectedBmpHeader(54 + 4 + 4, 58, 3, 1, 8, 4, 1);
    // The palette entry comes first, as blue, green, red and 0, followed by three indices of 0 and
    // the pad byte.
    OneColour.insert(OneColour.end(), {30, 20, 10, 0, 0, 0, 0, 0});
    // 2 x 1 of two colours: 24 bits (2 x 2 is not below 2); 6 bytes + 2 pad.
    Bytes TwoColours = ExpectedBmpHeader(54 + 8, 54, 2, 1, 24, 8, 0);
    TwoColours.insert(TwoColours.end(), {3, 2, 1, 6, 5, 4, 0, 0});
    // 1 x 2, 24 bits: bottom row first, 3 bytes + 1 pad each; alpha is never written.
    Bytes Tall = ExpectedBmpHeader(54 + 8, 54, 1, 2, 24, 8, 0);
    Tall.insert(Tall.end(), {6, 5, 4, 0, 3, 2, 1, 0});
    // 4 x 1 of two colours: 2 x 2 is not below 4 either, so 24 bits.
    Bytes Four = ExpectedBmpHeader(54 + 12, 54, 4, 1, 24, 12, 0);
    Four.insert(Four.end(), {3, 2, 1, 6, 5, 4, 6, 5, 4, 3, 2, 1});
    // 5 x 1 of two colours: 8 bits with palette order of first appearance.
    Bytes Five = ExpectedBmpHeader(54 + 8 + 8, 62, 5, 1, 8, 8, 2);
    // Red appears first and gets index 0, blue gets 1, so the row is 0, 1, 1, 0, 0 and three pad
    // bytes. The palette of eight bytes moves the pixels from 54 to 62.
    Five.insert(Five.end(), {0, 0, 255, 0, 255, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0});
    const Case Cases[] = {
        {"one colour", {{10, 20, 30, 255}, {10, 20, 30, 255}, {10, 20, 30, 255}}, 3, 1, OneColour},
        {"two colours", {{1, 2, 3, 255}, {4, 5, 6, 255}}, 2, 1, TwoColours},
        {"four pixels of two colours", {{1, 2, 3, 255}, {4, 5, 6, 255}, {4, 5, 6, 255}, {1, 2, 3, 255}}, 4, 1, Four},
        {"alpha dropped", {{1, 2, 3, 0}, {4, 5, 6, 128}}, 1, 2, Tall},
        {"palette order", {{255, 0, 0, 255}, {0, 0, 255, 255}, {0, 0, 255, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}},
         5, 1, Five},
    };
    for (const Case &C : Cases) {
        const std::string Path = TempFile("exact.bmp");
        ASSERT_EQ(WritePixels(C.P, C.W, C.H, Path), 1) << C.Name;
        EXPECT_EQ(ReadBytes(Path), C.Expected) << C.Name;
    }
}

TEST(WriteBmp, FullPaletteAndReadBack)
{
    // 256 colours in 32 x 17 = 544 pixels (> 512): 8 bits, colours-used field 0.
    const int W = 32, H = 17;
    Pixels P;
    for (int i = 0; i < W * H; i++)
        P.push_back({(uint8_t)(i % 256), (uint8_t)(i % 256 / 16), 7, 255});
    const std::string Path = TempFile("full.bmp");
    ASSERT_EQ(WritePixels(P, W, H, Path), 1);
    const Bytes File = ReadBytes(Path);
    // The header, 256 entries of four bytes and 544 indices, for rows of 32 bytes need no padding.
    // The bytes checked below are the bit depth at 28, the colour count at 46 and the pixel offset
    // at 10, which is 0x436 = 54 + 1024.
    ASSERT_EQ(File.size(), 54u + 1024 + 32 * 17);
    EXPECT_EQ(File[28], 8);
    EXPECT_EQ(Bytes(File.begin() + 46, File.begin() + 50), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(File.begin() + 10, File.begin() + 14), (Bytes{0x36, 0x04, 0, 0}));
    ReadResult R = Read(Path);
    ASSERT_NE(R.Image, nullptr);
    EXPECT_EQ(AsPixels(R.Image.get(), W, H), P);

    // Translucent pixels come back opaque with their colour.
    const Pixels Translucent = {{255, 0, 0, 0}, {1, 2, 3, 77}, {9, 9, 9, 255}, {255, 0, 0, 0}};
    // Three colours on four pixels are too many for a palette, so this goes through the 24-bit
    // rows, which have no place for alpha.
    ASSERT_EQ(WritePixels(Translucent, 2, 2, Path), 1);
    R = Read(Path);
    ASSERT_NE(R.Image, nullptr);
    EXPECT_EQ(AsPixels(R.Image.get(), 2, 2),
              (Pixels{{255, 0, 0, 255}, {1, 2, 3, 255}, {9, 9, 9, 255}, {255, 0, 0, 255}}));
}

TEST(WriteBmp, HeaderMustFitTheFormat)
{
    uint8_t Header[54];
    ASSERT_EQ(BuildBmpHeader(Header, 3, 1, 8, 1), 1);
    // One row of 3 bytes plus 1 pad is 4, the palette entry another 4, so the pixels start at 58
    // and the file ends at 62.
    const Bytes Expected = ExpectedBmpHeader(62, 58, 3, 1, 8, 4, 1);
    EXPECT_EQ(Bytes(Header, Header + 54), Expected);
    // 40000 x 40000 at 24 bits is 4.8 GB of rows: no 32-bit size field can hold it.
    EXPECT_EQ(BuildBmpHeader(Header, 40000, 40000, 24, 0), 0);
    // The builder accepts only the depths the writer produces; 16 bits must be turned down even
    // though the reader knows them.
    EXPECT_EQ(BuildBmpHeader(Header, 3, 1, 16, 0), 0);
}

/* ---------------------------------------------------------------------------------------------
 * PNG
 * ------------------------------------------------------------------------------------------- */

TEST(ReadPng, ImageMagickVariants)
{
    // In this palette sample the fully transparent entries are black. The 16-bit sample below
    // differs: there the green pixel keeps its colour with alpha 0.
    Pixels Trns = {{255, 0, 0, 255}, {0, 0, 0, 0},     {0, 0, 255, 128},    {255, 255, 255, 255},
                   {0, 0, 0, 255},   {10, 20, 30, 64}, {200, 100, 50, 255}, {0, 0, 0, 0},
                   {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 200}, {0, 0, 0, 255}};
    Pixels Rgba16 = SourceRgb;
    for (int i = 0; i < 12; i++)
        Rgba16[i][3] = SourceAlphas[i];
    struct Case {
        const char *Name;
        Pixels Expected;
    };
    // One bit, palette, palette with transparency, 16 bits per channel and interlacing must all
    // arrive as the same 8-bit RGBA rows.
    const Case Cases[] = {
        {"im_gray1.png", GrayPixels(SourceBilevel, 12)},
        {"im_pal.png", SourceRgb},
        {"im_pal_trns.png", Trns},
        {"im_rgba16.png", Rgba16},
        {"im_rgb.png", SourceRgb},
        {"im_interlaced.png", SourceRgb},
    };
    for (const Case &C : Cases) {
        ReadResult R = Read(DataFile(C.Name));
        ASSERT_NE(R.Image, nullptr) << C.Name << ": " << R.Err;
        ASSERT_EQ(R.Width, 4);
        ASSERT_EQ(R.Height, 3);
        EXPECT_EQ(AsPixels(R.Image.get(), 4, 3), C.Expected) << C.Name;
    }
}

// For PNG, JPEG and TIFF: 10000 x 1 is read, one column or row more is refused.
TEST(ReadImage, SizeLimitForLibraryFormats)
{
    for (const char *Ext : {"png", "jpg", "tif"}) {
        ReadResult R = Read(DataFile(std::string("im_10000x1.") + Ext), PIXFMT_NO_ALPHA);
        ASSERT_NE(R.Image, nullptr) << Ext << ": " << R.Err;
        EXPECT_EQ(R.Width, 10000);
        EXPECT_EQ(R.Height, 1);
        const uint8_t *P = (const uint8_t *)R.Image.get();
        EXPECT_NEAR(P[3 * 9999 + 0], 10, 2) << Ext;
        EXPECT_NEAR(P[3 * 9999 + 2], 30, 2) << Ext;
    }
    const char *Refused[] = {"im_10001x1.png", "im_1x10001.png", "im_10001x1.jpg", "im_1x10001.jpg",
                             "im_10001x1.tif"};
    for (const char *Name : Refused) {
        const std::string Path = DataFile(Name);
        ReadResult R = Read(Path);
        EXPECT_EQ(R.Image, nullptr) << Name;
        const std::string Tail = FailedToRead(Path);
        ASSERT_GE(R.Err.size(), Tail.size()) << Name;
        EXPECT_EQ(R.Err.substr(R.Err.size() - Tail.size()), Tail) << Name;
        if (!strstr(Name, ".png")) { // libpng words its own message
            EXPECT_EQ(R.Err, SideLimit + Tail) << Name;
        }
    }
}

// The cap counts Width x Height and admits a picture of exactly that many pixels; every reader
// applies it before allocating. The RLE file declares 10000 x 10000 pixels in 56 bytes; it is not
// read at its cap, which would take 400 MB.
TEST(ReadImageWithLimit, PixelCapIsInclusiveInEveryReader)
{
    BmpFile Rle;
    Rle.Bits = 8;
    Rle.Compression = 1;
    Rle.Width = Rle.Height = 10000;
    // The two bytes end the picture at once, so the file is 54 + 2 bytes long. Its sides of 10000
    // are still within MAX_IMAGE_SIZE, which leaves the pixel cap as the only thing that can
    // refuse it before 10000 x 10000 x 4 bytes are allocated.
    Rle.Data = {0, 1}; // end of bitmap
    const std::string Hostile = TempFile("huge-rle.bmp");
    WriteBytes(Hostile, Rle.Build());
    ASSERT_EQ(ReadBytes(Hostile).size(), 56u);
    struct Case {
        std::string Path;
        int Width, Height;
        bool ReadAtCap;
    };
    const Case Cases[] = {
        {DataFile("im_24.bmp"), 4, 3, true},       {DataFile("im_rle8.bmp"), 4, 3, true},
        {DataFile("im_rgb.png"), 4, 3, true},      {DataFile("im_interlaced.png"), 4, 3, true},
        {DataFile("im_gray.jpg"), 4, 3, true},     {DataFile("progressive.jpg"), 4, 3, true},
        {DataFile("im_gray.tif"), 4, 3, true},     {Hostile, 10000, 10000, false},
    };
    for (const Case &C : Cases) {
        const int64_t Pixels = (int64_t)C.Width * C.Height;
        if (C.ReadAtCap) {
            ReadResult R = ReadWithLimit(C.Path, Pixels);
            ASSERT_NE(R.Image, nullptr) << C.Path << ": " << R.Err;
            EXPECT_EQ(R.Width, C.Width) << C.Path;
            EXPECT_EQ(R.Height, C.Height) << C.Path;
        }
        // For the 4 x 3 samples a cap of 12 is enough and 11 is not; the message repeats the
        // declared size and the cap.
        ReadResult R = ReadWithLimit(C.Path, Pixels - 1);
        EXPECT_EQ(R.Image, nullptr) << C.Path;
        EXPECT_EQ(R.Err, "Image of " + std::to_string(C.Width) + " x " + std::to_string(C.Height) +
                             " pixels exceeds the limit of " + std::to_string(Pixels - 1) + " pixels.\n" +
                             FailedToRead(C.Path));
    }
    // Zero and negative values switch the cap off, so the 10000 pixels of this sample pass.
    for (int64_t NoCap : {0, -1}) {
        ReadResult R = ReadWithLimit(DataFile("im_10000x1.png"), NoCap);
        EXPECT_NE(R.Image, nullptr) << NoCap << ": " << R.Err;
    }
}

struct PngChunks {
    // The defaults mean that a chunk was not seen. TransparencyEntries starts at -1 to tell a
    // missing tRNS chunk from an empty one.
    int ColorType = -1, BitDepth = -1;
    int PaletteEntries = 0, TransparencyEntries = -1;
};

// Walks the chunks after the 8-byte signature. A chunk is a 4-byte length with the highest byte
// first, 4 letters of type, the data and a 4-byte checksum, hence the step of 12 + Length. In IHDR
// the data starts with two 4-byte sizes, so the bit depth is at 8 + 8 = 16 from the start of the
// chunk. Checksums are not verified here.
PngChunks ParsePng(const Bytes &File)
{
    PngChunks C;
    size_t i = 8;
    while (i + 12 <= File.size()) {
        const uint32_t Length = (uint32_t)File[i] << 24 | File[i + 1] << 16 | File[i + 2] << 8 | File[i + 3];
        const std::string Type(File.begin() + i + 4, File.begin() + i + 8);
        if (Type == "IHDR") {
            C.BitDepth = File[i + 16];
            C.ColorType = File[i + 17];
        } else if (Type == "PLTE") {
            C.PaletteEntries = (int)Length / 3;
        } else if (Type == "tRNS") {
            C.TransparencyEntries = (int)Length;
        }
        i += 12 + Length;
    }
    return C;
}

TEST(WritePng, ChoosesTheSmallestColourType)
{
    // Makes Count distinct colours, spilling into green above 255: with 257 the last one is (0, 1,
    // 200). The picture must have at least Count pixels for all of them to appear.
    auto Colours = [](int Count, int W, int H, int TranslucentAt) {
        Pixels P;
        for (int i = 0; i < W * H; i++)
            P.push_back({(uint8_t)(i % Count), (uint8_t)(i % Count >> 8), 200, 255});
        if (TranslucentAt >= 0)
            P[TranslucentAt][3] = 100;
        return P;
    };
    Pixels Gray, GrayAlpha;
    for (int i = 0; i < 40; i++) {
        Gray.push_back({(uint8_t)(i % 3 * 100), (uint8_t)(i % 3 * 100), (uint8_t)(i % 3 * 100), 255});
        GrayAlpha.push_back({(uint8_t)i, (uint8_t)i, (uint8_t)i, (uint8_t)(i == 7 ? 0 : 255)});
    }
    struct Case {
        const char *Name;
        Pixels P;
        int W, H;
        int ColorType, Palette, Transparency;
    };
    // Colour types are 0 for gray, 2 for RGB, 3 for palette and 6 for RGBA. Opaque gray is
    // preferred to a palette even with three levels, and gray with transparency becomes RGBA. Of
    // the five colours, one also occurs with alpha 100 in pixel 6, which makes a sixth palette
    // entry, and the transparency chunk covers all six.
    const Case Cases[] = {
        {"256 colours", Colours(256, 16, 17, -1), 16, 17, 3, 256, -1},
        {"257 colours", Colours(257, 16, 17, -1), 16, 17, 2, 0, -1},
        {"257 colours, one translucent", Colours(257, 16, 17, 3), 16, 17, 6, 0, -1},
        {"few colours, one translucent", Colours(5, 4, 4, 6), 4, 4, 3, 6, 6},
        {"gray of few levels", Gray, 8, 5, 0, 0, -1},
        {"gray with transparency", GrayAlpha, 8, 5, 6, 0, -1},
    };
    for (const Case &C : Cases) {
        const std::string Path = TempFile("type.png");
        ASSERT_EQ(WritePixels(C.P, C.W, C.H, Path), 1) << C.Name;
        const PngChunks Chunks = ParsePng(ReadBytes(Path));
        EXPECT_EQ(Chunks.BitDepth, 8) << C.Name;
        EXPECT_EQ(Chunks.ColorType, C.ColorType) << C.Name;
        EXPECT_EQ(Chunks.PaletteEntries, C.Palette) << C.Name;
        EXPECT_EQ(Chunks.TransparencyEntries, C.Transparency) << C.Name;
        ReadResult R = Read(Path);
        ASSERT_NE(R.Image, nullptr) << C.Name;
        // Whatever type was chosen, the picture must return unchanged, alpha included; a smaller
        // type is allowed only where it loses nothing.
        EXPECT_EQ(AsPixels(R.Image.get(), C.W, C.H), C.P) << C.Name;
    }
}

/* ---------------------------------------------------------------------------------------------
 * JPEG
 * ------------------------------------------------------------------------------------------- */

// At quality 100 a small gray or flat picture comes back within a few levels: quantisation of the
// DCT coefficients plus, for colour, the rounding of the YCbCr round trip.
const int JpegQualityTolerance = 3;

TEST(ReadJpeg, GrayscaleArrivesAsEqualRgb)
{
    ReadResult R = Read(DataFile("im_gray.jpg"));
    ASSERT_NE(R.Image, nullptr) << R.Err;
    ASSERT_EQ(R.Width, 4);
    ASSERT_EQ(R.Height, 3);
    const Pixels P = AsPixels(R.Image.get(), 4, 3);
    // The file has a single component, so the three colours must be exactly equal; only their
    // distance from the source gets a tolerance.
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(P[i][1], P[i][0]);
        EXPECT_EQ(P[i][2], P[i][0]);
        EXPECT_EQ(P[i][3], 255);
    }
    ExpectPixelsNear(P, GrayPixels(SourceGray, 12), JpegQualityTolerance);
}

TEST(ReadJpeg, FatalErrorsLeaveNothingBehind)
{
    const Bytes Good = ReadBytes(DataFile("im_gray.jpg"));
    ASSERT_GT(Good.size(), 0xA0u);
    // A second SOF marker behind the scan data is fatal, after the buffer was made.
    Bytes SecondFrame(Good.begin(), Good.end() - 2);
    // A well-formed frame header of 11 bytes after the marker: 8 bits, height 3, width 4, one
    // component. It agrees with the picture, so the only fault is that a second frame appears.
    const Bytes Sof = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x03, 0x00, 0x04, 0x01, 0x01, 0x11, 0x00};
    SecondFrame.insert(SecondFrame.end(), Sof.begin(), Sof.end());
    SecondFrame.insert(SecondFrame.end(), {0xFF, 0xD9});
    // Ends before the scan, so this failure comes while the header is being read, the other one
    // after decoding has begun.
    const Bytes CutHeader(Good.begin(), Good.begin() + 0x60);
    for (const Bytes &File : {SecondFrame, CutHeader}) {
        FILE *F = tmpfile();
        ASSERT_NE(F, nullptr);
        fwrite(File.data(), 1, File.size(), F);
        // Puts the stream at the first byte, where ReadJpeg is to begin.
        rewind(F);
        // Not null beforehand, so the checks below prove that a failed read resets the pointer and
        // both sizes.
        uint8_t *Image = (uint8_t *)&Image;
        int W = -1, H = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadJpeg(&Image, &W, &H, F), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr(), ""); // the library's own message
        EXPECT_EQ(Image, nullptr);
        EXPECT_EQ(W, 0);
        EXPECT_EQ(H, 0);
        fclose(F);
    }
}

// The end of the data is a failure: the library only warns about it and would return the missing
// part as flat grey. Other warnings about corrupt data stay warnings. A cut at a fifth of the noise
// files lies behind their tables, inside the scan data.
TEST(ReadJpeg, EndOfDataIsAFailureOtherDamageOnlyAWarning)
{
    const std::string Path = TempFile("damaged.jpg");
    for (const char *Name : {"im_noise.jpg", "im_noise_progressive.jpg"}) {
        const Bytes Whole = ReadBytes(DataFile(Name));
        const size_t Cut = Whole.size() / 5;
        size_t FirstScan = 0;
        // Looks for the marker FF DA, which starts a scan. The assertion after it makes sure that
        // the cut falls behind that marker, so the shortened file lacks picture data and not its
        // header.
        while (FirstScan + 1 < Whole.size() && !(Whole[FirstScan] == 0xFF && Whole[FirstScan + 1] == 0xDA))
            FirstScan++;
        ASSERT_LT(FirstScan + 20, Cut) << Name;
        WriteBytes(Path, Bytes(Whole.begin(), Whole.begin() + Cut));
        ReadResult R = Read(Path);
        EXPECT_EQ(R.Image, nullptr) << Name;
        EXPECT_EQ(R.Err, "Premature end of JPEG file\nJPEG file is truncated.\n" + FailedToRead(Path)) << Name;

        Bytes Padded = Whole;
        // Two stray bytes in front of the scan marker. The library skips to the marker and warns,
        // no picture data is lost, and the read must succeed with that warning as its only output.
        Padded.insert(Padded.begin() + (long)FirstScan, {0x12, 0x34});
        WriteBytes(Path, Padded);
        R = Read(Path);
        EXPECT_NE(R.Image, nullptr) << Name;
        EXPECT_EQ(R.Err, "Corrupt JPEG data: 2 extraneous bytes before marker 0xda\n") << Name;
        EXPECT_EQ(R.Width, 48);
        EXPECT_EQ(R.Height, 32);
    }
}

// Every cut from the first scan on fails, also one between the scans of a progressive file (the
// picture would lack its refinements, with no damage inside any scan); a file that lacks only its
// end marker has every pixel and reads as the whole file does.
TEST(ReadJpeg, EveryCutFailsButAMissingEndMarker)
{
    const std::string Path = TempFile("cut.jpg");
    for (const char *Name : {"im_noise.jpg", "im_noise_progressive.jpg", "progressive.jpg"}) {
        const Bytes Whole = ReadBytes(DataFile(Name));
        size_t FirstScan = 0;
        while (FirstScan + 1 < Whole.size() && !(Whole[FirstScan] == 0xFF && Whole[FirstScan + 1] == 0xDA))
            FirstScan++;
        // Stops at three bytes short of the full length: such a file lacks the two-byte end marker
        // and one byte of the last scan. The cut that removes only the marker is the exception and
        // is tested below.
        for (size_t Length = FirstScan; Length + 2 < Whole.size(); Length++) {
            WriteBytes(Path, Bytes(Whole.begin(), Whole.begin() + (long)Length));
            ReadResult R = Read(Path);
            EXPECT_EQ(R.Image, nullptr) << Name << " cut at " << Length;
        }
        const ReadResult Full = Read(DataFile(Name));
        ASSERT_NE(Full.Image, nullptr) << Name;
        WriteBytes(Path, Bytes(Whole.begin(), Whole.end() - 2));
        const ReadResult R = Read(Path);
        ASSERT_NE(R.Image, nullptr) << Name << ": " << R.Err;
        // The library's warning stays, but the line about a truncated file must not follow it. The
        // pixels must equal those of the whole file byte for byte.
        EXPECT_EQ(R.Err, "Premature end of JPEG file\n") << Name;
        EXPECT_EQ(memcmp(R.Image.get(), Full.Image.get(), (size_t)Full.Width * Full.Height * 4), 0) << Name;
    }
}

// A progressive file whose last scan is repeated: each repeat is only a warning to the library,
// so without a limit on scans such a file can keep the decoder busy for as long as it likes.
TEST(ReadJpeg, RefusesEndlessScans)
{
    const Bytes Good = ReadBytes(DataFile("progressive.jpg"));
    size_t LastScan = 0;
    // Runs to the end without a break, so the last match remains. Compressed data cannot contain
    // FF DA by chance, because an FF in it is followed by a zero byte or a restart marker.
    for (size_t i = 0; i + 1 < Good.size(); i++)
        if (Good[i] == 0xFF && Good[i + 1] == 0xDA)
            LastScan = i;
    ASSERT_GT(LastScan, 0u);
    const Bytes Scan(Good.begin() + LastScan, Good.end() - 2); // up to the EOI marker
    const std::string Path = TempFile("scans.jpg");
    // Ten repeats stay below the limit of 500 scans and must still decode; 600 go over it whatever
    // the file had before.
    for (int Repeats : {10, 600}) {
        Bytes File = Good;
        // Takes the end marker off, so the copies continue the same picture; the marker is put
        // back after the last one.
        File.resize(File.size() - 2);
        for (int i = 0; i < Repeats; i++)
            File.insert(File.end(), Scan.begin(), Scan.end());
        File.insert(File.end(), {0xFF, 0xD9});
        WriteBytes(Path, File);
        ReadResult R = Read(Path);
        if (Repeats == 10) {
            EXPECT_NE(R.Image, nullptr) << R.Err;
        } else {
            EXPECT_EQ(R.Image, nullptr);
            const std::string Tail = "JPEG file has more than 500 scans.\n" + FailedToRead(Path);
            // Each repeated scan may leave a warning on stderr before the refusal, so only the
            // last two lines are compared.
            ASSERT_GE(R.Err.size(), Tail.size());
            EXPECT_EQ(R.Err.substr(R.Err.size() - Tail.size()), Tail);
        }
    }
}

// How a test JPEG is made: libjpeg encodes Components samples a pixel of colour space In into
// colour space Stored.
struct JpegRecipe {
    J_COLOR_SPACE In, Stored;
    int Components;
    bool Adobe; // the Adobe marker, which libjpeg writes for CMYK and YCCK unless told otherwise
    bool Progressive;
    int RestartRows; // a restart marker every this many MCU rows; 0 for none
};

Bytes EncodeJpeg(const Bytes &Samples, int Width, int Height, const JpegRecipe &R, int Quality)
{
    jpeg_compress_struct Info;
    jpeg_error_mgr Err;
    Info.err = jpeg_std_error(&Err);
    jpeg_create_compress(&Info);
    unsigned char *Out = nullptr;
    unsigned long Size = 0;
    jpeg_mem_dest(&Info, &Out, &Size);
    Info.image_width = (JDIMENSION)Width;
    Info.image_height = (JDIMENSION)Height;
    Info.input_components = R.Components;
    Info.in_color_space = R.In;
    jpeg_set_defaults(&Info);
    jpeg_set_colorspace(&Info, R.Stored);
    Info.write_Adobe_marker = R.Adobe ? TRUE : FALSE;
    jpeg_set_quality(&Info, Quality, TRUE);
    if (R.Progressive)
        jpeg_simple_progression(&Info);
    Info.restart_in_rows = R.RestartRows;
    jpeg_start_compress(&Info, TRUE);
    while (Info.next_scanline < Info.image_height) {
        JSAMPROW Row = const_cast<JSAMPROW>(&Samples[(size_t)Info.next_scanline * Width * R.Components]);
        jpeg_write_scanlines(&Info, &Row, 1);
    }
    jpeg_finish_compress(&Info);
    jpeg_destroy_compress(&Info);
    Bytes File(Out, Out + Size);
    free(Out);
    return File;
}

// libjpeg's own decoding of a file into colour space Out, for the values a conversion starts from.
Bytes DecodeJpeg(const Bytes &File, J_COLOR_SPACE Out)
{
    jpeg_decompress_struct Info;
    jpeg_error_mgr Err;
    Info.err = jpeg_std_error(&Err);
    jpeg_create_decompress(&Info);
    jpeg_mem_src(&Info, File.data(), (unsigned long)File.size());
    jpeg_read_header(&Info, TRUE);
    Info.out_color_space = Out;
    jpeg_start_decompress(&Info);
    Bytes Samples((size_t)Info.output_width * Info.output_height * Info.output_components);
    while (Info.output_scanline < Info.output_height) {
        JSAMPROW Row = &Samples[(size_t)Info.output_scanline * Info.output_width * Info.output_components];
        jpeg_read_scanlines(&Info, &Row, 1);
    }
    jpeg_finish_decompress(&Info);
    jpeg_destroy_decompress(&Info);
    return Samples;
}

// Adobe's writers store CMYK inverted (255 for no ink) and say so with their marker, in YCCK files
// too; without the marker the samples are ink. Red is what cyan and black leave of white:
// (255 - C)(255 - K) / 255 for ink C and K, rounded to the nearest level. The expected pixels come
// from libjpeg's own CMYK output of the same file; away from the edge between its halves, where the
// upsampled chroma of YCCK blends them, the file is also near the colours it was made of.
TEST(ReadJpeg, CmykAndYcckFiles)
{
    const int W = 32, H = 16;
    // Two flat halves of stored samples, each a whole MCU of every layout.
    const uint8_t Halves[2][4] = {{200, 100, 50, 230}, {20, 240, 130, 90}};
    Bytes Stored;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            Stored.insert(Stored.end(), Halves[x / 16], Halves[x / 16] + 4);
    struct Case {
        const char *What;
        J_COLOR_SPACE Space;
        bool Adobe;
    };
    const Case Cases[] = {
        {"Adobe CMYK", JCS_CMYK, true},
        {"Adobe YCCK", JCS_YCCK, true},
        {"CMYK without the Adobe marker", JCS_CMYK, false},
    };
    const std::string Path = TempFile("cmyk.jpg");
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        const Bytes File = EncodeJpeg(Stored, W, H, {JCS_CMYK, C.Space, 4, C.Adobe, false, 0}, 95);
        WriteBytes(Path, File);
        const Bytes Cmyk = DecodeJpeg(File, JCS_CMYK);
        auto Rgb = [&](const uint8_t *S, int k) {
            const double Left = C.Adobe ? S[k] : 255 - S[k];
            const double Black = C.Adobe ? S[3] : 255 - S[3];
            return (uint8_t)std::lround(Left * Black / 255.0);
        };
        Pixels Expected, Near, Inner;
        for (int i = 0; i < W * H; i++) {
            const uint8_t *Half = Halves[(i % W) / 16];
            Expected.push_back({Rgb(&Cmyk[4 * i], 0), Rgb(&Cmyk[4 * i], 1), Rgb(&Cmyk[4 * i], 2), 255});
            if (i % 16 >= 4 && i % 16 < 12)
                Near.push_back({Rgb(Half, 0), Rgb(Half, 1), Rgb(Half, 2), 255});
        }
        ReadResult R = Read(Path);
        ASSERT_NE(R.Image, nullptr) << R.Err;
        EXPECT_EQ(R.Err, "");
        ASSERT_EQ(R.Width, W);
        ASSERT_EQ(R.Height, H);
        const Pixels Got = AsPixels(R.Image.get(), W, H);
        EXPECT_EQ(Got, Expected);
        for (int i = 0; i < W * H; i++)
            if (i % 16 >= 4 && i % 16 < 12)
                Inner.push_back(Got[i]);
        ExpectPixelsNear(Inner, Near, 4);
    }
}

// A frame that claims far more rows than its data holds, the data ending at a proper end marker
// (or at a run of restart markers with nothing between them): the library would only warn and
// fill the rest of a 9999 x 9999 picture with grey, which costs as much as a real one. The read
// fails where the data runs out, long before the rows it lacks.
TEST(ReadJpeg, FrameTallerThanItsDataFailsFast)
{
    const int W = 16, H = 16;
    Bytes Samples;
    for (int i = 0; i < W * H; i++)
        Samples.insert(Samples.end(), {(uint8_t)(i * 7), (uint8_t)(i * 13), (uint8_t)(255 - i)});
    struct Case {
        const char *What;
        bool Progressive;
        int RestartRows;
        int EmptySegments; // restart markers put before the end marker, with no data between
        const char *Message;
    };
    const Case Cases[] = {
        {"baseline", false, 0, 0, "JPEG file is truncated.\n"},
        // Its first scan runs into the tables of the second.
        {"progressive", true, 0, 0, "JPEG file is damaged: scan data ends early.\n"},
        {"empty restart intervals", false, 1, 2000, "JPEG file is damaged: scan data ends early.\n"},
    };
    const std::string Path = TempFile("tall.jpg");
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        Bytes File = EncodeJpeg(Samples, W, H, {JCS_RGB, JCS_YCbCr, 3, false, C.Progressive, C.RestartRows}, 75);
        size_t Frame = 0;
        while (Frame + 9 < File.size() && !(File[Frame] == 0xFF && (File[Frame + 1] == 0xC0 || File[Frame + 1] == 0xC2)))
            Frame++;
        ASSERT_LT(Frame + 9, File.size());
        for (size_t At : {Frame + 5, Frame + 7}) { // height, then width
            File[At] = 9999 >> 8;
            File[At + 1] = 9999 & 0xFF;
        }
        ASSERT_EQ(File[File.size() - 1], 0xD9);
        // The encoder's one interval needed no restart marker, so the next one is RST0.
        for (int i = 0; i < C.EmptySegments; i++)
            File.insert(File.end() - 2, {0xFF, (uint8_t)(0xD0 + i % 8)});
        WriteBytes(Path, File);
        const auto Start = std::chrono::steady_clock::now();
        ReadResult R = Read(Path);
        const std::chrono::duration<double> Took = std::chrono::steady_clock::now() - Start;
        EXPECT_EQ(R.Image, nullptr);
        EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_UNREADABLE_FILE);
        EXPECT_EQ(R.Err, C.Message + FailedToRead(Path));
        EXPECT_LT(Took.count(), 1.0);
    }
}

TEST(WriteJpeg, AlwaysThreeComponentsAndNoAlpha)
{
    // All pixels have alpha 0. The colour must be stored regardless of it, and the picture comes
    // back opaque.
    const Pixels Flat(64, Rgba{200, 100, 50, 0});
    const std::string Path = TempFile("flat.jpg");
    ASSERT_EQ(WritePixels(Flat, 8, 8, Path, 100), 1);
    const Bytes File = ReadBytes(Path);
    bool FoundFrame = false;
    for (size_t i = 0; i + 9 < File.size(); i++)
        if (File[i] == 0xFF && File[i + 1] == 0xC0) {
            // After the marker come two bytes of length, one of precision and two each for height
            // and width, so the count is at 2 + 2 + 1 + 4 = 9.
            EXPECT_EQ(File[i + 9], 3); // component count of the baseline frame
            FoundFrame = true;
            break;
        }
    EXPECT_TRUE(FoundFrame);
    ReadResult R = Read(Path);
    ASSERT_NE(R.Image, nullptr);
    ExpectPixelsNear(AsPixels(R.Image.get(), 8, 8), Pixels(64, Rgba{200, 100, 50, 255}), JpegQualityTolerance);
}

/* ---------------------------------------------------------------------------------------------
 * Streams that go on after the picture
 * ------------------------------------------------------------------------------------------- */

// One FITS header card: the keyword and its value, a number right-aligned to column 30 or a
// string from column 11 (no value for END).
std::string FitsCard(const std::string &Key, const std::string &Value = "")
{
    std::string Card = Key;
    Card.resize(8, ' ');
    if (!Value.empty()) {
        Card += "= ";
        if (Value[0] != '\'' && Value.size() < 20)
            Card += std::string(20 - Value.size(), ' ');
        Card += Value;
    }
    Card.resize(80, ' ');
    return Card;
}

// The cards in a header of whole 2880-byte blocks.
std::string FitsHeader(const std::vector<std::string> &Cards)
{
    std::string Header;
    for (const std::string &Card : Cards)
        Header += Card;
    Header += FitsCard("END");
    Header.resize((Header.size() + 2879) / 2880 * 2880, ' ');
    return Header;
}

// A primary header without data, then the picture (3 x 2 bytes) in an image extension.
Bytes FitsInExtension()
{
    std::string File = FitsHeader({FitsCard("SIMPLE", "T"), FitsCard("BITPIX", "8"), FitsCard("NAXIS", "0"),
                                   FitsCard("EXTEND", "T")});
    File += FitsHeader({FitsCard("XTENSION", "'IMAGE   '"), FitsCard("BITPIX", "8"), FitsCard("NAXIS", "2"),
                        FitsCard("NAXIS1", "3"), FitsCard("NAXIS2", "2"), FitsCard("PCOUNT", "0"),
                        FitsCard("GCOUNT", "1")});
    std::string Data = {0, 51, 102, (char)153, (char)204, (char)255};
    Data.resize(2880, '\0');
    File += Data;
    return Bytes(File.begin(), File.end());
}

// A JPEG whose segments hold what could pass for markers, and the end marker among them: a
// comment and an APP1 segment (with a thumbnail's SOI and EOI, as EXIF has), and fill bytes
// before the scan. Its scans carry restart markers.
Bytes JpegWithMarkersInSegments(bool Progressive)
{
    const int W = 32, H = 16;
    Bytes Samples((size_t)W * H * 3);
    for (size_t i = 0; i < Samples.size(); i++)
        Samples[i] = (uint8_t)(i * 7 % 251);
    Bytes File = EncodeJpeg(Samples, W, H, {JCS_RGB, JCS_YCbCr, 3, false, Progressive, 1}, 90);
    const Bytes Comment = {0xFF, 0xFE, 0x00, 0x08, 'e', 'n', 0xFF, 0xD9, 'd', '!'};
    const Bytes App1 = {0xFF, 0xE1, 0x00, 0x08, 0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0x00};
    File.insert(File.begin() + 2, App1.begin(), App1.end());
    File.insert(File.begin() + 2, Comment.begin(), Comment.end());
    for (size_t At = 2; At + 4 <= File.size();) {
        if (File[At + 1] == 0xDA) {
            File.insert(File.begin() + (long)At, {0xFF, 0xFF});
            break;
        }
        At += 2 + ((size_t)File[At + 2] << 8 | File[At + 3]);
    }
    return File;
}

// A stream that cannot seek is read up to the end of the picture its signature names, and what
// follows is left unread (a pipe may carry more after it): the picture read from a FIFO that goes
// on with zeros is the one the same bytes give read in place from a file, and the FIFO gives no
// more than the picture and what its buffer holds. The end of a TIFF file shows only in its
// directories: such a stream is read to its end.
TEST(ReadImage, StreamIsReadToThePictureEndOnly)
{
    struct Case {
        std::string Name;
        Bytes File;
        bool ToItsEnd;
    };
    std::vector<Case> Cases;
    for (const char *Name : {"im_rgb.png", "im_interlaced.png", "im_noise_progressive.jpg", "im_24.bmp",
                             "im_rle8.bmp", "im_core.bmp", "im_4.bmp", "im_1.bmp", "im_32a.bmp",
                             "pnm_gray.pgm", "pnm_rgb16.ppm", "pnm_plain_rgb16.ppm"})
        Cases.push_back({Name, ReadBytes(DataFile(Name)), false});
    Cases.push_back({"JPEG with markers in its segments", JpegWithMarkersInSegments(false), false});
    Cases.push_back({"progressive JPEG with markers in its segments", JpegWithMarkersInSegments(true), false});
    const std::string Plain = "P2\n# a comment\n3 2\n# another\n255\n0 128 255\n# in the samples\n10 20 30\n";
    Cases.push_back({"plain PGM with comments", Bytes(Plain.begin(), Plain.end()), false});
    ASSERT_EQ(WritePixels(SourceRgb, 4, 3, TempFile("rgb.fits")), 1);
    Cases.push_back({"FITS", ReadBytes(TempFile("rgb.fits")), false});
    Cases.push_back({"FITS with the picture in an extension", FitsInExtension(), false});
    Cases.push_back({"im_rgb16.tif", ReadBytes(DataFile("im_rgb16.tif")), true});

    const size_t Tail = (size_t)64 << 20;
    const std::string File = TempFile("alone.img"), Fifo = TempFile("more.fifo");
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        ASSERT_FALSE(C.File.empty());
        WriteBytes(File, C.File);
        const ReadResult Expected = Read(File, PIXFMT_FLOAT32);
        ASSERT_NE(Expected.Image, nullptr) << Expected.Err;
        FifoFeeder Feeder(Fifo, std::string(C.File.begin(), C.File.end()), Tail);
        ASSERT_TRUE(Feeder.Made()) << Fifo;
        const ReadResult R = Read(Fifo, PIXFMT_FLOAT32);
        ASSERT_NE(R.Image, nullptr) << R.Err;
        EXPECT_EQ(R.Err, Expected.Err);
        ASSERT_EQ(R.Width, Expected.Width);
        ASSERT_EQ(R.Height, Expected.Height);
        EXPECT_EQ(memcmp(R.Image.get(), Expected.Image.get(), (size_t)R.Width * R.Height * 4 * sizeof(float)), 0);
        const size_t Fed = Feeder.Fed();
        if (C.ToItsEnd)
            EXPECT_EQ(Fed, C.File.size() + Tail);
        else
            EXPECT_LE(Fed, C.File.size() + ((size_t)1 << 20)) << "the zeros after the picture were read";
    }
}

/* ---------------------------------------------------------------------------------------------
 * TIFF
 * ------------------------------------------------------------------------------------------- */

// libtiff turns CMYK inks back into RGB with integer truncation.
const int CmykTolerance = 1;

TEST(ReadTiff, LibraryConversions)
{
    Pixels BottomUp;
    // The sample with its origin at the bottom left is expected with the rows of SourceRgb in
    // reverse order, last row first.
    for (int y = 2; y >= 0; y--)
        BottomUp.insert(BottomUp.end(), SourceRgb.begin() + 4 * y, SourceRgb.begin() + 4 * y + 4);
    struct Case {
        const char *Name;
        Pixels Expected;
        int Tolerance;
    };
    // Gray, palette, 16-bit, inks and a file of two pages all arrive as 4 x 3 RGBA. Only the
    // conversion from inks may be off by one; the others must match exactly.
    const Case Cases[] = {
        {"im_gray.tif", GrayPixels(SourceGray, 12), 0},
        {"im_pal.tif", SourceRgbLastBlack(), 0},
        {"im_rgb16.tif", SourceRgb, 0},
        {"im_cmyk.tif", SourceRgb, CmykTolerance},
        {"im_2pages.tif", SourceRgb, 0},
        {"im_botleft.tif", BottomUp, 0},
    };
    for (const Case &C : Cases) {
        ReadResult R = Read(DataFile(C.Name));
        ASSERT_NE(R.Image, nullptr) << C.Name << ": " << R.Err;
        ASSERT_EQ(R.Width, 4);
        ASSERT_EQ(R.Height, 3);
        // ExpectPixelsNear knows only pixel and channel numbers, so the trace adds the file name
        // to its failures for the rest of this iteration.
        SCOPED_TRACE(C.Name);
        ExpectPixelsNear(AsPixels(R.Image.get(), 4, 3), C.Expected, C.Tolerance);
    }
}

// The codec by name reads a FIFO as it reads a file.
TEST(ReadTiff, ByName)
{
    const std::string Fifo = TempFile("gray.fifo");
    const Bytes File = ReadBytes(DataFile("im_gray.tif"));
    FifoFeeder Feeder(Fifo, std::string(File.begin(), File.end()));
    ASSERT_TRUE(Feeder.Made()) << Fifo;
    for (const std::string &Path : {DataFile("im_gray.tif"), Fifo}) {
        uint8_t *Image = nullptr;
        int W = -1, H = -1;
        testing::internal::CaptureStderr();
        // The streamed text is evaluated only if the assertion fails. On success the capture is
        // still open and is closed by the next line, so it is read exactly once either way.
        ASSERT_EQ(ReadTiff(&Image, &W, &H, Path.c_str()), 1) << testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Takes ownership right after the read, so an assertion that leaves the test early still
        // frees the picture.
        Block Owner(Image);
        ASSERT_EQ(W, 4);
        ASSERT_EQ(H, 3);
        EXPECT_EQ(AsPixels(Image, 4, 3), GrayPixels(SourceGray, 12)) << Path;
    }
}

// A 4 x 3 TIFF file of signed samples (SampleFormat 2), written by libtiff from the raw values
// Values[pixel * Spp + sample]; a depth below 8 packs the samples of a row into whole bytes.
struct SignedTiff {
    const char *What;
    int Bits;
    uint16_t Photometric;
    int Spp; // with 2 or 4 samples (gray or RGB), the last is alpha
    bool Planes, Tiled;
};

void WriteSignedTiff(const std::string &Path, const SignedTiff &T, const std::vector<int> &Values)
{
    const int W = 4, H = 3, Tile = 16;
    TIFF *Tif = TIFFOpen(Path.c_str(), "w");
    ASSERT_NE(Tif, nullptr);
    TIFFSetField(Tif, TIFFTAG_IMAGEWIDTH, W);
    TIFFSetField(Tif, TIFFTAG_IMAGELENGTH, H);
    TIFFSetField(Tif, TIFFTAG_BITSPERSAMPLE, T.Bits);
    TIFFSetField(Tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT);
    TIFFSetField(Tif, TIFFTAG_SAMPLESPERPIXEL, T.Spp);
    TIFFSetField(Tif, TIFFTAG_PHOTOMETRIC, T.Photometric);
    TIFFSetField(Tif, TIFFTAG_PLANARCONFIG, T.Planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (T.Spp == 2 || (T.Spp == 4 && T.Photometric == PHOTOMETRIC_RGB)) {
        uint16_t Extra[1] = {EXTRASAMPLE_UNASSALPHA};
        TIFFSetField(Tif, TIFFTAG_EXTRASAMPLES, 1, Extra);
    }
    const int Columns = T.Tiled ? Tile : W, Rows = T.Tiled ? Tile : H;
    if (T.Tiled) {
        TIFFSetField(Tif, TIFFTAG_TILEWIDTH, Tile);
        TIFFSetField(Tif, TIFFTAG_TILELENGTH, Tile);
    } else {
        TIFFSetField(Tif, TIFFTAG_ROWSPERSTRIP, H);
    }
    const int Planes = T.Planes ? T.Spp : 1, PerPixel = T.Planes ? 1 : T.Spp;
    const size_t RowBytes = ((size_t)Columns * PerPixel * T.Bits + 7) / 8;
    for (int Plane = 0; Plane < Planes; Plane++) {
        Bytes Chunk(RowBytes * Rows, 0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int s = 0; s < PerPixel; s++) {
                    const unsigned Raw = (unsigned)Values[(size_t)(y * W + x) * T.Spp + Plane + s];
                    const size_t Bit = (size_t)y * RowBytes * 8 + ((size_t)x * PerPixel + s) * T.Bits;
                    for (int b = 0; b < T.Bits; b++) // the most significant bit first, as the file has it
                        if (Raw >> (T.Bits - 1 - b) & 1)
                            Chunk[(Bit + b) / 8] |= (uint8_t)(0x80 >> (Bit + b) % 8);
                }
        if (T.Bits == 16) // the host's order, which libtiff records in the header
            for (size_t i = 0; i + 1 < Chunk.size(); i += 2) {
                const uint16_t Word = (uint16_t)(Chunk[i] << 8 | Chunk[i + 1]);
                memcpy(&Chunk[i], &Word, 2);
            }
        const tmsize_t Written = T.Tiled ? TIFFWriteEncodedTile(Tif, (uint32_t)Plane, Chunk.data(), (tmsize_t)Chunk.size())
                                         : TIFFWriteEncodedStrip(Tif, (uint32_t)Plane, Chunk.data(), (tmsize_t)Chunk.size());
        EXPECT_EQ(Written, (tmsize_t)Chunk.size());
    }
    TIFFClose(Tif);
}

// Signed samples s of n bits are read as (s + 2^(n-1)) / (2^n - 1): the least value of the type
// is 0, the greatest 1 (min-is-white turns them round). An 8-bit layout gets them rounded as the
// 8-bit writer rounds (v x 255 + 0.5, cut), which leaves 8-bit samples at s + 128. Layouts
// beyond 8- and 16-bit gray and RGB are refused.
TEST(ReadTiff, SignedSamples)
{
    const int N = 12;
    const SignedTiff Cases[] = {
        {"int16 gray ramp", 16, PHOTOMETRIC_MINISBLACK, 1, false, false},
        {"int16 min-is-white", 16, PHOTOMETRIC_MINISWHITE, 1, false, false},
        {"int16 RGBA in planes", 16, PHOTOMETRIC_RGB, 4, true, false},
        {"int16 RGB in a tile", 16, PHOTOMETRIC_RGB, 3, false, true},
        {"int8 gray and alpha", 8, PHOTOMETRIC_MINISBLACK, 2, false, false},
        {"int8 RGB in planes and a tile", 8, PHOTOMETRIC_RGB, 3, true, true},
        {"int8 CMYK", 8, PHOTOMETRIC_SEPARATED, 4, false, false},
        {"int4 gray", 4, PHOTOMETRIC_MINISBLACK, 1, false, false},
    };
    const std::string Path = TempFile("signed.tif");
    for (const SignedTiff &T : Cases) {
        SCOPED_TRACE(T.What);
        const int Min = -(1 << (T.Bits - 1)), Max = (1 << (T.Bits - 1)) - 1;
        // Sample 0 ramps from -30000 to 23333 (16 bits) or over the whole range (8 bits); the
        // others hold the extremes and the values around 0.
        const int Specials[N] = {Min, Max, -1, 0, 1, Min + 1, Max - 1, Min / 2, Max / 3, -7, 77 % (Max + 1), 5};
        std::vector<int> Values;
        for (int i = 0; i < N; i++)
            for (int s = 0; s < T.Spp; s++)
                Values.push_back(s > 0 ? Specials[(i + 5 * s) % N]
                                 : T.Bits == 16 ? -30000 + 53333 * i / 11
                                                : Min + (Max - Min) * i / 11);
        WriteSignedTiff(Path, T, Values);
        const bool Readable = (T.Bits == 8 || T.Bits == 16) && T.Photometric != PHOTOMETRIC_SEPARATED;
        if (!Readable) {
            for (int Format : {0, PIXFMT_FLOAT32 | PIXFMT_PLANAR}) {
                ReadResult R = Read(Path, Format);
                EXPECT_EQ(R.Image, nullptr);
                EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_UNSUPPORTED_FORMAT);
                EXPECT_EQ(R.Err, "TIFF files of signed samples are read only as 8- or 16-bit gray or RGB.\n" +
                                     FailedToRead(Path));
            }
            continue;
        }
        const int Colours = T.Spp >= 3 ? 3 : 1;
        const double Range = (double)Max - Min;
        std::vector<float> Planar(4 * N);
        Pixels Rgba(N);
        for (int i = 0; i < N; i++)
            for (int k = 0; k < 4; k++) {
                const int s = k == 3 ? (T.Spp % 2 == 0 ? T.Spp - 1 : -1) : Colours == 3 ? k : 0;
                double Level = s < 0 ? Range : Values[(size_t)i * T.Spp + s] - (double)Min;
                if (T.Photometric == PHOTOMETRIC_MINISWHITE && k < 3)
                    Level = Range - Level;
                Planar[(size_t)k * N + i] = (float)Level / (float)Range;
                Rgba[i][k] = (uint8_t)std::floor(Level * 255.0 / Range + 0.5);
            }
        ReadResult R = Read(Path, PIXFMT_FLOAT32 | PIXFMT_PLANAR);
        ASSERT_NE(R.Image, nullptr) << R.Err;
        EXPECT_EQ(R.Err, "");
        ASSERT_EQ(R.Width, 4);
        ASSERT_EQ(R.Height, 3);
        const float *Got = (const float *)R.Image.get();
        EXPECT_EQ(std::vector<float>(Got, Got + 4 * N), Planar);
        R = Read(Path);
        ASSERT_NE(R.Image, nullptr) << R.Err;
        EXPECT_EQ(AsPixels(R.Image.get(), 4, 3), Rgba);
    }
}

TEST(WriteTiff, FixedRgbaLayout)
{
    const float Gray[6] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    const std::string Path = TempFile("gray.tif");
    // Descriptor 385 is one float per pixel. The writer is expected to store four 8-bit samples
    // nevertheless, so there is a single TIFF layout for all inputs.
    ASSERT_EQ(WriteImage((void *)Gray, 3, 2, Path.c_str(), 385, 90), 1);
    TIFF *Tif = TIFFOpen(Path.c_str(), "r");
    ASSERT_NE(Tif, nullptr);
    // TIFFGetField takes untyped variable arguments, so these must be 16 bits wide to match what
    // libtiff stores through the pointers. The array behind Extra belongs to the open file and has
    // to be checked before TIFFClose.
    uint16_t Samples = 0, Bits = 0, Photometric = 0, Compression = 0, ExtraCount = 0;
    uint16_t *Extra = nullptr;
    TIFFGetField(Tif, TIFFTAG_SAMPLESPERPIXEL, &Samples);
    TIFFGetField(Tif, TIFFTAG_BITSPERSAMPLE, &Bits);
    TIFFGetField(Tif, TIFFTAG_PHOTOMETRIC, &Photometric);
    TIFFGetField(Tif, TIFFTAG_COMPRESSION, &Compression);
    TIFFGetField(Tif, TIFFTAG_EXTRASAMPLES, &ExtraCount, &Extra);
    EXPECT_EQ(Samples, 4);
    EXPECT_EQ(Bits, 8);
    EXPECT_EQ(Photometric, PHOTOMETRIC_RGB);
    EXPECT_EQ(Compression, COMPRESSION_LZW);
    ASSERT_EQ(ExtraCount, 1);
    // Associated alpha makes libtiff's RGBA reader return the colours as stored. With unassociated
    // alpha it would multiply them by alpha, and the round trip with transparent pixels would no
    // longer be exact.
    EXPECT_EQ(Extra[0], EXTRASAMPLE_ASSOCALPHA);
    std::vector<uint8_t> Strip(TIFFStripSize(Tif));
    // The return value is the size after decompression: 3 x 2 pixels of 4 bytes are 24, so the
    // whole picture lies in the first strip.
    ASSERT_EQ(TIFFReadEncodedStrip(Tif, 0, Strip.data(), (tmsize_t)Strip.size()), 24);
    TIFFClose(Tif);
    const uint8_t Levels[6] = {0, 51, 102, 153, 204, 255};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(Bytes(Strip.begin() + 4 * i, Strip.begin() + 4 * i + 4),
                  (Bytes{Levels[i], Levels[i], Levels[i], 255}));
}

/* ---------------------------------------------------------------------------------------------
 * Truncated files of every format
 * ------------------------------------------------------------------------------------------- */

TEST(ReadImage, TruncatedFiles)
{
    struct Case {
        const char *Name;
        size_t Length;
    };
    // Cut inside the header or halfway through the pixel data, where no reader can succeed.
    const Case Cases[] = {
        {"im_24.bmp", 40}, {"im_24.bmp", 60}, {"im_rle8.bmp", 1100}, {"im_rgb.png", 40},
        {"im_rgb.png", 70}, {"im_interlaced.png", 60}, {"im_gray.jpg", 0x60}, {"im_gray.jpg", 0x90},
        {"im_gray.tif", 100}, {"im_2pages.tif", 100},
    };
    const std::string Path = TempFile("cut.img");
    for (const Case &C : Cases) {
        const Bytes Whole = ReadBytes(DataFile(C.Name));
        WriteBytes(Path, Bytes(Whole.begin(), Whole.begin() + C.Length));
        ReadResult R = Read(Path, 273);
        EXPECT_EQ(R.Image, nullptr) << C.Name << " cut at " << C.Length;
        // Each library words its own complaint, so only the closing line is common to all formats
        // and compared.
        const std::string Tail = FailedToRead(Path);
        ASSERT_GE(R.Err.size(), Tail.size()) << C.Name;
        EXPECT_EQ(R.Err.substr(R.Err.size() - Tail.size()), Tail) << C.Name << " cut at " << C.Length;
    }
    // Every other prefix must at least be handled safely.
    for (const char *Name : {"im_rgb.png", "im_gray.jpg", "im_gray.tif", "im_pal_trns.png", "im_32a.bmp"}) {
        const Bytes Whole = ReadBytes(DataFile(Name));
        for (size_t Length = 0; Length < Whole.size(); Length++) {
            WriteBytes(Path, Bytes(Whole.begin(), Whole.begin() + Length));
            ReadResult R = Read(Path, 273);
            // Some prefixes lack only bytes that the picture does not need, so success is allowed
            // here, but then the sizes must be those of the whole file.
            if (R.Image) {
                EXPECT_EQ(R.Width, 4) << Name << " cut at " << Length;
                EXPECT_EQ(R.Height, 3) << Name << " cut at " << Length;
            }
        }
    }
}

} // namespace
