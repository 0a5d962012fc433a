// Feeds arbitrary bytes through ReadImage, so every reader (BMP, JPEG, PNG, TIFF, PNM, FITS) and
// the layout conversion see hostile files. Each input is read three times: from a temporary file
// by name into the RGBA buffer, with the metadata it holds; through a stream that cannot seek,
// which ReadImageStream reads into memory first, under a cap on the pixels; and from the file
// again at full precision, under the same cap. Where the second way succeeds the first must give
// the same picture (reading the metadata changes no pixel); where the third does, a picture of
// the same size. A small picture is then written as PNG and as JPEG with the metadata read, which
// must succeed whatever the record holds: what a format cannot take is only left out.
#include "codecs.h"
#include "metadata.h"
#include "read_fuzzing.h"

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
const int64_t MaxWrittenPixels = 1 << 12;

// Writes the picture with Found's metadata as PNG and JPEG into the void.
void WriteWithMetadata(uint8_t *Rgba, int Width, int Height, const KelvoMetadata *Found)
{
    static FILE *const Void = fopen("/dev/null", "wb");
    if (!Void)
        return;
    for (const char *Type : {"png", "jpg"})
        if (!WriteImageStreamWithMetadata(Rgba, Width, Height, Void, "output", Type, 0, 90, 0, Found))
            abort(); // a value of the record made the write fail
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static const bool Ready = fuzzing::SetUp();
    const char *Path = Ready ? fuzzing::WriteTempFile(Data, Size) : nullptr;
    if (!Path)
        return 0;
    static KelvoMetadata *const Found = KelvoMetadataCreate();
    int Width = -1, Height = -1;
    uint8_t *Rgba = (uint8_t *)ReadImageWithMetadata(&Width, &Height, Path, 0, 0, Found);
    if (!Rgba && KelvoMetadataCount(Found) != 0)
        abort(); // a failed read leaves the record empty
    int StreamWidth = -1, StreamHeight = -1;
    uint8_t *FromStream = (uint8_t *)fuzzing::ReadThroughStream(&StreamWidth, &StreamHeight, Data,
                                                                 Size, 0, MaxConvertedPixels);
    if (FromStream) {
        if (!Rgba || StreamWidth != Width || StreamHeight != Height ||
            memcmp(FromStream, Rgba, (size_t)Width * (size_t)Height * 4) != 0)
            abort(); // the two ways of reading the same bytes disagree
        free(FromStream);
    }
    int DeepWidth = -1, DeepHeight = -1;
    float *Deep = (float *)ReadImageWithLimit(&DeepWidth, &DeepHeight, Path,
                                              PIXFMT_FLOAT32 | PIXFMT_PLANAR, MaxConvertedPixels);
    if (Deep) {
        fuzzing::CheckSize(DeepWidth, DeepHeight);
        if (Rgba && (DeepWidth != Width || DeepHeight != Height))
            abort(); // full precision read another picture
        free(Deep);
    }
    if (!Rgba)
        return 0;
    fuzzing::CheckSize(Width, Height);
    if ((int64_t)Width * Height <= MaxWrittenPixels)
        WriteWithMetadata(Rgba, Width, Height, Found);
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
