// What TIFF and FITS files keep of their metadata (metadata.h) through a read and a write: the
// tags and cards each format holds, written from a record and read back byte for byte; what the
// writers leave out, with a warning, of values they cannot hold; TIFF files as libtiff's own
// tiffinfo sees them; FITS headers built here card by card and read back from the written file
// as cards.
#include "imageio.h"
#include "messages.h"
#include "metadata.h"

#include "image_reading.h"
#include "temp_files.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Record = std::unique_ptr<KelvoMetadata, decltype(&KelvoMetadataFree)>;
using Entries = std::map<std::string, std::string>;

Record NewRecord(const Entries &Values = {})
{
    Record R(KelvoMetadataCreate(), KelvoMetadataFree);
    for (const auto &E : Values)
        EXPECT_EQ(KelvoMetadataSet(R.get(), E.first.c_str(), E.second.data(), E.second.size()), 1);
    return R;
}

// The entries of a record, but "sample", which every read sets (the file's sample type) whatever
// the file holds besides its pixels.
Entries EntriesOf(const KelvoMetadata *M)
{
    Entries Out;
    for (int i = 0; i < KelvoMetadataCount(M); i++) {
        const char *Key = nullptr;
        const uint8_t *Data = nullptr;
        size_t Size = 0;
        EXPECT_EQ(KelvoMetadataEntry(M, i, &Key, &Data, &Size), 1);
        if (strcmp(Key, "sample") != 0)
            Out[Key] = std::string((const char *)Data, Size);
    }
    return Out;
}

// The library's messages while the object lives, warnings apart from the rest.
class Messages {
public:
    Messages()
    {
        KelvoGetMessageHandler(&Saved, &SavedContext);
        KelvoSetMessageHandler(Take, this);
    }
    ~Messages() { KelvoSetMessageHandler(Saved, SavedContext); }
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;

    std::string Warnings, Errors;

private:
    static void Take(const char *Text, void *Context)
    {
        Messages *M = (Messages *)Context;
        (KelvoMessageIsWarning() ? M->Warnings : M->Errors) += Text;
    }
    KelvoMessageHandler Saved = nullptr;
    void *SavedContext = nullptr;
};

const int Planar = PIXFMT_FLOAT32 | PIXFMT_PLANAR; // four planes, RGBA

// A picture as planar RGBA floats.
struct Picture {
    int Width = 0, Height = 0;
    std::vector<float> Planes;
};

// Width x Height pixels of levels k / 255, k distinct for every pixel and channel (Gray: the
// three colour planes equal); opaque.
Picture Levels(int Width, int Height, bool Gray)
{
    Picture P{Width, Height, std::vector<float>((size_t)Width * Height * 4, 1.0f)};
    const size_t Count = (size_t)Width * Height;
    for (size_t i = 0; i < Count; i++)
        for (int c = 0; c < 3; c++)
            P.Planes[c * Count + i] = (float)(Gray ? 7 * i + 3 : 7 * i + 2 * c + 3) / 255.0f;
    return P;
}

bool Write(const std::string &Path, const Picture &P, int Depth, const KelvoMetadata *M,
           std::string *Warnings = nullptr)
{
    Messages Said;
    std::vector<float> Copy = P.Planes;
    const int Ok = WriteImageWithMetadata(Copy.data(), P.Width, P.Height, Path.c_str(), Planar, 90,
                                          Depth, M);
    EXPECT_EQ(Said.Errors, "");
    if (Warnings)
        *Warnings = Said.Warnings;
    else
        EXPECT_EQ(Said.Warnings, "");
    return Ok == 1;
}

// Reads Path as planar RGBA floats (Deep) or as the RGBA buffer, turned into floats, with its
// metadata into M.
Picture Read(const std::string &Path, bool Deep, KelvoMetadata *M, std::string *Warnings = nullptr)
{
    Messages Said;
    Picture P;
    void *Image = ReadImageWithMetadata(&P.Width, &P.Height, Path.c_str(), Deep ? Planar : 0, 0, M);
    EXPECT_NE(Image, nullptr) << Said.Errors;
    EXPECT_EQ(Said.Errors, "");
    if (Warnings)
        *Warnings = Said.Warnings;
    else
        EXPECT_EQ(Said.Warnings, "");
    if (!Image)
        return P;
    const size_t Count = (size_t)P.Width * P.Height;
    P.Planes.resize(Count * 4);
    for (size_t i = 0; i < Count; i++)
        for (size_t c = 0; c < 4; c++)
            P.Planes[c * Count + i] = Deep ? ((const float *)Image)[c * Count + i]
                                           : ((const uint8_t *)Image)[4 * i + c] / 255.0f;
    free(Image);
    return P;
}

// The 8-bit level of every sample: how pictures written at any depth from levels k / 255 compare.
std::vector<int> LevelsOf(const Picture &P)
{
    std::vector<int> Out;
    for (float v : P.Planes)
        Out.push_back((int)std::lround(v * 255));
    return Out;
}

std::string IccProfile(const char *Name)
{
    return ReadFileBytes(std::string("/usr/share/color/icc/ghostscript/") + Name);
}

// Ghostscript's profiles (libgs-common): real ones of each colour space.
#define REQUIRE_PROFILES(Rgb, Gray)                                                                \
    const std::string Rgb = IccProfile("srgb.icc"), Gray = IccProfile("sgray.icc");                \
    if (Rgb.size() < 128 || Gray.size() < 128)                                                     \
        GTEST_SKIP() << "Ghostscript's ICC profiles (libgs-common) are not installed";

// What a command prints on its standard output, or "" when it cannot be run.
std::string CommandOutput(const std::string &Command)
{
    std::string Out;
    FILE *Pipe = popen(Command.c_str(), "r");
    if (!Pipe)
        return Out;
    char Buffer[4096];
    size_t Got;
    while ((Got = fread(Buffer, 1, sizeof Buffer, Pipe)) > 0)
        Out.append(Buffer, Got);
    pclose(Pipe);
    return Out;
}

bool HaveTiffinfo()
{
    return CommandOutput("command -v tiffinfo") != "";
}

/* ---- TIFF ---- */

const char *const Xmp = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3."
                        "org/1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta><?xpacket end=\"w\"?>";

const Entries Texts = {
    {"text:Description", "A blurred street, restored"},
    {"text:Author", "Ann Example"},
    {"text:Copyright", "\xC2\xA9 2024 Ann Example"}, // bytes beyond ASCII stay as they are
    {"text:Creation Time", "2024:05:06 07:08:09"},
};

Entries Join(Entries A, const Entries &B)
{
    A.insert(B.begin(), B.end());
    return A;
}

// Every kind of entry TIFF holds, at each depth and on both read paths (8-bit files through
// libtiff's RGBA interface, 16-bit and float ones sample by sample): read back byte for byte,
// nothing more, the pixels intact. A gray picture is written gray at 16 and 32 bits.
TEST(TiffMetadata, EveryKindRoundTrips)
{
    REQUIRE_PROFILES(Rgb, Gray);
    struct Case {
        const char *Name;
        int Depth;
        bool GrayPicture;
        Entries Written, Read; // Read: as Written where empty
    };
    const Case Cases[] = {
        {"colour, 8 bits", 8, false,
         Join(Texts, {{"icc", Rgb}, {"xmp", Xmp}, {"resolution", "300 300 inch"}, {"orientation", "5"}}), {}},
        {"colour, 16 bits", 16, false,
         Join(Texts, {{"icc", Rgb}, {"xmp", Xmp}, {"resolution", "72.5 96 cm"}}), {}},
        {"gray, 16 bits", 16, true, {{"icc", Gray}, {"resolution", "1 2 none"}}, {}},
        {"gray, floats", 32, true, Join(Texts, {{"icc", Gray}, {"xmp", Xmp}, {"orientation", "5"}}), {}},
        {"colour, floats", 32, false, {{"icc", Rgb}, {"resolution", "0.25 0.5 inch"}}, {}},
        // Per metre is per centimetre in TIFF.
        {"per metre", 8, false, {{"resolution", "7200 3600 m"}}, {{"resolution", "72 36 cm"}}},
    };
    TempDir Dir;
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Path = Dir.File("kept.tif");
        const Picture P = Levels(4, 3, C.GrayPicture);
        const Record Kept = NewRecord(C.Written);
        ASSERT_TRUE(Write(Path, P, C.Depth, Kept.get()));
        for (bool Deep : {false, true}) {
            SCOPED_TRACE(Deep ? "planar floats" : "RGBA buffer");
            const Record Found = NewRecord();
            const Picture Back = Read(Path, Deep, Found.get());
            EXPECT_EQ(EntriesOf(Found.get()), C.Read.empty() ? C.Written : C.Read);
            ASSERT_EQ(Back.Width, 4);
            ASSERT_EQ(Back.Height, 3);
            EXPECT_EQ(LevelsOf(Back), LevelsOf(P));
        }
    }
}

// tiffinfo, libtiff's own tool, reads the tags written.
TEST(TiffMetadata, TiffinfoSeesTheTags)
{
    REQUIRE_PROFILES(Rgb, Gray);
    if (!HaveTiffinfo())
        GTEST_SKIP() << "tiffinfo (libtiff-tools) is not installed";
    struct Case {
        int Depth;
        bool GrayPicture;
        Entries Written;
        std::vector<std::string> Lines; // each on a line of its own in tiffinfo's output
    };
    const Case Cases[] = {
        {8, false, Join(Texts, {{"icc", Rgb}, {"resolution", "300 300 inch"}, {"orientation", "6"}}),
         {"  Resolution: 300, 300 pixels/inch", "  Orientation: row 0 rhs, col 0 top",
          "  ICC Profile: <present>, " + std::to_string(Rgb.size()) + " bytes",
          "  ImageDescription: A blurred street, restored", "  Artist: Ann Example",
          "  Copyright: \xC2\xA9 2024 Ann Example", "  DateTime: 2024:05:06 07:08:09",
          "  Samples/Pixel: 4"}},
        {16, true, {{"icc", Gray}, {"resolution", "72.5 96 cm"}, {"orientation", "3"}},
         {"  Resolution: 72.5, 96 pixels/cm", "  Orientation: row 0 bottom, col 0 rhs",
          "  ICC Profile: <present>, " + std::to_string(Gray.size()) + " bytes", "  Samples/Pixel: 1"}},
        {32, false, {{"resolution", "1 2 none"}, {"orientation", "8"}, {"xmp", Xmp}},
         {"  Resolution: 1, 2 (unitless)", "  Orientation: row 0 lhs, col 0 bottom",
          "  Samples/Pixel: 3", std::string("  XMLPacket (XMP Metadata):\n") + Xmp}},
    };
    TempDir Dir;
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Depth);
        const std::string Path = Dir.File("seen.tif");
        ASSERT_TRUE(Write(Path, Levels(2, 2, C.GrayPicture), C.Depth, NewRecord(C.Written).get()));
        const std::string Info = "\n" + CommandOutput("tiffinfo '" + Path + "' 2>&1");
        for (const std::string &Line : C.Lines)
            EXPECT_NE(Info.find("\n" + Line + "\n"), std::string::npos) << Line << "\n" << Info;
    }
}

// Orientation o of a picture stored as Stored (rows top to bottom as the file holds them,
// Width x Height): the picture to display, each pixel by its stored index. 5 to 8 swap the sides.
std::vector<int> Displayed(int Width, int Height, int Orientation)
{
    const bool Swap = Orientation >= 5;
    const int W = Swap ? Height : Width, H = Swap ? Width : Height;
    std::vector<int> Shown;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // The stored row and column of the displayed pixel (x, y), by where row 0 and
            // column 0 lie: 2 mirrors the columns, 3 turns half round, 4 mirrors the rows, 5
            // transposes, 6 to 8 combine these.
            int r = y, c = x;
            switch (Orientation) {
            case 2: c = W - 1 - x; break;
            case 3: r = H - 1 - y, c = W - 1 - x; break;
            case 4: r = H - 1 - y; break;
            case 5: r = x, c = y; break;
            case 6: r = W - 1 - x, c = y; break;
            case 7: r = W - 1 - x, c = H - 1 - y; break;
            case 8: r = x, c = H - 1 - y; break;
            }
            Shown.push_back(r * Width + c);
        }
    return Shown;
}

// The readers apply the tag's flips to the pixels; what they record is what is left to do, so
// that the picture shown from the pixels read and the entry is the one the file shows, and a
// write of both shows it again.
TEST(TiffMetadata, OrientationIsWhatThePixelsReadStillNeed)
{
    const int W = 3, H = 2;
    TempDir Dir;
    for (int Depth : {8, 16}) {
        for (int Orientation = 1; Orientation <= 8; Orientation++) {
            SCOPED_TRACE("depth " + std::to_string(Depth) + ", orientation " + std::to_string(Orientation));
            const Picture Stored = Levels(W, H, true);
            const std::string Path = Dir.File("turned.tif");
            ASSERT_TRUE(Write(Path, Stored, Depth, NewRecord({{"orientation", std::to_string(Orientation)}}).get()));
            const Record Found = NewRecord();
            const Picture Back = Read(Path, Depth == 16, Found.get());
            ASSERT_EQ(Back.Width, W);
            ASSERT_EQ(Back.Height, H);
            const Entries Got = EntriesOf(Found.get());
            const int Left = Got.count("orientation") ? std::stoi(Got.at("orientation")) : 1;
            EXPECT_EQ(Got.size(), Left == 1 ? 0u : 1u);
            // Each stored pixel by its level: the gray levels of Levels are distinct.
            std::vector<int> StoredLevel, BackLevel;
            for (int i = 0; i < W * H; i++) {
                StoredLevel.push_back((int)std::lround(Stored.Planes[i] * 255));
                BackLevel.push_back((int)std::lround(Back.Planes[i] * 255));
            }
            std::vector<int> Expected, Shown;
            for (int i : Displayed(W, H, Orientation))
                Expected.push_back(StoredLevel[i]);
            for (int i : Displayed(W, H, Left))
                Shown.push_back(BackLevel[i]);
            EXPECT_EQ(Shown, Expected);
        }
    }
}

// Without a record, or with one that holds nothing TIFF writes, the file is the one written
// without metadata.
TEST(TiffMetadata, NothingToKeepWritesTheSameFile)
{
    TempDir Dir;
    for (int Depth : {8, 16, 32}) {
        SCOPED_TRACE(Depth);
        const Picture P = Levels(5, 4, Depth == 16);
        std::vector<float> Copy = P.Planes;
        const std::string Plain = Dir.File("plain.tif");
        ASSERT_EQ(WriteImageWithDepth(Copy.data(), 5, 4, Plain.c_str(), Planar, 90, Depth), 1);
        const std::string Expected = ReadFileBytes(Plain);
        const Record Empty = NewRecord();
        const Record Foreign = NewRecord({{"text:Title", "only PNG has this"},
                                          {"fits", std::string(80, ' ')},
                                          {"camera", "no format writes this"}});
        // Exif data of an empty IFD0, big-endian: neither tags nor another byte order.
        const Record NoExifTags = NewRecord({{"exif", std::string("MM\0*\0\0\0\x08\0\0\0\0\0\0", 14)}});
        for (const KelvoMetadata *M : {(const KelvoMetadata *)nullptr, (const KelvoMetadata *)Empty.get(),
                                       (const KelvoMetadata *)Foreign.get(), (const KelvoMetadata *)NoExifTags.get()}) {
            const std::string Path = Dir.File("kept.tif");
            ASSERT_TRUE(Write(Path, P, Depth, M));
            EXPECT_EQ(ReadFileBytes(Path), Expected);
        }
    }
}

// A value TIFF cannot hold, or one that would misdescribe the file, is left out with a warning;
// the picture and the other entries are written all the same.
TEST(TiffMetadata, WhatCannotBeWrittenIsLeftOutWithAWarning)
{
    REQUIRE_PROFILES(Rgb, Gray);
    const std::string Cmyk = IccProfile("ps_cmyk.icc");
    struct Case {
        const char *Name;
        int Depth;
        bool GrayPicture;
        Entries Written;
        std::string Warning;
        Entries Read;
    };
    const Entries Author = {{"text:Author", "Ann Example"}};
    const Case Cases[] = {
        {"a gray profile, a colour picture", 16, false, Join(Author, {{"icc", Gray}}),
         "Warning: the ICC profile is for gray pictures and \"%s\" is in colour; the profile is left out.\n",
         Author},
        {"a gray profile, the 8-bit writer's RGBA", 8, true, Join(Author, {{"icc", Gray}}),
         "Warning: the ICC profile is for gray pictures and \"%s\" is in colour; the profile is left out.\n",
         Author},
        {"a CMYK profile", 16, false, Join(Author, {{"icc", Cmyk}}),
         "Warning: the ICC profile is for the colour space 'CMYK', neither gray nor RGB; it is left out of \"%s\".\n",
         Author},
        {"a profile shorter than its header", 8, false, Join(Author, {{"icc", Rgb.substr(0, 127)}}),
         "Warning: the ICC profile of 127 bytes is too short to be one; it is left out of \"%s\".\n",
         Author},
        {"orientation 9", 8, false, Join(Author, {{"orientation", "9"}}),
         "Warning: the orientation is not one from 1 to 8; it is left out of \"%s\".\n", Author},
        {"orientation 66", 8, false, Join(Author, {{"orientation", "66"}}),
         "Warning: the orientation is not one from 1 to 8; it is left out of \"%s\".\n", Author},
        {"no unit", 16, true, Join(Author, {{"resolution", "300 300"}}),
         "Warning: the resolution is not \"<x> <y> <unit>\" of positive numbers and a unit inch, "
         "cm, m or none; it is left out of \"%s\".\n", Author},
        {"an unknown unit", 8, false, Join(Author, {{"resolution", "72 72 furlong"}}),
         "Warning: the resolution is not \"<x> <y> <unit>\" of positive numbers and a unit inch, "
         "cm, m or none; it is left out of \"%s\".\n", Author},
        {"a resolution of 0", 32, false, Join(Author, {{"resolution", "0 72 inch"}}),
         "Warning: the resolution is not \"<x> <y> <unit>\" of positive numbers and a unit inch, "
         "cm, m or none; it is left out of \"%s\".\n", Author},
        {"a time of another form", 8, false, Join(Author, {{"text:Creation Time", "6 May 2024, 07:08"}}),
         "Warning: \"text:Creation Time\" is not of the form YYYY:MM:DD HH:MM:SS of TIFF's DateTime; "
         "it is left out of \"%s\".\n", Author},
        {"a NUL inside a text", 8, false, Join(Author, {{"text:Description", std::string("a\0b", 3)}}),
         "Warning: \"text:Description\" holds a NUL byte, which a TIFF text cannot; it is left out of \"%s\".\n",
         Author},
    };
    TempDir Dir;
    const std::string Path = Dir.File("partly.tif");
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        const Picture P = Levels(3, 2, C.GrayPicture);
        std::string Warnings;
        ASSERT_TRUE(Write(Path, P, C.Depth, NewRecord(C.Written).get(), &Warnings));
        char Expected[512];
        snprintf(Expected, sizeof Expected, C.Warning.c_str(), Path.c_str());
        EXPECT_EQ(Warnings, Expected);
        const Record Found = NewRecord();
        const Picture Back = Read(Path, C.Depth > 8, Found.get());
        EXPECT_EQ(EntriesOf(Found.get()), C.Read);
        EXPECT_EQ(LevelsOf(Back), LevelsOf(P));
    }
}

// A gray picture with an RGB profile is written in colour at 16 and 32 bits (the 8-bit writer
// always is), so that the profile stays true of the file.
TEST(TiffMetadata, GrayPictureWithAnRgbProfileIsWrittenInColour)
{
    REQUIRE_PROFILES(Rgb, Gray);
    TempDir Dir;
    for (int Depth : {16, 32}) {
        for (bool Alpha : {false, true}) {
            SCOPED_TRACE(std::to_string(Depth) + (Alpha ? " bits, alpha" : " bits"));
            Picture P = Levels(3, 2, true);
            if (Alpha)
                for (int i = 0; i < 6; i++)
                    P.Planes[3 * 6 + i] = (float)i / 5;
            const std::string Path = Dir.File("widened.tif");
            ASSERT_TRUE(Write(Path, P, Depth, NewRecord({{"icc", Rgb}}).get()));
            const Record Found = NewRecord();
            const Picture Back = Read(Path, true, Found.get());
            EXPECT_EQ(EntriesOf(Found.get()), (Entries{{"icc", Rgb}}));
            EXPECT_EQ(LevelsOf(Back), LevelsOf(P));
            TIFF *T = TIFFOpen(Path.c_str(), "r");
            ASSERT_NE(T, nullptr);
            uint16_t Samples = 0, Photometric = 0;
            EXPECT_EQ(TIFFGetField(T, TIFFTAG_SAMPLESPERPIXEL, &Samples), 1);
            EXPECT_EQ(TIFFGetField(T, TIFFTAG_PHOTOMETRIC, &Photometric), 1);
            TIFFClose(T);
            EXPECT_EQ(Samples, Alpha ? 4 : 3);
            EXPECT_EQ(Photometric, PHOTOMETRIC_RGB);
        }
    }
}

// Every single-bit flip of a small TIFF file and cuts of it, read with a record: whatever the
// reader makes of them, it stays inside its memory (the sanitizer build checks), a failure leaves
// the record empty.
void ReadEveryTiffVariant(const std::string &Seed)
{
    const Record Found = NewRecord();
    Messages Quiet;
    auto Check = [&](std::string File) {
        FILE *Stream = fmemopen(&File[0], File.size(), "rb");
        ASSERT_NE(Stream, nullptr);
        int W = -1, H = -1;
        void *Image = ReadImageStreamWithMetadata(&W, &H, Stream, "variant", Planar, 1 << 20, Found.get());
        fclose(Stream);
        if (!Image)
            EXPECT_EQ(KelvoMetadataCount(Found.get()), 0);
        else
            EXPECT_TRUE(W >= 1 && H >= 1 && (int64_t)W * H <= 1 << 20);
        free(Image);
    };
    for (size_t Bit = 0; Bit < Seed.size() * 8; Bit++) {
        std::string File = Seed;
        File[Bit / 8] = (char)(File[Bit / 8] ^ (1 << (Bit % 8)));
        Check(File);
    }
    for (size_t Length = 1; Length < Seed.size(); Length += 7)
        Check(Seed.substr(0, Length));
}

TEST(TiffMetadata, SurvivesFlippedBitsAndCuts)
{
    TempDir Dir;
    const std::string Path = Dir.File("seed.tif");
    ASSERT_TRUE(Write(Path, Levels(2, 2, false), 8,
                      NewRecord(Join(Texts, {{"xmp", "<x/>"}, {"resolution", "300 200 cm"},
                                             {"orientation", "6"}})).get()));
    const std::string Seed = ReadFileBytes(Path);
    ASSERT_LT(Seed.size(), 1000u);
    ReadEveryTiffVariant(Seed);
}

/* ---- Exif data in TIFF files ---- */

// An entry of a TIFF structure: type, count and the bytes of the value, in the structure's byte
// order.
struct ExifTag {
    unsigned Type;
    uint32_t Count;
    std::string Value;
    bool operator==(const ExifTag &O) const { return Type == O.Type && Count == O.Count && Value == O.Value; }
    bool operator!=(const ExifTag &O) const { return !(*this == O); }
};
using ExifDirectory = std::map<unsigned, ExifTag>; // by tag
enum { Ifd0, ExifIfd, InteropIfd, GpsIfd, Ifd1, DirectoryKinds };
using ExifDirectories = std::vector<ExifDirectory>; // DirectoryKinds of them, in that order

void PrintTo(const ExifTag &T, std::ostream *Out)
{
    *Out << "type " << T.Type << ", " << T.Count << " values: ";
    for (char c : T.Value)
        *Out << ' ' << (int)(uint8_t)c;
}

const unsigned ExifPointer = 0x8769, GpsPointer = 0x8825, InteropPointer = 0xA005;
const unsigned Short = 3, Long = 4, Rational = 5, Byte = 1, SignedByte = 6, Undefined = 7,
               SignedShort = 8, SignedLong = 9, SignedRational = 10, Float = 11, Double = 12;

struct ByteOrder {
    bool Big;
    std::string U16(unsigned V) const
    {
        return Big ? std::string{(char)(V >> 8), (char)V} : std::string{(char)V, (char)(V >> 8)};
    }
    std::string U32(uint32_t V) const { return Big ? U16(V >> 16) + U16(V & 0xFFFF) : U16(V & 0xFFFF) + U16(V >> 16); }
    unsigned Get16(const std::string &D, size_t At) const
    {
        const unsigned A = (uint8_t)D.at(At), B = (uint8_t)D.at(At + 1);
        return Big ? A << 8 | B : B << 8 | A;
    }
    uint32_t Get32(const std::string &D, size_t At) const
    {
        const uint32_t A = Get16(D, At), B = Get16(D, At + 2);
        return Big ? A << 16 | B : B << 16 | A;
    }

    ExifTag Shorts(const std::vector<unsigned> &Values, unsigned Type = Short) const
    {
        ExifTag T{Type, (uint32_t)Values.size(), ""};
        for (unsigned V : Values)
            T.Value += U16(V);
        return T;
    }
    ExifTag Longs(const std::vector<uint32_t> &Values, unsigned Type = Long) const
    {
        ExifTag T{Type, (uint32_t)Values.size(), ""};
        for (uint32_t V : Values)
            T.Value += U32(V);
        return T;
    }
    ExifTag Rationals(const std::vector<std::pair<uint32_t, uint32_t>> &Values, unsigned Type = Rational) const
    {
        ExifTag T{Type, (uint32_t)Values.size(), ""};
        for (const auto &V : Values)
            T.Value += U32(V.first) + U32(V.second);
        return T;
    }
};

ExifTag Ascii(const std::string &Text)
{
    return {2, (uint32_t)Text.size() + 1, Text + '\0'};
}

// Bytes as values of Size bytes each.
ExifTag Opaque(const std::string &Bytes, unsigned Type = Undefined, size_t Size = 1)
{
    return {Type, (uint32_t)(Bytes.size() / Size), Bytes};
}

// A TIFF structure of the directories, laid out here: the header, Pixels (at 8), IFD0 with its
// pointers to the Exif and GPS directories (the Exif one to the interoperability one), those
// directories, IFD1 as IFD0's next with Thumbnail after it, each directory followed by its values.
std::string LayOut(const ByteOrder &O, ExifDirectories D, const std::string &Pixels = "",
                   const std::string &Thumbnail = "")
{
    const struct {
        int From;
        unsigned Tag;
        int To;
    } Links[] = {{Ifd0, ExifPointer, ExifIfd}, {Ifd0, GpsPointer, GpsIfd}, {ExifIfd, InteropPointer, InteropIfd}};
    // The pointers first with any value, which gives every directory its size.
    for (const auto &L : Links)
        if (!D[L.To].empty())
            D[L.From][L.Tag] = O.Longs({0});
    if (!Thumbnail.empty()) {
        D[Ifd1][0x0201] = O.Longs({0});
        D[Ifd1][0x0202] = O.Longs({(uint32_t)Thumbnail.size()});
    }
    size_t At[DirectoryKinds] = {}, End = 8 + Pixels.size() + Pixels.size() % 2;
    for (int d = 0; d < DirectoryKinds; d++) {
        if (d != Ifd0 && D[d].empty())
            continue;
        At[d] = End;
        End += 6 + 12 * D[d].size();
        for (const auto &E : D[d])
            if (E.second.Value.size() > 4)
                End += E.second.Value.size() + E.second.Value.size() % 2;
    }
    for (const auto &L : Links)
        if (At[L.To])
            D[L.From][L.Tag] = O.Longs({(uint32_t)At[L.To]});
    if (!Thumbnail.empty())
        D[Ifd1][0x0201] = O.Longs({(uint32_t)End});
    std::string Out = std::string(O.Big ? "MM\0*" : "II*\0", 4) + O.U32((uint32_t)At[Ifd0]) + Pixels +
                      std::string(Pixels.size() % 2, '\0');
    for (int d = 0; d < DirectoryKinds; d++) {
        if (!At[d])
            continue;
        std::string Values;
        const size_t ValuesAt = At[d] + 6 + 12 * D[d].size();
        Out += O.U16((unsigned)D[d].size());
        for (const auto &E : D[d]) {
            const ExifTag &T = E.second;
            Out += O.U16(E.first) + O.U16(T.Type) + O.U32(T.Count);
            if (T.Value.size() <= 4) {
                Out += T.Value + std::string(4 - T.Value.size(), '\0');
            } else {
                Out += O.U32((uint32_t)(ValuesAt + Values.size()));
                Values += T.Value + std::string(T.Value.size() % 2, '\0');
            }
        }
        Out += O.U32(d == Ifd0 ? (uint32_t)At[Ifd1] : 0) + Values;
    }
    return Out + Thumbnail;
}

// The directories of a TIFF structure, Exif data or a whole file, every value taken from where it
// lies.
ExifDirectories Walk(const std::string &Data)
{
    static const unsigned Sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    const ByteOrder O{Data.compare(0, 2, "MM") == 0};
    ExifDirectories D(DirectoryKinds);
    auto Read = [&](uint32_t At, ExifDirectory &Directory) {
        const unsigned N = O.Get16(Data, At);
        for (unsigned k = 0; k < N; k++) {
            const size_t Entry = At + 2 + 12 * (size_t)k;
            ExifTag T{O.Get16(Data, Entry + 2), O.Get32(Data, Entry + 4), ""};
            const size_t Bytes = (T.Type < 14 ? Sizes[T.Type] : 0) * (size_t)T.Count;
            T.Value = Data.substr(Bytes <= 4 ? Entry + 8 : O.Get32(Data, Entry + 8), Bytes);
            Directory[O.Get16(Data, Entry)] = T;
        }
        return O.Get32(Data, At + 2 + 12 * (size_t)N);
    };
    auto Link = [&](int From, unsigned Tag) -> uint32_t {
        const auto i = D[From].find(Tag);
        return i == D[From].end() ? 0 : O.Get32(i->second.Value, 0);
    };
    const uint32_t Next = Read(O.Get32(Data, 4), D[Ifd0]);
    if (Link(Ifd0, ExifPointer))
        Read(Link(Ifd0, ExifPointer), D[ExifIfd]);
    if (Link(ExifIfd, InteropPointer))
        Read(Link(ExifIfd, InteropPointer), D[InteropIfd]);
    if (Link(Ifd0, GpsPointer))
        Read(Link(Ifd0, GpsPointer), D[GpsIfd]);
    if (Next)
        Read(Next, D[Ifd1]);
    return D;
}

// The directories but their pointers to one another, which change with the layout.
ExifDirectories Content(ExifDirectories D)
{
    D[Ifd0].erase(ExifPointer);
    D[Ifd0].erase(GpsPointer);
    D[ExifIfd].erase(InteropPointer);
    return D;
}

// IFD0's tags of camera data, those a TIFF file and its Exif data share: ImageDescription, Make,
// Model, Software, DateTime, Artist, Copyright.
const unsigned CameraTags[] = {0x010E, 0x010F, 0x0110, 0x0131, 0x0132, 0x013B, 0x8298};

const std::string MakerNote("KelvoNote\0MM\0\x2A\0\0\0\x08\x01\x02\x03\x04\x05\x06\x07\x08", 26);
const std::string Thumbnail("\xFF\xD8\xFF\xDB" "a small picture" "\xFF\xD9", 21);

// The tags of a camera's Exif data beside IFD0's: every type, rationals not in lowest terms, a
// maker note, tags no library knows, a SHORT where LONG is allowed too; an interoperability and
// a GPS directory.
ExifDirectories CameraDirectories(const ByteOrder &O)
{
    ExifDirectories D(DirectoryKinds);
    const std::string Pi = O.Big ? std::string("\x40\x09\x21\xFB\x54\x44\x2D\x18", 8)
                                 : std::string("\x18\x2D\x44\x54\xFB\x21\x09\x40", 8);
    D[ExifIfd] = {
        {0x829A, O.Rationals({{10, 2500}})},                        // ExposureTime
        {0x829D, O.Rationals({{28, 10}})},                          // FNumber
        {0x8827, O.Shorts({100, 200})},                             // ISOSpeedRatings
        {0x9000, Opaque("0232")},                                   // ExifVersion
        {0x9003, Ascii("2024:05:06 07:08:09")},                     // DateTimeOriginal
        {0x9204, O.Rationals({{(uint32_t)-2, 6}}, SignedRational)}, // ExposureBiasValue
        {0x920A, O.Rationals({{473, 100}})},                        // FocalLength
        {0x927C, Opaque(MakerNote)},
        {0x9286, Opaque(std::string("ASCII\0\0\0a user comment", 22))},
        {0xA002, O.Shorts({4000})}, // PixelXDimension
        {0xA003, O.Longs({3000})},  // PixelYDimension
        {0xA434, Ascii("50mm F1.4")},
        {0xC101, O.Longs({(uint32_t)-5, 7}, SignedLong)},
        {0xC102, Opaque(Pi, Double, 8)},
        {0xC103, Opaque("\x01\x02\x03", Byte)},
        {0xC104, Opaque("\xFF", SignedByte)},
        {0xC105, O.Shorts({0xFFFE}, SignedShort)},
        {0xC106, Opaque(O.U32(0x3FC00000), Float, 4)},
        {0xC107, Opaque("")}, // no value at all
    };
    D[InteropIfd] = {{0x0001, Ascii("R98")}, {0x0002, Opaque("0100")}};
    D[GpsIfd] = {
        {0x0000, Opaque(std::string("\x02\x03\0\0", 4), Byte)},
        {0x0001, Ascii("N")},
        {0x0002, O.Rationals({{48, 1}, {5100, 100}, {3123, 100}})},
        {0x0005, Opaque(std::string(1, '\0'), Byte)},
        {0x0006, O.Rationals({{1234, 10}})},
        {0x001D, Ascii("2024:05:06")},
    };
    return D;
}

// Exif data as a camera writes it: IFD0 with the camera tags and tags of the camera's own
// picture (its size, its layout), CameraDirectories, a thumbnail; Orientation when not 0.
ExifDirectories CameraExif(const ByteOrder &O, int Orientation = 0)
{
    ExifDirectories D = CameraDirectories(O);
    D[Ifd0] = {
        {0x0100, O.Longs({4000})},          {0x0101, O.Longs({3000})},    {0x0102, O.Shorts({8, 8, 8})},
        {0x0103, O.Shorts({6})},            {0x0106, O.Shorts({6})},      {0x010F, Ascii("Kelvo Cam")},
        {0x0110, Ascii("K-1 Mark II")},     {0x0111, O.Longs({1234})},    {0x0115, O.Shorts({3})},
        {0x0117, O.Longs({5678})},          {0x011A, O.Rationals({{72, 1}})}, {0x011B, O.Rationals({{72, 1}})},
        {0x0128, O.Shorts({2})},            {0x0131, Ascii("firmware 1.02")}, {0x0132, Ascii("2024:05:06 07:08:09")},
        {0x013B, Ascii("Ann Example")},     {0x0213, O.Shorts({1})},
    };
    if (Orientation)
        D[Ifd0][0x0112] = O.Shorts({(unsigned)Orientation});
    D[Ifd1] = {{0x0103, O.Shorts({6})}};
    return D;
}

std::string CameraBlob(bool Big, int Orientation = 0)
{
    const ByteOrder O{Big};
    return LayOut(O, CameraExif(O, Orientation), "", Thumbnail);
}

// What Exif data keep of D once they have been in a TIFF file: IFD0's camera tags (and the
// orientation the pixels read still need, Left), no thumbnail.
ExifDirectories AfterTiff(const ByteOrder &O, ExifDirectories D, int Left = 1)
{
    D = Content(D);
    ExifDirectory Camera;
    for (unsigned Tag : CameraTags)
        if (D[Ifd0].count(Tag))
            Camera[Tag] = D[Ifd0][Tag];
    if (Left != 1)
        Camera[0x0112] = O.Shorts({(unsigned)Left});
    D[Ifd0] = Camera;
    D[Ifd1].clear();
    return D;
}

ExifDirectories WithoutThumbnail(ExifDirectories D)
{
    D = Content(D);
    D[Ifd1].clear();
    return D;
}

// The value of an entry of one SHORT or LONG.
uint32_t Scalar(const ByteOrder &O, const ExifTag &T)
{
    EXPECT_EQ(T.Count, 1u);
    return T.Type == Short ? O.Get16(T.Value, 0) : O.Get32(T.Value, 0);
}

// The byte order of the TIFF files written: the host's.
ByteOrder HostOrder()
{
    const uint16_t One = 1;
    uint8_t First;
    memcpy(&First, &One, 1);
    return ByteOrder{First == 0};
}

std::string ExifOf(const KelvoMetadata *M)
{
    const uint8_t *Data = nullptr;
    size_t Size = 0;
    return KelvoMetadataFind(M, "exif", &Data, &Size) ? std::string((const char *)Data, Size) : "";
}

// A 3 x 2 gray picture of 8-bit levels, by hand, with the camera's Exif directories and IFD0's
// camera tags beside its own: read, the record's "exif" holds every tag of theirs byte for byte,
// in the file's byte order, and of IFD0 the camera tags (with what the orientation leaves to do)
// alone.
TEST(TiffExif, ReadFromAFileMadeByHand)
{
    const std::string Pixels("\x10\x30\x50\x70\x90\xB0", 6);
    TempDir Dir;
    for (bool Big : {false, true})
        for (int Orientation : {1, 6}) {
            SCOPED_TRACE(std::string(Big ? "big-endian" : "little-endian") + ", orientation " +
                         std::to_string(Orientation));
            const ByteOrder O{Big};
            ExifDirectories D = CameraDirectories(O);
            D[Ifd0] = {
                {0x0100, O.Shorts({3})}, {0x0101, O.Shorts({2})}, {0x0102, O.Shorts({8})},
                {0x0103, O.Shorts({1})}, {0x0106, O.Shorts({1})}, {0x0111, O.Longs({8})},
                {0x0112, O.Shorts({(unsigned)Orientation})}, {0x0115, O.Shorts({1})},
                {0x0116, O.Shorts({2})}, {0x0117, O.Longs({6})}, {0x010F, Ascii("Kelvo Cam")},
                {0x0110, Ascii("K-1 Mark II")}, {0x0131, Ascii("firmware 1.02")},
                {0x0132, Ascii("2024:05:06 07:08:09")}, {0x013B, Ascii("Ann Example")},
            };
            const std::string Path = Dir.File("camera.tif");
            WriteFileBytes(Path, LayOut(O, D, Pixels));
            for (bool Deep : {false, true}) {
                const Record Found = NewRecord();
                const Picture Back = Read(Path, Deep, Found.get());
                const std::string Exif = ExifOf(Found.get());
                ASSERT_GE(Exif.size(), 8u);
                EXPECT_EQ(Exif.substr(0, 2), Big ? "MM" : "II");
                // Orientation 6 leaves 7 to do once its flips are applied.
                EXPECT_EQ(Content(Walk(Exif)), AfterTiff(O, D, Orientation == 6 ? 7 : 1));
                Entries Rest = EntriesOf(Found.get());
                Rest.erase("exif");
                Entries Expected = {{"text:Author", "Ann Example"}, {"text:Creation Time", "2024:05:06 07:08:09"}};
                if (Orientation == 6)
                    Expected["orientation"] = "7";
                EXPECT_EQ(Rest, Expected);
                ASSERT_EQ(Back.Width * Back.Height, 6);
                for (int i = 0; i < 6 && Orientation == 1; i++)
                    EXPECT_EQ(std::lround(Back.Planes[i] * 255), (uint8_t)Pixels[i]);
            }
        }
}

// A camera's Exif data from format to format through TIFF files: every tag of the Exif,
// interoperability and GPS directories comes back with its type, count and value (rationals
// exact), IFD0's camera tags with them, the thumbnail and IFD0's tags of the camera's own picture
// never. A TIFF file is of the host's byte order, and so are the Exif data read from it, their
// numbers turned to it; other formats keep the data's. The TIFF file's own layout stays its own,
// its pixels are intact.
TEST(TiffExif, EveryTagThroughEveryFormat)
{
    struct Case {
        const char *Name;
        std::vector<std::string> Formats; // written in turn, each from what the one before read
        int Depth;                        // of the TIFF files
    };
    const Case Cases[] = {
        {"TIFF to TIFF, 8 bits", {".tif", ".tif"}, 8},
        {"TIFF to TIFF, 16 bits", {".tif", ".tif"}, 16},
        {"TIFF to TIFF, floats", {".tif", ".tif"}, 32},
        {"JPEG to TIFF", {".jpg", ".tif"}, 8},
        {"PNG to TIFF, 16 bits", {".png", ".tif"}, 16},
        {"TIFF to JPEG", {".tif", ".jpg"}, 8},
        {"TIFF to PNG", {".tif", ".png"}, 16},
        {"JPEG to TIFF to JPEG", {".jpg", ".tif", ".jpg"}, 8},
    };
    TempDir Dir;
    for (const Case &C : Cases)
        for (bool Big : {false, true}) {
            SCOPED_TRACE(std::string(C.Name) + (Big ? ", big-endian" : ", little-endian"));
            const ByteOrder O{Big}, Host = HostOrder();
            const ExifDirectories Camera = CameraExif(O), InHostOrder = CameraExif(Host);
            Record Kept = NewRecord({{"exif", CameraBlob(Big)}});
            const Picture P = Levels(4, 3, false);
            bool ThroughTiff = false, Lossless = true;
            for (size_t Step = 0; Step < C.Formats.size(); Step++) {
                const std::string &Format = C.Formats[Step];
                SCOPED_TRACE("step " + std::to_string(Step + 1) + ", " + Format);
                const std::string Path = Dir.File("step" + std::to_string(Step) + Format);
                const bool Tiff = Format == ".tif";
                ASSERT_TRUE(Write(Path, P, Tiff ? C.Depth : 8, Kept.get()));
                ThroughTiff = ThroughTiff || Tiff;
                Lossless = Lossless && Format != ".jpg";
                Record Found = NewRecord();
                const Picture Back = Read(Path, Tiff && C.Depth > 8, Found.get());
                const std::string Exif = ExifOf(Found.get());
                ASSERT_GE(Exif.size(), 8u);
                EXPECT_EQ(Exif.substr(0, 2), (ThroughTiff ? Host.Big : Big) ? "MM" : "II");
                EXPECT_EQ(Content(Walk(Exif)), ThroughTiff ? AfterTiff(Host, InHostOrder) : WithoutThumbnail(Camera));
                if (Tiff) {
                    const std::string File = ReadFileBytes(Path);
                    EXPECT_EQ(File.substr(0, 2), Host.Big ? "MM" : "II");
                    EXPECT_EQ(File.find(Thumbnail), std::string::npos);
                    const ExifDirectories Written = Walk(File);
                    EXPECT_EQ(Content(Written)[ExifIfd], InHostOrder[ExifIfd]);
                    EXPECT_EQ(Written[InteropIfd], InHostOrder[InteropIfd]);
                    EXPECT_EQ(Written[GpsIfd], InHostOrder[GpsIfd]);
                    // The file's layout is its own: the camera's picture was 4000 x 3000.
                    EXPECT_EQ(Scalar(Host, Written[Ifd0].at(0x0100)), 4u);
                    EXPECT_EQ(Scalar(Host, Written[Ifd0].at(0x0101)), 3u);
                    for (unsigned Tag : {0x0103u, 0x0106u, 0x0111u, 0x0117u})
                        EXPECT_NE(Written[Ifd0].at(Tag), InHostOrder[Ifd0].at(Tag)) << Tag;
                    for (unsigned Tag : {0x011Au, 0x011Bu, 0x0128u, 0x0213u})
                        EXPECT_EQ(Written[Ifd0].count(Tag), 0u) << Tag;
                    for (unsigned Tag : CameraTags) {
                        if (Camera[Ifd0].count(Tag)) {
                            EXPECT_EQ(Written[Ifd0].at(Tag), Camera[Ifd0].at(Tag)) << Tag;
                        }
                    }
                    if (Lossless) {
                        EXPECT_EQ(LevelsOf(Back), LevelsOf(P));
                    }
                }
                Kept = std::move(Found);
            }
        }
}

// The orientation in Exif data is the one the JPEG and PNG readers leave: the pixels read need
// that turning. A TIFF file written from them holds it as its tag; read, its pixels come turned
// by the tag's flips, and what is left to do is both the record's "orientation" and the Exif
// data's, which a PNG file written from them shows again: the same picture all the way.
TEST(TiffExif, TheOrientationOfExifData)
{
    // Flat blocks of 8 x 8, which JPEG keeps all but exactly.
    const int W = 24, H = 16;
    Picture Stored{W, H, std::vector<float>((size_t)W * H * 4, 1.0f)};
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int c = 0; c < 3; c++)
                Stored.Planes[(size_t)c * W * H + (size_t)y * W + x] = (float)(30 + 40 * (y / 8 * 3 + x / 8)) / 255;
    auto Shown = [](const Picture &P, int Orientation) {
        std::vector<int> Out;
        for (int i : Displayed(P.Width, P.Height, Orientation))
            Out.push_back((int)std::lround(P.Planes[(size_t)i] * 255));
        return Out;
    };
    auto ExpectNear = [](const std::vector<int> &Got, const std::vector<int> &Expected, int Tolerance) {
        ASSERT_EQ(Got.size(), Expected.size());
        for (size_t i = 0; i < Got.size(); i++)
            ASSERT_LE(std::abs(Got[i] - Expected[i]), Tolerance) << "pixel " << i;
    };
    // The orientation of Exif data (1 without one).
    auto OrientationOf = [](const KelvoMetadata *M) {
        const std::string Exif = ExifOf(M);
        const ExifDirectories D = Exif.empty() ? ExifDirectories(DirectoryKinds) : Walk(Exif);
        return D[Ifd0].count(0x0112) ? (int)Scalar(ByteOrder{Exif[0] == 'M'}, D[Ifd0].at(0x0112)) : 1;
    };
    TempDir Dir;
    for (const char *First : {".png", ".jpg"})
        for (int Orientation = 1; Orientation <= 8; Orientation++) {
            SCOPED_TRACE(std::string(First) + ", orientation " + std::to_string(Orientation));
            const int Tolerance = First[1] == 'j' ? 4 : 0;
            const ByteOrder O{Orientation % 2 == 0};
            ExifDirectories D(DirectoryKinds);
            D[Ifd0] = {{0x010F, Ascii("Kelvo Cam")}, {0x0112, O.Shorts({(unsigned)Orientation})}};
            D[ExifIfd] = {{0x829D, O.Rationals({{28, 10}})}};
            const std::string Source = Dir.File(std::string("turned") + First), Tiff = Dir.File("turned.tif"),
                              Png = Dir.File("again.png");
            ASSERT_TRUE(Write(Source, Stored, 8, NewRecord({{"exif", LayOut(O, D)}}).get()));
            const Record FromSource = NewRecord();
            const Picture AsStored = Read(Source, false, FromSource.get());
            ASSERT_EQ(OrientationOf(FromSource.get()), Orientation);
            ASSERT_TRUE(Write(Tiff, AsStored, 16, FromSource.get()));
            const Record FromTiff = NewRecord();
            const Picture Back = Read(Tiff, true, FromTiff.get());
            const Entries Got = EntriesOf(FromTiff.get());
            const int Left = Got.count("orientation") ? std::stoi(Got.at("orientation")) : 1;
            EXPECT_EQ(OrientationOf(FromTiff.get()), Left);
            ExpectNear(Shown(Back, Left), Shown(Stored, Orientation), Tolerance);
            ASSERT_TRUE(Write(Png, Back, 8, FromTiff.get()));
            const Record FromPng = NewRecord();
            const Picture Again = Read(Png, false, FromPng.get());
            ExpectNear(Shown(Again, OrientationOf(FromPng.get())), Shown(Stored, Orientation), Tolerance);
        }
    // The record's orientation, where it has one, is the tag's.
    const std::string Path = Dir.File("both.tif");
    const ByteOrder O{false};
    ExifDirectories D(DirectoryKinds);
    D[Ifd0] = {{0x0112, O.Shorts({6})}};
    D[ExifIfd] = {{0x829D, O.Rationals({{28, 10}})}};
    ASSERT_TRUE(Write(Path, Stored, 8, NewRecord({{"orientation", "3"}, {"exif", LayOut(O, D)}}).get()));
    TIFF *T = TIFFOpen(Path.c_str(), "r");
    ASSERT_NE(T, nullptr);
    uint16_t Tag = 0;
    EXPECT_EQ(TIFFGetField(T, TIFFTAG_ORIENTATION, &Tag), 1);
    TIFFClose(T);
    EXPECT_EQ(Tag, 3);
}

// Exif data of a camera's make, two Exif tags with a maker note, and a GPS tag.
std::string SmallExif(const ByteOrder &O)
{
    ExifDirectories D(DirectoryKinds);
    D[Ifd0] = {{0x010F, Ascii("Kelvo Cam")}};
    D[ExifIfd] = {{0x829D, O.Rationals({{28, 10}})}, {0x9003, Ascii("2024:05:06 07:08:09")}, {0x927C, Opaque(MakerNote)}};
    D[GpsIfd] = {{0x0001, Ascii("N")}};
    return LayOut(O, D);
}

// Exif data that cannot all be read: what can is written, the rest left out with a warning that
// counts it; data that is no TIFF structure at all, or whose IFD0 cannot be read, is left out
// whole. Never a failed write, never a read outside the data (the sanitizer build checks), and
// every bit flipped or every cut of good data is written and read back too.
TEST(TiffExif, DamagedExifData)
{
    const ByteOrder O{false};
    const std::string Good = SmallExif(O);
    // IFD0 at 8 holds Make, the pointer to the Exif directory, the one to the GPS directory; the
    // Exif directory FNumber, DateTimeOriginal, the maker note.
    const size_t ExifPointerAt = 8 + 2 + 12 + 8, GpsPointerAt = 8 + 2 + 24 + 8;
    const uint32_t ExifAt = O.Get32(Good, ExifPointerAt);
    auto Changed = [&](size_t At, const std::string &Bytes) {
        std::string Data = Good;
        Data.replace(At, Bytes.size(), Bytes);
        return Data;
    };
    auto ExifEntry = [&](int k) { return ExifAt + 2 + 12 * (size_t)k; };
    struct Case {
        const char *What;
        std::string Data;
        int LeftOut;                // -1: all of it
        std::vector<size_t> Counts; // of IFD0, the Exif, interoperability and GPS directories read
    };
    const Case Cases[] = {
        {"as it is", Good, 0, {1, 3, 0, 1}},
        {"no TIFF structure", std::string("Exif\0\0II*\0", 10), -1, {}},
        {"a header alone", std::string("II*\0\x08\0\0\0", 8), -1, {}},
        {"IFD0 past the end", Changed(4, O.U32(0xFFFFFF00)), -1, {}},
        {"IFD0 of more entries than the data holds", Changed(8, O.U16(0xFFFF)), -1, {}},
        {"the Exif directory past the end", Changed(ExifPointerAt, O.U32(0x7FFFFFF0)), 1, {1, 0, 0, 1}},
        {"the Exif directory inside the header", Changed(ExifPointerAt, O.U32(2)), 1, {1, 0, 0, 1}},
        {"a value past the end", Changed(ExifEntry(2) + 8, O.U32(0xFFFFFFF0)), 1, {1, 2, 0, 1}},
        {"a count beyond any data", Changed(ExifEntry(2) + 4, O.U32(0x40000000)), 1, {1, 2, 0, 1}},
        {"a type of unknown size", Changed(ExifEntry(1) + 2, O.U16(99)), 1, {1, 2, 0, 1}},
        {"a directory's type", Changed(ExifEntry(1) + 2, O.U16(13)), 1, {1, 2, 0, 1}},
        {"a tag twice", Changed(ExifEntry(1), O.U16(0x829D)), 1, {1, 2, 0, 1}},
        {"the Exif directory is IFD0", Changed(ExifPointerAt, O.U32(8)), 0, {1, 1, 0, 1}},
        {"the GPS directory is the Exif one", Changed(GpsPointerAt, O.U32(ExifAt)), 0, {1, 3, 0, 3}},
        // Make alone, in the file's IFD0, which without Exif directories are no Exif data.
        {"cut in the Exif directory", Good.substr(0, ExifAt + 10), 2, {}},
    };
    TempDir Dir;
    const std::string Path = Dir.File("damaged.tif");
    const Picture P = Levels(3, 2, false);
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        std::string Warnings;
        ASSERT_TRUE(Write(Path, P, 8, NewRecord({{"exif", C.Data}}).get(), &Warnings));
        const std::string Expected =
            C.LeftOut < 0 ? "Warning: the Exif data cannot be read as a TIFF structure; it is left out of \"" + Path + "\".\n"
            : C.LeftOut > 0 ? "Warning: " + std::to_string(C.LeftOut) + " tags of the Exif data are damaged or repeated; "
                              "they are left out of \"" + Path + "\".\n"
                            : "";
        EXPECT_EQ(Warnings, Expected);
        const Record Found = NewRecord();
        EXPECT_EQ(LevelsOf(Read(Path, false, Found.get())), LevelsOf(P));
        const std::string Exif = ExifOf(Found.get());
        std::vector<size_t> Counts;
        if (!Exif.empty())
            for (const ExifDirectory &D : Content(Walk(Exif)))
                Counts.push_back(D.size());
        if (!Counts.empty())
            Counts.pop_back(); // IFD1, always empty
        EXPECT_EQ(Counts, C.Counts);
    }
    const Record Kept = NewRecord();
    Messages Quiet;
    auto Check = [&](const std::string &Data) {
        ASSERT_EQ(KelvoMetadataSet(Kept.get(), "exif", Data.data(), Data.size()), 1);
        std::vector<float> Copy = P.Planes;
        ASSERT_EQ(WriteImageWithMetadata(Copy.data(), P.Width, P.Height, Path.c_str(), Planar, 90, 8, Kept.get()), 1);
        int W = 0, H = 0;
        void *Image = ReadImageWithMetadata(&W, &H, Path.c_str(), 0, 0, nullptr);
        EXPECT_NE(Image, nullptr);
        free(Image);
    };
    for (size_t Bit = 0; Bit < Good.size() * 8; Bit++) {
        std::string Flipped = Good;
        Flipped[Bit / 8] = (char)(Flipped[Bit / 8] ^ (1 << (Bit % 8)));
        Check(Flipped);
    }
    for (size_t Length = 0; Length < Good.size(); Length++)
        Check(Good.substr(0, Length));
    EXPECT_EQ(Quiet.Errors, "");
}

// Returns 1: libtiff's warnings of tags it does not know are no news here.
int Unheard(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

// libtiff sees the Exif directories written: tiffinfo prints them, TIFFReadEXIFDirectory and
// TIFFReadGPSDirectory read their values.
TEST(TiffExif, LibtiffReadsTheDirectoriesWritten)
{
    TempDir Dir;
    const std::string Path = Dir.File("seen.tif");
    ASSERT_TRUE(Write(Path, Levels(3, 2, false), 16, NewRecord({{"exif", CameraBlob(true)}}).get()));
    if (HaveTiffinfo()) {
        const std::string Info = "\n" + CommandOutput("tiffinfo '" + Path + "' 2>/dev/null");
        for (const std::string Line :
             {"  Make: Kelvo Cam", "  Model: K-1 Mark II", "  Software: firmware 1.02", "  Artist: Ann Example",
              "  DateTime: 2024:05:06 07:08:09", "--- EXIF directory within directory 0 ", "  ExposureTime: 0.004000",
              "  FNumber: 2.800000", "  ISOSpeedRatings: 100,200", "  DateTimeOriginal: 2024:05:06 07:08:09",
              "  ExposureBiasValue: -0.333333", "  FocalLength: 4.730000", "  LensModel: 50mm F1.4",
              "--- GPS directory within directory 0 ", "  LatitudeRef: N", "  Latitude: 48.000000,51.000000,31.230000",
              "  Altitude: 123.400000", "  DateStamp: 2024:05:06"})
            EXPECT_NE(Info.find("\n" + Line + "\n"), std::string::npos) << Line << "\n" << Info;
    }
    TIFFOpenOptions *Options = TIFFOpenOptionsAlloc();
    ASSERT_NE(Options, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(Options, Unheard, nullptr);
    TIFF *T = TIFFOpenExt(Path.c_str(), "r", Options);
    TIFFOpenOptionsFree(Options);
    ASSERT_NE(T, nullptr);
    uint64_t ExifAt = 0, GpsAt = 0;
    EXPECT_EQ(TIFFGetField(T, TIFFTAG_EXIFIFD, &ExifAt), 1);
    EXPECT_EQ(TIFFGetField(T, TIFFTAG_GPSIFD, &GpsAt), 1);
    ASSERT_EQ(TIFFReadEXIFDirectory(T, ExifAt), 1);
    float FNumber = 0, Exposure = 0;
    uint16_t IsoCount = 0;
    uint16_t *Iso = nullptr;
    char *Date = nullptr;
    EXPECT_EQ(TIFFGetField(T, EXIFTAG_FNUMBER, &FNumber), 1);
    EXPECT_EQ(TIFFGetField(T, EXIFTAG_EXPOSURETIME, &Exposure), 1);
    EXPECT_EQ(TIFFGetField(T, EXIFTAG_ISOSPEEDRATINGS, &IsoCount, &Iso), 1);
    EXPECT_EQ(TIFFGetField(T, EXIFTAG_DATETIMEORIGINAL, &Date), 1);
    EXPECT_FLOAT_EQ(FNumber, 2.8f);
    EXPECT_FLOAT_EQ(Exposure, 0.004f);
    ASSERT_EQ(IsoCount, 2);
    EXPECT_EQ(Iso[0], 100);
    EXPECT_EQ(Iso[1], 200);
    EXPECT_STREQ(Date, "2024:05:06 07:08:09");
    ASSERT_EQ(TIFFReadGPSDirectory(T, GpsAt), 1);
    double *Latitude = nullptr;
    char *Reference = nullptr;
    EXPECT_EQ(TIFFGetField(T, GPSTAG_LATITUDE, &Latitude), 1);
    EXPECT_EQ(TIFFGetField(T, GPSTAG_LATITUDEREF, &Reference), 1);
    ASSERT_NE(Latitude, nullptr);
    EXPECT_DOUBLE_EQ(Latitude[0], 48);
    EXPECT_DOUBLE_EQ(Latitude[1], 51);
    EXPECT_DOUBLE_EQ(Latitude[2], 31.23);
    EXPECT_STREQ(Reference, "N");
    TIFFClose(T);
}

TEST(TiffExif, SurvivesFlippedBitsAndCuts)
{
    TempDir Dir;
    const std::string Path = Dir.File("seed.tif");
    ASSERT_TRUE(Write(Path, Levels(2, 2, false), 8, NewRecord({{"exif", SmallExif(ByteOrder{true})}}).get()));
    const std::string Seed = ReadFileBytes(Path);
    ASSERT_LT(Seed.size(), 1000u);
    ReadEveryTiffVariant(Seed);
}

/* ---- FITS ---- */

const size_t Block = 2880;

// A card: the text padded with blanks to 80 characters.
std::string Card(const std::string &Text)
{
    std::string C = Text.substr(0, 80);
    C.resize(80, ' ');
    return C;
}

std::string Cards(const std::vector<std::string> &Texts)
{
    std::string All;
    for (const std::string &T : Texts)
        All += Card(T);
    return All;
}

std::string PadTo(std::string Text, char Fill)
{
    Text.append((Block - Text.size() % Block) % Block, Fill);
    return Text;
}

// The big-endian floats of a plane, in the order the file holds them.
std::string FloatData(const std::vector<float> &Values)
{
    std::string D;
    for (float v : Values) {
        uint32_t u;
        memcpy(&u, &v, 4);
        for (int i = 3; i >= 0; i--)
            D += (char)(u >> (8 * i) & 0xFF);
    }
    return PadTo(D, '\0');
}

// The cards before END of the header that starts at Offset, and where the next block begins.
std::vector<std::string> HeaderCards(const std::string &File, size_t Offset, size_t *DataStart = nullptr)
{
    std::vector<std::string> Out;
    size_t At = Offset;
    for (; At + 80 <= File.size(); At += 80) {
        if (File.compare(At, 8, "END     ") == 0)
            break;
        Out.push_back(File.substr(At, 80));
    }
    if (DataStart)
        *DataStart = (At + 80 + Block - 1) / Block * Block;
    return Out;
}

std::vector<std::string> Split(const std::string &Joined)
{
    std::vector<std::string> Out;
    for (size_t At = 0; At + 80 <= Joined.size(); At += 80)
        Out.push_back(Joined.substr(At, 80));
    return Out;
}

// What an observatory's pipeline leaves in a header: a celestial coordinate system, exposure and
// target, commentary cards (a blank one among them), a string too long for one card continued
// over three, a card of the ESO's long keywords.
const std::vector<std::string> Described = {
    "OBJECT  = 'NGC 6543'           / target",
    "TELESCOP= 'Example 1.2m'",
    "DATE-OBS= '2024-05-06T07:08:09.5'",
    "EXPTIME =                120.5 / exposure in seconds",
    "WCSAXES =                    2",
    "CTYPE1  = 'RA---TAN'",
    "CTYPE2  = 'DEC--TAN'",
    "CRVAL1  =        269.639166667",
    "CRVAL2  =        66.6330555556",
    "CRPIX1  =                  2.0",
    "CRPIX2  =                  1.5",
    "CDELT1  =           -0.0002777",
    "CDELT2  =            0.0002777",
    "CUNIT1  = 'deg     '",
    "CUNIT2  = 'deg     '",
    "RADESYS = 'ICRS    '",
    "BUNIT   = 'adu     '",
    "COMMENT   Flat-fielded and bias-subtracted.",
    "",
    "HISTORY   calibrated by the pipeline, version 3.1",
    "LONGSTRN= 'OGIP 1.0'           / the long string convention is used",
    "NOTES   = 'The seeing was poor in the first half of the night; the second hal&'",
    "CONTINUE  'f was clear, with a thin cirrus after two in the morning, which the &'",
    "CONTINUE  'guider followed without trouble.'",
    "HIERARCH ESO DET CHIP TEMP = -120.3 / chip temperature",
    "EQUINOX =               2000.0",
};

// A primary header of a 3 x 2 float plane: the layout cards, the kept ones between them (those
// the standard requires first stay first), and room left blank before END.
std::string DescribedFile(const std::vector<std::string> &Kept)
{
    std::vector<std::string> Header = {"SIMPLE  =                    T", "BITPIX  =                  -32",
                                       "NAXIS   =                    2", "NAXIS1  =                    3",
                                       "NAXIS2  =                    2", "EXTEND  =                    T"};
    Header.insert(Header.end(), Kept.begin(), Kept.begin() + 5);
    Header.insert(Header.end(), {"BSCALE  =                  1.0", "BZERO   =                  0.0",
                                 "DATAMIN =                 -1.0", "DATAMAX =                  4.0",
                                 "CHECKSUM= 'hcHjjc9ghcEghc9g'   / no longer true once restored",
                                 "DATASUM = '0         '"});
    Header.insert(Header.end(), Kept.begin() + 5, Kept.end());
    Header.insert(Header.end(), {"", "", "", "END"});
    return PadTo(Cards(Header), ' ') + FloatData({0.5f, -1, 2, 4, 0.25f, 3});
}

// The cards after the writer's own, which describe its layout; those of its own must be layout
// cards only.
std::vector<std::string> CardsAfterLayout(const std::vector<std::string> &Header, size_t Layout)
{
    EXPECT_GE(Header.size(), Layout);
    if (Header.size() < Layout)
        return {};
    for (size_t i = 0; i < Layout; i++)
        EXPECT_TRUE(Header[i].compare(0, 8, "SIMPLE  ") == 0 || Header[i].compare(0, 8, "BITPIX  ") == 0 ||
                    Header[i].compare(0, 5, "NAXIS") == 0 || Header[i].compare(0, 8, "EXTEND  ") == 0)
            << Header[i];
    return std::vector<std::string>(Header.begin() + (long)Layout, Header.end());
}

// Read, the cards of the header but those of the layout and the blank ones before END, in their
// order; written, the same after the writer's layout and nothing else; read again, the same
// cards. The data goes through untouched.
TEST(FitsMetadata, HeaderCardsRoundTrip)
{
    TempDir Dir;
    const std::string In = Dir.File("in.fits"), Out = Dir.File("out.fits");
    WriteFileBytes(In, DescribedFile(Described));
    const Record Found = NewRecord();
    const Picture P = Read(In, true, Found.get());
    EXPECT_EQ(EntriesOf(Found.get()), (Entries{{"fits", Cards(Described)}}));
    ASSERT_TRUE(Write(Out, P, 32, Found.get()));

    const std::string File = ReadFileBytes(Out);
    size_t DataStart = 0;
    const std::vector<std::string> Header = HeaderCards(File, 0, &DataStart);
    // SIMPLE, BITPIX, NAXIS, NAXIS1, NAXIS2, EXTEND.
    EXPECT_EQ(CardsAfterLayout(Header, 6), Split(Cards(Described)));
    EXPECT_EQ(File.size(), DataStart + Block);
    EXPECT_EQ(File.substr(DataStart), FloatData({0.5f, -1, 2, 4, 0.25f, 3}));

    const Record Again = NewRecord();
    const Picture Back = Read(Out, true, Again.get());
    EXPECT_EQ(EntriesOf(Again.get()), EntriesOf(Found.get()));
    EXPECT_EQ(Back.Planes, P.Planes);
}

// The cards kept are those of the header of the image read: the first extension's when the
// primary HDU holds none.
TEST(FitsMetadata, AnImageInTheFirstExtensionKeepsItsOwnCards)
{
    const std::string Primary = PadTo(Cards({"SIMPLE  =                    T", "BITPIX  =                    8",
                                             "NAXIS   =                    0", "EXTEND  =                    T",
                                             "ORIGIN  = 'the primary header'", "END"}),
                                      ' ');
    const std::string Extension =
        PadTo(Cards({"XTENSION= 'IMAGE   '", "BITPIX  =                  -32", "NAXIS   =                    2",
                     "NAXIS1  =                    3", "NAXIS2  =                    2",
                     "PCOUNT  =                    0", "GCOUNT  =                    1",
                     "EXTNAME = 'SCI     '", "OBJECT  = 'NGC 6543'", "END"}),
              ' ') +
        FloatData({1, 2, 3, 4, 5, 6});
    TempDir Dir;
    const std::string Path = Dir.File("ext.fits");
    WriteFileBytes(Path, Primary + Extension);
    const Record Found = NewRecord();
    Read(Path, true, Found.get());
    EXPECT_EQ(EntriesOf(Found.get()), (Entries{{"fits", Cards({"EXTNAME = 'SCI     '", "OBJECT  = 'NGC 6543'"})}}));
}

// A record cannot change the data description: its layout cards are not written, nor are cards
// FITS does not allow (a warning counts them), nor bytes past its last whole card. The rest is
// written in its order and the data is intact.
TEST(FitsMetadata, LayoutAndInvalidCardsAreNotWritten)
{
    const std::string Valid = Cards({"OBJECT  = 'M 31'", "COMMENT   kept", "EXPTIME =                   30"});
    const std::string Record_ =
        Card("BITPIX  =                    8") + Valid.substr(0, 80) + Card("NAXIS1  =                  100") +
        Card("NAXIS   =                    3") + Card("BSCALE  =                  2.0") +
        Card("BZERO   =                32768") + Card("BLANK   =                    0") +
        Card("exptime =                    1") +            // lower case
        Card("AB CD   =                    1") +            // a space inside the keyword
        Card("OBSERVER= 'Ann\x01'") +                       // a control character
        Card(std::string("FILTER  = 'R\xC3\xA9'")) +        // not ASCII
        Valid.substr(80, 80) + Card("TARGET  = 'never closed") + // a string without its quote
        Card("POINT   = (1.0, 2.0") +                       // a complex value without its bracket
        Card("END") + Card("XTENSION= 'IMAGE   '") + Card("EXTEND  =                    F") +
        Valid.substr(160) + "SHORT   = 1";
    TempDir Dir;
    const std::string Path = Dir.File("guarded.fits");
    const Picture P = Levels(3, 2, false);
    std::string Warnings;
    ASSERT_TRUE(Write(Path, P, 32, NewRecord({{"fits", Record_}}).get(), &Warnings));
    EXPECT_EQ(Warnings, "Warning: the FITS header cards for \"" + Path +
                            "\" end in 11 bytes that are no whole card; they are left out.\n"
                            "Warning: 6 FITS header cards for \"" + Path +
                            "\" are not valid cards (the first is card 8) and are left out.\n");
    const std::string File = ReadFileBytes(Path);
    // A colour picture is a cube: SIMPLE, BITPIX, NAXIS, NAXIS1 to NAXIS3, EXTEND.
    EXPECT_EQ(CardsAfterLayout(HeaderCards(File, 0), 7), Split(Valid));
    EXPECT_NE(File.find(Card("BITPIX  =                  -32 / number of bits per data pixel").substr(0, 30)),
              std::string::npos);
    const Record Found = NewRecord();
    const Picture Back = Read(Path, true, Found.get());
    EXPECT_EQ(EntriesOf(Found.get()), (Entries{{"fits", Valid}}));
    ASSERT_EQ(Back.Width, 3);
    ASSERT_EQ(Back.Height, 2);
    EXPECT_EQ(std::vector<float>(Back.Planes.begin(), Back.Planes.begin() + 18),
              std::vector<float>(P.Planes.begin(), P.Planes.begin() + 18));
}

// Cards that are not valid FITS in a file cfitsio reads are left out of the record with one
// warning; the picture is read.
TEST(FitsMetadata, InvalidCardsOfAFileAreNotKept)
{
    std::vector<std::string> Kept = Described;
    Kept.insert(Kept.begin() + 6, "lowkey  =                    1");
    Kept.insert(Kept.begin() + 8, "OBSERVER= 'Ann\x7F'");
    TempDir Dir;
    const std::string Path = Dir.File("odd.fits");
    WriteFileBytes(Path, DescribedFile(Kept));
    const Record Found = NewRecord();
    std::string Warnings;
    const Picture P = Read(Path, true, Found.get(), &Warnings);
    // The first of them is card 19: six of the layout, five kept, six more of the layout and one
    // kept before it.
    EXPECT_EQ(Warnings, "Warning: 2 FITS header cards of \"" + Path +
                            "\" are not valid cards (the first is card 19) and are left out.\n");
    EXPECT_EQ(EntriesOf(Found.get()), (Entries{{"fits", Cards(Described)}}));
    EXPECT_EQ(P.Width, 3);
}

// A header of thousands of cards over many blocks: every card kept, in its order, and written
// again.
TEST(FitsMetadata, ThousandsOfCards)
{
    std::vector<std::string> Many;
    for (int i = 0; i < 5000; i++)
        Many.push_back(i % 3 ? "HISTORY   step " + std::to_string(i)
                             : "KEY" + std::to_string(i) + std::string(8 - 3 - std::to_string(i).size(), ' ') +
                                   "= " + std::to_string(i));
    TempDir Dir;
    const std::string In = Dir.File("many.fits"), Out = Dir.File("again.fits");
    const std::string File = DescribedFile(Many);
    WriteFileBytes(In, File);
    const Record Found = NewRecord();
    const Picture P = Read(In, true, Found.get());
    const Entries Got = EntriesOf(Found.get());
    ASSERT_EQ(Got.count("fits"), 1u);
    EXPECT_EQ(Got.at("fits"), Cards(Many));
    EXPECT_LE(Got.at("fits").size(), File.size());
    ASSERT_TRUE(Write(Out, P, 32, Found.get()));
    EXPECT_EQ(CardsAfterLayout(HeaderCards(ReadFileBytes(Out), 0), 6), Split(Cards(Many)));
    const Record Again = NewRecord();
    EXPECT_EQ(Read(Out, true, Again.get()).Planes, P.Planes);
    EXPECT_EQ(EntriesOf(Again.get()), Got);
}

// Without a record, or with one that holds no cards, the writer writes the file it writes without
// metadata, its own comments included; a record of no valid card leaves out those comments too,
// so that they are not gathered by file after file.
TEST(FitsMetadata, TheWritersOwnCards)
{
    TempDir Dir;
    const Picture P = Levels(3, 2, true);
    std::vector<float> Copy = P.Planes;
    const std::string Plain = Dir.File("plain.fits");
    ASSERT_EQ(WriteImageWithDepth(Copy.data(), 3, 2, Plain.c_str(), Planar, 90, 32), 1);
    const std::string Expected = ReadFileBytes(Plain);
    const Record Empty = NewRecord();
    const Record Tiff = NewRecord({{"text:Description", "a TIFF text"}, {"orientation", "6"}});
    for (const KelvoMetadata *M : {(const KelvoMetadata *)nullptr, (const KelvoMetadata *)Empty.get(),
                                   (const KelvoMetadata *)Tiff.get()}) {
        const std::string Path = Dir.File("kept.fits");
        ASSERT_TRUE(Write(Path, P, 32, M));
        EXPECT_EQ(ReadFileBytes(Path), Expected);
    }
    const std::string Path = Dir.File("bare.fits");
    ASSERT_TRUE(Write(Path, P, 32, NewRecord({{"fits", ""}}).get()));
    EXPECT_EQ(CardsAfterLayout(HeaderCards(ReadFileBytes(Path), 0), 6), std::vector<std::string>{});
    const Record Found = NewRecord();
    EXPECT_EQ(Read(Path, true, Found.get()).Planes, P.Planes);
    EXPECT_EQ(EntriesOf(Found.get()), Entries{});
}

// Damage in the cards of a header with metadata: whatever the reader makes of it, it stays inside
// its memory (the sanitizer build checks); a record read holds whole printable cards, no more
// than the file, and a failure leaves it empty.
TEST(FitsMetadata, SurvivesFlippedBitsAndCuts)
{
    const std::string Seed = DescribedFile(Described);
    const Record Found = NewRecord();
    Messages Quiet;
    auto Check = [&](std::string File) {
        FILE *Stream = fmemopen(&File[0], File.size(), "rb");
        ASSERT_NE(Stream, nullptr);
        int W = -1, H = -1;
        void *Image = ReadImageStreamWithMetadata(&W, &H, Stream, "variant", Planar, 1 << 20, Found.get());
        fclose(Stream);
        const Entries Got = EntriesOf(Found.get());
        if (!Image) {
            EXPECT_TRUE(Got.empty());
            return;
        }
        free(Image);
        if (Got.empty())
            return;
        ASSERT_EQ(Got.size(), 1u);
        const std::string &Kept = Got.at("fits");
        EXPECT_EQ(Kept.size() % 80, 0u);
        EXPECT_LE(Kept.size(), File.size());
        for (char c : Kept)
            ASSERT_TRUE(c >= ' ' && c <= '~');
    };
    for (size_t Bit = 0; Bit < 40 * 80 * 8; Bit++) {
        std::string File = Seed;
        File[Bit / 8] = (char)(File[Bit / 8] ^ (1 << (Bit % 8)));
        Check(File);
    }
    for (size_t Length = 40; Length < Seed.size(); Length += 40)
        Check(Seed.substr(0, Length));
}

} // namespace
