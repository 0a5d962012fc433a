// BMP: reading uncompressed, run-length and bit-field files of every depth; writing 8-bit
// palette or 24-bit files.
#include "internal.h"

#include "basic.h"

#include <climits>
#include <cstring>

namespace {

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
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Invalid BMP header.\n");
        return 0;
    }
    H.DataOffset = In.U32le();
    H.InfoSize = In.U32le();
    if (H.InfoSize < 12) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Invalid BMP info header.\n");
        return 0;
    }
    return 1;
}

// Offsets 18 on: the core header, or the info header laid out as its 40-byte form. A header
// declared shorter than that (the short forms of OS/2 2.x) has only its first fields; the others
// are 0, as that format defines, rather than bytes of the palette or the pixels behind it. The
// masks are read only where the file has them: inside a header of 52 bytes or more (the alpha
// mask from 56 bytes on), or as the three words that follow a shorter header with bit-field
// compression. A mask the file does not have stays 0.
void ReadBmpInfoHeader(ByteReader &In, BmpHeader &H)
{
    if (H.InfoSize == 12) {
        H.Width = In.U16le();
        H.Height = In.U16le();
        H.Planes = In.U16le();
        H.Bits = In.U16le();
        return;
    }
    uint8_t Fields[36] = {};
    const uint32_t Present = H.InfoSize - 4 < sizeof Fields ? H.InfoSize - 4 : sizeof Fields;
    for (uint32_t i = 0; i < Present; i++)
        Fields[i] = In.U8();
    auto Field16 = [&Fields](int At) { return (uint16_t)(Fields[At] | Fields[At + 1] << 8); };
    auto Field32 = [&Field16](int At) {
        return (uint32_t)Field16(At) | (uint32_t)Field16(At + 2) << 16;
    };
    // In 64 bits, so that the magnitude of INT32_MIN is representable. A negative height means
    // rows stored top-down; a negative width means nothing, and is refused.
    H.Width = (int32_t)Field32(0);
    const int64_t Height = (int32_t)Field32(4);
    H.Height = Height < 0 ? -Height : Height;
    H.TopDown = Height < 0;
    H.Planes = Field16(8);
    H.Bits = Field16(10);
    H.Compression = Field32(12);
    // 16: image size, 20 and 24: resolutions, 32: important colours.
    H.ColorsUsed = Field32(28);
    if (H.InfoSize >= 52) {
        for (int i = 0; i < 3; i++)
            H.Masks[i] = In.U32le();
        if (H.InfoSize >= 56)
            H.Masks[3] = In.U32le();
    } else if (H.Compression == BMP_BITFIELDS) {
        if (!In.SeekTo(14 + (uint64_t)H.InfoSize))
            In.HitEnd = true;
        for (int i = 0; i < 3; i++)
            H.Masks[i] = In.U32le();
    }
}

// The palette entries the decoder uses: the declared count (0 standing for 2 to the power of the
// depth), of which at most 256 can be indexed.
uint32_t BmpPaletteCount(const BmpHeader &H)
{
    const uint64_t Count = H.ColorsUsed ? H.ColorsUsed : (uint64_t)1 << H.Bits;
    return Count > 256 ? 256 : (uint32_t)Count;
}

uint32_t BmpPaletteEntryBytes(const BmpHeader &H)
{
    return H.InfoSize == 12 ? 3 : 4;
}

// Fills all 256 entries (RGBA, alpha 255): the file's first BmpPaletteCount entries, and copies of
// entry 0 behind them, so that the block holds no undefined bytes; the decoders refuse any index
// beyond the file's entries.
int ReadBmpPalette(ByteReader &In, const BmpHeader &H, uint8_t *Palette)
{
    if (!In.SeekTo(14 + (uint64_t)H.InfoSize)) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "File error.\n");
        return 0;
    }
    const uint32_t Count = BmpPaletteCount(H);
    const bool Core = BmpPaletteEntryBytes(H) == 3;
    for (uint32_t i = 0; i < Count; i++) {
        uint8_t *Entry = Palette + 4 * i;
        Entry[2] = In.U8();
        Entry[1] = In.U8();
        Entry[0] = In.U8();
        Entry[3] = 255;
        if (!Core)
            In.U8();
    }
    for (uint32_t i = Count; i < 256; i++)
        memcpy(Palette + 4 * i, Palette, 4);
    return 1;
}

// How decoding the pixel data ended; the caller words the message. Bytes past the end of the
// file read as FF and may show up as a bad index or a bad run first, so the caller asks the
// reader whether it hit the end before it believes any other cause.
enum BmpDecodeResult { BMP_DECODED, BMP_TRUNCATED, BMP_BAD_INDEX, BMP_BAD_RUN };

uint8_t *ImageRow(uint8_t *Image, int Width, int Height, int RowFromBottom, bool TopDown)
{
    const int y = TopDown ? RowFromBottom : Height - 1 - RowFromBottom;
    return Image + (size_t)y * (size_t)Width * 4;
}

// Bytes of one stored row, padded to a multiple of 4.
uint64_t BmpRowBytes(int64_t Width, int Bits)
{
    return ((uint64_t)Width * (uint64_t)Bits + 31) / 32 * 4;
}

// 1, 4 and 8 bits per pixel, uncompressed: palette indices packed from the most significant bit.
// Count is the number of palette entries the file has.
BmpDecodeResult ReadBmpIndexedRows(uint8_t *Image, int Width, int Height, int Bits, bool TopDown,
                                   const uint8_t *Palette, uint32_t Count, ByteReader &In)
{
    const uint32_t RowBytes = (uint32_t)(((uint64_t)Width * (uint64_t)Bits + 7) / 8);
    const uint32_t Pad = (4 - RowBytes % 4) % 4;
    const int PerByte = 8 / Bits;
    const unsigned IndexMask = (1u << Bits) - 1;
    for (int Row = 0; Row < Height; Row++) {
        if (In.AtEnd())
            return BMP_TRUNCATED;
        uint8_t *Out = ImageRow(Image, Width, Height, Row, TopDown);
        int x = 0;
        for (uint32_t i = 0; i < RowBytes; i++) {
            const unsigned Byte = In.U8();
            for (int j = 0; j < PerByte && x < Width; j++, x++) {
                const unsigned Index = (Byte >> (8 - Bits * (j + 1))) & IndexMask;
                if (Index >= Count)
                    return BMP_BAD_INDEX;
                memcpy(Out + 4 * (size_t)x, Palette + 4 * Index, 4);
            }
        }
        In.Skip(Pad);
        if (In.HitEnd)
            return BMP_TRUNCATED;
    }
    return BMP_DECODED;
}

BmpDecodeResult ReadBmp24BitRows(uint8_t *Image, int Width, int Height, bool TopDown,
                                 ByteReader &In)
{
    const uint32_t Pad = (uint32_t)Width % 4;
    for (int Row = 0; Row < Height; Row++) {
        if (In.AtEnd())
            return BMP_TRUNCATED;
        uint8_t *Out = ImageRow(Image, Width, Height, Row, TopDown);
        for (int x = 0; x < Width; x++, Out += 4) {
            Out[2] = In.U8();
            Out[1] = In.U8();
            Out[0] = In.U8();
            Out[3] = 255;
        }
        In.Skip(Pad);
        if (In.HitEnd)
            return BMP_TRUNCATED;
    }
    return BMP_DECODED;
}

// One field of a bit-field mask: its lowest run of set bits (the run a valid mask consists of;
// any higher bits are ignored), scaled from 0..Max to 0..255, so that a field of all ones is 255
// whatever its width (a 5-bit 31 is 255, not 248).
struct MaskField {
    uint32_t Mask;
    int Low;
    uint64_t Max; // 2^bits - 1; 0 for an empty mask, which reads as 0
};

MaskField MakeMaskField(uint32_t Mask)
{
    MaskField F = {Mask, 0, 0};
    if (Mask == 0)
        return F;
    while (!(Mask >> F.Low & 1))
        F.Low++;
    int Count = 0;
    while (F.Low + Count < 32 && (Mask >> (F.Low + Count) & 1))
        Count++;
    F.Max = ((uint64_t)1 << Count) - 1;
    return F;
}

// Rounded to nearest; Max is odd, so there are no ties.
uint8_t ApplyMask(uint32_t Value, const MaskField &F)
{
    if (F.Max == 0)
        return 0;
    const uint64_t V = ((Value & F.Mask) >> F.Low) & F.Max;
    return (uint8_t)((V * 255 + F.Max / 2) / F.Max);
}

BmpDecodeResult ReadBmpMaskedRows(uint8_t *Image, int Width, int Height, bool TopDown,
                                  ByteReader &In, int BytesPerPixel, const uint32_t Masks[4])
{
    const MaskField F[4] = {MakeMaskField(Masks[0]), MakeMaskField(Masks[1]),
                            MakeMaskField(Masks[2]), MakeMaskField(Masks[3])};
    const uint32_t Pad = (BytesPerPixel == 2 && Width % 2) ? 2 : 0;
    for (int Row = 0; Row < Height; Row++) {
        if (In.AtEnd())
            return BMP_TRUNCATED;
        uint8_t *Out = ImageRow(Image, Width, Height, Row, TopDown);
        for (int x = 0; x < Width; x++, Out += 4) {
            const uint32_t V = BytesPerPixel == 2 ? In.U16le() : In.U32le();
            for (int k = 0; k < 4; k++)
                Out[k] = ApplyMask(V, F[k]);
        }
        In.Skip(Pad);
        if (In.HitEnd)
            return BMP_TRUNCATED;
    }
    return BMP_DECODED;
}

// Where the run-length decoder stands: the row counted from the bottom of the image (rows always
// run bottom-up in RLE data) and the column.
struct RleCursor {
    uint8_t *Image;
    int Width, Height;
    int RowsRemaining;
    int x;
    uint32_t Count; // palette entries the file has

    bool Put(const uint8_t *Palette, unsigned Index)
    {
        if (Index >= Count)
            return false;
        uint8_t *Row = Image + (size_t)(RowsRemaining - 1) * (size_t)Width * 4;
        memcpy(Row + 4 * (size_t)x, Palette + 4 * Index, 4);
        x++;
        return true;
    }
};

// RLE8 (Bits 8) and RLE4 (Bits 4). Every code consumes at least two bytes and the stream is
// tested for its end before each one, so the loop ends on any input. Pixels the codes skip or
// never reach take entry 0.
BmpDecodeResult ReadBmpRle(uint8_t *Image, int Width, int Height, int Bits, const uint8_t *Palette,
                           uint32_t Count, ByteReader &In)
{
    const size_t NumPixels = (size_t)Width * (size_t)Height;
    for (size_t i = 0; i < NumPixels; i++)
        memcpy(Image + 4 * i, Palette, 4);
    const bool Rle4 = Bits == 4;
    RleCursor C = {Image, Width, Height, Height, 0, Count};
    while (C.RowsRemaining > 0) {
        if (In.AtEnd())
            return BMP_TRUNCATED;
        const unsigned A = In.U8(), B = In.U8();
        if (A > 0) { // coded run
            if (Rle4 && C.x >= Width)
                return BMP_BAD_RUN;
            for (unsigned i = 0; i < A && C.x < Width; i++)
                if (!C.Put(Palette, Rle4 ? (i % 2 ? B & 15 : B >> 4) : B))
                    return BMP_BAD_INDEX;
        } else if (B == 0) { // end of line
            C.RowsRemaining--;
            C.x = 0;
        } else if (B == 1) { // end of bitmap
            return BMP_DECODED;
        } else if (B == 2) { // delta
            const unsigned Dx = In.U8(), Dy = In.U8();
            C.x += (int)Dx;
            C.RowsRemaining -= (int)Dy;
            if (C.x >= Width || C.RowsRemaining < 0)
                return BMP_BAD_RUN;
        } else { // literal run of B pixels
            if (Rle4 && C.x >= Width)
                return BMP_BAD_RUN;
            unsigned Left = B;
            while (Left > 0 && C.x < Width) {
                const unsigned Byte = In.U8();
                if (Rle4) {
                    if (!C.Put(Palette, Byte >> 4))
                        return BMP_BAD_INDEX;
                    if (--Left > 0 && C.x < Width) {
                        if (!C.Put(Palette, Byte & 15))
                            return BMP_BAD_INDEX;
                        Left--;
                    }
                } else {
                    if (!C.Put(Palette, Byte))
                        return BMP_BAD_INDEX;
                    Left--;
                }
            }
            // Literal runs are padded to a 16-bit boundary.
            if ((Rle4 ? (B + 1) / 2 : B) % 2)
                In.U8();
        }
    }
    return BMP_DECODED;
}

// The combinations of depth and compression the decoders read.
bool BmpLayoutSupported(const BmpHeader &H)
{
    switch (H.Compression) {
    case BMP_RGB:
        return H.Bits == 1 || H.Bits == 4 || H.Bits == 8 || H.Bits == 16 || H.Bits == 24 ||
               H.Bits == 32;
    case BMP_RLE8:
        return H.Bits == 8;
    case BMP_RLE4:
        return H.Bits == 4;
    case BMP_BITFIELDS:
        return H.Bits == 16 || H.Bits == 32;
    default:
        return false;
    }
}

// Decodes the pixel data of a supported layout (BmpLayoutSupported) from where In stands.
BmpDecodeResult DecodeBmp(uint8_t *Image, const BmpHeader &H, const uint8_t *Palette,
                          uint32_t Count, ByteReader &In)
{
    static const uint32_t Rgb555[4] = {0x7C00, 0x03E0, 0x001F, 0};
    static const uint32_t Argb8888[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    const int W = (int)H.Width, Ht = (int)H.Height;
    if (H.Compression == BMP_RLE8 || H.Compression == BMP_RLE4)
        return ReadBmpRle(Image, W, Ht, H.Bits, Palette, Count, In);
    if (H.Bits <= 8)
        return ReadBmpIndexedRows(Image, W, Ht, H.Bits, H.TopDown, Palette, Count, In);
    if (H.Bits == 24)
        return ReadBmp24BitRows(Image, W, Ht, H.TopDown, In);
    const uint32_t *Masks = H.Compression == BMP_BITFIELDS ? H.Masks
                            : H.Bits == 16                 ? Rgb555
                                                           : Argb8888;
    return ReadBmpMaskedRows(Image, W, Ht, H.TopDown, In, H.Bits / 8, Masks);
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
    return ReadBmpMaskedRows(Image, Width, Height, false, In, 2, Masks) == BMP_DECODED;
}

int ReadBmp32Bit(uint8_t *Image, int Width, int Height, FILE *File, uint32_t RedMask,
                 uint32_t GreenMask, uint32_t BlueMask, uint32_t AlphaMask)
{
    ByteReader In(File);
    const uint32_t Masks[4] = {RedMask, GreenMask, BlueMask, AlphaMask};
    return ReadBmpMaskedRows(Image, Width, Height, false, In, 4, Masks) == BMP_DECODED;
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
    // Before the size check: a header cut short reads as FF bytes, which may well make a side
    // too large, but the cause is the cut.
    if (In.HitEnd) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "BMP file ends inside its header.\n");
        return 0;
    }
    if (H.Width < 0) {
        Fail(KELVO_ERROR_UNREADABLE_FILE,
             "Invalid BMP width %lld (only a height may be negative).\n", (long long)H.Width);
        return 0;
    }
    if (!CheckImageSize((uint64_t)H.Width, (uint64_t)H.Height))
        return 0;
    if (H.Planes != 1) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Invalid BMP plane count %u (must be 1).\n",
             (unsigned)H.Planes);
        return 0;
    }
    // Compressions beyond bit fields (embedded JPEG or PNG data among them) are not read.
    if (H.Compression > BMP_BITFIELDS) {
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT, "Unsupported BMP compression %u.\n",
             (unsigned)H.Compression);
        return 0;
    }
    if (!BmpLayoutSupported(H)) {
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT,
             "Unsupported BMP layout: %u bits per pixel with compression %u.\n", (unsigned)H.Bits,
             (unsigned)H.Compression);
        return 0;
    }
    // The headers, the masks that follow a short one and the palette all come before the pixel
    // data; an offset among them would read header bytes as pixels, and a palette cut by the
    // offset would leave indices naming entries the file does not have.
    const bool Indexed = H.Bits <= 8;
    const uint32_t Count = Indexed ? BmpPaletteCount(H) : 0;
    const uint64_t HeadersEnd =
        14 + (uint64_t)H.InfoSize + (H.Compression == BMP_BITFIELDS && H.InfoSize < 52 ? 12 : 0);
    if (H.DataOffset < HeadersEnd) {
        Fail(KELVO_ERROR_UNREADABLE_FILE,
             "BMP headers of %llu bytes do not fit before the pixel data at offset %u.\n",
             (unsigned long long)HeadersEnd, (unsigned)H.DataOffset);
        return 0;
    }
    if (H.DataOffset < HeadersEnd + (uint64_t)Count * BmpPaletteEntryBytes(H)) {
        Fail(KELVO_ERROR_UNREADABLE_FILE,
             "BMP palette of %u entries does not fit before the pixel data at offset %u.\n",
             (unsigned)Count, (unsigned)H.DataOffset);
        return 0;
    }
    uint8_t Palette[256 * 4] = {};
    if (Indexed && !ReadBmpPalette(In, H, Palette))
        return 0;
    if (!In.SeekTo(H.DataOffset)) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "File error.\n");
        return 0;
    }
    // Uncompressed rows have a known size: a file too short for them is refused before the
    // picture is allocated (the decoder still checks, for a stream that cannot tell its length).
    if (H.Compression != BMP_RLE8 && H.Compression != BMP_RLE4) {
        const int64_t Left = In.Remaining();
        if (Left >= 0 && (uint64_t)Left < BmpRowBytes(H.Width, H.Bits) * (uint64_t)H.Height) {
            Fail(KELVO_ERROR_UNREADABLE_FILE, "BMP file is truncated.\n");
            return 0;
        }
    }
    MallocPtr<uint8_t> Rgba(AllocRgba(H.Width, H.Height));
    if (!Rgba)
        return 0;
    const BmpDecodeResult Decoded = DecodeBmp(Rgba.get(), H, Palette, Count, In);
    if (In.HitEnd || Decoded == BMP_TRUNCATED) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "BMP file is truncated.\n");
        return 0;
    }
    if (Decoded == BMP_BAD_INDEX) {
        Fail(KELVO_ERROR_UNREADABLE_FILE,
             "BMP pixel data holds a palette index beyond the %u entries of the palette.\n",
             (unsigned)Count);
        return 0;
    }
    if (Decoded == BMP_BAD_RUN) {
        Fail(KELVO_ERROR_UNREADABLE_FILE,
             "Invalid BMP run-length data: a code moves outside the image.\n");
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
        Fail(KELVO_ERROR_TOO_LARGE, "Image too large for a BMP file.\n");
        return 0;
    }
    setvbuf(File, nullptr, _IOFBF, 4096);
    fwrite(Header, 1, sizeof Header, File);
    if (ferror(File)) {
        Fail(KELVO_ERROR_IO, "Error during write to file.\n");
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
        Fail(KELVO_ERROR_IO, "Error during write to file.\n");
        return 0;
    }
    return 1;
}

namespace {

bool ProbeBmp(uint32_t Head)
{
    return (Head & 0xFFFF) == 0x4D42; // "BM"
}

int ReadBmpPicture(Picture *Out, FILE *File, const char *, bool)
{
    return ReadRgbaInto(Out, ReadBmp, File);
}

int WriteBmpPicture(Picture *In, FILE *File, const char *, int)
{
    return WriteBmp((const uint8_t *)In->Data, In->Width, In->Height, File);
}

} // namespace

const CodecFunctions BmpCodec = {ProbeBmp, ReadBmpPicture, WriteBmpPicture};
