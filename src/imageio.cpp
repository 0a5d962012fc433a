#include "imageio.h"

#include "basic.h"

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cctype>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
    void operator()(FILE *File) const { fclose(File); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void *Block) const { free(Block); }
};
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct TiffCloser {
    void operator()(TIFF *Tif) const { TIFFClose(Tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Pixel words compare and copy whole RGBA pixels independently of the host's byte order.
uint32_t PixelWord(const uint8_t *Pixel)
{
    return (uint32_t)Pixel[0] | (uint32_t)Pixel[1] << 8 | (uint32_t)Pixel[2] << 16 |
           (uint32_t)Pixel[3] << 24;
}

void StoreWord(uint8_t *Pixel, uint32_t Word)
{
    Pixel[0] = (uint8_t)Word;
    Pixel[1] = (uint8_t)(Word >> 8);
    Pixel[2] = (uint8_t)(Word >> 16);
    Pixel[3] = (uint8_t)(Word >> 24);
}

// RGBA buffer of Width x Height pixels. A byte count that does not fit the address space cannot
// even be requested, so it gets a message of its own.
uint8_t *AllocRgba(int64_t Width, int64_t Height)
{
    size_t Bytes;
    if (!CheckedSize(&Bytes, Width, Height, 4)) {
        ErrorMessage("Image of %lld x %lld pixels is too large to allocate.\n", (long long)Width,
                     (long long)Height);
        return nullptr;
    }
    return (uint8_t *)MallocWithErrorMessage(Bytes);
}

// The size check every reader applies before it allocates. A zero side would make a block of no
// pixels, which no caller can use.
int CheckImageSize(uint64_t Width, uint64_t Height)
{
    if (Width > MAX_IMAGE_SIZE || Height > MAX_IMAGE_SIZE) {
        ErrorMessage("Image dimensions exceed MAX_IMAGE_SIZE.\n");
        return 0;
    }
    if (Width == 0 || Height == 0) {
        ErrorMessage("Image has zero width or height.\n");
        return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------------------------------------
 * Pixel-format layouts
 * ------------------------------------------------------------------------------------------- */

// Everything a conversion needs to know about a descriptor, decided once per call.
struct PixelLayout {
    int Channels;       // 1 (gray), 3 or 4
    size_t PlaneOffset; // between channel k and k + 1 of one pixel
    size_t ColumnStep;  // between pixel (x, y) and (x + 1, y)
    size_t RowStep;     // between pixel (x, y) and (x, y + 1)
    int Source[4];      // RGBA byte that channel k holds (colour layouts)
};

PixelLayout MakeLayout(int Width, int Height, int Format)
{
    PixelLayout L;
    L.Channels = (Format & PIXFMT_GRAY) ? 1 : (Format & PIXFMT_NO_ALPHA) ? 3 : 4;
    const size_t W = (size_t)Width, H = (size_t)Height;
    size_t PixelStep;
    if (Format & PIXFMT_PLANAR) {
        PixelStep = 1;
        L.PlaneOffset = W * H;
    } else {
        PixelStep = (size_t)L.Channels;
        L.PlaneOffset = 1;
    }
    if (Format & PIXFMT_COLUMN_MAJOR) {
        L.ColumnStep = H * PixelStep;
        L.RowStep = PixelStep;
    } else {
        L.ColumnStep = PixelStep;
        L.RowStep = W * PixelStep;
    }
    static const int Orders[4][4] = {{0, 1, 2, 3}, {2, 1, 0, 3}, {3, 0, 1, 2}, {3, 2, 1, 0}};
    const bool Swap = (Format & PIXFMT_SWAP_RB) != 0;
    const bool AlphaFirst = L.Channels == 4 && (Format & PIXFMT_ALPHA_FIRST) != 0;
    memcpy(L.Source, Orders[(AlphaFirst ? 2 : 0) + (Swap ? 1 : 0)], sizeof L.Source);
    return L;
}

template <typename T> T ByteToElement(uint8_t Byte);
template <> uint8_t ByteToElement<uint8_t>(uint8_t Byte) { return Byte; }
// A true division: multiplying by 1/255 differs in the last bit for many byte values, and the
// division is what makes every byte survive a float round trip.
template <> float ByteToElement<float>(uint8_t Byte) { return (float)Byte / 255.0f; }
template <> double ByteToElement<double>(uint8_t Byte) { return (double)Byte / 255.0; }

template <typename T> T Luma(uint8_t R, uint8_t G, uint8_t B);
template <> uint8_t Luma<uint8_t>(uint8_t R, uint8_t G, uint8_t B)
{
    const float L = ((0.299f * (float)R + 0.587f * (float)G) + 0.114f * (float)B) + 0.5f;
    return (uint8_t)(int)L;
}
template <> float Luma<float>(uint8_t R, uint8_t G, uint8_t B)
{
    // Rounded from double once; with these values white sums to exactly 1.
    static const float CR = (float)(0.299 / 255.0), CG = (float)(0.587 / 255.0),
                       CB = (float)(0.114 / 255.0);
    return ((float)R * CR + (float)G * CG) + (float)B * CB;
}
template <> double Luma<double>(uint8_t R, uint8_t G, uint8_t B)
{
    return ((double)R * (0.299 / 255.0) + (double)G * (0.587 / 255.0)) + (double)B * (0.114 / 255.0);
}

template <typename T> uint8_t ElementToByte(T Value);
template <> uint8_t ElementToByte<uint8_t>(uint8_t Value) { return Value; }
template <> uint8_t ElementToByte<float>(float Value)
{
    if (!(Value >= 0.0f)) // below 0, and NaN
        return 0;
    if (Value > 1.0f)
        return 255;
    return (uint8_t)(int)(Value * 255.0f + 0.5f);
}
template <> uint8_t ElementToByte<double>(double Value)
{
    if (!(Value >= 0.0))
        return 0;
    if (Value > 1.0)
        return 255;
    return (uint8_t)(int)(Value * 255.0 + 0.5);
}

template <typename T>
void FromRgba(T *Out, const uint8_t *Rgba, int Width, int Height, const PixelLayout &L)
{
    for (int y = 0; y < Height; y++) {
        const uint8_t *Pixel = Rgba + (size_t)y * (size_t)Width * 4;
        T *Row = Out + (size_t)y * L.RowStep;
        if (L.Channels == 1) {
            for (int x = 0; x < Width; x++, Pixel += 4)
                Row[(size_t)x * L.ColumnStep] = Luma<T>(Pixel[0], Pixel[1], Pixel[2]);
        } else {
            for (int x = 0; x < Width; x++, Pixel += 4) {
                T *Element = Row + (size_t)x * L.ColumnStep;
                for (int k = 0; k < L.Channels; k++)
                    Element[k * L.PlaneOffset] = ByteToElement<T>(Pixel[L.Source[k]]);
            }
        }
    }
}

template <typename T>
void ToRgba(uint8_t *Rgba, const T *In, int Width, int Height, const PixelLayout &L)
{
    for (int y = 0; y < Height; y++) {
        uint8_t *Pixel = Rgba + (size_t)y * (size_t)Width * 4;
        const T *Row = In + (size_t)y * L.RowStep;
        if (L.Channels == 1) {
            for (int x = 0; x < Width; x++, Pixel += 4) {
                const uint8_t V = ElementToByte<T>(Row[(size_t)x * L.ColumnStep]);
                Pixel[0] = Pixel[1] = Pixel[2] = V;
                Pixel[3] = 255;
            }
        } else {
            for (int x = 0; x < Width; x++, Pixel += 4) {
                const T *Element = Row + (size_t)x * L.ColumnStep;
                Pixel[3] = 255; // overwritten when the block has an alpha channel
                for (int k = 0; k < L.Channels; k++)
                    Pixel[L.Source[k]] = ElementToByte<T>(Element[k * L.PlaneOffset]);
            }
        }
    }
}

} // namespace

void *ConvertFromRgba(uint8_t *Rgba, int Width, int Height, int Format)
{
    MallocPtr<uint8_t> Owned(Rgba);
    const int Type = Format & PIXFMT_TYPE_MASK;
    if (Type == 3 || !Rgba || Width < 0 || Height < 0)
        return nullptr;
    static const size_t ElementSizes[3] = {1, sizeof(float), sizeof(double)};
    const PixelLayout L = MakeLayout(Width, Height, Format);
    size_t Bytes;
    if (!CheckedSize(&Bytes, Width, Height, L.Channels, (int64_t)ElementSizes[Type])) {
        ErrorMessage("Image of %d x %d pixels is too large to allocate.\n", Width, Height);
        return nullptr;
    }
    void *Out = MallocWithErrorMessage(Bytes);
    if (!Out)
        return nullptr;
    switch (Type) {
    case PIXFMT_UINT8: FromRgba((uint8_t *)Out, Rgba, Width, Height, L); break;
    case PIXFMT_FLOAT32: FromRgba((float *)Out, Rgba, Width, Height, L); break;
    default: FromRgba((double *)Out, Rgba, Width, Height, L); break;
    }
    return Out;
}

int ConvertToRgba(uint8_t *Rgba, const void *Image, int Width, int Height, int Format)
{
    const int Type = Format & PIXFMT_TYPE_MASK;
    if (Type == 3 || !Rgba || !Image || Width < 0 || Height < 0)
        return 0;
    const PixelLayout L = MakeLayout(Width, Height, Format);
    switch (Type) {
    case PIXFMT_UINT8: ToRgba(Rgba, (const uint8_t *)Image, Width, Height, L); break;
    case PIXFMT_FLOAT32: ToRgba(Rgba, (const float *)Image, Width, Height, L); break;
    default: ToRgba(Rgba, (const double *)Image, Width, Height, L); break;
    }
    return 1;
}

uint32_t *GetImagePalette(int *NumColors, int *IsColor, int *HasAlpha, const uint8_t *RgbaImage,
                          int Width, int Height)
{
    uint32_t *Palette = RgbaImage ? (uint32_t *)MallocWithErrorMessage(256 * sizeof(uint32_t)) : nullptr;
    if (!Palette) {
        *NumColors = -1;
        *IsColor = *HasAlpha = 1;
        return nullptr;
    }
    int Count = 0, Color = 0, Alpha = 0;
    const int64_t NumPixels = (Width > 0 && Height > 0) ? (int64_t)Width * Height : 0;
    const uint8_t *Pixel = RgbaImage;
    for (int64_t i = 0; i < NumPixels; i++, Pixel += 4) {
        if (Pixel[1] != Pixel[0] || Pixel[2] != Pixel[0])
            Color = 1;
        if (Pixel[3] != 255)
            Alpha = 1;
        if (!Palette)
            continue;
        const uint32_t Word = PixelWord(Pixel);
        int Index = 0;
        while (Index < Count && Palette[Index] != Word)
            Index++;
        if (Index < Count)
            continue;
        if (Count == 256) {
            free(Palette);
            Palette = nullptr;
            Count = -1;
        } else {
            Palette[Count++] = Word;
        }
    }
    *NumColors = Count;
    *IsColor = Color;
    *HasAlpha = Alpha;
    return Palette;
}

/* ---------------------------------------------------------------------------------------------
 * BMP
 * ------------------------------------------------------------------------------------------- */

namespace {

// The one way BMP parsing takes bytes. A byte past the end reads as FF, the value getc's EOF
// leaves in a byte; callers test AtEnd() where a short file must fail (before each row and each
// RLE code). A stream in error state counts as ended, so no decoder can spin on a failing stream.
struct ByteReader {
    FILE *File;
    bool HitEnd = false;

    explicit ByteReader(FILE *F) : File(F) {}
    uint8_t U8()
    {
        const int C = getc(File);
        if (C == EOF) {
            HitEnd = true;
            return 0xFF;
        }
        return (uint8_t)C;
    }
    uint16_t U16le()
    {
        const uint16_t Low = U8();
        return (uint16_t)(Low | (uint16_t)U8() << 8);
    }
    uint32_t U32le()
    {
        const uint32_t Low = U16le();
        return Low | (uint32_t)U16le() << 16;
    }
    void Skip(uint32_t Count)
    {
        while (Count-- > 0)
            U8();
    }
    bool AtEnd() const { return feof(File) || ferror(File); }
    bool SeekTo(uint64_t Offset)
    {
        if (Offset > (uint64_t)LONG_MAX)
            return false;
        return fseek(File, (long)Offset, SEEK_SET) == 0;
    }
};

// The fields of both header kinds that decoding uses.
struct BmpHeader {
    uint32_t DataOffset = 0;
    uint32_t InfoSize = 0;
    int64_t Width = 0, Height = 0;
    bool TopDown = false;
    uint16_t Planes = 0;
    uint16_t Bits = 0;
    uint32_t Compression = 0;
    uint32_t ColorsUsed = 0;
    uint32_t Masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha
};

enum { BMP_RGB = 0, BMP_RLE8 = 1, BMP_RLE4 = 2, BMP_BITFIELDS = 3 };

// Offsets 0 to 17. Returns 0 with the message when this is no BMP header.
int ReadBmpFileHeader(ByteReader &In, BmpHeader &H)
{
    const uint8_t B = In.U8(), M = In.U8();
    if (B != 'B' || M != 'M' || fseek(In.File, 8, SEEK_CUR) != 0) {
        ErrorMessage("Invalid BMP header.\n");
        return 0;
    }
    H.DataOffset = In.U32le();
    H.InfoSize = In.U32le();
    if (H.InfoSize < 12) {
        ErrorMessage("Invalid BMP info header.\n");
        return 0;
    }
    return 1;
}

// Offsets 18 on: the core header, or the info header laid out as its 40-byte form whatever its
// declared size. The masks are read only where the file has them: inside a header of 52 bytes or
// more (the alpha mask from 56 bytes on), or as the three words that follow a shorter header with
// bit-field compression. A mask the file does not have stays 0.
void ReadBmpInfoHeader(ByteReader &In, BmpHeader &H)
{
    if (H.InfoSize == 12) {
        H.Width = In.U16le();
        H.Height = In.U16le();
        H.Planes = In.U16le();
        H.Bits = In.U16le();
        return;
    }
    // In 64 bits, so that the magnitude of INT32_MIN is representable.
    const int64_t Width = (int32_t)In.U32le();
    const int64_t Height = (int32_t)In.U32le();
    H.Width = Width < 0 ? -Width : Width;
    H.Height = Height < 0 ? -Height : Height;
    H.TopDown = Height < 0;
    H.Planes = In.U16le();
    H.Bits = In.U16le();
    H.Compression = In.U32le();
    In.Skip(12); // image size, resolutions
    H.ColorsUsed = In.U32le();
    In.Skip(4); // important colours
    if (H.InfoSize >= 52 || H.Compression == BMP_BITFIELDS)
        for (int i = 0; i < 3; i++)
            H.Masks[i] = In.U32le();
    if (H.InfoSize >= 56)
        H.Masks[3] = In.U32le();
}

// Fills all 256 entries (RGBA, alpha 255): the file's first min(count, 256) entries, and copies of
// entry 0 behind them, so that every index the pixel data can hold names a defined colour.
int ReadBmpPalette(ByteReader &In, const BmpHeader &H, uint8_t *Palette)
{
    if (!In.SeekTo(14 + (uint64_t)H.InfoSize)) {
        ErrorMessage("File error.\n");
        return 0;
    }
    uint64_t Count = H.ColorsUsed ? H.ColorsUsed : (uint64_t)1 << H.Bits;
    if (Count > 256)
        Count = 256;
    const bool Core = H.InfoSize == 12;
    for (uint64_t i = 0; i < Count; i++) {
        uint8_t *Entry = Palette + 4 * i;
        Entry[2] = In.U8();
        Entry[1] = In.U8();
        Entry[0] = In.U8();
        Entry[3] = 255;
        if (!Core)
            In.U8();
    }
    for (uint64_t i = Count; i < 256; i++)
        memcpy(Palette + 4 * i, Palette, 4);
    return 1;
}

uint8_t *ImageRow(uint8_t *Image, int Width, int Height, int RowFromBottom, bool TopDown)
{
    const int y = TopDown ? RowFromBottom : Height - 1 - RowFromBottom;
    return Image + (size_t)y * (size_t)Width * 4;
}

// 1, 4 and 8 bits per pixel, uncompressed: palette indices packed from the most significant bit.
int ReadBmpIndexedRows(uint8_t *Image, int Width, int Height, int Bits, bool TopDown,
                       const uint8_t *Palette, ByteReader &In)
{
    const uint32_t RowBytes = (uint32_t)(((uint64_t)Width * (uint64_t)Bits + 7) / 8);
    const uint32_t Pad = (4 - RowBytes % 4) % 4;
    const int PerByte = 8 / Bits;
    const unsigned IndexMask = (1u << Bits) - 1;
    for (int Row = 0; Row < Height; Row++) {
        if (In.AtEnd())
            return 0;
        uint8_t *Out = ImageRow(Image, Width, Height, Row, TopDown);
        int x = 0;
        for (uint32_t i = 0; i < RowBytes; i++) {
            const unsigned Byte = In.U8();
            for (int j = 0; j < PerByte && x < Width; j++, x++) {
                const unsigned Index = (Byte >> (8 - Bits * (j + 1))) & IndexMask;
                memcpy(Out + 4 * (size_t)x, Palette + 4 * Index, 4);
            }
        }
        In.Skip(Pad);
    }
    return 1;
}

int ReadBmp24BitRows(uint8_t *Image, int Width, int Height, bool TopDown, ByteReader &In)
{
    const uint32_t Pad = (uint32_t)Width % 4;
    for (int Row = 0; Row < Height; Row++) {
        if (In.AtEnd())
            return 0;
        uint8_t *Out = ImageRow(Image, Width, Height, Row, TopDown);
        for (int x = 0; x < Width; x++, Out += 4) {
            Out[2] = In.U8();
            Out[1] = In.U8();
            Out[0] = In.U8();
            Out[3] = 255;
        }
        In.Skip(Pad);
    }
    return 1;
}

// Moves a mask's field to the top of a byte: the top 8 bits of a wide field, or a narrow field
// with zero bits below it (a 5-bit 31 reads as 248).
struct MaskShift {
    uint32_t Mask;
    int Right, Left;
};

MaskShift MakeMaskShift(uint32_t Mask)
{
    MaskShift S = {Mask, 0, 0};
    if (Mask == 0)
        return S;
    int Low = 0;
    while (!(Mask >> Low & 1))
        Low++;
    int Count = 0;
    while (Low + Count < 32 && (Mask >> (Low + Count) & 1))
        Count++;
    if (Low + Count - 8 >= 0)
        S.Right = Low + Count - 8;
    else
        S.Left = 8 - Low - Count;
    return S;
}

uint8_t ApplyMask(uint32_t Value, const MaskShift &S)
{
    return (uint8_t)(((Value & S.Mask) >> S.Right) << S.Left);
}

int ReadBmpMaskedRows(uint8_t *Image, int Width, int Height, bool TopDown, ByteReader &In,
                      int BytesPerPixel, const uint32_t Masks[4])
{
    const MaskShift S[4] = {MakeMaskShift(Masks[0]), MakeMaskShift(Masks[1]),
                            MakeMaskShift(Masks[2]), MakeMaskShift(Masks[3])};
    const uint32_t Pad = (BytesPerPixel == 2 && Width % 2) ? 2 : 0;
    for (int Row = 0; Row < Height; Row++) {
        if (In.AtEnd())
            return 0;
        uint8_t *Out = ImageRow(Image, Width, Height, Row, TopDown);
        for (int x = 0; x < Width; x++, Out += 4) {
            const uint32_t V = BytesPerPixel == 2 ? In.U16le() : In.U32le();
            for (int k = 0; k < 4; k++)
                Out[k] = ApplyMask(V, S[k]);
        }
        In.Skip(Pad);
    }
    return 1;
}

// Where the run-length decoder stands: the row counted from the bottom of the image (rows always
// run bottom-up in RLE data) and the column.
struct RleCursor {
    uint8_t *Image;
    int Width, Height;
    int RowsRemaining;
    int x;

    void Put(const uint8_t *Palette, unsigned Index)
    {
        uint8_t *Row = Image + (size_t)(RowsRemaining - 1) * (size_t)Width * 4;
        memcpy(Row + 4 * (size_t)x, Palette + 4 * (Index & 0xFF), 4);
        x++;
    }
};

// RLE8 (Bits 8) and RLE4 (Bits 4). Every code consumes at least two bytes and the stream is
// tested for its end before each one, so the loop ends on any input.
int ReadBmpRle(uint8_t *Image, int Width, int Height, int Bits, const uint8_t *Palette,
               ByteReader &In)
{
    const size_t NumPixels = (size_t)Width * (size_t)Height;
    for (size_t i = 0; i < NumPixels; i++)
        memcpy(Image + 4 * i, Palette, 4);
    const bool Rle4 = Bits == 4;
    RleCursor C = {Image, Width, Height, Height, 0};
    while (C.RowsRemaining > 0) {
        if (In.AtEnd())
            return 0;
        const unsigned A = In.U8(), B = In.U8();
        if (A > 0) { // coded run
            if (Rle4 && C.x >= Width)
                return 0;
            for (unsigned i = 0; i < A && C.x < Width; i++)
                C.Put(Palette, Rle4 ? (i % 2 ? B & 15 : B >> 4) : B);
        } else if (B == 0) { // end of line
            C.RowsRemaining--;
            C.x = 0;
        } else if (B == 1) { // end of bitmap
            return 1;
        } else if (B == 2) { // delta
            const unsigned Dx = In.U8(), Dy = In.U8();
            C.x += (int)Dx;
            C.RowsRemaining -= (int)Dy;
            if (C.x >= Width || C.RowsRemaining < 0)
                return 0;
        } else { // literal run of B pixels
            if (Rle4 && C.x >= Width)
                return 0;
            unsigned Left = B;
            while (Left > 0 && C.x < Width) {
                const unsigned Byte = In.U8();
                if (Rle4) {
                    C.Put(Palette, Byte >> 4);
                    if (--Left > 0 && C.x < Width) {
                        C.Put(Palette, Byte & 15);
                        Left--;
                    }
                } else {
                    C.Put(Palette, Byte);
                    Left--;
                }
            }
            // Literal runs are padded to a 16-bit boundary.
            if ((Rle4 ? (B + 1) / 2 : B) % 2)
                In.U8();
        }
    }
    return 1;
}

// Decodes the pixel data of an image of 8 bits or fewer. 0: unsupported combination or a decoding
// failure; 1: decoded.
int ReadBmpIndexed(uint8_t *Image, const BmpHeader &H, const uint8_t *Palette, ByteReader &In)
{
    const int W = (int)H.Width, Ht = (int)H.Height;
    if (H.Compression == BMP_RGB && (H.Bits == 1 || H.Bits == 4 || H.Bits == 8))
        return ReadBmpIndexedRows(Image, W, Ht, H.Bits, H.TopDown, Palette, In);
    if ((H.Compression == BMP_RLE8 && H.Bits == 8) || (H.Compression == BMP_RLE4 && H.Bits == 4))
        return ReadBmpRle(Image, W, Ht, H.Bits, Palette, In);
    return 0;
}

int ReadBmpDirect(uint8_t *Image, const BmpHeader &H, ByteReader &In)
{
    static const uint32_t Rgb555[4] = {0x7C00, 0x03E0, 0x001F, 0};
    static const uint32_t Argb8888[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    const int W = (int)H.Width, Ht = (int)H.Height;
    if (H.Compression == BMP_RGB) {
        if (H.Bits == 16)
            return ReadBmpMaskedRows(Image, W, Ht, H.TopDown, In, 2, Rgb555);
        if (H.Bits == 24)
            return ReadBmp24BitRows(Image, W, Ht, H.TopDown, In);
        if (H.Bits == 32)
            return ReadBmpMaskedRows(Image, W, Ht, H.TopDown, In, 4, Argb8888);
    } else if (H.Compression == BMP_BITFIELDS && (H.Bits == 16 || H.Bits == 32)) {
        return ReadBmpMaskedRows(Image, W, Ht, H.TopDown, In, H.Bits / 8, H.Masks);
    }
    return 0;
}

// The 54-byte header WriteBmp emits. Returns 0 when the file would not fit the 32-bit size fields.
int BuildBmpHeaderImpl(uint8_t *Header, int Width, int Height, int Bits, int NumColors)
{
    const uint64_t RowSize = Bits == 8 ? (uint64_t)Width + (4 - (uint64_t)Width % 4) % 4
                                       : 3 * (uint64_t)Width + (uint64_t)Width % 4;
    const uint64_t DataSize = RowSize * (uint64_t)Height;
    const uint64_t Offset = 54 + 4 * (uint64_t)NumColors;
    if (Width <= 0 || Height <= 0 || Offset + DataSize > UINT32_MAX)
        return 0;
    uint8_t *P = Header;
    auto Put16 = [&P](uint32_t V) {
        *P++ = (uint8_t)V;
        *P++ = (uint8_t)(V >> 8);
    };
    auto Put32 = [&Put16](uint32_t V) {
        Put16(V & 0xFFFF);
        Put16(V >> 16);
    };
    *P++ = 'B';
    *P++ = 'M';
    Put32((uint32_t)(Offset + DataSize));
    Put32(0);
    Put32((uint32_t)Offset);
    Put32(40);
    Put32((uint32_t)Width);
    Put32((uint32_t)Height);
    Put16(1);
    Put16((uint32_t)Bits);
    Put32(0);
    Put32((uint32_t)DataSize);
    Put32(2835);
    Put32(2835);
    Put32(NumColors == 256 ? 0 : (uint32_t)NumColors);
    Put32(0);
    return 1;
}

} // namespace

int BuildBmpHeader(uint8_t Header[54], int Width, int Height, int BitsPerPixel, int NumColors)
{
    if ((BitsPerPixel != 8 && BitsPerPixel != 24) || NumColors < 0 || NumColors > 256 ||
        (BitsPerPixel == 24 && NumColors != 0))
        return 0;
    return BuildBmpHeaderImpl(Header, Width, Height, BitsPerPixel, NumColors);
}

int ReadBmp16Bit(uint8_t *Image, int Width, int Height, FILE *File, uint32_t RedMask,
                 uint32_t GreenMask, uint32_t BlueMask, uint32_t AlphaMask)
{
    ByteReader In(File);
    const uint32_t Masks[4] = {RedMask, GreenMask, BlueMask, AlphaMask};
    return ReadBmpMaskedRows(Image, Width, Height, false, In, 2, Masks);
}

int ReadBmp32Bit(uint8_t *Image, int Width, int Height, FILE *File, uint32_t RedMask,
                 uint32_t GreenMask, uint32_t BlueMask, uint32_t AlphaMask)
{
    ByteReader In(File);
    const uint32_t Masks[4] = {RedMask, GreenMask, BlueMask, AlphaMask};
    return ReadBmpMaskedRows(Image, Width, Height, false, In, 4, Masks);
}

int ReadBmp(uint8_t **Image, int *Width, int *Height, FILE *File)
{
    *Image = nullptr;
    *Width = *Height = 0;
    ByteReader In(File);
    BmpHeader H;
    if (fseek(File, 0, SEEK_SET) != 0 || !ReadBmpFileHeader(In, H))
        return 0;
    ReadBmpInfoHeader(In, H);
    if (!CheckImageSize((uint64_t)H.Width, (uint64_t)H.Height))
        return 0;
    if (In.HitEnd || H.Planes != 1 || H.Compression > 3)
        return 0;
    MallocPtr<uint8_t> Rgba(AllocRgba(H.Width, H.Height));
    if (!Rgba)
        return 0;
    int Decoded;
    if (H.Bits <= 8) {
        MallocPtr<uint8_t> Palette((uint8_t *)MallocWithErrorMessage(256 * 4));
        if (!Palette || !ReadBmpPalette(In, H, Palette.get()))
            return 0;
        if (!In.SeekTo(H.DataOffset)) {
            ErrorMessage("File error.\n");
            return 0;
        }
        Decoded = ReadBmpIndexed(Rgba.get(), H, Palette.get(), In);
    } else {
        if (!In.SeekTo(H.DataOffset)) {
            ErrorMessage("File error.\n");
            return 0;
        }
        Decoded = ReadBmpDirect(Rgba.get(), H, In);
    }
    if (!Decoded) {
        ErrorMessage("Error reading BMP data.\n");
        return 0;
    }
    *Image = Rgba.release();
    *Width = (int)H.Width;
    *Height = (int)H.Height;
    return 1;
}

int WriteBmp(const uint8_t *Image, int Width, int Height, FILE *File)
{
    if (!Image)
        return 0;
    int NumColors, IsColor, HasAlpha;
    MallocPtr<uint32_t> Palette(GetImagePalette(&NumColors, &IsColor, &HasAlpha, Image, Width, Height));
    const bool Paletted = Palette && 2 * (int64_t)NumColors < (int64_t)Width * Height;
    if (!Paletted)
        NumColors = 0;
    uint8_t Header[54];
    if (!BuildBmpHeaderImpl(Header, Width, Height, Paletted ? 8 : 24, NumColors)) {
        ErrorMessage("Image too large for a BMP file.\n");
        return 0;
    }
    setvbuf(File, nullptr, _IOFBF, 4096);
    fwrite(Header, 1, sizeof Header, File);
    if (ferror(File)) {
        ErrorMessage("Error during write to file.\n");
        return 0;
    }
    const uint32_t *Colors = Palette.get();
    for (int i = 0; i < NumColors; i++) {
        putc((int)(Colors[i] >> 16 & 0xFF), File);
        putc((int)(Colors[i] >> 8 & 0xFF), File);
        putc((int)(Colors[i] & 0xFF), File);
        putc(0, File);
    }
    const int Pad = Paletted ? (4 - Width % 4) % 4 : Width % 4;
    for (int y = Height - 1; y >= 0; y--) {
        const uint8_t *Pixel = Image + (size_t)y * (size_t)Width * 4;
        for (int x = 0; x < Width; x++, Pixel += 4) {
            if (Paletted) {
                const uint32_t Word = PixelWord(Pixel);
                int Index = 0;
                while (Index < NumColors - 1 && Colors[Index] != Word)
                    Index++;
                putc(Index, File);
            } else {
                putc(Pixel[2], File);
                putc(Pixel[1], File);
                putc(Pixel[0], File);
            }
        }
        for (int i = 0; i < Pad; i++)
            putc(0, File);
    }
    // Flushed here so that a full disk shows up as this write's failure rather than vanishing in
    // the caller's fclose.
    if (fflush(File) != 0 || ferror(File)) {
        ErrorMessage("Error during write to file.\n");
        return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------------------------------------
 * JPEG (libjpeg). The functions that call setjmp hold no object with a destructor; the locals
 * they assign after setjmp and need after the jump are volatile, and both paths clean up
 * explicitly. The library objects themselves are only ever reached through the address handed
 * to the library, so their contents live in memory, not in registers the jump could restore.
 * ------------------------------------------------------------------------------------------- */

namespace {

// The jump point sits directly behind the error manager, so JerrExit reaches it from the pointer
// the library hands back.
struct JpegErrorRecord {
    jpeg_error_mgr Manager;
    jmp_buf Jump;
};

void JerrExit(j_common_ptr Info)
{
    JpegErrorRecord *Record = (JpegErrorRecord *)Info->err;
    (*Info->err->output_message)(Info);
    longjmp(Record->Jump, 1);
}

// Every scan of a progressive or multi-scan file makes the library pass over the whole coefficient
// buffer, so a small hostile file of thousands of tiny scans costs hours on a large image. Real
// files have a few dozen scans at most; this is the limit libjpeg-turbo's own API applies.
const int MaxJpegScans = 500;

void LimitJpegScans(j_common_ptr Info)
{
    if (((j_decompress_ptr)Info)->input_scan_number > MaxJpegScans) {
        ErrorMessage("JPEG file has more than %d scans.\n", MaxJpegScans);
        longjmp(((JpegErrorRecord *)Info->err)->Jump, 1);
    }
}

} // namespace

int ReadJpeg(uint8_t **Image, int *Width, int *Height, FILE *File)
{
    *Image = nullptr;
    *Width = *Height = 0;
    jpeg_decompress_struct Info;
    JpegErrorRecord Err;
    jpeg_progress_mgr Progress;
    uint8_t *volatile Rgba = nullptr;
    // Zeroed so that destroying it is safe even if creation itself fails.
    memset(&Info, 0, sizeof Info);
    Info.err = jpeg_std_error(&Err.Manager);
    Err.Manager.error_exit = JerrExit;
    if (setjmp(Err.Jump)) {
        free(Rgba);
        jpeg_destroy_decompress(&Info);
        *Image = nullptr;
        *Width = *Height = 0;
        return 0;
    }
    jpeg_create_decompress(&Info);
    memset(&Progress, 0, sizeof Progress);
    Progress.progress_monitor = LimitJpegScans;
    Info.progress = &Progress;
    jpeg_stdio_src(&Info, File);
    jpeg_read_header(&Info, TRUE);
    // Refused before decompression starts: a progressive file makes the library allocate (and
    // clear) coefficient memory for the whole image in jpeg_start_decompress.
    if (!CheckImageSize(Info.image_width, Info.image_height)) {
        jpeg_destroy_decompress(&Info);
        return 0;
    }
    Info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&Info);
    if (Info.output_width > MAX_IMAGE_SIZE || Info.output_height > MAX_IMAGE_SIZE ||
        Info.output_components != 3) {
        if (Info.output_components != 3)
            ErrorMessage("Unexpected number of JPEG output components.\n");
        else
            ErrorMessage("Image dimensions exceed MAX_IMAGE_SIZE.\n");
        jpeg_abort_decompress(&Info);
        jpeg_destroy_decompress(&Info);
        return 0;
    }
    const int W = (int)Info.output_width, H = (int)Info.output_height;
    Rgba = AllocRgba(W, H);
    if (!Rgba) {
        jpeg_abort_decompress(&Info);
        jpeg_destroy_decompress(&Info);
        return 0;
    }
    JSAMPARRAY Line = (*Info.mem->alloc_sarray)((j_common_ptr)&Info, JPOOL_IMAGE,
                                                Info.output_width * 3, 1);
    while (Info.output_scanline < Info.output_height) {
        const JDIMENSION y = Info.output_scanline;
        // A stdio source never suspends; a zero count would otherwise repeat forever.
        if (jpeg_read_scanlines(&Info, Line, 1) != 1) {
            ErrorMessage("JPEG decoder delivered no scanline.\n");
            free(Rgba);
            jpeg_destroy_decompress(&Info);
            return 0;
        }
        uint8_t *Out = Rgba + (size_t)y * (size_t)W * 4;
        const JSAMPLE *In = Line[0];
        for (int x = 0; x < W; x++, In += 3, Out += 4) {
            Out[0] = In[0];
            Out[1] = In[1];
            Out[2] = In[2];
            Out[3] = 255;
        }
    }
    jpeg_finish_decompress(&Info);
    jpeg_destroy_decompress(&Info);
    *Image = Rgba;
    *Width = W;
    *Height = H;
    return 1;
}

int WriteJpeg(const uint8_t *Image, int Width, int Height, FILE *File, int Quality)
{
    if (!Image)
        return 0;
    jpeg_compress_struct Info;
    JpegErrorRecord Err;
    uint8_t *volatile Row = nullptr;
    memset(&Info, 0, sizeof Info);
    Info.err = jpeg_std_error(&Err.Manager);
    Err.Manager.error_exit = JerrExit;
    if (setjmp(Err.Jump)) {
        free(Row);
        jpeg_destroy_compress(&Info);
        return 0;
    }
    jpeg_create_compress(&Info);
    jpeg_stdio_dest(&Info, File);
    Info.image_width = (JDIMENSION)Width;
    Info.image_height = (JDIMENSION)Height;
    Info.input_components = 3;
    Info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&Info);
    jpeg_set_quality(&Info, Quality < 100 ? Quality : 100, TRUE);
    jpeg_start_compress(&Info, TRUE);
    size_t RowBytes;
    if (CheckedSize(&RowBytes, Width, 3))
        Row = (uint8_t *)MallocWithErrorMessage(RowBytes);
    if (!Row) {
        jpeg_destroy_compress(&Info);
        return 0;
    }
    while (Info.next_scanline < Info.image_height) {
        const uint8_t *In = Image + (size_t)Info.next_scanline * (size_t)Width * 4;
        uint8_t *Out = Row;
        for (int x = 0; x < Width; x++, In += 4, Out += 3) {
            Out[0] = In[0];
            Out[1] = In[1];
            Out[2] = In[2];
        }
        JSAMPROW Rows[1] = {Row};
        jpeg_write_scanlines(&Info, Rows, 1);
    }
    free(Row);
    Row = nullptr;
    jpeg_finish_compress(&Info);
    jpeg_destroy_compress(&Info);
    return 1;
}

/* ---------------------------------------------------------------------------------------------
 * PNG (libpng 1.6). Same rules as for JPEG around setjmp.
 * ------------------------------------------------------------------------------------------- */

int ReadPng(uint8_t **Image, int *Width, int *Height, FILE *File)
{
    *Image = nullptr;
    *Width = *Height = 0;
    png_byte Signature[8];
    if (fread(Signature, 1, 8, File) != 8 || png_sig_cmp(Signature, 0, 8) != 0)
        return 0;
    png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop Info = Png ? png_create_info_struct(Png) : nullptr;
    if (!Info) {
        png_destroy_read_struct(Png ? &Png : nullptr, nullptr, nullptr);
        return 0;
    }
    uint8_t *volatile Rgba = nullptr;
    png_bytep *volatile Rows = nullptr;
    if (setjmp(*png_set_longjmp_fn(Png, longjmp, sizeof(jmp_buf)))) {
        free(Rgba);
        free(Rows);
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    png_init_io(Png, File);
    png_set_sig_bytes(Png, 8);
    png_set_user_limits(Png, MAX_IMAGE_SIZE, MAX_IMAGE_SIZE);
    png_read_info(Png, Info);
    png_uint_32 W, H;
    int BitDepth, ColorType, Interlace;
    png_get_IHDR(Png, Info, &W, &H, &BitDepth, &ColorType, &Interlace, nullptr, nullptr);
    if (ColorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(Png);
    if (ColorType == PNG_COLOR_TYPE_GRAY && BitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(Png);
    if (ColorType == PNG_COLOR_TYPE_GRAY || ColorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(Png);
    if (png_get_valid(Png, Info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(Png);
    png_set_strip_16(Png);
    png_set_filler(Png, 255, PNG_FILLER_AFTER);
    png_set_interlace_handling(Png);
    png_read_update_info(Png, Info);
    // The rows are read straight into the RGBA buffer, so they must be exactly 4 bytes a pixel.
    if (png_get_rowbytes(Png, Info) != (size_t)W * 4)
        png_error(Png, "unexpected row size after transformations");
    Rgba = AllocRgba(W, H);
    if (!Rgba) {
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    Rows = (png_bytep *)MallocWithErrorMessage((size_t)H * sizeof(png_bytep));
    if (!Rows) {
        free(Rgba);
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    for (png_uint_32 y = 0; y < H; y++)
        Rows[y] = Rgba + (size_t)y * (size_t)W * 4;
    png_read_image(Png, Rows);
    free(Rows);
    png_destroy_read_struct(&Png, &Info, nullptr);
    *Image = Rgba;
    *Width = (int)W;
    *Height = (int)H;
    return 1;
}

namespace {

// One row of a gray, RGB or palette PNG from a row of the RGBA buffer. Every pixel word is in the
// palette, which holds all the picture's distinct words.
void BuildPngRow(uint8_t *Row, const uint8_t *In, int Width, int ColorType, const uint32_t *Palette,
                 int NumColors)
{
    for (int x = 0; x < Width; x++, In += 4) {
        if (ColorType == PNG_COLOR_TYPE_PALETTE) {
            const uint32_t Word = PixelWord(In);
            int Index = 0;
            while (Index < NumColors - 1 && Palette[Index] != Word)
                Index++;
            Row[x] = (uint8_t)Index;
        } else if (ColorType == PNG_COLOR_TYPE_RGB) {
            memcpy(Row + 3 * (size_t)x, In, 3);
        } else {
            Row[x] = In[0];
        }
    }
}

} // namespace

int WritePng(const uint8_t *Image, int Width, int Height, FILE *File)
{
    if (!Image)
        return 0;
    size_t RowBytes;
    if (!CheckedSize(&RowBytes, Width, 4))
        return 0;
    uint8_t *Row = (uint8_t *)MallocWithErrorMessage(RowBytes);
    if (!Row)
        return 0;
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop Info = Png ? png_create_info_struct(Png) : nullptr;
    if (!Info) {
        png_destroy_write_struct(Png ? &Png : nullptr, nullptr);
        free(Row);
        return 0;
    }
    uint32_t *volatile Palette = nullptr;
    if (setjmp(*png_set_longjmp_fn(Png, longjmp, sizeof(jmp_buf)))) {
        free(Palette);
        png_destroy_write_struct(&Png, &Info);
        free(Row);
        return 0;
    }
    png_init_io(Png, File);
    png_set_compression_level(Png, 9);
    int NumColors, IsColor, HasAlpha;
    Palette = GetImagePalette(&NumColors, &IsColor, &HasAlpha, Image, Width, Height);
    int ColorType;
    if (Palette && IsColor)
        ColorType = PNG_COLOR_TYPE_PALETTE;
    else if (HasAlpha)
        ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
    else if (IsColor)
        ColorType = PNG_COLOR_TYPE_RGB;
    else
        ColorType = PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(Png, Info, (png_uint_32)Width, (png_uint_32)Height, 8, ColorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (ColorType == PNG_COLOR_TYPE_PALETTE) {
        png_color Colors[256];
        png_byte Alphas[256];
        for (int i = 0; i < NumColors; i++) {
            Colors[i].red = (png_byte)(Palette[i] & 0xFF);
            Colors[i].green = (png_byte)(Palette[i] >> 8 & 0xFF);
            Colors[i].blue = (png_byte)(Palette[i] >> 16 & 0xFF);
            Alphas[i] = (png_byte)(Palette[i] >> 24);
        }
        png_set_PLTE(Png, Info, Colors, NumColors);
        if (HasAlpha)
            png_set_tRNS(Png, Info, Alphas, NumColors, nullptr);
    }
    png_write_info(Png, Info);
    for (int y = 0; y < Height; y++) {
        const uint8_t *In = Image + (size_t)y * (size_t)Width * 4;
        if (ColorType == PNG_COLOR_TYPE_RGB_ALPHA) {
            png_write_row(Png, In);
        } else {
            BuildPngRow(Row, In, Width, ColorType, Palette, NumColors);
            png_write_row(Png, Row);
        }
    }
    png_write_end(Png, Info);
    free(Palette);
    png_destroy_write_struct(&Png, &Info);
    free(Row);
    return 1;
}

/* ---------------------------------------------------------------------------------------------
 * TIFF (libtiff)
 * ------------------------------------------------------------------------------------------- */

namespace {

bool HostIsLittleEndian()
{
    const uint32_t One = 1;
    uint8_t First;
    memcpy(&First, &One, 1);
    return First == 1;
}

} // namespace

int ReadTiff(uint8_t **Image, int *Width, int *Height, const char *FileName)
{
    *Image = nullptr;
    *Width = *Height = 0;
    TiffPtr Tif(TIFFOpen(FileName, "r"));
    if (!Tif) {
        ErrorMessage("TIFFOpen failed to open file.\n");
        return 0;
    }
    TIFFSetDirectory(Tif.get(), 0);
    uint32_t W = 0, H = 0;
    TIFFGetField(Tif.get(), TIFFTAG_IMAGEWIDTH, &W);
    TIFFGetField(Tif.get(), TIFFTAG_IMAGELENGTH, &H);
    if (!CheckImageSize(W, H))
        return 0;
    MallocPtr<uint8_t> Rgba(AllocRgba(W, H));
    if (!Rgba)
        return 0;
    if (!TIFFReadRGBAImageOriented(Tif.get(), W, H, (uint32_t *)Rgba.get(), ORIENTATION_TOPLEFT, 1))
        return 0;
    // The raster holds words with red in the low byte; only a little-endian host sees them as the
    // bytes R, G, B, A already.
    if (!HostIsLittleEndian()) {
        uint8_t *Pixel = Rgba.get();
        for (size_t i = 0; i < (size_t)W * H; i++, Pixel += 4) {
            uint32_t Word;
            memcpy(&Word, Pixel, 4);
            StoreWord(Pixel, Word);
        }
    }
    *Image = Rgba.release();
    *Width = (int)W;
    *Height = (int)H;
    return 1;
}

int WriteTiff(const uint8_t *Image, int Width, int Height, const char *FileName)
{
    if (!Image)
        return 0;
    TiffPtr Tif(TIFFOpen(FileName, "w"));
    if (!Tif) {
        ErrorMessage("TIFFOpen failed to open file.\n");
        return 0;
    }
    TIFF *T = Tif.get();
    uint16_t ExtraSamples[1] = {EXTRASAMPLE_ASSOCALPHA};
    if (!(TIFFSetField(T, TIFFTAG_IMAGEWIDTH, (uint32_t)Width) == 1 &&
          TIFFSetField(T, TIFFTAG_IMAGELENGTH, (uint32_t)Height) == 1 &&
          TIFFSetField(T, TIFFTAG_SAMPLESPERPIXEL, 4) == 1 &&
          TIFFSetField(T, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) == 1 &&
          TIFFSetField(T, TIFFTAG_EXTRASAMPLES, 1, ExtraSamples) == 1 &&
          TIFFSetField(T, TIFFTAG_BITSPERSAMPLE, 8) == 1 &&
          TIFFSetField(T, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
          TIFFSetField(T, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
          TIFFSetField(T, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1)) {
        ErrorMessage("TIFFSetField failed.\n");
        return 0;
    }
    size_t Bytes;
    // With 8-bit samples, no predictor and no byte swapping libtiff encodes from the buffer
    // without changing it, so handing it over without const is safe.
    if (!CheckedSize(&Bytes, Width, Height, 4) || Bytes > (size_t)INT64_MAX ||
        TIFFWriteEncodedStrip(T, 0, const_cast<uint8_t *>(Image), (tmsize_t)Bytes) < 0) {
        ErrorMessage("Error writing data to file.\n");
        return 0;
    }
    // TIFFClose cannot report a failure, so the directory is written here where one shows.
    if (!TIFFFlush(T)) {
        ErrorMessage("Error writing data to file.\n");
        return 0;
    }
    return 1;
}

/* ---------------------------------------------------------------------------------------------
 * Identification and dispatch
 * ------------------------------------------------------------------------------------------- */

namespace {

struct Signature {
    uint32_t Mask;
    uint32_t Value;
    const char *Name;
};

// Tested in order on the word of the first four bytes, b0 in the low byte.
const Signature Signatures[] = {
    {0x0000FFFF, 0x00004D42, "BMP"},  {0x00FFFFFF, 0x00FFD8FF, "JPEG"},
    {0xFFFFFFFF, 0x474E5089, "PNG"},  {0xFFFFFFFF, 0x002A4949, "TIFF"},
    {0xFFFFFFFF, 0x2A004D4D, "TIFF"}, {0xFFFFFFFF, 0x38464947, "GIF"},
    {0xFFFFFFFF, 0x474E4D8A, "MNG"},
};

enum class OutputFormat { None, Bmp, Jpeg, Png, Tiff };

struct Extension {
    const char *Suffix;
    OutputFormat Format;
};

const Extension Extensions[] = {
    {".bmp", OutputFormat::Bmp}, {".jpg", OutputFormat::Jpeg},  {".jpeg", OutputFormat::Jpeg},
    {".png", OutputFormat::Png}, {".tif", OutputFormat::Tiff}, {".tiff", OutputFormat::Tiff},
};

bool EndsWithNoCase(const char *Name, size_t Length, const char *Suffix)
{
    const size_t SuffixLength = strlen(Suffix);
    if (Length < SuffixLength)
        return false;
    const char *Tail = Name + Length - SuffixLength;
    for (size_t i = 0; i < SuffixLength; i++)
        if (tolower((unsigned char)Tail[i]) != Suffix[i])
            return false;
    return true;
}

OutputFormat FormatFromName(const char *FileName)
{
    const size_t Length = strlen(FileName);
    if (Length <= 3)
        return OutputFormat::None;
    for (const Extension &E : Extensions)
        if (EndsWithNoCase(FileName, Length, E.Suffix))
            return E.Format;
    return OutputFormat::None;
}

void ReportUnknownExtension(const char *FileName)
{
    static const char *const Unsupported[][2] = {
        {".gif", "GIF is not supported.  "},
        {".mng", "MNG is not supported.  "},
        {".pcx", "PCX is not supported.  "},
    };
    ErrorMessage("Failed to write \"%s\".\n", FileName);
    const size_t Length = strlen(FileName);
    const char *Reason = "Unable to determine format from extension.\n";
    if (Length > 3)
        for (const auto &U : Unsupported)
            if (EndsWithNoCase(FileName, Length, U[0]))
                Reason = U[1];
    ErrorMessage("%s", Reason);
    ErrorMessage("Sorry, only BMP/JPEG/PNG/TIFF writing is supported.\n");
}

} // namespace

int IdentifyImageType(char *Type, const char *FileName)
{
    Type[0] = '\0';
    FilePtr File(fopen(FileName, "rb"));
    if (!File)
        return 0;
    uint32_t Word = 0;
    for (int i = 0; i < 4; i++) // a -1 past the end fills its own byte and every byte above it
        Word |= (uint32_t)getc(File.get()) << (8 * i);
    if (ferror(File.get()))
        return 0;
    File.reset();
    const char *Name = nullptr;
    for (const Signature &S : Signatures)
        if ((Word & S.Mask) == S.Value) {
            Name = S.Name;
            break;
        }
    if (!Name && (Word & 0xF0FF00FF) == 0x0001000A && (Word >> 8 & 0xFF) <= 5)
        Name = "PCX";
    if (!Name)
        return 0;
    strcpy(Type, Name);
    return 1;
}

void *ReadImage(int *Width, int *Height, const char *FileName, int Format)
{
    char Type[8];
    IdentifyImageType(Type, FileName);
    FilePtr File(fopen(FileName, "rb"));
    if (!File) {
        ErrorMessage("Unable to open file \"%s\".\n", FileName);
        return nullptr;
    }
    uint8_t *Rgba = nullptr;
    int Ok;
    if (!strcmp(Type, "BMP")) {
        Ok = ReadBmp(&Rgba, Width, Height, File.get());
    } else if (!strcmp(Type, "JPEG")) {
        Ok = ReadJpeg(&Rgba, Width, Height, File.get());
    } else if (!strcmp(Type, "PNG")) {
        Ok = ReadPng(&Rgba, Width, Height, File.get());
    } else if (!strcmp(Type, "TIFF")) {
        File.reset();
        Ok = ReadTiff(&Rgba, Width, Height, FileName);
    } else {
        if (Type[0])
            ErrorMessage("File \"%s\" is a %s image.", FileName, Type);
        else
            ErrorMessage("File \"%s\" is an unrecognized format.", FileName);
        ErrorMessage("\nSorry, only BMP/JPEG/PNG/TIFF reading is supported.\n");
        return nullptr;
    }
    File.reset();
    if (!Ok || !Rgba) {
        free(Rgba);
        ErrorMessage("Failed to read \"%s\".\n", FileName);
        return nullptr;
    }
    if (Format == 0)
        return Rgba;
    return ConvertFromRgba(Rgba, *Width, *Height, Format);
}

int WriteImage(void *Image, int Width, int Height, const char *FileName, int Format, int JpegQuality)
{
    if (Width <= 0 || Height <= 0 || !Image) {
        ErrorMessage("Null image.\n");
        ErrorMessage("Failed to write \"%s\".\n", FileName);
        return 0;
    }
    const OutputFormat Output = FormatFromName(FileName);
    if (Output == OutputFormat::None) {
        ReportUnknownExtension(FileName);
        return 0;
    }
    FilePtr File(fopen(FileName, "wb"));
    if (!File) {
        ErrorMessage("Unable to write to file \"%s\".\n", FileName);
        return 0;
    }
    MallocPtr<uint8_t> Rgba(AllocRgba(Width, Height));
    if (!Rgba || !ConvertToRgba(Rgba.get(), Image, Width, Height, Format))
        return 0;
    int Ok;
    switch (Output) {
    case OutputFormat::Bmp: Ok = WriteBmp(Rgba.get(), Width, Height, File.get()); break;
    case OutputFormat::Jpeg: Ok = WriteJpeg(Rgba.get(), Width, Height, File.get(), JpegQuality); break;
    case OutputFormat::Png: Ok = WritePng(Rgba.get(), Width, Height, File.get()); break;
    default:
        File.reset();
        Ok = WriteTiff(Rgba.get(), Width, Height, FileName);
        break;
    }
    // Buffered bytes reach the file only here; a failing close is a failed write.
    if (File && fclose(File.release()) != 0)
        Ok = 0;
    if (!Ok)
        ErrorMessage("Failed to write \"%s\".\n", FileName);
    return Ok;
}
