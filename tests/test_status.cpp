// The status code beside the messages: each failure of the image, matrix and kernel functions
// leaves the code of its cause for KelvoGetStatus, a success leaves KELVO_OK, the image libraries'
// warnings reach the handler marked as warnings, and every thread has its own status.
#include "cliio.h"
#include "imageio.h"
#include "kernels.h"
#include "messages.h"
#include "status.h"

#include "bmp_fixture.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string DataFile(const std::string &Name) { return std::string(KELVO_TEST_DATA) + "/" + Name; }

/* ---- Files written byte by byte ---- */

void PutU16le(std::string &Out, unsigned V)
{
    Out += (char)(V & 0xFF);
    Out += (char)(V >> 8 & 0xFF);
}

void PutU32le(std::string &Out, unsigned V)
{
    PutU16le(Out, V & 0xFFFF);
    PutU16le(Out, V >> 16);
}

void PutU32be(std::string &Out, uint32_t V)
{
    for (int Shift = 24; Shift >= 0; Shift -= 8)
        Out += (char)(V >> Shift & 0xFF);
}

// A little-endian TIFF of one directory of SHORT (3) and LONG (4) entries, one value each, with
// the bytes Data behind the directory; the entry of tag 273 (StripOffsets) is given the offset of
// Data, whatever its value in Entries.
std::string TiffBytes(std::vector<std::vector<unsigned>> Entries, const std::string &Data)
{
    const unsigned DataOffset = 8 + 2 + 12 * (unsigned)Entries.size() + 4;
    std::string T = std::string("II*\0", 4);
    PutU32le(T, 8);
    PutU16le(T, (unsigned)Entries.size());
    for (auto &E : Entries) {
        if (E[0] == 273)
            E[3] = DataOffset;
        PutU16le(T, E[0]);
        PutU16le(T, E[1]);
        PutU32le(T, E[2]);
        if (E[1] == 3) { // a SHORT sits in the first two bytes of the value field
            PutU16le(T, E[3]);
            PutU16le(T, 0);
        } else {
            PutU32le(T, E[3]);
        }
    }
    PutU32le(T, 0); // no next directory
    return T + Data;
}

// 1 x 1 gray, uncompressed, one strip of Data, of BitsPerSample bits; Extra entries are added
// (in ascending tag order after the standard ones).
std::string GrayTiff(unsigned BitsPerSample, const std::string &Data,
                     const std::vector<std::vector<unsigned>> &Extra = {})
{
    std::vector<std::vector<unsigned>> Entries = {
        {256, 3, 1, 1}, {257, 3, 1, 1}, {258, 3, 1, BitsPerSample}, {259, 3, 1, 1},
        {262, 3, 1, 1}, {273, 4, 1, 0}, {277, 3, 1, 1}, {278, 3, 1, 1},
        {279, 4, 1, (unsigned)Data.size()}};
    Entries.insert(Entries.end(), Extra.begin(), Extra.end());
    return TiffBytes(Entries, Data);
}

// CRC-32 of PNG chunks (ISO 3309, polynomial EDB88320), bit by bit.
uint32_t Crc32(const std::string &Bytes)
{
    uint32_t Crc = 0xFFFFFFFFu;
    for (unsigned char Byte : Bytes) {
        Crc ^= Byte;
        for (int k = 0; k < 8; k++)
            Crc = Crc & 1 ? (Crc >> 1) ^ 0xEDB88320u : Crc >> 1;
    }
    return Crc ^ 0xFFFFFFFFu;
}

std::string PngChunk(const std::string &Type, const std::string &Data, bool BadCrc = false)
{
    std::string Chunk;
    PutU32be(Chunk, (uint32_t)Data.size());
    Chunk += Type + Data;
    const uint32_t Crc = Crc32(Type + Data);
    PutU32be(Chunk, BadCrc ? Crc ^ 1u : Crc);
    return Chunk;
}

// A 1 x 1 8-bit gray PNG of value Gray; its pixel data is one stored (uncompressed) deflate block.
// With Comment, a tEXt chunk stands before the data, with a CRC that does not match it when
// CommentCrcBad.
std::string GrayPng(unsigned Gray, uint32_t Width = 1, const std::string &Comment = "",
                    bool CommentCrcBad = false)
{
    std::string Ihdr;
    PutU32be(Ihdr, Width);
    PutU32be(Ihdr, 1);
    // Depth 8, gray, deflate, filter method 0, no interlace.
    Ihdr += std::string("\x08\x00\x00\x00\x00", 5);
    const std::string Raw = std::string("\0", 1) + (char)Gray; // filter byte, then the pixel
    uint32_t A = 1, B = 0; // Adler-32 of the raw bytes
    for (unsigned char Byte : Raw) {
        A = (A + Byte) % 65521;
        B = (B + A) % 65521;
    }
    std::string Zlib = std::string("\x78\x01", 2) + std::string("\x01\x02\x00\xFD\xFF", 5) + Raw;
    PutU32be(Zlib, B << 16 | A);
    std::string Png = std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", Ihdr);
    if (!Comment.empty())
        Png += PngChunk("tEXt", std::string("Comment\0", 8) + Comment, CommentCrcBad);
    return Png + PngChunk("IDAT", Zlib) + PngChunk("IEND", "");
}

// A BMP of Width x Height pixels whose 32-bit little-endian field at Offset is set to Value.
std::string PatchedBmp(int Width, int Height, size_t Offset, uint32_t Value)
{
    const std::vector<Rgb> Pixels((size_t)(Width * Height), Rgb{9, 9, 9});
    std::string Bmp = BmpBytes(Width, Height, Pixels);
    for (int i = 0; i < 4; i++)
        Bmp[Offset + (size_t)i] = (char)(Value >> (8 * i) & 0xFF);
    return Bmp;
}

/* ---- The fixture ---- */

struct Message {
    std::string Text;
    int Warning;
};

// Runs in a scratch directory (kernel specifications are file names relative to it) with a
// handler that keeps every message and whether it came as a warning, from any thread.
class Status : public InTempDir {
protected:
    void SetUp() override
    {
        InTempDir::SetUp();
        KelvoGetMessageHandler(&SavedHandler, &SavedContext);
        KelvoSetMessageHandler(Receive, this);
    }
    void TearDown() override
    {
        KelvoSetMessageHandler(SavedHandler, SavedContext);
        InTempDir::TearDown();
    }

    static void Receive(const char *Text, void *Context)
    {
        Status *Self = static_cast<Status *>(Context);
        std::lock_guard<std::mutex> Guard(Self->Lock);
        Self->Messages.push_back({Text, KelvoMessageIsWarning()});
    }
    std::vector<Message> Take()
    {
        std::lock_guard<std::mutex> Guard(Lock);
        std::vector<Message> Taken;
        Taken.swap(Messages);
        return Taken;
    }
    static bool AnyFailureMessage(const std::vector<Message> &Got)
    {
        for (const Message &M : Got)
            if (!M.Warning)
                return true;
        return false;
    }

    std::mutex Lock;
    std::vector<Message> Messages;

private:
    KelvoMessageHandler SavedHandler = nullptr;
    void *SavedContext = nullptr;
};

int ReadsImage(const std::string &Name, int64_t MaxPixels = 0)
{
    int Width = 0, Height = 0;
    void *Pixels = ReadImageWithLimit(&Width, &Height, Name.c_str(), 0, MaxPixels);
    free(Pixels);
    return Pixels != nullptr;
}

// Runs Read on a fresh image object and releases what it read; Read's result.
int OnObject(const std::function<int(ImageObj *)> &Read)
{
    ImageObj Image = NullImage;
    const int Ok = Read(&Image);
    FreeImageObj(Image);
    return Ok;
}

const uint8_t Pixels2x2[2 * 2 * 4] = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 1, 2, 3, 255};

TEST_F(Status, EachFailedReadLeavesTheCodeOfItsCause)
{
    ASSERT_EQ(mkdir("folder.png", 0755), 0);
    const std::string Bmp = BmpBytes(3, 2, std::vector<Rgb>(6, Rgb{1, 2, 3}));
    Dir.Write("plain.bmp", Bmp);
    struct Case {
        const char *Name;
        std::string Bytes; // written to Name unless empty
        int64_t MaxPixels;
        KelvoStatus Expected;
    } Cases[] = {
        {"missing.png", "", 0, KELVO_ERROR_FILE_NOT_FOUND},
        {"no-such-folder/in.png", "", 0, KELVO_ERROR_FILE_NOT_FOUND},
        {"plain.bmp/in.png", "", 0, KELVO_ERROR_FILE_NOT_FOUND}, // a file where a folder should be
        // Opened, but reading fails: its message is that of an unknown type.
        {"folder.png", "", 0, KELVO_ERROR_UNREADABLE_FILE},
        // Cut inside the info header, where the width's high bytes read as FF: the garbage
        // width is beyond MAX_IMAGE_SIZE, but the cause is the cut.
        {"cut-in-width.bmp", Bmp.substr(0, 20), 0, KELVO_ERROR_UNREADABLE_FILE},
        {"cut-in-compression.bmp", Bmp.substr(0, 32), 0, KELVO_ERROR_UNREADABLE_FILE},
        {"cut-in-header.png", GrayPng(7).substr(0, 18), 0, KELVO_ERROR_UNREADABLE_FILE},
        {"cut-in-samples.pgm", std::string("P5\n4 4\n255\n\1\2\3", 14), 0, KELVO_ERROR_UNREADABLE_FILE},
        {"bad-sample.pgm", "P2\n1 1\n9\n12\n", 0, KELVO_ERROR_UNREADABLE_FILE},
        {"notes.dat", "just some words\n", 0, KELVO_ERROR_UNSUPPORTED_FORMAT},
        {"tiny.dat", "\x89P", 0, KELVO_ERROR_UNSUPPORTED_FORMAT}, // too short to show a type
        {"just-the-signature.dat", "BM", 0, KELVO_ERROR_UNREADABLE_FILE},
        {"anim.gif", std::string("GIF89a\1\0\1\0\0\0\0", 13), 0, KELVO_ERROR_UNSUPPORTED_FORMAT},
        // Compression 4 is JPEG data inside a BMP; 12-bit samples are beyond libtiff's RGBA
        // interface.
        {"jpeg-inside.bmp", PatchedBmp(2, 2, 30, 4), 0, KELVO_ERROR_UNSUPPORTED_FORMAT},
        {"twelve-bit.tif", GrayTiff(12, std::string("\1\2", 2)), 0, KELVO_ERROR_UNSUPPORTED_FORMAT},
        {"wide.bmp", PatchedBmp(1, 1, 18, MAX_IMAGE_SIZE + 1), 0, KELVO_ERROR_TOO_LARGE},
        {"wide.png", GrayPng(7, MAX_IMAGE_SIZE + 1), 0, KELVO_ERROR_TOO_LARGE},
        {"capped.bmp", Bmp, 5, KELVO_ERROR_TOO_LARGE}, // 3 x 2 = 6 pixels over a cap of 5
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        if (!C.Bytes.empty())
            Dir.Write(C.Name, C.Bytes);
        EXPECT_EQ(ReadsImage(C.Name, C.MaxPixels), 0);
        EXPECT_EQ(KelvoGetStatus(), C.Expected) << KelvoStatusText(KelvoGetStatus());
        EXPECT_TRUE(AnyFailureMessage(Take()));
    }
    // The library's sample pictures one past MAX_IMAGE_SIZE, in each reader that checks it.
    for (const char *Name : {"im_10001x1.png", "im_1x10001.png", "im_10001x1.jpg", "im_1x10001.jpg",
                             "im_10001x1.tif"}) {
        SCOPED_TRACE(Name);
        EXPECT_EQ(ReadsImage(DataFile(Name)), 0);
        EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_TOO_LARGE) << KelvoStatusText(KelvoGetStatus());
        Take();
    }
    // The cap's boundary: exactly as many pixels as allowed is no failure.
    EXPECT_EQ(ReadsImage("capped.bmp", 6), 1);
    EXPECT_EQ(KelvoGetStatus(), KELVO_OK);
}

TEST_F(Status, RefusedLayoutIsReportedOnce)
{
    // The TIFF reader asks libtiff first whether its RGBA interface takes the layout; that question
    // must not add a message to the refusal the read itself prints.
    Dir.Write("twelve-bit.tif", GrayTiff(12, std::string("\1\2", 2)));
    EXPECT_EQ(ReadsImage("twelve-bit.tif"), 0);
    int Refusals = 0;
    for (const Message &M : Take())
        Refusals += M.Text.find("12-bit") != std::string::npos;
    EXPECT_EQ(Refusals, 1);
}

TEST_F(Status, EveryReadingEntryPointRecordsAMissingFile)
{
    // Each reads the file named into the object, if it reads into one.
    const struct {
        const char *Name;
        std::function<int(ImageObj *, const char *)> Call;
    } EntryPoints[] = {
        {"ReadImage",
         [](ImageObj *, const char *F) {
             int W, H;
             void *P = ReadImage(&W, &H, F, 0);
             free(P);
             return P != nullptr;
         }},
        {"ReadImageObj", [](ImageObj *I, const char *F) { return ReadImageObj(I, F); }},
        {"ReadImageObjGrayscale", [](ImageObj *I, const char *F) { return ReadImageObjGrayscale(I, F); }},
        {"ReadImageObjWithLimit", [](ImageObj *I, const char *F) { return ReadImageObjWithLimit(I, F, 9); }},
        {"ReadMatrixFromFile", [](ImageObj *M, const char *F) { return ReadMatrixFromFile(M, F, nullptr); }},
        {"ReadMatrixFromTextFile", [](ImageObj *M, const char *F) { return ReadMatrixFromTextFile(M, F); }},
        {"ReadKernel", [](ImageObj *K, const char *F) { return ReadKernel(K, F); }},
        {"IdentifyImageType", [](ImageObj *, const char *F) { char Type[8]; return IdentifyImageType(Type, F); }},
    };
    Dir.Write("words.dat", "no picture");
    for (const auto &E : EntryPoints) {
        SCOPED_TRACE(E.Name);
        // A status of another kind, left by the call before, must not show through.
        EXPECT_EQ(ReadsImage("words.dat"), 0);
        ASSERT_EQ(KelvoGetStatus(), KELVO_ERROR_UNSUPPORTED_FORMAT);
        EXPECT_EQ(OnObject([&E](ImageObj *I) { return E.Call(I, "missing.bmp"); }), 0);
        EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_FILE_NOT_FOUND) << KelvoStatusText(KelvoGetStatus());
    }
    Take();
}

TEST_F(Status, IdentificationTellsAnUnknownTypeFromAnUnreadableFile)
{
    Dir.Write("words.dat", "no picture");
    Dir.Write("plain.bmp", BmpBytes(1, 1, {Rgb{1, 2, 3}}));
    ASSERT_EQ(mkdir("folder", 0755), 0);
    const struct {
        const char *Name;
        int Result;
        KelvoStatus Expected;
    } Cases[] = {
        {"words.dat", 0, KELVO_ERROR_UNSUPPORTED_FORMAT},
        {"missing.dat", 0, KELVO_ERROR_FILE_NOT_FOUND},
        {"folder", 0, KELVO_ERROR_UNREADABLE_FILE},
        {"plain.bmp", 1, KELVO_OK},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        char Type[8];
        EXPECT_EQ(IdentifyImageType(Type, C.Name), C.Result);
        EXPECT_EQ(KelvoGetStatus(), C.Expected) << KelvoStatusText(KelvoGetStatus());
        FILE *File = fopen(C.Name, "rb");
        if (!File)
            continue;
        EXPECT_EQ(IdentifyImageStream(Type, File), C.Result);
        EXPECT_EQ(KelvoGetStatus(), C.Expected) << KelvoStatusText(KelvoGetStatus());
        fclose(File);
    }
    // Identification prints nothing.
    EXPECT_TRUE(Take().empty());
}

TEST_F(Status, EachFailedWriteLeavesTheCodeOfItsCause)
{
    const bool HaveFull = access("/dev/full", W_OK) == 0;
    if (HaveFull) {
        // An output name that ends in an extension, on a device that takes no bytes.
        ASSERT_EQ(symlink("/dev/full", "full.png"), 0);
        ASSERT_EQ(symlink("/dev/full", "full.bmp"), 0);
    }
    const struct {
        const char *Name;
        int Depth;
        KelvoStatus Expected;
    } Cases[] = {
        {"out.xyz", 0, KELVO_ERROR_UNSUPPORTED_FORMAT},
        {"out.gif", 0, KELVO_ERROR_UNSUPPORTED_FORMAT}, // known, but never written
        {"out", 0, KELVO_ERROR_UNSUPPORTED_FORMAT},
        {"out.png", 32, KELVO_ERROR_UNSUPPORTED_FORMAT},
        {"out.jpg", 16, KELVO_ERROR_UNSUPPORTED_FORMAT},
        {"out.png", 7, KELVO_ERROR_INVALID_ARGUMENT}, // no format has such a depth
        {"no-such-folder/out.png", 0, KELVO_ERROR_IO},
        {"full.png", 0, HaveFull ? KELVO_ERROR_IO : KELVO_OK},
        {"full.bmp", 0, HaveFull ? KELVO_ERROR_IO : KELVO_OK},
    };
    for (const auto &C : Cases) {
        if (C.Expected == KELVO_OK)
            continue;
        SCOPED_TRACE(std::string(C.Name) + " at depth " + std::to_string(C.Depth));
        EXPECT_EQ(WriteImageWithDepth((void *)Pixels2x2, 2, 2, C.Name, 0, 90, C.Depth), 0);
        EXPECT_EQ(KelvoGetStatus(), C.Expected) << KelvoStatusText(KelvoGetStatus());
        EXPECT_TRUE(AnyFailureMessage(Take()));
        // The check before the work gives the same cause, except for the device, which only
        // a write can fill.
        if (strncmp(C.Name, "full.", 5) != 0) {
            EXPECT_EQ(CheckImageOutputWithDepth(C.Name, C.Depth), 0);
            EXPECT_EQ(KelvoGetStatus(), C.Expected) << KelvoStatusText(KelvoGetStatus());
            Take();
        }
    }

    // Arguments no write can take: no pixels, an image object of two channels.
    EXPECT_EQ(WriteImage(nullptr, 2, 2, "out.png", 0, 90), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
    float Values[2 * 2 * 2] = {};
    EXPECT_EQ(WriteImageObj(ImageObj{Values, 2, 2, 2}, "out.png", 90), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(CheckImageTypeDepth("png", 32, "stdout"), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_UNSUPPORTED_FORMAT);
    Take();

    if (!HaveFull)
        GTEST_SKIP() << "no /dev/full for the streams' case";
    // A stream whose bytes fail only when flushed: the writer itself succeeds.
    for (const char *Type : {"png", "ppm", "bmp"}) {
        SCOPED_TRACE(Type);
        FILE *Full = fopen("/dev/full", "wb");
        ASSERT_NE(Full, nullptr);
        EXPECT_EQ(WriteImageStream((void *)Pixels2x2, 2, 2, Full, "device", Type, 0, 90), 0);
        EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_IO) << KelvoStatusText(KelvoGetStatus());
        fclose(Full);
        Take();
    }
}

TEST_F(Status, KernelsThatCannotBeMade)
{
    // 3 x 3 black: a kernel image whose values sum to zero.
    Dir.Write("black.bmp", BmpBytes(3, 3, std::vector<Rgb>(9, Rgb{0, 0, 0})));
    Dir.Write("ragged.txt", "1 2\n3\n");
    Dir.Write("word.txt", "1 2\n3 x\n");
    const struct {
        const char *Spec;
        KelvoStatus Expected;
    } Cases[] = {
        {"disk:-3", KELVO_ERROR_INVALID_ARGUMENT},
        {"disk:1001", KELVO_ERROR_INVALID_ARGUMENT},
        {"gaussian:wide", KELVO_ERROR_INVALID_ARGUMENT},
        // The file holds no kernel: the file is at fault, not the name given.
        {"black.bmp", KELVO_ERROR_UNREADABLE_FILE},
        {"missing-kernel.txt", KELVO_ERROR_FILE_NOT_FOUND},
        // Text files: the content is checked for a picture's signature first, which must not
        // stand as the cause of the text's own failure.
        {"ragged.txt", KELVO_ERROR_UNREADABLE_FILE},
        {"word.txt", KELVO_ERROR_UNREADABLE_FILE},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Spec);
        EXPECT_EQ(OnObject([&C](ImageObj *K) { return ReadKernel(K, C.Spec); }), 0);
        EXPECT_EQ(KelvoGetStatus(), C.Expected) << KelvoStatusText(KelvoGetStatus());
        EXPECT_TRUE(AnyFailureMessage(Take()));
    }
    float Zeros[4] = {};
    ImageObj Zero = {Zeros, 2, 2, 1};
    EXPECT_EQ(KernelRescale(&Zero), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
    Take();
}

TEST_F(Status, ImageObjectsThatCannotBeAllocated)
{
    const struct {
        int Width, Height, Channels;
        KelvoStatus Expected;
    } Cases[] = {
        {-1, 4, 1, KELVO_ERROR_INVALID_ARGUMENT},
        {4, 4, -3, KELVO_ERROR_INVALID_ARGUMENT},
        // 4 x (2^31 - 1)^3 bytes: more than any address space holds; nothing is asked of malloc.
        {INT32_MAX, INT32_MAX, INT32_MAX, KELVO_ERROR_OUT_OF_MEMORY},
    };
    for (const auto &C : Cases) {
        ImageObj Image = NullImage;
        EXPECT_EQ(AllocImageObj(&Image, C.Width, C.Height, C.Channels), 0);
        EXPECT_EQ(KelvoGetStatus(), C.Expected) << KelvoStatusText(KelvoGetStatus());
        EXPECT_EQ(Image.Data, nullptr);
    }
    EXPECT_EQ(AllocImageObj(nullptr, 1, 1, 1), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
}

TEST_F(Status, SuccessAfterAFailureLeavesOk)
{
    Dir.Write("in.bmp", BmpBytes(2, 1, {Rgb{255, 0, 0}, Rgb{0, 0, 255}}));
    Dir.Write("kernel.txt", "0 1 0\n1 4 1\n0 1 0\n");
    const std::function<int()> Successes[] = {
        [] { return ReadsImage("in.bmp"); },
        [] { return OnObject([](ImageObj *I) { return ReadImageObj(I, "in.bmp"); }); },
        [] { return WriteImage((void *)Pixels2x2, 2, 2, "out.png", 0, 90); },
        [] { return WriteImageWithDepth((void *)Pixels2x2, 2, 2, "out.tif", 0, 90, 16); },
        [] { return CheckImageOutput("out.jpg"); },
        [] { return OnObject([](ImageObj *K) { return ReadKernel(K, "disk:2"); }); },
        // Not a picture by its first bytes, and read as text.
        [] { return OnObject([](ImageObj *K) { return ReadKernel(K, "kernel.txt"); }); },
        [] { return OnObject([](ImageObj *I) { return AllocImageObj(I, 3, 3, 1); }); },
        [] { char Type[8]; return IdentifyImageType(Type, "in.bmp"); },
    };
    for (size_t i = 0; i < sizeof Successes / sizeof Successes[0]; i++) {
        SCOPED_TRACE("call " + std::to_string(i));
        EXPECT_EQ(ReadsImage("missing.bmp"), 0);
        ASSERT_EQ(KelvoGetStatus(), KELVO_ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(Successes[i](), 1);
        EXPECT_EQ(KelvoGetStatus(), KELVO_OK) << KelvoStatusText(KelvoGetStatus());
    }
    Take();
}

TEST_F(Status, LibraryWarningsArriveAsWarningsAndFailuresDoNot)
{
    const struct {
        const char *Name;
        std::string Bytes;
        const char *Mark; // in the text of the warning
    } Cases[] = {
        // Tag 65000 is one libtiff does not know; it reads past it with a warning.
        {"unknown-tag.tif", GrayTiff(8, std::string("\xC8", 1), {{65000, 3, 1, 7}}), ": Warning, "},
        // A damaged ancillary chunk is dropped with a warning; the picture is whole.
        {"bad-comment-crc.png", GrayPng(200, 1, "hello", true), "libpng warning: "},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Name);
        Dir.Write(C.Name, C.Bytes);
        int Width = 0, Height = 0;
        uint8_t *Rgba = (uint8_t *)ReadImage(&Width, &Height, C.Name, 0);
        ASSERT_NE(Rgba, nullptr);
        EXPECT_EQ(Rgba[0], 200);
        free(Rgba);
        EXPECT_EQ(KelvoGetStatus(), KELVO_OK);
        const std::vector<Message> Got = Take();
        ASSERT_FALSE(Got.empty());
        for (const Message &M : Got) {
            EXPECT_EQ(M.Warning, 1) << M.Text;
            EXPECT_NE(M.Text.find(C.Mark), std::string::npos) << M.Text;
        }
    }
    // The same file read cleanly gives no message at all: the warning was the damage.
    Dir.Write("clean.png", GrayPng(200, 1, "hello", false));
    EXPECT_EQ(ReadsImage("clean.png"), 1);
    EXPECT_TRUE(Take().empty());

    // A failure preceded by a warning in one call: libpng warns of the width beyond its limit,
    // then fails; the reader's own line follows.
    Dir.Write("wide.png", GrayPng(7, MAX_IMAGE_SIZE + 1));
    EXPECT_EQ(ReadsImage("wide.png"), 0);
    const std::vector<Message> Got = Take();
    ASSERT_EQ(Got.size(), 3u);
    EXPECT_EQ(Got[0].Text.rfind("libpng warning: ", 0), 0u) << Got[0].Text;
    EXPECT_EQ(Got[0].Warning, 1);
    EXPECT_EQ(Got[1].Text.rfind("libpng error: ", 0), 0u) << Got[1].Text;
    EXPECT_EQ(Got[1].Warning, 0);
    EXPECT_EQ(Got[2].Text, "Failed to read \"wide.png\".\n");
    EXPECT_EQ(Got[2].Warning, 0);
}

TEST_F(Status, EachThreadHasItsOwn)
{
    Dir.Write("words.dat", "no picture");
    Dir.Write("in.bmp", BmpBytes(1, 1, {Rgb{1, 2, 3}}));
    EXPECT_EQ(ReadsImage("missing.bmp"), 0);
    ASSERT_EQ(KelvoGetStatus(), KELVO_ERROR_FILE_NOT_FOUND);

    // Each thread fails in its own way (or succeeds), and looks at its status again only once
    // every thread has made its call.
    const struct {
        std::function<int()> Call;
        KelvoStatus Expected;
    } Work[] = {
        {[] { return ReadsImage("words.dat"); }, KELVO_ERROR_UNSUPPORTED_FORMAT},
        {[] { return OnObject([](ImageObj *K) { return ReadKernel(K, "disk:-3"); }); },
         KELVO_ERROR_INVALID_ARGUMENT},
        {[] { return ReadsImage("in.bmp"); }, KELVO_OK},
    };
    const int Count = (int)(sizeof Work / sizeof Work[0]);
    // As ints: -1, which no status is, stands for a value not yet seen.
    std::vector<int> AtStart(Count, -1), AfterCall(Count, -1), AfterAll(Count, -1);
    std::atomic<int> Done{0};
    std::vector<std::thread> Threads;
    for (int i = 0; i < Count; i++)
        Threads.emplace_back([&, i] {
            AtStart[i] = KelvoGetStatus();
            Work[i].Call();
            AfterCall[i] = KelvoGetStatus();
            Done++;
            while (Done.load() < Count)
                std::this_thread::yield();
            AfterAll[i] = KelvoGetStatus();
        });
    for (std::thread &T : Threads)
        T.join();
    for (int i = 0; i < Count; i++) {
        SCOPED_TRACE("thread " + std::to_string(i));
        EXPECT_EQ(AtStart[i], (int)KELVO_OK); // not the main thread's failure
        EXPECT_EQ(AfterCall[i], (int)Work[i].Expected);
        EXPECT_EQ(AfterAll[i], (int)Work[i].Expected);
    }
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_FILE_NOT_FOUND);
    Take();
}

} // namespace
