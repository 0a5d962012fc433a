// PNG through libpng 1.6; the same rules as for JPEG around setjmp.
#include "internal.h"

#include "basic.h"
#include "codec_messages.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace {

// The transformations of the 8-bit path: everything expanded to 8-bit RGBA.
void ExpandToRgba(png_structp Png, png_infop Info, int BitDepth, int ColorType)
{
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
}

// A 16-bit file at full precision: its own channels (a transparent colour becoming alpha), the
// samples in the host's byte order.
void KeepSixteenBits(png_structp Png, png_infop Info)
{
    if (png_get_valid(Png, Info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(Png);
    if (HostIsLittleEndian())
        png_set_swap(Png);
}

// libpng refuses a side beyond the user limits set below as an invalid header, in its own words;
// only the header's numbers tell that the picture is too large rather than damaged. Looks at the
// IHDR chunk that must follow the signature and leaves the stream where it stood. Records
// KELVO_ERROR_TOO_LARGE for a side beyond MAX_IMAGE_SIZE and prints nothing: libpng's messages
// say the rest.
void NoteOversizedHeader(FILE *File)
{
    const off_t Here = ftello(File);
    png_byte Chunk[16]; // length, type, width, height
    if (Here < 0)
        return;
    const size_t Got = fread(Chunk, 1, sizeof Chunk, File);
    if (fseeko(File, Here, SEEK_SET) != 0 || Got != sizeof Chunk ||
        memcmp(Chunk + 4, "IHDR", 4) != 0)
        return;
    const png_uint_32 Width = png_get_uint_32(Chunk + 8), Height = png_get_uint_32(Chunk + 12);
    if (Width > MAX_IMAGE_SIZE || Height > MAX_IMAGE_SIZE)
        SetStatus(KELVO_ERROR_TOO_LARGE);
}

int ReadPngInto(Picture *Out, FILE *File, const char *, bool Deep)
{
    png_byte Signature[8];
    if (fread(Signature, 1, 8, File) != 8 || png_sig_cmp(Signature, 0, 8) != 0) {
        SetStatus(KELVO_ERROR_UNREADABLE_FILE);
        return 0;
    }
    NoteOversizedHeader(File);
    png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngReadErrorMessage,
                                              PngWarningMessage);
    png_infop Info = Png ? png_create_info_struct(Png) : nullptr;
    if (!Info) {
        png_destroy_read_struct(Png ? &Png : nullptr, nullptr, nullptr);
        SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
        return 0;
    }
    png_bytep *volatile Rows = nullptr;
    if (setjmp(*png_set_longjmp_fn(Png, longjmp, sizeof(jmp_buf)))) {
        free(ReleasePicture(Out));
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
    // The user limits above already hold each side; this adds the caller's cap on the pixels.
    if (!CheckImageSize(W, H)) {
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    const bool Full = Deep && BitDepth == 16;
    if (Full)
        KeepSixteenBits(Png, Info);
    else
        ExpandToRgba(Png, Info, BitDepth, ColorType);
    png_set_interlace_handling(Png);
    png_read_update_info(Png, Info);
    const int Channels = png_get_channels(Png, Info);
    const SampleType Type = Full ? SampleType::U16 : SampleType::U8;
    // The rows are read straight into the picture, so they must be exactly its row size.
    const size_t RowBytes = (size_t)W * (size_t)Channels * SampleBytes(Type);
    if (png_get_rowbytes(Png, Info) != RowBytes || (!Full && Channels != 4))
        png_error(Png, "unexpected row size after transformations");
    if (!AllocPicture(Out, W, H, Channels, Type, Full ? 65535 : 255)) {
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    Rows = (png_bytep *)MallocWithErrorMessage((size_t)H * sizeof(png_bytep));
    if (!Rows) {
        free(ReleasePicture(Out));
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    for (png_uint_32 y = 0; y < H; y++)
        Rows[y] = (png_bytep)Out->Data + (size_t)y * RowBytes;
    png_read_image(Png, Rows);
    free(Rows);
    png_destroy_read_struct(&Png, &Info, nullptr);
    return 1;
}

} // namespace

int ReadPng(uint8_t **Image, int *Width, int *Height, FILE *File)
{
    Picture P;
    return HandOverRgba(&P, ReadPngInto(&P, File, nullptr, false), Image, Width, Height);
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

// A write struct that reports through the library's message handler, and its info struct; null,
// with nothing left allocated, when either cannot be made.
png_structp CreatePngWriter(png_infop *Info)
{
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngWriteErrorMessage,
                                              PngWarningMessage);
    *Info = Png ? png_create_info_struct(Png) : nullptr;
    if (!*Info) {
        png_destroy_write_struct(Png ? &Png : nullptr, nullptr);
        SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    return Png;
}

// 16-bit samples of one to four channels, rows straight from the picture. The sample swap
// works on libpng's copy of each row.
int WritePngSamples(const Picture &In, FILE *File)
{
    static const int ColorTypes[5] = {-1, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                      PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
    png_infop Info;
    png_structp Png = In.Type == SampleType::U16 && In.Channels >= 1 && In.Channels <= 4
                          ? CreatePngWriter(&Info)
                          : nullptr;
    if (!Png)
        return 0;
    if (setjmp(*png_set_longjmp_fn(Png, longjmp, sizeof(jmp_buf)))) {
        png_destroy_write_struct(&Png, &Info);
        return 0;
    }
    png_init_io(Png, File);
    png_set_compression_level(Png, 9);
    png_set_IHDR(Png, Info, (png_uint_32)In.Width, (png_uint_32)In.Height, 16,
                 ColorTypes[In.Channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(Png, Info);
    if (HostIsLittleEndian())
        png_set_swap(Png);
    const size_t RowBytes = (size_t)In.Width * (size_t)In.Channels * 2;
    for (int y = 0; y < In.Height; y++)
        png_write_row(Png, (png_const_bytep)In.Data + (size_t)y * RowBytes);
    png_write_end(Png, Info);
    png_destroy_write_struct(&Png, &Info);
    return 1;
}

} // namespace

int WritePng(const uint8_t *Image, int Width, int Height, FILE *File)
{
    if (!Image)
        return 0;
    size_t RowBytes;
    if (!CheckedSize(&RowBytes, Width, 4)) {
        SetStatus(KELVO_ERROR_TOO_LARGE);
        return 0;
    }
    uint8_t *Row = (uint8_t *)MallocWithErrorMessage(RowBytes);
    if (!Row)
        return 0;
    png_infop Info;
    png_structp Png = CreatePngWriter(&Info);
    if (!Png) {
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

namespace {

bool ProbePng(uint32_t Head)
{
    return Head == 0x474E5089; // 89 "PNG"
}

int WritePngPicture(Picture *In, FILE *File, const char *, int)
{
    if (IsRgba(*In))
        return WritePng((const uint8_t *)In->Data, In->Width, In->Height, File);
    return WritePngSamples(*In, File);
}

} // namespace

const CodecFunctions PngCodec = {ProbePng, ReadPngInto, WritePngPicture};
