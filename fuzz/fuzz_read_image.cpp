// Feeds arbitrary bytes through ReadImage, so every reader (BMP, JPEG, PNG, TIFF, PNM, FITS) and
// the layout conversion see hostile files. Each input is read three times: from a temporary file
// by name into the RGBA buffer; through a stream that cannot seek, which ReadImageStream reads
// into memory first, under a cap on the pixels; and from the file again at full precision, under
// the same cap. Where the second way succeeds the first must give the same picture; where the
// third does, a picture of the same size.
#include "codecs.h"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static const bool Ready = fuzzing::SetUp();
    const char *Path = Ready ? fuzzing::WriteTempFile(Data, Size) : nullptr;
    if (!Path)
        return 0;
    int Width = -1, Height = -1;
    uint8_t *Rgba = (uint8_t *)ReadImage(&Width, &Height, Path, 0);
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
