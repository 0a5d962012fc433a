// Pixel-format layouts: conversions between the RGBA buffer every codec uses and the layouts a
// caller describes with a PIXFMT_ descriptor.
#include "internal.h"

#include "basic.h"

#include <cstring>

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

namespace {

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

