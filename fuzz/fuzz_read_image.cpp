// Feeds arbitrary bytes through ReadImage, so every reader (BMP, JPEG, PNG, TIFF) and the layout
// conversion see hostile files. Each input is read twice: from a temporary file by name, and
// through a stream that cannot seek, which ReadImageStream reads into memory first, under a cap on
// the pixels. Where the second way succeeds the first must give the same picture.
#include "imageio.h"
#include "messages.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Descriptors picked by the input's length, so that the corpus exercises every element type and
// channel set without spending input bytes on it (the first bytes are the signature).
const int Formats[] = {
    273,
    385,
    257,
    PIXFMT_GRAY,
    PIXFMT_FLOAT64 | PIXFMT_GRAY,
    PIXFMT_FLOAT64 | PIXFMT_SWAP_RB | PIXFMT_ALPHA_FIRST | PIXFMT_COLUMN_MAJOR,
    PIXFMT_UINT8 | PIXFMT_NO_ALPHA | PIXFMT_PLANAR | PIXFMT_COLUMN_MAJOR,
};

const int64_t MaxConvertedPixels = 1 << 16;

std::string *TempPath;

// The input as a stream that only reads forward, like a pipe.
struct ForwardInput {
    const uint8_t *Data;
    size_t Size;
};

ssize_t ForwardRead(void *Cookie, char *Buffer, size_t Count)
{
    ForwardInput *In = (ForwardInput *)Cookie;
    if (Count > In->Size)
        Count = In->Size;
    memcpy(Buffer, In->Data, Count);
    In->Data += Count;
    In->Size -= Count;
    return (ssize_t)Count;
}

uint8_t *ReadThroughFile(int *Width, int *Height, const uint8_t *Data, size_t Size)
{
    FILE *File = fopen(TempPath->c_str(), "wb");
    if (!File)
        return nullptr;
    const bool Written = Size == 0 || fwrite(Data, 1, Size, File) == Size;
    if (fclose(File) != 0 || !Written)
        return nullptr;
    return (uint8_t *)ReadImage(Width, Height, TempPath->c_str(), 0);
}

uint8_t *ReadThroughStream(int *Width, int *Height, const uint8_t *Data, size_t Size)
{
    ForwardInput In = {Data, Size};
    const cookie_io_functions_t Functions = {ForwardRead, nullptr, nullptr, nullptr};
    FILE *Stream = fopencookie(&In, "rb", Functions);
    if (!Stream)
        return nullptr;
    uint8_t *Rgba = (uint8_t *)ReadImageStream(Width, Height, Stream, "input", 0, MaxConvertedPixels);
    fclose(Stream);
    if (Rgba && (int64_t)*Width * *Height > MaxConvertedPixels)
        abort(); // the cap did not hold
    return Rgba;
}

void RemoveTempFile()
{
    if (TempPath)
        unlink(TempPath->c_str());
}

void Silent(const char *, void *) {}

bool SetUp()
{
    // Readers report every broken file; that is noise here. Sanitizer reports do not go through
    // the library and still appear. KELVO_FUZZ_VERBOSE keeps the messages.
    if (!getenv("KELVO_FUZZ_VERBOSE"))
        KelvoSetMessageHandler(Silent, nullptr);
    const char *Dir = getenv("TMPDIR");
    std::string Template = std::string(Dir && *Dir ? Dir : "/tmp") + "/kelvo_fuzz_XXXXXX";
    const int Fd = mkstemp(&Template[0]);
    if (Fd < 0)
        return false;
    close(Fd);
    TempPath = new std::string(Template);
    atexit(RemoveTempFile);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static const bool Ready = SetUp();
    if (!Ready)
        return 0;
    int Width = -1, Height = -1;
    uint8_t *Rgba = ReadThroughFile(&Width, &Height, Data, Size);
    int StreamWidth = -1, StreamHeight = -1;
    uint8_t *FromStream = ReadThroughStream(&StreamWidth, &StreamHeight, Data, Size);
    if (FromStream) {
        if (!Rgba || StreamWidth != Width || StreamHeight != Height ||
            memcmp(FromStream, Rgba, (size_t)Width * (size_t)Height * 4) != 0)
            abort(); // the two ways of reading the same bytes disagree
        free(FromStream);
    }
    if (!Rgba)
        return 0;
    if (Width < 1 || Width > MAX_IMAGE_SIZE || Height < 1 || Height > MAX_IMAGE_SIZE)
        abort(); // a reader broke its contract
    // The layout conversion is the same loop for every size; on small images only, since the
    // fuzzer's comparison tracing makes a pass over a huge header-only image take many seconds.
    if ((int64_t)Width * Height <= MaxConvertedPixels) {
        const int Format = Formats[Size % (sizeof Formats / sizeof Formats[0])];
        free(ConvertFromRgba(Rgba, Width, Height, Format));
    } else {
        free(Rgba);
    }
    return 0;
}
