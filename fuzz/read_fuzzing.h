// What the image-reading fuzz targets share: the input as a temporary file and as a stream that
// only reads forward (like a pipe), and reader messages kept off the fuzzer's log.
#ifndef KELVO_FUZZ_READ_FUZZING_H
#define KELVO_FUZZ_READ_FUZZING_H

#include "imageio.h"
#include "messages.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzing {

inline std::string *TempPath;

inline void RemoveTempFile()
{
    if (TempPath)
        unlink(TempPath->c_str());
}

inline void Silent(const char *, void *) {}

// Readers report every broken file; that is noise here. Sanitizer reports do not go through the
// library and still appear. KELVO_FUZZ_VERBOSE keeps the messages.
inline bool SetUp()
{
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

// Writes the bytes to the temporary file and returns its name, or null.
inline const char *WriteTempFile(const uint8_t *Data, size_t Size)
{
    FILE *File = fopen(TempPath->c_str(), "wb");
    if (!File)
        return nullptr;
    const bool Written = Size == 0 || fwrite(Data, 1, Size, File) == Size; // Data may be null
    if (fclose(File) != 0 || !Written)
        return nullptr;
    return TempPath->c_str();
}

struct ForwardInput {
    const uint8_t *Data;
    size_t Size;
};

inline ssize_t ForwardRead(void *Cookie, char *Buffer, size_t Count)
{
    ForwardInput *In = (ForwardInput *)Cookie;
    if (Count > In->Size)
        Count = In->Size;
    if (Count == 0) // an empty input has no data to copy from
        return 0;
    memcpy(Buffer, In->Data, Count);
    In->Data += Count;
    In->Size -= Count;
    return (ssize_t)Count;
}

// ReadImageStream on the bytes as a stream that cannot seek, which it reads into memory first.
// Aborts when a picture of more than MaxPixels pixels comes through.
inline void *ReadThroughStream(int *Width, int *Height, const uint8_t *Data, size_t Size,
                               int Format, int64_t MaxPixels)
{
    ForwardInput In = {Data, Size};
    const cookie_io_functions_t Functions = {ForwardRead, nullptr, nullptr, nullptr};
    FILE *Stream = fopencookie(&In, "rb", Functions);
    if (!Stream)
        return nullptr;
    void *Image = ReadImageStream(Width, Height, Stream, "input", Format, MaxPixels);
    fclose(Stream);
    if (Image && (int64_t)*Width * *Height > MaxPixels)
        abort(); // the cap did not hold
    return Image;
}

// The contract every reader keeps on success.
inline void CheckSize(int Width, int Height)
{
    if (Width < 1 || Width > MAX_IMAGE_SIZE || Height < 1 || Height > MAX_IMAGE_SIZE)
        abort();
}

// The 8-bit writer's rounding, which 8-bit layouts of a picture read at full precision get.
inline uint8_t RoundToByte(float Value)
{
    if (!(Value >= 0.0f))
        return 0;
    if (Value > 1.0f)
        return 255;
    return (uint8_t)(int)(Value * 255.0f + 0.5f);
}

const int64_t MaxSamplePixels = 1 << 16;

// For the readers that keep every sample (PNM, FITS), whose 8-bit reading is the rounding of the
// full one: the input is read from the temporary file into the RGBA buffer and at full precision
// (with what it says about itself, which a failed read must leave empty), and through a stream
// that cannot seek at full precision, all under a cap on the pixels. All three succeed or fail
// together, on the same size, the two full readings give the same values and the RGBA buffer
// holds them rounded; the picture is then written as FITS with what was read of its header.
inline void CheckSampleReader(const uint8_t *Data, size_t Size)
{
    static const bool Ready = SetUp();
    static KelvoMetadata *const Found = KelvoMetadataCreate();
    const char *Path = Ready ? WriteTempFile(Data, Size) : nullptr;
    if (!Path || !Found)
        return;
    const int Format = PIXFMT_FLOAT32 | PIXFMT_PLANAR;
    int W[3] = {-1, -1, -1}, H[3] = {-1, -1, -1};
    uint8_t *Rgba = (uint8_t *)ReadImageWithLimit(&W[0], &H[0], Path, 0, MaxSamplePixels);
    float *Full = (float *)ReadImageWithMetadata(&W[1], &H[1], Path, Format, MaxSamplePixels, Found);
    float *Streamed = (float *)ReadThroughStream(&W[2], &H[2], Data, Size, Format, MaxSamplePixels);
    if (!Rgba != !Full || !Full != !Streamed)
        abort(); // one way of reading the same bytes failed, another did not
    if (!Full && KelvoMetadataCount(Found) != 0)
        abort();
    if (Full) {
        CheckSize(W[0], H[0]);
        if (W[1] != W[0] || H[1] != H[0] || W[2] != W[0] || H[2] != H[0])
            abort();
        const size_t Pixels = (size_t)W[0] * (size_t)H[0];
        if (memcmp(Full, Streamed, Pixels * 4 * sizeof(float)) != 0)
            abort();
        for (size_t i = 0; i < Pixels; i++)
            for (size_t k = 0; k < 4; k++)
                if (Rgba[4 * i + k] != RoundToByte(Full[k * Pixels + i]))
                    abort();
        if (FILE *Void = fopen("/dev/null", "wb")) {
            const int Written =
                WriteImageStreamWithMetadata(Full, W[1], H[1], Void, "output", "fits", Format, 90, 0, Found);
            fclose(Void);
            if (!Written)
                abort(); // whatever a header held, a picture read is a picture written
        }
    }
    free(Rgba);
    free(Full);
    free(Streamed);
}

} // namespace fuzzing

#endif
