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
        Fail(KELVO_ERROR_UNREADABLE_FILE, "File error.\n");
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

// Decodes the pixel data of an image of 8 bits or fewer. 0: unsupported combination (recorded as
// such, so that the caller's message does not pass for damage) or a decoding failure; 1: decoded.
int ReadBmpIndexed(uint8_t *Image, const BmpHeader &H, const uint8_t *Palette, ByteReader &In)
{
    const int W = (int)H.Width, Ht = (int)H.Height;
    if (H.Compression == BMP_RGB && (H.Bits == 1 || H.Bits == 4 || H.Bits == 8))
        return ReadBmpIndexedRows(Image, W, Ht, H.Bits, H.TopDown, Palette, In);
    if ((H.Compression == BMP_RLE8 && H.Bits == 8) || (H.Compression == BMP_RLE4 && H.Bits == 4))
        return ReadBmpRle(Image, W, Ht, H.Bits, Palette, In);
    SetStatus(KELVO_ERROR_UNSUPPORTED_FORMAT);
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
    SetStatus(KELVO_ERROR_UNSUPPORTED_FORMAT);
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
    // A header cut short reads as FF bytes, which may well make a side too large: the message
    // then says so, but the cause is the cut.
    if (In.HitEnd)
        SetStatus(KELVO_ERROR_UNREADABLE_FILE);
    if (!CheckImageSize((uint64_t)H.Width, (uint64_t)H.Height))
        return 0;
    if (In.HitEnd || H.Planes != 1 || H.Compression > 3) {
        // Compressions beyond bit fields (embedded JPEG or PNG data among them) are not read.
        SetStatus(In.HitEnd || H.Planes != 1 ? KELVO_ERROR_UNREADABLE_FILE
                                             : KELVO_ERROR_UNSUPPORTED_FORMAT);
        return 0;
    }
    MallocPtr<uint8_t> Rgba(AllocRgba(H.Width, H.Height));
    if (!Rgba)
        return 0;
    int Decoded;
    if (H.Bits <= 8) {
        MallocPtr<uint8_t> Palette((uint8_t *)MallocWithErrorMessage(256 * 4));
        if (!Palette || !ReadBmpPalette(In, H, Palette.get()))
            return 0;
        if (!In.SeekTo(H.DataOffset)) {
            Fail(KELVO_ERROR_UNREADABLE_FILE, "File error.\n");
            return 0;
        }
        Decoded = ReadBmpIndexed(Rgba.get(), H, Palette.get(), In);
    } else {
        if (!In.SeekTo(H.DataOffset)) {
            Fail(KELVO_ERROR_UNREADABLE_FILE, "File error.\n");
            return 0;
        }
        Decoded = ReadBmpDirect(Rgba.get(), H, In);
    }
    if (!Decoded) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Error reading BMP data.\n");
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
