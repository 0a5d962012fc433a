// The metadata JPEG and PNG files keep (metadata.h): what the writers put in reads back byte for
// byte, what a format cannot hold is left out with a warning while the picture is still written,
// and the Exif helper walks hostile data without leaving it.
#include "exif.h"
#include "imageio.h"
#include "messages.h"
#include "metadata.h"

#include "temp_files.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bytes as a string: literals, comparisons and slices come free.
using Bytes = std::string;

// Lets unique_ptr release a record through KelvoMetadataFree, so that a test which an assertion
// ends early still frees it.
struct RecordDeleter {
    void operator()(KelvoMetadata *M) const { KelvoMetadataFree(M); }
};
using Record = std::unique_ptr<KelvoMetadata, RecordDeleter>;

// Entries are set in the order of the list, with explicit sizes, so NUL bytes inside a value
// survive. A refused entry is reported and the loop goes on, because gtest's ASSERT macros cannot
// be used in a function that returns a value.
Record MakeRecord(const std::vector<std::pair<std::string, Bytes>> &Entries)
{
    Record R(KelvoMetadataCreate());
    for (const auto &E : Entries)
        EXPECT_EQ(KelvoMetadataSet(R.get(), E.first.c_str(), E.second.data(), E.second.size()), 1);
    return R;
}

Bytes Value(const KelvoMetadata *M, const std::string &Key)
{
    const uint8_t *Data;
    size_t Size;
    if (!KelvoMetadataFind(M, Key.c_str(), &Data, &Size))
        return "<none>";
    return Bytes((const char *)Data, Size);
}

// The keys of the file's metadata, without "sample", which every read sets.
std::vector<std::string> Keys(const KelvoMetadata *M)
{
    std::vector<std::string> Out;
    for (int i = 0; i < KelvoMetadataCount(M); i++) {
        const char *Key;
        KelvoMetadataEntry(M, i, &Key, nullptr, nullptr);
        if (strcmp(Key, "sample") != 0)
            Out.push_back(Key);
    }
    return Out;
}

// The library's messages while it lives, warnings apart from the reasons of failures.
class Messages {
public:
    // The handler found here is saved and put back by the destructor, so these objects nest: an
    // inner one takes the messages for its lifetime and then hands them back to the outer one.
    // They have to die in reverse order of creation, which block scopes see to.
    Messages()
    {
        KelvoGetMessageHandler(&Saved, &SavedContext);
        KelvoSetMessageHandler(Receive, this);
    }
    ~Messages() { KelvoSetMessageHandler(Saved, SavedContext); }
    // A copy would restore the saved handler a second time, while the library's context pointer
    // names just one of the two objects.
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;

    std::string Warnings, Errors;

private:
    // The context that comes back is the object itself, as installed by the constructor. The kind
    // of message is asked for during the call, while that message is being delivered. Pieces are
    // appended without a separator, so tests compare the joined text.
    static void Receive(const char *Text, void *Self)
    {
        Messages *M = (Messages *)Self;
        (KelvoMessageIsWarning() ? M->Warnings : M->Errors) += Text;
    }
    KelvoMessageHandler Saved;
    void *SavedContext;
};

// A file that cannot be opened gives an empty string and no failure. Profile depends on this to
// say that a profile is not installed, so a failure raised here would turn skipped tests into
// failed ones.
Bytes ReadFile(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// ASSERT_TRUE needs a function that returns nothing. On failure it leaves this function alone; the
// calling test is marked as failed but runs on.
void WriteFile(const std::string &Path, const Bytes &Data)
{
    std::ofstream Out(Path, std::ios::binary);
    Out.write(Data.data(), (std::streamsize)Data.size());
    ASSERT_TRUE(Out.good()) << Path;
}

/* ---- Pictures ---- */

// A picture in the RGBA buffer (descriptor 0).
struct Rgba {
    // Pixels holds Width * Height * 4 bytes, row after row, in the order red, green, blue, alpha.
    int Width, Height;
    std::vector<uint8_t> Pixels;
};

// 20 x 15 pixels of 300 colours (more than a palette holds), or of gray levels; alpha optional.
Rgba MakePicture(bool Colour, bool Alpha = false)
{
    Rgba P{20, 15, {}};
    for (int y = 0; y < P.Height; y++)
        for (int x = 0; x < P.Width; x++) {
            // The level runs from 0 to 19 * 12 + 14 = 242 and so fits a byte. In colour, red (0 to
            // 228) and green (0 to 238) alone tell the 300 pixels apart; blue may wrap, as 19 * 14
            // = 266 does to 10.
            const uint8_t Level = (uint8_t)(x * 12 + y);
            P.Pixels.push_back(Colour ? (uint8_t)(x * 12) : Level);
            P.Pixels.push_back(Colour ? (uint8_t)(y * 17) : Level);
            P.Pixels.push_back(Colour ? (uint8_t)(x * y) : Level);
            // With alpha, the values fall from 255 in the first column to 236 in the last, so the
            // picture has both opaque and translucent pixels.
            P.Pixels.push_back(Alpha ? (uint8_t)(255 - x) : 255);
        }
    return P;
}

// Four colours, so that the PNG writer takes a palette.
Rgba FewColours()
{
    Rgba P = MakePicture(true);
    for (size_t i = 0; i < P.Pixels.size(); i += 4) {
        // The pixels take the four colours in turn: Which = 0 gives (0, 200, 7) and Which = 3
        // gives (180, 110, 7). Alpha stays at the 255 that MakePicture set.
        const uint8_t Which = (uint8_t)(i / 4 % 4);
        P.Pixels[i] = (uint8_t)(Which * 60);
        P.Pixels[i + 1] = (uint8_t)(200 - Which * 30);
        P.Pixels[i + 2] = 7;
    }
    return P;
}

// The messages go to the caller's Messages, which is given to show that it is there.
int Write(const std::string &Path, const Rgba &P, const KelvoMetadata *Keep, Messages *,
          int Depth = 0)
{
    // The writer gets a copy of the pixels, so nothing it does to its buffer can reach the
    // picture, which several tests write more than once.
    std::vector<uint8_t> Copy = P.Pixels;
    return WriteImageWithMetadata(Copy.data(), P.Width, P.Height, Path.c_str(), 0, 90, Depth, Keep);
}

// Reads Path with a record; the pixels (RGBA) to *Pixels. Expects a good read.
Record Read(const std::string &Path, std::vector<uint8_t> *Pixels = nullptr)
{
    // The size of 4 bytes per pixel used below holds because format 0 asks for RGBA bytes; another
    // descriptor would need another size. After a failed read the expectation is reported, *Pixels
    // keeps its old contents and the record is still returned.
    Record R(KelvoMetadataCreate());
    int W = 0, H = 0;
    void *Image = ReadImageWithMetadata(&W, &H, Path.c_str(), 0, 0, R.get());
    EXPECT_NE(Image, nullptr) << Path;
    if (Image && Pixels)
        Pixels->assign((const uint8_t *)Image, (const uint8_t *)Image + (size_t)W * H * 4);
    free(Image);
    return R;
}

// Goes through the entry point that takes no record. Comparing its result with the pixels from
// Read shows whether asking for metadata changes the decoding.
std::vector<uint8_t> PlainPixels(const std::string &Path)
{
    int W = 0, H = 0;
    void *Image = ReadImage(&W, &H, Path.c_str(), 0);
    EXPECT_NE(Image, nullptr) << Path;
    std::vector<uint8_t> Out;
    if (Image)
        Out.assign((const uint8_t *)Image, (const uint8_t *)Image + (size_t)W * H * 4);
    free(Image);
    return Out;
}

/* ---- Colour profiles ---- */

const char ProfileDir[] = "/usr/share/color/icc/ghostscript/";

// One of Ghostscript's profiles (Debian's libgs-common), or empty when it is not installed.
Bytes Profile(const std::string &Name)
{
    return ReadFile(ProfileDir + Name);
}

// Has to stand directly in a test body, because GTEST_SKIP returns from the function it is in. The
// if is left open, so an else written after the macro would attach to it.
#define NEED_PROFILE(Bytes)                                                                        \
    if ((Bytes).empty())                                                                           \
    GTEST_SKIP() << "Ghostscript's ICC profiles are not installed in " << ProfileDir

// An RGB profile larger than one JPEG marker holds: sRGB followed by zeros, its header's size
// field telling the new length.
Bytes LargeProfile(const Bytes &Srgb, size_t Size)
{
    // Size must not be below the length of Srgb, or resize would cut the profile instead of
    // padding it. The size field is the first four bytes, high byte first: 132038 is 0x000203C6
    // and is stored as 00 02 03 C6. Without this the field would still tell the old length.
    Bytes P = Srgb;
    P.resize(Size, '\0');
    for (int i = 0; i < 4; i++)
        P[(size_t)i] = (char)(Size >> (24 - 8 * i));
    return P;
}

/* ---- Exif data, laid out as a camera does ---- */

// The pieces of a sample's layout, as offsets from the byte-order mark.
struct ExifSample {
    Bytes Data;
    size_t Link; // IFD0's link to IFD1
    size_t Ifd1; // where IFD1 begins
    // The data once the thumbnail is gone: cut where IFD1 began when the thumbnail ended it,
    // else only the link cleared.
    Bytes WithoutThumbnail() const
    {
        // Four bytes are replaced by four zeros, so the length does not change and other offsets
        // stay valid. A link of zero means that no further directory follows.
        Bytes Out = Data;
        Out.replace(Link, 4, 4, '\0');
        return Cut ? Out.substr(0, Ifd1) : Out;
    }
    // True when IFD1 and the thumbnail are the last things in Data. Otherwise the maker note lies
    // behind them and the Exif directory still points to it, so the length must stay.
    bool Cut;
};

// Stores numbers in the sample's byte order.
struct TiffBytes {
    Bytes Data;
    bool Big;
    // The tag 0x0112 is stored as 01 12 in big-endian order and as 12 01 in little-endian. The
    // bytes must exist already: Data is given its full size at the start and is not grown here.
    void Put16(size_t At, unsigned V)
    {
        Data[At + (Big ? 0 : 1)] = (char)(V >> 8);
        Data[At + (Big ? 1 : 0)] = (char)V;
    }
    // Splits the number into halves and orders them as Put16 orders bytes: 8 becomes 00 00 00 08
    // in big-endian order and 08 00 00 00 in little-endian.
    void Put32(size_t At, uint32_t V)
    {
        Put16(At + (Big ? 0 : 2), V >> 16);
        Put16(At + (Big ? 2 : 0), V & 0xFFFF);
    }
    // Entry Index of the directory at Dir.
    void Entry(size_t Dir, int Index, unsigned Tag, unsigned Type, uint32_t Count, uint32_t Value)
    {
        // A directory is a 2-byte count, then entries of 12 bytes: tag, type, count and a value or
        // offset. Entry 1 of the directory at 8 therefore begins at 8 + 2 + 12 = 22. The count
        // itself is not written here; the caller stores it.
        const size_t At = Dir + 2 + 12 * (size_t)Index;
        Put16(At, Tag);
        Put16(At + 2, Type);
        Put32(At + 4, Count);
        // A single SHORT (type 3) takes the first two bytes of the four-byte value field in either
        // byte order. Put32 would move it to the last two in big-endian data, and a reader would
        // then find 0.
        if (Type == 3 && Count == 1) {
            Put16(At + 8, Value);
            Put16(At + 10, 0);
        } else {
            Put32(At + 8, Value);
        }
    }
    // Overwrites as many bytes as S has, so offsets worked out beforehand stay right as long as S
    // fits inside Data.
    void Text(size_t At, const Bytes &S) { Data.replace(At, S.size(), S); }
};

// The explicit length of 10 counts the NUL that ends an Exif text; it must agree with the count
// MakeExif writes into the entry. The same goes for the 20 bytes of the date below.
const Bytes SampleMake("Kelvo Cam\0", 10);
const Bytes SampleDate("2024:05:06 07:08:09\0", 20);
const Bytes SampleNote("NOTE\x01\x02\x03\x04", 8);
// Begins with a JPEG SOI marker and ends with EOI, with no real picture between them. MakeExif
// records its length of 12 in IFD1.
const Bytes SampleThumbnail("\xFF\xD8\xFF\xDBthumb!\xFF\xD9", 12);

// IFD0 (Make, Orientation 6, the Exif directory), Make's text, the Exif directory
// (DateTimeOriginal, a maker note), the date, the maker note, then the thumbnail: IFD1
// (Compression, JPEGInterchangeFormat and its length) and the JPEG picture. With NoteLast the
// maker note lies after the thumbnail, which then no longer ends the data.
ExifSample MakeExif(bool Big, bool NoteLast = false)
{
    // Each directory takes 6 bytes (its count and its link) besides its 12-byte entries. This
    // gives Make at 50, the Exif directory at 60 and the date at 90. Without NoteLast the note is
    // at 110, IFD1 at 118 and the thumbnail at 160; with it, IFD1 is at 110, the thumbnail at 152
    // and the note at 164. Both layouts are 172 bytes long.
    const size_t Ifd0 = 8, Make = Ifd0 + 6 + 3 * 12, ExifDir = Make + 10, Date = ExifDir + 6 + 2 * 12;
    const size_t Ifd1 = NoteLast ? Date + 20 : Date + 20 + 8, Thumb = Ifd1 + 6 + 3 * 12;
    const size_t Note = NoteLast ? Thumb + 12 : Date + 20, Size = Thumb + 12 + (NoteLast ? 8 : 0);
    TiffBytes T{Bytes(Size, '\0'), Big};
    T.Text(0, Big ? Bytes("MM\0*", 4) : Bytes("II*\0", 4));
    T.Put32(4, Ifd0);
    T.Put16(Ifd0, 3);
    T.Entry(Ifd0, 0, 0x010F, 2, 10, Make);
    T.Entry(Ifd0, 1, 0x0112, 3, 1, 6);
    T.Entry(Ifd0, 2, 0x8769, 4, 1, ExifDir);
    // IFD0's link follows its three entries, at 8 + 2 + 36 = 46. The links of the Exif directory
    // and of IFD1 are not written, so they keep the zeros that Data was filled with.
    T.Put32(Ifd0 + 2 + 36, Ifd1);
    T.Text(Make, SampleMake);
    T.Put16(ExifDir, 2);
    T.Entry(ExifDir, 0, 0x9003, 2, 20, Date);
    T.Entry(ExifDir, 1, 0x927C, 7, 8, Note);
    T.Text(Date, SampleDate);
    T.Text(Note, SampleNote);
    T.Put16(Ifd1, 3);
    T.Entry(Ifd1, 0, 0x0103, 3, 1, 6);
    T.Entry(Ifd1, 1, 0x0201, 4, 1, Thumb);
    T.Entry(Ifd1, 2, 0x0202, 4, 1, 12);
    T.Text(Thumb, SampleThumbnail);
    return {T.Data, Ifd0 + 2 + 36, Ifd1, !NoteLast};
}

// The 26 bytes of Exif data that hold an orientation and nothing else.
Bytes OrientationOnly(int Orientation)
{
    Bytes Out("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
    Out += (char)Orientation;
    // Three of the zeros complete the four-byte value field and four are the link that ends the
    // chain of directories: 18 + 1 + 7 = 26.
    Out += Bytes(7, '\0');
    return Out;
}

// Holds no NUL byte, so unlike the Exif samples it can be built from the literal without a length.
const Bytes SampleXmp = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
                        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/"
                        "1999/02/22-rdf-syntax-ns#\"/></x:xmpmeta><?xpacket end=\"w\"?>";

/* ---- Files taken apart ---- */

struct Segment {
    // The second byte of the marker, after 0xFF; Data leaves out both the marker and the two
    // length bytes.
    int Code;
    Bytes Data;
};

// The markers of a JPEG file from SOI to the first SOS, with their data.
std::vector<Segment> JpegMarkers(const Bytes &File)
{
    std::vector<Segment> Out;
    size_t At = 2;
    while (At + 4 <= File.size() && (uint8_t)File[At] == 0xFF) {
        const int Code = (uint8_t)File[At + 1];
        // The length is big-endian and counts its own two bytes but not the marker's: a length of
        // 16 means 14 bytes of data and a step of 18 to the next marker. A length below 2 ends the
        // walk, because Length - 2 would wrap around.
        const size_t Length = (size_t)(uint8_t)File[At + 2] << 8 | (uint8_t)File[At + 3];
        if (Code == 0xDA || Length < 2)
            break;
        Out.push_back({Code, File.substr(At + 4, Length - 2)});
        At += 2 + Length;
    }
    return Out;
}

Bytes JpegMarker(int Code, const Bytes &Data)
{
    // Data may hold at most 65533 bytes, which makes the length 65535. Anything longer would lose
    // its high bits in the casts below and give a marker with a wrong length.
    const size_t Length = Data.size() + 2;
    return Bytes{'\xFF', (char)Code, (char)(Length >> 8), (char)Length} + Data;
}

// A JPEG file with the markers inserted right after its SOI.
Bytes WithMarkers(const Bytes &Jpeg, const Bytes &Markers)
{
    // The markers land ahead of the file's own first marker, so a reader meets them before the
    // JFIF data the library wrote.
    return Jpeg.substr(0, 2) + Markers + Jpeg.substr(2);
}

// Number counts from 1 in a good set. Neither number is checked, so that tests can build sets that
// do not fit, such as chunk 0 of 1 or chunk 2 of 1.
Bytes IccChunk(int Number, int Count, const Bytes &Part)
{
    return JpegMarker(0xE2, Bytes("ICC_PROFILE\0", 12) + (char)Number + (char)Count + Part);
}

uint32_t Crc32(const Bytes &Data)
{
    uint32_t Crc = 0xFFFFFFFF;
    for (const char C : Data) {
        // The cast keeps a byte such as 0xFF from being sign-extended into the upper 24 bits of
        // the sum, which would give a wrong CRC where char is signed.
        Crc ^= (uint8_t)C;
        for (int k = 0; k < 8; k++)
            Crc = Crc & 1 ? 0xEDB88320 ^ (Crc >> 1) : Crc >> 1;
    }
    return ~Crc;
}

// PNG and ICC both store their numbers high byte first: 2835 is 0x0B13 and becomes 00 00 0B 13.
Bytes Big32(uint32_t V)
{
    return Bytes{(char)(V >> 24), (char)(V >> 16), (char)(V >> 8), (char)V};
}

// The CRC covers the type and the data but not the length. It has to be right, because a reader
// drops a chunk whose CRC does not match before the tests could see anything of its contents.
Bytes MakeChunk(const Bytes &Type, const Bytes &Data)
{
    return Big32((uint32_t)Data.size()) + Type + Data + Big32(Crc32(Type + Data));
}

// The chunks of a PNG file, type and data.
std::vector<std::pair<Bytes, Bytes>> PngChunks(const Bytes &File)
{
    std::vector<std::pair<Bytes, Bytes>> Out;
    // The walk starts after the 8-byte signature. A chunk takes 12 bytes besides its data, for
    // length, type and CRC, so an IHDR with 13 bytes of data moves At from 8 to 33. The CRC is not
    // compared. A length that runs past the end gives clipped data and ends the loop.
    size_t At = 8;
    while (At + 12 <= File.size()) {
        const size_t Length = (size_t)(uint8_t)File[At] << 24 | (size_t)(uint8_t)File[At + 1] << 16 |
                              (size_t)(uint8_t)File[At + 2] << 8 | (uint8_t)File[At + 3];
        Out.push_back({File.substr(At + 4, 4), File.substr(At + 8, Length)});
        At += 12 + Length;
    }
    return Out;
}

// The data of the first chunk of Type whose data starts with Start, or "<none>".
Bytes ChunkData(const Bytes &File, const Bytes &Type, const Bytes &Start = "")
{
    // compare clips its range to the chunk's data, so a chunk shorter than Start does not match
    // and is passed over.
    for (const auto &C : PngChunks(File))
        if (C.first == Type && C.second.compare(0, Start.size(), Start) == 0)
            return C.second;
    return "<none>";
}

// Chunks inserted after IHDR (Early) and before IEND (Late).
Bytes WithChunks(const Bytes &Png, const Bytes &Early, const Bytes &Late = "")
{
    // The signature has 8 bytes and IHDR 12 + 13 = 25, so Early goes in at 33. IEND carries no
    // data and is the last 12 bytes; Png has to end exactly there, or Late would split a chunk.
    const size_t AfterHeader = 8 + 25, End = Png.size() - 12;
    return Png.substr(0, AfterHeader) + Early + Png.substr(AfterHeader, End - AfterHeader) + Late +
           Png.substr(End);
}

int PngColourType(const Bytes &File)
{
    // Offset 25 is the signature (8), IHDR's length and type (8), width and height (8) and the bit
    // depth (1). The bit depth itself is at 24, where TheProfileDecidesTheColourType reads it.
    return (uint8_t)File[25];
}

// A small RGB profile that libpng takes: a header, a description and a private tag of bytes
// that do not compress (libpng refuses an iCCP chunk much shorter than a hundred bytes).
Bytes MinimalProfile()
{
    // The 320 bytes are the header (128), the tag count (4), two table entries of 12, the
    // description from 156 to 179 and the private tag from 180 to the end.
    Bytes P(320, '\0');
    const auto Put = [&P](size_t At, const Bytes &B) { P.replace(At, B.size(), B); };
    Put(0, Big32(320));
    Put(8, Bytes("\x02\x10\0\0", 4)); // version 2.1
    Put(12, "mntr");
    Put(16, "RGB ");
    Put(20, "XYZ ");
    Put(36, "acsp");
    Put(68, Big32(0xF6D6) + Big32(0x10000) + Big32(0xD32D)); // D50
    Put(128, Big32(2));
    // The description takes 8 + 4 + 11 = 23 bytes, the text's NUL included. One byte of padding
    // then puts the private tag at 180, a multiple of 4, and its 140 bytes reach the end at 320.
    // Offsets and sizes here must follow any change to the texts.
    Put(132, "desc" + Big32(156) + Big32(23));
    Put(144, "kelv" + Big32(180) + Big32(140));
    Put(156, Bytes("desc\0\0\0\0", 8) + Big32(11) + Bytes("Kelvo test", 11));
    uint32_t X = 1;
    for (size_t i = 180; i < P.size(); i++) {
        // A linear congruential generator modulo 2^31 with a fixed start, so that each run gets
        // the same bytes. The byte is taken from bits 16 to 23, because the lowest bits of such a
        // generator repeat after a few steps and would compress.
        X = (X * 1103515245u + 12345u) & 0x7FFFFFFF;
        P[i] = (char)(X >> 16);
    }
    return P;
}

/* ---- The Exif helper ---- */

TEST(ExifHelper, DropsTheThumbnailWithTheLeastChange)
{
    for (const bool Big : {false, true})
        for (const bool NoteLast : {false, true}) {
            SCOPED_TRACE(std::string(Big ? "big-endian" : "little-endian") +
                         (NoteLast ? ", maker note after the thumbnail" : ""));
            const ExifSample S = MakeExif(Big, NoteLast);
            Bytes Data = S.Data;
            // The helper works in place and returns the new length. It cannot shorten the string,
            // so the comparisons below take just the first Size bytes.
            const size_t Size = DropExifThumbnail((uint8_t *)&Data[0], Data.size());
            EXPECT_EQ(Data.substr(0, Size), S.WithoutThumbnail());
            EXPECT_EQ(ExifOrientation((const uint8_t *)Data.data(), Size), 6);
            // Without a thumbnail there is nothing more to drop.
            const Bytes Once = Data.substr(0, Size);
            EXPECT_EQ(DropExifThumbnail((uint8_t *)&Data[0], Size), Size);
            EXPECT_EQ(Data.substr(0, Size), Once);
        }
}

TEST(ExifHelper, OrientationOfItsOwn)
{
    for (int Orientation = 1; Orientation <= 8; Orientation++) {
        uint8_t Out[EXIF_ORIENTATION_SIZE];
        BuildOrientationExif(Out, Orientation);
        // Compares with bytes spelled out in this file, not with the helper's own reading of them,
        // so an error made the same way in building and reading would still show.
        EXPECT_EQ(Bytes((const char *)Out, sizeof Out), OrientationOnly(Orientation));
        EXPECT_EQ(ExifOrientation(Out, sizeof Out), Orientation);
    }
    // The offset below, 30, is the value field of IFD0's second entry: the directory at 8, its
    // count (2), one whole entry (12) and 8 bytes into the next.
    TiffBytes T{MakeExif(true).Data, true};
    T.Put16(8 + 2 + 12 + 8, 9); // not an orientation
    EXPECT_EQ(ExifOrientation((const uint8_t *)T.Data.data(), T.Data.size()), 0);
    // The value 3 would be a good orientation, so the wrong type is the one reason left for the
    // expected 0.
    T.Entry(8, 1, 0x0112, 4, 1, 3); // a LONG, not the SHORT it must be
    EXPECT_EQ(ExifOrientation((const uint8_t *)T.Data.data(), T.Data.size()), 0);
    EXPECT_EQ(ExifOrientation(nullptr, 0), 0);
    // The data must begin at the byte-order mark. The prefix that a JPEG marker puts before it
    // gives 0 here, so a caller has to strip it first.
    EXPECT_EQ(ExifOrientation((const uint8_t *)"Exif\0\0II*\0", 10), 0);
}

// Exif directories linked one below the other, Depth of them under IFD0, then a thumbnail.
Bytes NestedDirectories(int Depth)
{
    // A directory with one entry takes 2 + 12 + 4 = 18 bytes. For a Depth of 3 there are four of
    // them, at 8, 26, 44 and 62, and IFD1 begins at 80. IFD1 has two entries and takes 30 bytes,
    // followed by the 4 bytes of the thumbnail.
    const size_t Ifd1 = 8 + 18 * (size_t)(Depth + 1);
    TiffBytes T{Bytes(Ifd1 + 30 + 4, '\0'), false};
    T.Text(0, Bytes("II*\0", 4));
    T.Put32(4, 8);
    for (int i = 0; i <= Depth; i++) {
        const size_t Dir = 8 + 18 * (size_t)i;
        T.Put16(Dir, 1);
        if (i < Depth)
            T.Entry(Dir, 0, 0x8769, 4, 1, (uint32_t)(Dir + 18));
        else
            T.Entry(Dir, 0, 0x9003, 2, 4, 0x00343230); // "024" in place
    }
    // IFD0 alone gets a link, at 22; those of the nested directories stay zero.
    T.Put32(8 + 2 + 12, (uint32_t)Ifd1);
    T.Put16(Ifd1, 2);
    T.Entry(Ifd1, 0, 0x0201, 4, 1, (uint32_t)(Ifd1 + 30));
    T.Entry(Ifd1, 1, 0x0202, 4, 1, 4);
    T.Text(Ifd1 + 30, "\xFF\xD8\xFF\xD9");
    return T.Data;
}

TEST(ExifHelper, HostileData)
{
    // Kept means that not a byte changes. Unlinked means that the link from IFD0 to IFD1 becomes
    // zero and the length stays. Cut means that the link is cleared as well and the data ends at
    // CutAt.
    enum Outcome { Kept, Unlinked, Cut };
    struct Case {
        const char *What;
        Bytes Data;
        Outcome Expected;
        size_t CutAt; // for Cut
    };
    const ExifSample Good = MakeExif(false);
    // Writes one field of the good sample anew and leaves the rest alone, so a case shows the
    // effect of that field. Short is for 16-bit fields, such as a directory's count, where four
    // bytes would also spoil the first entry's tag.
    auto Changed = [&](size_t At, uint32_t V, bool Short = false) {
        TiffBytes T{Good.Data, false};
        if (Short)
            T.Put16(At, V);
        else
            T.Put32(At, V);
        return T.Data;
    };
    // ExifPointer is 42, the value field of IFD0's third entry, and MakeCount is 14, the count
    // field of its first.
    const size_t Ifd0 = 8, ExifPointer = Ifd0 + 2 + 24 + 8, MakeCount = Ifd0 + 2 + 4;
    // Unlike ExifPointer, Thumb and ThumbLength are where whole entries of IFD1 begin, so the
    // cases below add 8 to reach their values.
    const size_t Ifd1 = Good.Ifd1, Thumb = Ifd1 + 2 + 12, ThumbLength = Ifd1 + 2 + 24;
    // The table draws the line between cutting and unlinking. A value with a count of 0xFFFFFFFF,
    // an Exif directory placed on IFD1 or 40 nested directories keep the length. An Exif pointer
    // that leads back to IFD0 or past the end still allows the cut, as does a nesting of 3.
    const std::vector<Case> Cases = {
        {"empty", "", Kept, 0},
        {"a byte-order mark alone", "II", Kept, 0},
        {"a header short of its offset", Bytes("II*\0\x08\0\0", 7), Kept, 0},
        {"not 42", Bytes("II+\0\x08\0\0\0\0\0\0\0\0\0", 14), Kept, 0},
        {"no byte order", Bytes("IM*\0\x08\0\0\0\0\0\0\0\0\0", 14), Kept, 0},
        {"IFD0 past the end", Changed(4, 0xFFFFFFF0), Kept, 0},
        {"IFD0 inside the header", Changed(4, 2), Kept, 0},
        {"IFD0 of more entries than the data holds", Changed(Ifd0, 0xFFFF, true), Kept, 0},
        {"IFD1 is IFD0", Changed(Good.Link, 8), Unlinked, 0},
        {"IFD1 past the end", Changed(Good.Link, 0xFFFFFF00), Unlinked, 0},
        {"IFD1 of more entries than the data holds", Changed(Ifd1, 0xFFFF, true), Unlinked, 0},
        {"a thumbnail running off the end", Changed(ThumbLength + 8, 0xFFFFFFFF), Unlinked, 0},
        {"a thumbnail past the end", Changed(Thumb + 8, 0xFFFFFFF0), Unlinked, 0},
        {"a value running off the end", Changed(MakeCount, 0xFFFFFFFF), Unlinked, 0},
        {"the Exif directory is IFD0", Changed(ExifPointer, 8), Cut, Ifd1},
        {"the Exif directory is IFD1", Changed(ExifPointer, (uint32_t)Ifd1), Unlinked, 0},
        {"the Exif directory past the end", Changed(ExifPointer, 0x7FFFFFFF), Cut, Ifd1},
        {"directories nested 3 deep", NestedDirectories(3), Cut, 8 + 18 * 4},
        {"directories nested 40 deep", NestedDirectories(40), Unlinked, 0},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        Bytes Data = C.Data;
        // The empty case passes a null pointer with length 0, which the helper has to accept.
        const size_t Size = DropExifThumbnail(Data.empty() ? nullptr : (uint8_t *)&Data[0], Data.size());
        // Called just to see that the reader copes with what the helper left behind; its result
        // differs between the cases and is not compared.
        ExifOrientation((const uint8_t *)Data.data(), Size);
        if (C.Expected == Kept) {
            EXPECT_EQ(Size, C.Data.size());
            EXPECT_EQ(Data, C.Data);
        } else {
            // NestedDirectories links IFD0 to IFD1 at its own place.
            const size_t Link = C.Data.size() == Good.Data.size() ? Good.Link : 8 + 2 + 12;
            // The sample has 172 bytes and the nested data 114 or 780, so the test by size picks
            // the right link. That link lies ahead of the cut (46 against 118, 22 against 80), so
            // its zeros are expected in the shortened data too.
            Bytes Expected = C.Data;
            Expected.replace(Link, 4, 4, '\0');
            EXPECT_EQ(Size, C.Expected == Cut ? C.CutAt : C.Data.size());
            EXPECT_EQ(Data.substr(0, Size), Expected.substr(0, Size));
        }
    }
}

// Whatever the bytes, the helper only clears a link (at most 4 bytes, to zeros) and cuts.
void ExpectOnlyUnlinkedOrCut(const Bytes &Original)
{
    Bytes Data = Original;
    const size_t Size = DropExifThumbnail(Data.empty() ? nullptr : (uint8_t *)&Data[0], Data.size());
    // Gets the full length, not Size, so that the reader also has the bytes behind a cut open to
    // it.
    ExifOrientation((const uint8_t *)Data.data(), Data.size());
    // Has to end the function on failure, because the loop below indexes both strings up to Size.
    ASSERT_LE(Size, Original.size());
    // First starts at Size to mean that no difference was found. The span is an upper bound: a
    // little-endian link of 118 is stored as 76 00 00 00, so clearing it changes one byte and
    // First equals Last.
    size_t First = Size, Last = 0;
    for (size_t i = 0; i < Size; i++)
        if (Data[i] != Original[i]) {
            EXPECT_EQ(Data[i], 0);
            First = std::min(First, i);
            Last = i;
        }
    if (First < Size) {
        EXPECT_LT(Last - First, 4u);
    }
    if (Size < Original.size()) {
        // The first 8 bytes are the header with the offset of IFD0, which a cut has to leave
        // standing.
        EXPECT_GE(Size, 8u);
    }
}

// The sample's 172 bytes give 1376 single-bit flips and 172 cuts, from nothing at all to one byte
// short, in either byte order. The expected result of a single variant is not known here, so the
// rule in ExpectOnlyUnlinkedOrCut is checked instead.
TEST(ExifHelper, SurvivesFlippedBitsAndCuts)
{
    for (const bool Big : {false, true}) {
        const Bytes Good = MakeExif(Big).Data;
        for (size_t Bit = 0; Bit < Good.size() * 8; Bit++) {
            Bytes Flipped = Good;
            Flipped[Bit / 8] = (char)(Flipped[Bit / 8] ^ (1 << (Bit % 8)));
            ExpectOnlyUnlinkedOrCut(Flipped);
        }
        for (size_t Length = 0; Length < Good.size(); Length++)
            ExpectOnlyUnlinkedOrCut(Good.substr(0, Length));
    }
}

/* ---- Round trips ---- */

struct Format {
    const char *Extension;
    // True for PNG, false for JPEG; it selects the entries a format can hold and the way its files
    // are taken apart.
    bool Png;
};
const Format Formats[] = {{".jpg", false}, {".png", true}};

// Writes a record, reads it back and checks three things: the values, the set of keys, and the
// place in the file where the format keeps them. Exif is the one value that comes back changed,
// because its thumbnail is dropped.
TEST(MetadataFiles, RoundTripOfEveryKind)
{
    const Bytes Srgb = Profile("srgb.icc");
    NEED_PROFILE(Srgb);
    TempDir Dir;
    const Rgba Picture = MakePicture(true);
    for (const Format &F : Formats)
        for (const bool Big : {false, true}) {
            SCOPED_TRACE(std::string(F.Extension) + (Big ? ", big-endian Exif" : ", little-endian Exif"));
            const ExifSample Exif = MakeExif(Big);
            std::vector<std::pair<std::string, Bytes>> Entries = {
                {"icc", Srgb}, {"exif", Exif.Data}, {"xmp", SampleXmp},
                {"text:Comment", "Made by a test,\nover two lines"},
            };
            if (F.Png) {
                // The PNG texts are chosen to reach the different text chunks checked below: short
                // ASCII goes into tEXt, letters beyond ASCII into iTXt, 5000 plain bytes into a
                // compressed zTXt, and the long text that ends in a non-ASCII character into a
                // compressed iTXt.
                Entries.push_back({"text:Title", "Plain ASCII"});
                Entries.push_back({"text:Author", "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m"}); // Latin-1 letters
                Entries.push_back({"text:Place", "\xE6\x9D\xB1\xE4\xBA\xAC"});           // beyond Latin-1
                Entries.push_back({"text:Description", Bytes(5000, 'x')});
                Entries.push_back({"text:Story", Bytes(3000, 'y') + "\xE2\x80\xA6"});
                Entries.push_back({"resolution", "2835 2835 m"});
            } else {
                Entries.push_back({"resolution", "300 300 inch"});
            }
            const Record Keep = MakeRecord(Entries);
            const std::string Path = Dir.File(std::string("round") + F.Extension);
            Messages Said;
            ASSERT_EQ(Write(Path, Picture, Keep.get(), &Said), 1) << Said.Errors;
            std::vector<uint8_t> Pixels;
            const Record Found = Read(Path, &Pixels);
            // Covers both the writing and the reading: dropping the thumbnail is not worth a
            // message.
            EXPECT_EQ(Said.Warnings + Said.Errors, "");
            EXPECT_EQ(Pixels, PlainPixels(Path)); // the metadata change nothing of the pixels
            std::vector<std::string> Expected;
            for (const auto &E : Entries) {
                SCOPED_TRACE(E.first);
                EXPECT_EQ(Value(Found.get(), E.first), E.first == "exif" ? Exif.WithoutThumbnail() : E.second);
                Expected.push_back(E.first);
            }
            std::vector<std::string> Got = Keys(Found.get());
            EXPECT_EQ(Value(Found.get(), "sample"), "u8");
            // The reader need not find the entries in the order in which the record listed them,
            // so both lists are sorted before the comparison.
            std::sort(Got.begin(), Got.end());
            std::sort(Expected.begin(), Expected.end());
            EXPECT_EQ(Got, Expected); // and nothing else

            // In the file, each where its format puts it.
            const Bytes File = ReadFile(Path);
            if (F.Png) {
                EXPECT_EQ(ChunkData(File, "eXIf"), Exif.WithoutThumbnail());
                // An iCCP chunk begins with a name, a NUL and a zero for the compression method:
                // 33 + 2 = 35 bytes. The profile behind them is compressed, so it is compared
                // through the record above and not here.
                EXPECT_EQ(ChunkData(File, "iCCP").substr(0, 35), Bytes("Artifex Software sRGB ICC Profile\0\0", 35));
                EXPECT_EQ(ChunkData(File, "tEXt", "Title"), Bytes("Title\0Plain ASCII", 17));
                // The five NUL bytes end the keyword, say that the text is not compressed, give
                // the method, and stand for an empty language tag and an empty translated keyword:
                // 17 + 5 = 22.
                EXPECT_EQ(ChunkData(File, "iTXt", "XML:com.adobe.xmp"),
                          Bytes("XML:com.adobe.xmp\0\0\0\0\0", 22) + SampleXmp);
                EXPECT_EQ(ChunkData(File, "iTXt", "Author").substr(0, 9), Bytes("Author\0\0\0", 9));
                EXPECT_EQ(ChunkData(File, "iTXt", "Place").substr(0, 8), Bytes("Place\0\0\0", 8));
                EXPECT_EQ(ChunkData(File, "zTXt", "Description").substr(0, 13), Bytes("Description\0\0", 13));
                // The byte 1 after the keyword's NUL marks the text as compressed; for Author and
                // Place it is 0.
                EXPECT_EQ(ChunkData(File, "iTXt", "Story").substr(0, 8), Bytes("Story\0\1\0", 8));
                EXPECT_EQ(ChunkData(File, "pHYs"), Big32(2835) + Big32(2835) + '\1');
            } else {
                std::vector<Segment> Markers = JpegMarkers(File);
                // Has to end the test when it fails, because the markers up to index 4 are used
                // below.
                ASSERT_GE(Markers.size(), 5u);
                EXPECT_EQ(Markers[0].Code, 0xE0); // JFIF first, then the record's
                // The identifier (5 bytes) and the version (2) come first. Then 01 says per inch,
                // and 01 2C is 300 for each direction.
                EXPECT_EQ(Markers[0].Data.substr(7, 5), Bytes("\x01\x01\x2C\x01\x2C", 5)); // 300 dpi
                EXPECT_EQ(Markers[1].Code, 0xE1);
                EXPECT_EQ(Markers[1].Data, Bytes("Exif\0\0", 6) + Exif.WithoutThumbnail());
                EXPECT_EQ(Markers[2].Code, 0xE1);
                EXPECT_EQ(Markers[2].Data, Bytes("http://ns.adobe.com/xap/1.0/\0", 29) + SampleXmp);
                EXPECT_EQ(Markers[3].Code, 0xE2);
                EXPECT_EQ(Markers[3].Data, Bytes("ICC_PROFILE\0\1\1", 14) + Srgb);
                EXPECT_EQ(Markers[4].Code, 0xFE);
            }
        }
}

// A record with nothing the format can hold must leave no trace: no message, and a file equal to
// the byte with the one written through WriteImageWithDepth. The pictures cover colour, gray, gray
// with alpha and a palette, so a changed choice of colour type would show as well.
TEST(MetadataFiles, NoRecordWritesTheSameBytes)
{
    TempDir Dir;
    // Entries no JPEG or PNG file holds, or none of the two formats.
    const Record Empty = MakeRecord({});
    const Record Foreign = MakeRecord({{"fits", Bytes(80, ' ')}, {"custom", "x"}});
    const Record JpegForeign = MakeRecord({{"text:Title", "not in JPEG"}, {"fits", Bytes(80, ' ')}});
    const Rgba Pictures[] = {MakePicture(true), MakePicture(false), MakePicture(false, true), FewColours()};
    struct Case {
        const char *Extension;
        int Depth;
        // Borrowed from the records above, which must outlive the loop. Inside this struct the
        // member's name hides the type Record.
        const KelvoMetadata *Record;
    };
    const Case Cases[] = {{".jpg", 0, Empty.get()}, {".jpg", 0, JpegForeign.get()},
                          {".png", 0, Empty.get()}, {".png", 0, Foreign.get()},
                          {".png", 16, Empty.get()}, {".png", 16, Foreign.get()}};
    for (const Case &C : Cases)
        for (const Rgba &P : Pictures) {
            SCOPED_TRACE(std::string(C.Extension) + " at depth " + std::to_string(C.Depth));
            const std::string Plain = Dir.File(std::string("plain") + C.Extension);
            const std::string Kept = Dir.File(std::string("kept") + C.Extension);
            std::vector<uint8_t> Copy = P.Pixels;
            ASSERT_EQ(WriteImageWithDepth(Copy.data(), P.Width, P.Height, Plain.c_str(), 0, 90, C.Depth), 1);
            Messages Said;
            ASSERT_EQ(Write(Kept, P, C.Record, &Said, C.Depth), 1);
            EXPECT_EQ(Said.Warnings + Said.Errors, "");
            EXPECT_EQ(ReadFile(Kept), ReadFile(Plain));
        }
}

TEST(MetadataFiles, CrossFormat)
{
    const Bytes Srgb = Profile("srgb.icc");
    NEED_PROFILE(Srgb);
    TempDir Dir;
    // Big-endian data, so a conversion to the order II on the way through the three files would be
    // noticed.
    const ExifSample Exif = MakeExif(true);
    const Record Keep = MakeRecord({{"icc", Srgb}, {"exif", Exif.Data}, {"xmp", SampleXmp},
                                   {"text:Comment", "from the camera"}, {"resolution", "300 300 inch"}});
    Messages Said;
    // JPEG, then PNG from what the JPEG file gave, then JPEG again from the PNG file's.
    const std::string Jpeg = Dir.File("first.jpg"), Png = Dir.File("second.png"), Again = Dir.File("third.jpg");
    ASSERT_EQ(Write(Jpeg, MakePicture(true), Keep.get(), &Said), 1);
    const Record FromJpeg = Read(Jpeg);
    ASSERT_EQ(Write(Png, MakePicture(true), FromJpeg.get(), &Said), 1);
    const Record FromPng = Read(Png);
    ASSERT_EQ(Write(Again, MakePicture(true), FromPng.get(), &Said), 1);
    const Record FromAgain = Read(Again);
    EXPECT_EQ(Said.Warnings + Said.Errors, "");
    // The first write already drops the thumbnail. The second and third get Exif data without one
    // and have to pass it on unchanged.
    for (const KelvoMetadata *M : {FromJpeg.get(), FromPng.get(), FromAgain.get()}) {
        EXPECT_EQ(Value(M, "icc"), Srgb);
        EXPECT_EQ(Value(M, "exif"), Exif.WithoutThumbnail());
        EXPECT_EQ(Value(M, "xmp"), SampleXmp);
        EXPECT_EQ(Value(M, "text:Comment"), "from the camera");
    }
    // 300 pixels per inch are 11811 per metre, which are 300 per inch again.
    EXPECT_EQ(Value(FromJpeg.get(), "resolution"), "300 300 inch");
    EXPECT_EQ(Value(FromPng.get(), "resolution"), "11811 11811 m");
    EXPECT_EQ(Value(FromAgain.get(), "resolution"), "300 300 inch");
}

// An orientation entry becomes a small Exif block when the record has no Exif data of its own,
// even for the value 1. A number beyond 8 or a trailing space makes the writer warn and leave it
// out, while the picture is still written.
TEST(MetadataFiles, OrientationWithoutExif)
{
    TempDir Dir;
    const ExifSample Exif = MakeExif(false);
    struct Case {
        std::vector<std::pair<std::string, Bytes>> Entries;
        Bytes Expected;
        bool Warned;
    };
    const Case Cases[] = {
        {{{"orientation", "6"}}, OrientationOnly(6), false},
        {{{"orientation", "1"}}, OrientationOnly(1), false},
        {{{"orientation", "3"}, {"exif", Exif.Data}}, Exif.WithoutThumbnail(), false}, // Exif wins
        {{{"orientation", "9"}}, "<none>", true},
        {{{"orientation", "6 "}}, "<none>", true},
    };
    for (const Format &F : Formats)
        for (const Case &C : Cases) {
            SCOPED_TRACE(std::string(F.Extension) + " with orientation " + C.Entries[0].second);
            const std::string Path = Dir.File(std::string("turned") + F.Extension);
            const Record Keep = MakeRecord(C.Entries);
            Messages Said;
            ASSERT_EQ(Write(Path, MakePicture(true), Keep.get(), &Said), 1);
            EXPECT_EQ(Said.Errors, "");
            EXPECT_EQ(Said.Warnings.find("without its orientation") != std::string::npos, C.Warned)
                << Said.Warnings;
            EXPECT_EQ(Value(Read(Path).get(), "exif"), C.Expected);
        }
}

/* ---- JPEG ---- */

TEST(JpegMetadata, ProfileInManyChunks)
{
    const Bytes Srgb = Profile("srgb.icc");
    NEED_PROFILE(Srgb);
    TempDir Dir;
    const std::string Path = Dir.File("large.jpg");
    // Two chunks filled to their 65519 bytes and a short third.
    const Bytes Large = LargeProfile(Srgb, 2 * 65519 + 1000);
    Messages Said;
    ASSERT_EQ(Write(Path, MakePicture(true), MakeRecord({{"icc", Large}}).get(), &Said), 1);
    EXPECT_EQ(Said.Warnings + Said.Errors, "");
    EXPECT_EQ(Value(Read(Path).get(), "icc"), Large);
    int Chunk = 0;
    for (const Segment &S : JpegMarkers(ReadFile(Path)))
        if (S.Code == 0xE2) {
            Chunk++;
            EXPECT_EQ(S.Data.substr(0, 14), Bytes("ICC_PROFILE\0", 12) + (char)Chunk + '\3');
            // A full chunk is the 65519 bytes of profile and its own head of 14 (name with NUL,
            // number, count): 65533, the most a marker holds. The last one has 1000 + 14.
            EXPECT_EQ(S.Data.size(), Chunk < 3 ? 65533u : 1014u);
        }
    EXPECT_EQ(Chunk, 3);
}

// Puts hand-made chunks into one plain JPEG file and expects the pixels of that file back each
// time, whether the set is kept or not.
TEST(JpegMetadata, ProfileChunkSets)
{
    TempDir Dir;
    const std::string Plain = Dir.File("plain.jpg");
    Messages Quiet;
    ASSERT_EQ(Write(Plain, MakePicture(true), nullptr, &Quiet), 1);
    const Bytes Jpeg = ReadFile(Plain);
    const std::vector<uint8_t> Pixels = PlainPixels(Plain);
    struct Case {
        const char *What;
        Bytes Markers;
        Bytes Expected; // "<none>" for a set that is not kept
    };
    // A set is kept when the numbers from 1 to the count are there once each and the chunks agree
    // on the count. Their order in the file does not matter, and a chunk without data still
    // counts. Otherwise nothing of it is kept, as parts put together wrongly would be no profile.
    const Case Cases[] = {
        {"in order", IccChunk(1, 2, "first ") + IccChunk(2, 2, "second"), "first second"},
        {"in reverse order", IccChunk(2, 2, "second") + IccChunk(1, 2, "first "), "first second"},
        {"one chunk", IccChunk(1, 1, "whole"), "whole"},
        {"an empty chunk", IccChunk(1, 2, "") + IccChunk(2, 2, "tail"), "tail"},
        {"a gap", IccChunk(1, 3, "a") + IccChunk(3, 3, "c"), "<none>"},
        {"a repeated chunk", IccChunk(1, 2, "a") + IccChunk(1, 2, "a") + IccChunk(2, 2, "b"), "<none>"},
        {"chunk 0", IccChunk(0, 1, "a"), "<none>"},
        {"a chunk beyond the count", IccChunk(2, 1, "a"), "<none>"},
        {"counts that differ", IccChunk(1, 2, "a") + IccChunk(2, 3, "b"), "<none>"},
        {"no number", JpegMarker(0xE2, Bytes("ICC_PROFILE\0", 12)), "<none>"},
        {"a count of 0", IccChunk(1, 0, "a"), "<none>"},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string Path = Dir.File("chunks.jpg");
        WriteFile(Path, WithMarkers(Jpeg, C.Markers));
        Messages Said;
        std::vector<uint8_t> Got;
        const Record Found = Read(Path, &Got);
        EXPECT_EQ(Got, Pixels);
        EXPECT_EQ(Value(Found.get(), "icc"), C.Expected);
        EXPECT_EQ(Said.Errors, "");
        EXPECT_EQ(Said.Warnings, C.Expected == "<none>" ? "Warning: the colour profile of \"" + Path +
                                                              "\" is not kept: its chunks do not fit together.\n"
                                                        : "");
    }
}

// A CMYK file as Adobe's writers make it, with Markers after its SOI.
Bytes CmykJpeg(const Bytes &Markers)
{
    jpeg_compress_struct Info;
    jpeg_error_mgr Err;
    // libjpeg's standard error manager ends the process on a fatal error, so a failure in here
    // would stop the whole test program and not just one test.
    Info.err = jpeg_std_error(&Err);
    jpeg_create_compress(&Info);
    // With a null pointer and a size of 0, jpeg_mem_dest allocates the buffer with malloc and lets
    // it grow. Pointer and size are final after jpeg_finish_compress, so they are read after it,
    // and the buffer is then this function's to free.
    unsigned char *Out = nullptr;
    unsigned long Size = 0;
    jpeg_mem_dest(&Info, &Out, &Size);
    Info.image_width = 16;
    Info.image_height = 8;
    Info.input_components = 4;
    Info.in_color_space = JCS_CMYK;
    // Must come after in_color_space is set, since the defaults depend on it: for CMYK input
    // libjpeg keeps four components and writes an Adobe marker in place of JFIF.
    jpeg_set_defaults(&Info);
    jpeg_start_compress(&Info, TRUE);
    std::vector<JSAMPLE> Row(16 * 4, 100);
    while (Info.next_scanline < Info.image_height) {
        JSAMPROW Rows[1] = {Row.data()};
        jpeg_write_scanlines(&Info, Rows, 1);
    }
    jpeg_finish_compress(&Info);
    jpeg_destroy_compress(&Info);
    const Bytes File((const char *)Out, Size);
    free(Out);
    return WithMarkers(File, Markers);
}

TEST(JpegMetadata, CmykProfileIsNotKept)
{
    TempDir Dir;
    const std::string Path = Dir.File("cmyk.jpg");
    // The profile is 16 + 4 + 108 = 128 bytes, the length of an ICC header, with CMYK at offset
    // 16, where the header names its colour space. The comment marker after it shows that the
    // other metadata are still read.
    WriteFile(Path, CmykJpeg(IccChunk(1, 1, Bytes(16, 'p') + "CMYK" + Bytes(108, 'p')) +
                             JpegMarker(0xFE, "kept")));
    Messages Said;
    const Record Found = Read(Path);
    EXPECT_EQ(Value(Found.get(), "icc"), "<none>");
    EXPECT_EQ(Value(Found.get(), "text:Comment"), "kept");
    EXPECT_EQ(Said.Warnings, "Warning: the CMYK colour profile of \"" + Path +
                                 "\" is not kept: the picture is read as RGB.\n");
}

TEST(JpegMetadata, WhatTheMarkersSay)
{
    TempDir Dir;
    const std::string Plain = Dir.File("plain.jpg");
    Messages Quiet;
    ASSERT_EQ(Write(Plain, MakePicture(true), nullptr, &Quiet), 1);
    const Bytes Jpeg = ReadFile(Plain);
    const ExifSample Exif = MakeExif(false);
    struct Case {
        const char *What;
        Bytes Markers;
        const char *Key;
        Bytes Expected;
    };
    // Two Exif blocks and several comments are treated differently: the second Exif block is
    // dropped without a message, while comments are joined with a newline. Comment bytes come back
    // as they are, NUL included.
    const Case Cases[] = {
        // Not a TIFF structure: the camera's all the same.
        {"Exif data that is not TIFF", JpegMarker(0xE1, Bytes("Exif\0\0", 6) + "not TIFF"), "exif", "not TIFF"},
        {"two Exif blocks: the first", JpegMarker(0xE1, Bytes("Exif\0\0", 6) + Exif.Data) +
                                           JpegMarker(0xE1, Bytes("Exif\0\0", 6) + "second"),
         "exif", Exif.WithoutThumbnail()},
        {"another APP1", JpegMarker(0xE1, "Other\0data"), "exif", "<none>"},
        {"an empty comment", JpegMarker(0xFE, ""), "text:Comment", ""},
        {"comments joined", JpegMarker(0xFE, "one") + JpegMarker(0xFE, "two"), "text:Comment", "one\ntwo"},
        {"binary in a comment", JpegMarker(0xFE, Bytes("a\0\xFF", 3)), "text:Comment", Bytes("a\0\xFF", 3)},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        const std::string Path = Dir.File("markers.jpg");
        WriteFile(Path, WithMarkers(Jpeg, C.Markers));
        Messages Said;
        EXPECT_EQ(Value(Read(Path).get(), C.Key), C.Expected);
        EXPECT_EQ(Said.Warnings + Said.Errors, "");
    }
}

TEST(JpegMetadata, Resolution)
{
    TempDir Dir;
    struct Case {
        const char *Written;
        const char *Read; // "<none>": not in the file
        bool Warned;
    };
    // JFIF stores whole 16-bit numbers per inch or per cm, or a bare ratio. 100000 per inch is
    // beyond 65535, but 39370 per cm fits. In "1 100000 inch" the second number is too large for
    // inches and the first, 0.39 per cm, rounds to 0, so no unit holds both. The ratio 1.5 to 1 is
    // scaled up to 65535 and 65535 / 1.5 = 43690. The last four are refused for their form.
    const Case Cases[] = {
        {"300 300 inch", "300 300 inch", false},
        {"118 59 cm", "118 59 cm", false},
        {"72.4 72.4 inch", "72 72 inch", false},
        {"11811 11811 m", "300 300 inch", false},   // 299.9994 per inch, 118.11 per cm
        {"10000 10000 m", "100 100 cm", false},     // exactly 100 per cm
        {"100000 100000 inch", "39370 39370 cm", false},
        {"0.5 0.5 cm", "1 1 inch", false},          // 1.27 per inch is closer than 1 per cm
        {"2 1 none", "2 1 none", false},
        {"1.5 1 none", "65535 43690 none", false},
        {"1 1 none", "<none>", false},              // square pixels: what every JFIF file says
        {"0.1 0.1 cm", "<none>", true},
        {"1 100000 inch", "<none>", true},
        {"72 inch", "<none>", true},
        {"72 72 furlong", "<none>", true},
        {"-72 72 inch", "<none>", true},
        {"72  72 inch ", "<none>", true},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Written);
        const std::string Path = Dir.File("dense.jpg");
        Messages Said;
        ASSERT_EQ(Write(Path, MakePicture(true), MakeRecord({{"resolution", C.Written}}).get(), &Said), 1);
        EXPECT_EQ(Said.Errors, "");
        EXPECT_EQ(Said.Warnings.find("without its resolution") != std::string::npos, C.Warned) << Said.Warnings;
        EXPECT_EQ(Value(Read(Path).get(), "resolution"), C.Read);
    }
    // A JFIF unit the reader does not know.
    const std::string Path = Dir.File("unit.jpg");
    // Write does not use its Messages argument, so null will do; Said is not installed until the
    // file has been changed.
    ASSERT_EQ(Write(Path, MakePicture(true), MakeRecord({{"resolution", "300 300 inch"}}).get(), nullptr), 1);
    Bytes File = ReadFile(Path);
    ASSERT_EQ(File.substr(6, 5), Bytes("JFIF\0", 5));
    // The unit is at 13: SOI, marker and length take 6 bytes, the identifier checked above 5 and
    // the version 2. The known units are 0, 1 and 2.
    File[13] = 3;
    WriteFile(Path, File);
    Messages Said;
    EXPECT_EQ(Value(Read(Path).get(), "resolution"), "<none>");
    EXPECT_EQ(Said.Warnings, "Warning: the JFIF density of \"" + Path + "\" is not kept: it is not valid.\n");
}

TEST(JpegMetadata, WhatAMarkerCannotHoldIsLeftOut)
{
    const Bytes Srgb = Profile("srgb.icc"), Gray = Profile("sgray.icc");
    NEED_PROFILE(Srgb);
    TempDir Dir;
    // Exif data of nothing but a header and an empty IFD0, padded to a size.
    auto Padded = [](size_t Size) { return Bytes("II*\0\x08\0\0\0", 8) + Bytes(Size - 8, '\0'); };
    struct Case {
        const char *Key;
        Bytes Data;
        bool Kept;
    };
    // The limits follow from the 65533 bytes of data a marker holds: less the 6 of the Exif prefix
    // that is 65527, less the 29 of the XMP prefix 65504, and a comment has no prefix. A profile
    // may fill 255 chunks of 65519 bytes, since their count is a single byte; 4 bytes more would
    // need a 256th. The profile of 127 bytes is one short of its header.
    const Case Cases[] = {
        {"exif", Padded(65527), true}, // the marker full
        {"exif", Padded(65528), false},
        {"xmp", Bytes(65504, 'x'), true},
        {"xmp", Bytes(65505, 'x'), false},
        {"text:Comment", Bytes(65533, 'c'), true},
        {"text:Comment", Bytes(65534, 'c'), false},
        {"icc", Gray, false},
        {"icc", Profile("default_cmyk.icc"), false},
        {"icc", Srgb.substr(0, 127), false},
        {"icc", LargeProfile(Srgb, 255 * 65519), true},
        {"icc", LargeProfile(Srgb, 255 * 65519 + 4), false},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(std::string(C.Key) + " of " + std::to_string(C.Data.size()) + " bytes");
        if (C.Data.empty())
            continue; // a profile that is not installed
        const std::string Path = Dir.File("full.jpg");
        Messages Said;
        // The resolution goes along with each case, to show that leaving one entry out does not
        // cost the others.
        const Record Keep = MakeRecord({{C.Key, C.Data}, {"resolution", "96 96 inch"}});
        ASSERT_EQ(Write(Path, MakePicture(true), Keep.get(), &Said), 1);
        EXPECT_EQ(Said.Errors, "");
        EXPECT_EQ(Said.Warnings.empty(), C.Kept) << Said.Warnings;
        const Record Found = Read(Path);
        EXPECT_EQ(Value(Found.get(), C.Key), C.Kept ? C.Data : "<none>");
        EXPECT_EQ(Value(Found.get(), "resolution"), "96 96 inch");
    }
}

/* ---- PNG ---- */

TEST(PngMetadata, Latin1TextsReadAsUtf8)
{
    TempDir Dir;
    const std::string Plain = Dir.File("plain.png");
    Messages Quiet;
    ASSERT_EQ(Write(Plain, MakePicture(true), nullptr, &Quiet), 1);
    const std::string Path = Dir.File("latin.png");
    // A tEXt chunk is Latin-1, one byte to a letter: E9 in the keyword and EF in the text become
    // C3 A9 and C3 AF in the record's UTF-8. The data has 4 + 1 + 5 = 10 bytes.
    WriteFile(Path, WithChunks(ReadFile(Plain), MakeChunk("tEXt", Bytes("Caf\xE9\0na\xEFve", 10))));
    const Record Found = Read(Path);
    EXPECT_EQ(Keys(Found.get()), std::vector<std::string>{"text:Caf\xC3\xA9"});
    EXPECT_EQ(Value(Found.get(), "text:Caf\xC3\xA9"), "na\xC3\xAFve");
    // Written back as UTF-8 under the same Latin-1 keyword.
    const std::string Again = Dir.File("again.png");
    Messages Said;
    ASSERT_EQ(Write(Again, MakePicture(true), Found.get(), &Said), 1);
    EXPECT_EQ(Said.Warnings + Said.Errors, "");
    // The text moves to iTXt, which holds UTF-8, while the keyword goes back to the single byte
    // E9, because PNG keywords are Latin-1 there too: 4 bytes, 5 NULs and 6 bytes of text make 15.
    EXPECT_EQ(ChunkData(ReadFile(Again), "iTXt"), Bytes("Caf\xE9\0\0\0\0\0na\xC3\xAFve", 15));
    EXPECT_EQ(Value(Read(Again).get(), "text:Caf\xC3\xA9"), "na\xC3\xAFve");
}

TEST(PngMetadata, ChunksAfterThePixels)
{
    TempDir Dir;
    const std::string Plain = Dir.File("plain.png");
    Messages Quiet;
    ASSERT_EQ(Write(Plain, MakePicture(true), nullptr, &Quiet), 1);
    const ExifSample Exif = MakeExif(true);
    const Bytes Png = WithChunks(ReadFile(Plain), MakeChunk("tEXt", Bytes("Before\0early", 12)),
                                 MakeChunk("tEXt", Bytes("After\0late", 10)) + MakeChunk("eXIf", Exif.Data));
    const std::string Path = Dir.File("after.png");
    WriteFile(Path, Png);
    {
        // The inner block ends this collector before the next one is installed, so the warnings of
        // the second read are not mixed with those of the first.
        Messages Said;
        const Record Found = Read(Path);
        EXPECT_EQ(Value(Found.get(), "text:Before"), "early");
        EXPECT_EQ(Value(Found.get(), "text:After"), "late");
        EXPECT_EQ(Value(Found.get(), "exif"), Exif.WithoutThumbnail());
        EXPECT_EQ(Said.Warnings + Said.Errors, "");
    }
    // Cut inside the chunks after the pixels: the pixels are good, the early text kept.
    const std::string Cut = Dir.File("cut.png");
    // The 30 bytes are IEND (12) and the last 18 of the eXIf chunk, so the file breaks off inside
    // the Exif data while the After text ahead of it is complete.
    WriteFile(Cut, Png.substr(0, Png.size() - 30));
    Messages Said;
    std::vector<uint8_t> Pixels;
    const Record Found = Read(Cut, &Pixels);
    EXPECT_EQ(Pixels, PlainPixels(Plain));
    EXPECT_EQ(Value(Found.get(), "text:Before"), "early");
    EXPECT_EQ(Said.Errors, "");
    EXPECT_EQ(Said.Warnings.find("Warning: the chunks after the pixels of \"" + Cut + "\" are not read"), 0u)
        << Said.Warnings;
}

TEST(PngMetadata, Resolution)
{
    TempDir Dir;
    struct Case {
        const char *Written;
        const char *Read;
        bool Warned;
    };
    // A PNG file holds whole 32-bit numbers per metre, or a bare ratio. So 100 per cm becomes
    // 10000, 0.001 rounds to 0 and is refused, and 1e10 does not fit. Unlike in JPEG, "1 1 none"
    // comes back, since here the chunk is there just when it was written.
    const Case Cases[] = {
        {"2835 2835 m", "2835 2835 m", false},
        {"72 72 inch", "2835 2835 m", false}, // 2834.6 per metre
        {"100 50 cm", "10000 5000 m", false},
        {"3 2 none", "3 2 none", false},
        {"1 1 none", "1 1 none", false},
        {"1.5 1 none", "65535 43690 none", false},
        {"0.001 0.001 m", "<none>", true},
        {"1e10 1 m", "<none>", true},
        {"2835 2835", "<none>", true},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Written);
        const std::string Path = Dir.File("dense.png");
        Messages Said;
        ASSERT_EQ(Write(Path, MakePicture(true), MakeRecord({{"resolution", C.Written}}).get(), &Said), 1);
        EXPECT_EQ(Said.Errors, "");
        EXPECT_EQ(Said.Warnings.find("without its resolution") != std::string::npos, C.Warned) << Said.Warnings;
        EXPECT_EQ(Value(Read(Path).get(), "resolution"), C.Read);
    }
}

// 16-bit samples as the 16-bit writer takes them: planar floats, gray (1 plane), gray and alpha
// (2, which reads as gray with alpha) or RGB (3).
int WriteDeep(const std::string &Path, int Planes, const KelvoMetadata *Keep)
{
    const int W = 5, H = 4;
    std::vector<float> Samples;
    // Planes = 2 fills four planes: a ramp, two copies of it for green and blue, and an alpha of
    // 0.5. Equal colour planes are what lets the writer take the picture as gray. The ramp stays
    // within 0 to 1; its largest value is (19 * 3 + 2) / 100 = 0.59.
    for (int c = 0; c < (Planes == 2 ? 4 : Planes); c++)
        for (int i = 0; i < W * H; i++)
            Samples.push_back(Planes == 2 && c == 3 ? 0.5f : Planes == 2 && c > 0 ? Samples[(size_t)i]
                                                                                  : (float)(i * 3 + c) / 100.0f);
    const int Format = PIXFMT_FLOAT32 | PIXFMT_PLANAR |
                       (Planes == 1 ? PIXFMT_GRAY | PIXFMT_NO_ALPHA : Planes == 3 ? PIXFMT_NO_ALPHA : 0);
    return WriteImageWithMetadata(Samples.data(), W, H, Path.c_str(), Format, 90, 16, Keep);
}

// PNG allows an RGB profile with colour types 2 (RGB), 3 (palette) and 6 (RGB with alpha), and a
// gray one with 0 and 4 (gray, without and with alpha). A gray picture with an RGB profile is
// therefore stored as RGB. A colour picture cannot become gray without loss, so there the gray
// profile is left out.
TEST(PngMetadata, TheProfileDecidesTheColourType)
{
    const Bytes Srgb = Profile("srgb.icc"), Gray = Profile("sgray.icc");
    NEED_PROFILE(Srgb);
    NEED_PROFILE(Gray);
    TempDir Dir;
    struct Case {
        const char *What;
        Rgba Picture; // at depth 8
        int Planes;   // else at depth 16
        Bytes Icc;
        int ColourType;
        bool Kept;
    };
    const Rgba None{0, 0, {}};
    const Case Cases[] = {
        {"gray, RGB profile", MakePicture(false), 0, Srgb, 2, true},
        {"gray and alpha, RGB profile", MakePicture(false, true), 0, Srgb, 6, true},
        {"colour, RGB profile", MakePicture(true), 0, Srgb, 2, true},
        {"a palette, RGB profile", FewColours(), 0, Srgb, 3, true},
        {"gray, gray profile", MakePicture(false), 0, Gray, 0, true},
        {"gray and alpha, gray profile", MakePicture(false, true), 0, Gray, 4, true},
        {"colour, gray profile", MakePicture(true), 0, Gray, 2, false},
        {"a palette, gray profile", FewColours(), 0, Gray, 3, false},
        {"colour, CMYK profile", MakePicture(true), 0, Profile("default_cmyk.icc"), 2, false},
        {"16-bit gray, RGB profile", None, 1, Srgb, 2, true},
        {"16-bit gray and alpha, RGB profile", None, 2, Srgb, 6, true},
        {"16-bit colour, RGB profile", None, 3, Srgb, 2, true},
        {"16-bit gray, gray profile", None, 1, Gray, 0, true},
        {"16-bit colour, gray profile", None, 3, Gray, 2, false},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.What);
        if (C.Icc.empty())
            continue;
        const std::string Path = Dir.File("typed.png"), Plain = Dir.File("untyped.png");
        const Record Keep = MakeRecord({{"icc", C.Icc}, {"text:Title", "kept"}});
        Messages Said;
        // Planes other than 0 selects the 16-bit writer, and the case's Picture, which is None, is
        // not looked at. The second file is written without a record and serves as the reference
        // for the pixels.
        if (C.Planes) {
            ASSERT_EQ(WriteDeep(Path, C.Planes, Keep.get()), 1);
            ASSERT_EQ(WriteDeep(Plain, C.Planes, nullptr), 1);
        } else {
            ASSERT_EQ(Write(Path, C.Picture, Keep.get(), &Said), 1);
            ASSERT_EQ(Write(Plain, C.Picture, nullptr, &Said), 1);
        }
        const Bytes File = ReadFile(Path);
        EXPECT_EQ(PngColourType(File), C.ColourType);
        EXPECT_EQ((uint8_t)File[24], C.Planes ? 16 : 8); // bit depth
        EXPECT_EQ(Said.Errors, "");
        EXPECT_EQ(Said.Warnings.find("without its colour profile") != std::string::npos, !C.Kept)
            << Said.Warnings;
        const Record Found = Read(Path);
        EXPECT_EQ(Value(Found.get(), "icc"), C.Kept ? C.Icc : "<none>");
        EXPECT_EQ(Value(Found.get(), "text:Title"), "kept");
        // Whatever the colour type, the same picture.
        EXPECT_EQ(PlainPixels(Path), PlainPixels(Plain));
        // The 8-bit reads above could miss a difference in the low byte of a 16-bit sample, so the
        // files are also compared as floats, bit for bit, over four planes.
        int W, H;
        float *Deep = (float *)ReadImage(&W, &H, Path.c_str(), PIXFMT_FLOAT32 | PIXFMT_PLANAR);
        float *DeepPlain = (float *)ReadImage(&W, &H, Plain.c_str(), PIXFMT_FLOAT32 | PIXFMT_PLANAR);
        ASSERT_TRUE(Deep && DeepPlain);
        EXPECT_EQ(memcmp(Deep, DeepPlain, (size_t)W * H * 4 * sizeof(float)), 0);
        free(Deep);
        free(DeepPlain);
    }
}

TEST(PngMetadata, WhatAPngCannotHoldIsLeftOut)
{
    TempDir Dir;
    struct Case {
        std::string Key;
        Bytes Data;
    };
    // Up to the name of 80 characters the key is at fault and the value says why; from text:Nul on
    // it is the value that is refused. Exif data must start at its byte-order mark, so the prefix
    // of a JPEG marker makes it unfit for the eXIf chunk.
    const Case Cases[] = {
        {"text:", "an empty name"},
        {"text: Lead", "a space first"},
        {"text:Trail ", "a space last"},
        {"text:Two  spaces", "two spaces in a row"},
        {"text:Tab\there", "a control character"},
        {"text:\xE6\x9D\xB1", "a name beyond Latin-1"},
        {"text:\xC3", "a name that is not UTF-8"},
        {"text:" + std::string(80, 'k'), "a name of 80 characters"},
        {"text:Nul", Bytes("a\0b", 3)},
        {"exif", Bytes("Exif\0\0II*\0\x08\0\0\0\0\0\0\0\0\0", 20)},
        {"icc", "short"},
        {"resolution", "abc"},
        {"orientation", "9"},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Key);
        const std::string Path = Dir.File("partial.png");
        Messages Said;
        const Record Keep = MakeRecord({{C.Key, C.Data}, {"text:Kept", "yes"}});
        ASSERT_EQ(Write(Path, MakePicture(true), Keep.get(), &Said), 1);
        EXPECT_EQ(Said.Errors, "");
        EXPECT_NE(Said.Warnings.find("Warning: \"" + Path + "\" is written without"), std::string::npos)
            << Said.Warnings;
        const Record Found = Read(Path);
        // Comparing the whole list of keys shows both that the refused entry left nothing behind
        // under another name and that the good one was written.
        EXPECT_EQ(Keys(Found.get()), std::vector<std::string>{"text:Kept"});
    }
    // The longest keyword there is.
    const std::string Longest = "text:" + std::string(79, 'k');
    const std::string Path = Dir.File("longest.png");
    Messages Said;
    ASSERT_EQ(Write(Path, MakePicture(true), MakeRecord({{Longest, "v"}}).get(), &Said), 1);
    EXPECT_EQ(Said.Warnings + Said.Errors, "");
    EXPECT_EQ(Value(Read(Path).get(), Longest), "v");
}

/* ---- Hostile files ---- */

// Every single-bit flip of the bytes of From to To of a file, and every cut of it, read with a
// record: no read may touch memory it does not own (the sanitizer build checks), and a read that
// succeeds gives a picture.
void ReadEveryVariant(const Bytes &File, size_t From, size_t To)
{
    Messages Quiet;
    // The variant is taken by value because fmemopen wants a writable buffer. An ASSERT in the
    // lambda returns from the lambda alone, so the loops below go on with the next variant.
    auto Check = [](Bytes Variant) {
        FILE *Stream = fmemopen(&Variant[0], Variant.size(), "rb");
        ASSERT_NE(Stream, nullptr);
        Record Found(KelvoMetadataCreate());
        int W = 0, H = 0;
        // Capped: a flipped size would only cost the time of a large picture.
        void *Image = ReadImageStreamWithMetadata(&W, &H, Stream, "variant", 0, 64, Found.get());
        fclose(Stream);
        // A failed read must also leave the record empty: entries collected before the failure
        // would describe a picture the caller never got.
        if (Image)
            EXPECT_TRUE(W > 0 && H > 0);
        else
            EXPECT_EQ(KelvoMetadataCount(Found.get()), 0);
        free(Image);
    };
    // With From equal to To no bit is flipped, which is how the PNG file asks for cuts alone. The
    // second bound keeps a To beyond the end of the file from being indexed.
    for (size_t Bit = From * 8; Bit < To * 8 && Bit < File.size() * 8; Bit++) {
        Bytes Flipped = File;
        Flipped[Bit / 8] = (char)(Flipped[Bit / 8] ^ (1 << (Bit % 8)));
        Check(Flipped);
    }
    // Starts at one byte, because fmemopen may refuse a buffer of size 0.
    for (size_t Length = 1; Length < File.size(); Length++)
        Check(File.substr(0, Length));
}

TEST(MetadataFiles, SurviveFlippedBitsAndCuts)
{
    TempDir Dir;
    // A profile built here keeps the test independent of what is installed, and its 320 bytes keep
    // the number of variants down, which grows with the length of the file.
    const Bytes Icc = MinimalProfile();
    const Record Keep = MakeRecord({{"icc", Icc}, {"exif", MakeExif(false).Data}, {"xmp", "<x/>"},
                                   {"text:Comment", "c"}, {"text:Long", Bytes(1100, 'l')},
                                   {"resolution", "300 300 inch"}});
    for (const Format &F : Formats) {
        SCOPED_TRACE(F.Extension);
        const std::string Path = Dir.File(std::string("hostile") + F.Extension);
        Messages Said;
        // Two by two pixels, for the same reason: each further byte of the file costs one more cut
        // and, ahead of End, eight more flips.
        ASSERT_EQ(Write(Path, Rgba{2, 2, std::vector<uint8_t>(16, 90)}, Keep.get(), &Said), 1);
        EXPECT_EQ(Said.Warnings + Said.Errors, "");
        EXPECT_EQ(Value(Read(Path).get(), "icc"), Icc);
        const Bytes File = ReadFile(Path);
        // The metadata come first. A PNG chunk whose bits change fails its CRC and is dropped
        // unread, so only the JPEG file's bits are flipped.
        const size_t End = F.Png ? 0 : File.find("\xFF\xFE");
        // FF FE is the comment marker, which the writer puts after the record's other markers, so
        // the flips cover the JFIF, Exif, XMP and profile data. If it were not found, End would be
        // npos, hence the check before it is used as a bound.
        ASSERT_NE(End, std::string::npos);
        ReadEveryVariant(File, 0, End);
    }
}

} // namespace
