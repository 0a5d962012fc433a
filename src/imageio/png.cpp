// PNG through libpng 1.6; the same rules as for JPEG around setjmp.
#include "internal.h"

#include "basic.h"
#include "codec_messages.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

int ReadPng(uint8_t **Image, int *Width, int *Height, FILE *File)
{
    *Image = nullptr;
    *Width = *Height = 0;
    png_byte Signature[8];
    if (fread(Signature, 1, 8, File) != 8 || png_sig_cmp(Signature, 0, 8) != 0)
        return 0;
    png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorMessage,
                                              PngWarningMessage);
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
    // The user limits above already hold each side; this adds the caller's cap on the pixels.
    if (!CheckImageSize(W, H)) {
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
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
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorMessage,
                                               PngWarningMessage);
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
