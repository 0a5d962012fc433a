// Pixel-format layouts: conversions between the pictures codecs read and write (the RGBA buffer,
// or samples at their full precision) and the layouts a caller describes with a PIXFMT_
// descriptor.
#include "internal.h"

#include "basic.h"

#include <cstring>
#include <limits>
#include <type_traits>

// Moves pixels between three forms: a packed 8-bit RGBA buffer, a Picture holding samples of some
// type and channel count, and the layout a caller describes with Format bits. MakeLayout turns
// those bits into steps and a channel order once per call, and the template loops then run over
// any layout with the same index arithmetic. ConvertFromPicture and ConvertToPicture choose the
// path: 8-bit layouts go through RGBA, the others straight from or to samples unless the picture
// is already RGBA. Ownership matters throughout: ConvertFromRgba and ConvertFromPicture consume
// their input even when they fail, and AdoptRgba makes a buffer the picture's own.
uint8_t *AllocRgba(int64_t Width, int64_t Height)
{
    size_t Bytes;
    if (!CheckedSize(&Bytes, Width, Height, 4)) {
        Fail(KELVO_ERROR_TOO_LARGE, "Image of %lld x %lld pixels is too large to allocate.\n",
             (long long)Width, (long long)Height);
        return nullptr;
    }
    return (uint8_t *)MallocWithErrorMessage(Bytes);
}

namespace {

// Everything a conversion needs to know about a descriptor, decided once per call.
struct PixelLayout {
    int Channels;       // 1 (gray), 3 or 4
    // This and the two steps below count elements of the caller's type, not bytes, because they
    // are added to typed pointers.
    size_t PlaneOffset; // between channel k and k + 1 of one pixel
    size_t ColumnStep;  // between pixel (x, y) and (x + 1, y)
    size_t RowStep;     // between pixel (x, y) and (x, y + 1)
    // The gray branches of the loops never read this.
    int Source[4];      // RGBA byte that channel k holds (colour layouts)
};

// Width and Height must not be negative, since they are cast to size_t here. For 4 x 3 pixels of
// three channels, interleaved rows give PlaneOffset 1, ColumnStep 3 and RowStep 12; planar and
// column-major give PlaneOffset 12, ColumnStep 3 and RowStep 1.
PixelLayout MakeLayout(int Width, int Height, int Format)
{
    PixelLayout L;
    // Gray is tested first, so the no-alpha flag changes nothing in a gray layout.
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
    // The rows are RGBA, BGRA, ARGB and ABGR. Alpha first adds 2 to the row index and the red-blue
    // swap adds 1, so both together pick row 3, where channel 0 holds alpha and channel 1 blue.
    static const int Orders[4][4] = {{0, 1, 2, 3}, {2, 1, 0, 3}, {3, 0, 1, 2}, {3, 2, 1, 0}};
    const bool Swap = (Format & PIXFMT_SWAP_RB) != 0;
    // Ignored without a fourth channel: rows 2 and 3 start with byte 3, so a three-channel layout
    // would otherwise store alpha and lose a colour.
    const bool AlphaFirst = L.Channels == 4 && (Format & PIXFMT_ALPHA_FIRST) != 0;
    memcpy(L.Source, Orders[(AlphaFirst ? 2 : 0) + (Swap ? 1 : 0)], sizeof L.Source);
    return L;
}

// The general form has no body, so an element type without a specialisation here fails to link
// instead of being converted by some default rule.
template <typename T> T ByteToElement(uint8_t Byte);
template <> uint8_t ByteToElement<uint8_t>(uint8_t Byte) { return Byte; }
// A true division: multiplying by 1/255 differs in the last bit for many byte values, and the
// division is what makes every byte survive a float round trip.
template <> float ByteToElement<float>(uint8_t Byte) { return (float)Byte / 255.0f; }
template <> double ByteToElement<double>(uint8_t Byte) { return (double)Byte / 255.0; }

template <typename T> T Luma(uint8_t R, uint8_t G, uint8_t B);
// The weights sum to 1, so a gray pixel keeps its value and white gives 255.5, cut to 255 without
// overflow. Pure red gives 76.245 + 0.5, cut to 76.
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

// The 8-bit writer's rounding, at any depth: below 0 (and NaN) 0, above 1 the top value, else
// v x top + 0.5 cut to an integer, in the element's own precision.
template <typename S, typename T> S RoundToSample(T Value)
{
    const T Top = (T)std::numeric_limits<S>::max();
    // Written as a negation because comparisons with NaN are false. It has to come before the
    // cast, as converting NaN to an integer is undefined.
    if (!(Value >= 0)) // below 0, and NaN
        return 0;
    // Catches infinity as well, so the product below stays within the range of int.
    if (Value > 1)
        return std::numeric_limits<S>::max();
    // For bytes 0.5 becomes 127.5 + 0.5 = 128, and 1 becomes 255.5, cut to 255.
    return (S)(int)(Value * Top + (T)0.5);
}

// For float and double elements only. Bytes need the specialisation below: taken as values on the
// 0..1 scale, all from 1 upwards would come out as 255.
template <typename T> uint8_t ElementToByte(T Value) { return RoundToSample<uint8_t>(Value); }
template <> uint8_t ElementToByte<uint8_t>(uint8_t Value) { return Value; }

// The RGBA side is always packed rows from the top, while the place in Out comes from the layout's
// steps alone; planar and column-major blocks therefore need no loop of their own. A gray layout
// drops alpha without blending it in.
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

// The inverse of FromRgba, using the same Source table in the other direction: channel k is stored
// at the RGBA byte it stands for. Float and double elements are clamped and rounded by
// RoundToSample, which brings back each byte that ByteToElement produced.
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

// A 16-bit sample; a byte b stands for b / 255, which is b * 257 / 65535 exactly.
template <typename T> uint16_t ElementToU16(T Value) { return RoundToSample<uint16_t>(Value); }
template <> uint16_t ElementToU16<uint8_t>(uint8_t Value) { return (uint16_t)(Value * 257); }

// Floating-point values are neither clamped nor rounded to steps, so those outside 0..1 reach the
// picture as they are; a double only loses precision. Bytes are the exception and are scaled to
// 0..1 below.
template <typename T> float ElementToF32(T Value) { return (float)Value; }
template <> float ElementToF32<uint8_t>(uint8_t Value) { return ByteToElement<float>(Value); }

// A sample on the 0..1 scale in the caller's element type. A true division, as for bytes: 16-bit
// samples of an 8-bit source (b * 257) then give exactly the values of b / 255.
template <typename T, typename S> T SampleToElement(S Sample, T Max) { return (T)Sample / Max; }
// Overload resolution prefers this form for float samples because it is the more specialised one.
// They are taken to be on the 0..1 scale already, so the maximum is ignored.
template <typename T> T SampleToElement(float Sample, T) { return (T)Sample; }

// Works on values of the 0..1 scale, unlike Luma, which takes bytes. Equal inputs may come back
// changed in the last bit, which is why FromSamples does not send gray pictures through it.
template <typename T> T LumaOf(T R, T G, T B)
{
    return (R * (T)0.299 + G * (T)0.587) + B * (T)0.114;
}

// One pixel of a picture as red, green, blue and alpha on the 0..1 scale.
template <typename T, typename S> void PixelValues(T V[4], const S *In, int Channels, T Max)
{
    // The channel count tells the meaning: 1 is gray, 2 gray and alpha, 3 RGB, 4 RGBA. Even counts
    // thus have alpha as their last sample, and odd ones are taken as opaque.
    const bool Gray = Channels <= 2;
    V[0] = SampleToElement<T>(In[0], Max);
    V[1] = Gray ? V[0] : SampleToElement<T>(In[1], Max);
    V[2] = Gray ? V[0] : SampleToElement<T>(In[2], Max);
    V[3] = Channels % 2 == 0 ? SampleToElement<T>(In[Channels - 1], Max) : (T)1;
}

// The caller's float or double layout from samples of type S. A gray picture's gray goes into a
// gray layout as it is; only colour is weighed into a luma.
template <typename T, typename S> void FromSamples(T *Out, const Picture &P, const PixelLayout &L)
{
    const S *In = (const S *)P.Data;
    const T Max = (T)P.MaxValue;
    for (int y = 0; y < P.Height; y++) {
        T *Row = Out + (size_t)y * L.RowStep;
        // The samples are packed without padding between rows, so In simply runs on from one row
        // to the next; only the output position is computed from x and y.
        for (int x = 0; x < P.Width; x++, In += P.Channels) {
            T V[4];
            PixelValues(V, In, P.Channels, Max);
            T *Element = Row + (size_t)x * L.ColumnStep;
            if (L.Channels == 1)
                *Element = P.Channels <= 2 ? V[0] : LumaOf(V[0], V[1], V[2]);
            else
                for (int k = 0; k < L.Channels; k++)
                    Element[k * L.PlaneOffset] = V[L.Source[k]];
        }
    }
}

// The caller fixes the output type T, and this picks the sample type S from the picture, so that
// Data is read as what it holds.
template <typename T> void FromSamplesOf(T *Out, const Picture &P, const PixelLayout &L)
{
    switch (P.Type) {
    case SampleType::U8: FromSamples<T, uint8_t>(Out, P, L); break;
    case SampleType::U16: FromSamples<T, uint16_t>(Out, P, L); break;
    default: FromSamples<T, float>(Out, P, L); break;
    }
}

// Samples rounded to the RGBA buffer by the 8-bit writer's rule, for callers of 8-bit layouts.
template <typename S> void SamplesToRgba(uint8_t *Rgba, const Picture &P)
{
    const S *In = (const S *)P.Data;
    const float Max = (float)P.MaxValue;
    // Multiplied as size_t, since the product of two int sides can exceed int.
    const size_t Count = (size_t)P.Width * (size_t)P.Height;
    // A 16-bit sample that came from a byte returns to it: 128 * 257 = 32896, and 32896 / 65535 *
    // 255 + 0.5 is cut to 128.
    for (size_t i = 0; i < Count; i++, In += P.Channels, Rgba += 4) {
        float V[4];
        PixelValues(V, In, P.Channels, Max);
        for (int k = 0; k < 4; k++)
            Rgba[k] = ElementToByte<float>(V[k]);
    }
}

// The writer's samples from the caller's layout: channel k of the layout is the picture's channel
// Source[k] (gray: its only one).
template <typename S, typename T> S ElementToSample(T Value)
{
    if constexpr (std::is_same_v<S, uint16_t>)
        return ElementToU16<T>(Value);
    else
        return ElementToF32<T>(Value);
}

// P must already have exactly L.Channels channels, because Out advances by that count while P's
// own is not looked at. In a BGR layout Source is 2, 1, 0, so the first element, blue, lands in
// Out[2] and the picture is always in RGB order.
template <typename S, typename T>
void ToSamples(Picture *P, const T *In, const PixelLayout &L)
{
    S *Out = (S *)P->Data;
    for (int y = 0; y < P->Height; y++) {
        const T *Row = In + (size_t)y * L.RowStep;
        for (int x = 0; x < P->Width; x++, Out += L.Channels) {
            const T *Element = Row + (size_t)x * L.ColumnStep;
            if (L.Channels == 1)
                Out[0] = ElementToSample<S>(Element[0]);
            else
                for (int k = 0; k < L.Channels; k++)
                    Out[L.Source[k]] = ElementToSample<S>(Element[k * L.PlaneOffset]);
        }
    }
}

// Everything that is neither byte nor float is read as double, so callers must have refused type 3
// beforehand.
template <typename S> void ToSamplesFrom(Picture *P, const void *Image, int Type, const PixelLayout &L)
{
    switch (Type) {
    case PIXFMT_UINT8: ToSamples<S>(P, (const uint8_t *)Image, L); break;
    case PIXFMT_FLOAT32: ToSamples<S>(P, (const float *)Image, L); break;
    default: ToSamples<S>(P, (const double *)Image, L); break;
    }
}

// Drops the colour channels when each pixel is gray, and alpha when each pixel equals Opaque. Four
// channels become 3 for an opaque colour picture, 2 for a translucent gray one and 1 for an opaque
// gray one. The block is not reallocated; only its front part stays in use.
template <typename S> void Reduce(Picture *P, S Opaque)
{
    const size_t Count = (size_t)P->Width * (size_t)P->Height;
    const int C = P->Channels;
    const bool HasColour = C >= 3, HasAlpha = C % 2 == 0;
    bool Colour = false, Translucent = false;
    const S *Pixel = (const S *)P->Data;
    for (size_t i = 0; i < Count; i++, Pixel += C) {
        // HasColour guards the reads of samples 1 and 2, which in a one- or two-channel picture
        // belong to the next pixel or lie past the end. A NaN equals nothing, so a pixel with one
        // counts as coloured and its channels are kept.
        Colour = Colour || (HasColour && !(Pixel[1] == Pixel[0] && Pixel[2] == Pixel[0]));
        Translucent = Translucent || (HasAlpha && !(Pixel[C - 1] == Opaque));
    }
    const int Colours = Colour ? 3 : 1;
    const int Kept = Colours + (Translucent ? 1 : 0);
    if (Kept == C)
        return;
    // In place, front to back: a pixel's samples move only towards the start, never onto samples
    // still to be read.
    S *Data = (S *)P->Data;
    for (size_t i = 0; i < Count; i++) {
        const S *From = Data + i * (size_t)C;
        S *To = Data + i * (size_t)Kept;
        // With three channels this is the blue sample, not alpha; Translucent is false then, so it
        // is never stored.
        const S Alpha = From[C - 1];
        for (int j = 0; j < Colours; j++)
            To[j] = From[j];
        if (Translucent)
            To[Colours] = Alpha;
    }
    P->Channels = Kept;
}

} // namespace

// Returns a new block for the caller to free, or null with the status set. Owned holds the input
// from the first line on, so no return path, early or late, has to release it.
void *ConvertFromRgba(uint8_t *Rgba, int Width, int Height, int Format)
{
    MallocPtr<uint8_t> Owned(Rgba);
    const int Type = Format & PIXFMT_TYPE_MASK;
    // Type 3 stands for no element type and would index past the end of ElementSizes.
    if (Type == 3 || !Rgba || Width < 0 || Height < 0) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return nullptr;
    }
    // Indexed by the type bits of Format, so the order must stay bytes, float, double.
    static const size_t ElementSizes[3] = {1, sizeof(float), sizeof(double)};
    const PixelLayout L = MakeLayout(Width, Height, Format);
    size_t Bytes;
    if (!CheckedSize(&Bytes, Width, Height, L.Channels, (int64_t)ElementSizes[Type])) {
        Fail(KELVO_ERROR_TOO_LARGE, "Image of %d x %d pixels is too large to allocate.\n", Width,
             Height);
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

// Rgba stays the caller's and must have room for Width x Height x 4 bytes; no size is checked
// here. Returns 1 on success and 0 for bad arguments.
int ConvertToRgba(uint8_t *Rgba, const void *Image, int Width, int Height, int Format)
{
    const int Type = Format & PIXFMT_TYPE_MASK;
    if (Type == 3 || !Rgba || !Image || Width < 0 || Height < 0) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return 0;
    }
    const PixelLayout L = MakeLayout(Width, Height, Format);
    switch (Type) {
    case PIXFMT_UINT8: ToRgba(Rgba, (const uint8_t *)Image, Width, Height, L); break;
    case PIXFMT_FLOAT32: ToRgba(Rgba, (const float *)Image, Width, Height, L); break;
    default: ToRgba(Rgba, (const double *)Image, Width, Height, L); break;
    }
    return 1;
}

// Collects the distinct pixel words in order of first appearance. With more than 256 it returns
// null and a count of -1, but the two flags still describe the whole picture. The caller frees the
// palette.
uint32_t *GetImagePalette(int *NumColors, int *IsColor, int *HasAlpha, const uint8_t *RgbaImage,
                          int Width, int Height)
{
    uint32_t *Palette = RgbaImage ? (uint32_t *)MallocWithErrorMessage(256 * sizeof(uint32_t)) : nullptr;
    // Without an image or memory nothing is known about the pixels, so colour and alpha are both
    // reported as present, the answer under which a writer loses nothing.
    if (!Palette) {
        *NumColors = -1;
        *IsColor = *HasAlpha = 1;
        return nullptr;
    }
    int Count = 0, Color = 0, Alpha = 0;
    // A side of zero or less counts as no pixels: the result is then an allocated palette with a
    // count of 0, not a failure.
    const int64_t NumPixels = (Width > 0 && Height > 0) ? (int64_t)Width * Height : 0;
    const uint8_t *Pixel = RgbaImage;
    for (int64_t i = 0; i < NumPixels; i++, Pixel += 4) {
        if (Pixel[1] != Pixel[0] || Pixel[2] != Pixel[0])
            Color = 1;
        if (Pixel[3] != 255)
            Alpha = 1;
        // The palette was given up earlier, but the scan goes on because a later pixel may still
        // be the first with colour or transparency.
        if (!Palette)
            continue;
        // The word includes alpha, so one colour at two opacities takes two entries.
        const uint32_t Word = PixelWord(Pixel);
        int Index = 0;
        while (Index < Count && Palette[Index] != Word)
            Index++;
        if (Index < Count)
            continue;
        // A 257th distinct word has turned up; an 8-bit index could not address it.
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


// The number 1 has its only nonzero byte first in memory on a little-endian host.
bool HostIsLittleEndian()
{
    const uint32_t One = 1;
    uint8_t First;
    memcpy(&First, &One, 1);
    return First == 1;
}

size_t SampleBytes(SampleType Type)
{
    return Type == SampleType::U8 ? 1 : Type == SampleType::U16 ? 2 : 4;
}

// The maximum counts too: four 8-bit channels with a smaller one still have to be rescaled before
// they can serve as an RGBA buffer.
bool IsRgba(const Picture &P)
{
    return P.Type == SampleType::U8 && P.Channels == 4 && P.MaxValue == 255;
}

// Whatever P held is freed first, and its description is filled in only once the new block exists.
// A failure therefore leaves P empty rather than with its old pixels or with sides that have no
// data.
int AllocPicture(Picture *P, int64_t Width, int64_t Height, int Channels, SampleType Type,
                 uint32_t MaxValue)
{
    free(ReleasePicture(P));
    size_t Bytes;
    if (!CheckedSize(&Bytes, Width, Height, Channels, (int64_t)SampleBytes(Type))) {
        Fail(KELVO_ERROR_TOO_LARGE, "Image of %lld x %lld pixels is too large to allocate.\n",
             (long long)Width, (long long)Height);
        return 0;
    }
    P->Data = MallocWithErrorMessage(Bytes);
    if (!P->Data)
        return 0;
    P->Width = (int)Width;
    P->Height = (int)Height;
    P->Channels = Channels;
    P->Type = Type;
    P->MaxValue = MaxValue;
    return 1;
}

// Rgba must come from malloc and must not be the block P already holds, since that one is freed
// before the new pointer is stored.
void AdoptRgba(Picture *P, uint8_t *Rgba, int Width, int Height)
{
    free(ReleasePicture(P));
    P->Data = Rgba;
    P->Width = Width;
    P->Height = Height;
    P->Channels = 4;
    P->Type = SampleType::U8;
    P->MaxValue = 255;
}

// Out is touched only after Reader succeeds; on failure it keeps what it had, and the local
// variables, possibly never set, are not read.
int ReadRgbaInto(Picture *Out, int (*Reader)(uint8_t **, int *, int *, FILE *), FILE *File)
{
    uint8_t *Rgba;
    int Width, Height;
    if (!Reader(&Rgba, &Width, &Height, File))
        return 0;
    AdoptRgba(Out, Rgba, Width, Height);
    return 1;
}

// Read is the result of the call that filled P. The outputs are cleared first, so a caller finds
// null and zero sides after any failure.
int HandOverRgba(Picture *P, int Read, uint8_t **Image, int *Width, int *Height)
{
    *Image = nullptr;
    *Width = *Height = 0;
    if (!Read)
        return 0;
    // Saved now because ConvertFromPicture empties P and sets its sides to 0.
    const int W = P->Width, H = P->Height;
    *Image = (uint8_t *)ConvertFromPicture(P, 0);
    if (!*Image)
        return 0;
    *Width = W;
    *Height = H;
    return 1;
}

// The block passes to the caller, who must free it or hand it on. An empty picture gives null,
// which free accepts. Type and MaxValue keep their old values, but with 0 channels IsRgba no
// longer holds.
void *ReleasePicture(Picture *P)
{
    void *Data = P->Data;
    P->Data = nullptr;
    P->Width = P->Height = P->Channels = 0;
    return Data;
}

// P is empty afterwards on every path, success or not, and the caller owns the result.
void *ConvertFromPicture(Picture *P, int Format)
{
    // Copied because the sides are needed after ReleasePicture has zeroed them.
    const int Width = P->Width, Height = P->Height;
    const int Type = Format & PIXFMT_TYPE_MASK;
    if (Type == 3 || !P->Data) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        free(ReleasePicture(P));
        return nullptr;
    }
    // An 8-bit layout of other samples takes two steps: rounding to RGBA here, then rearranging in
    // the branch below, which the adopted buffer is sure to enter.
    if (!IsRgba(*P) && Type == PIXFMT_UINT8) {
        uint8_t *Rgba = AllocRgba(P->Width, P->Height);
        if (Rgba) {
            switch (P->Type) {
            case SampleType::U8: SamplesToRgba<uint8_t>(Rgba, *P); break;
            case SampleType::U16: SamplesToRgba<uint16_t>(Rgba, *P); break;
            default: SamplesToRgba<float>(Rgba, *P); break;
            }
        }
        // Freed before the second step, so the source samples and the final block are never held
        // at the same time.
        free(ReleasePicture(P));
        if (!Rgba)
            return nullptr;
        AdoptRgba(P, Rgba, Width, Height);
    }
    if (IsRgba(*P)) {
        // Released before the call because ConvertFromRgba takes the buffer over; left in P, it
        // would have two owners. Format 0 is plain RGBA, so that buffer is returned without a
        // copy.
        uint8_t *Rgba = (uint8_t *)ReleasePicture(P);
        return Format == 0 ? Rgba : ConvertFromRgba(Rgba, Width, Height, Format);
    }
    // Only float and double layouts of pictures that are not RGBA get here, hence element sizes of
    // 4 or 8.
    const PixelLayout L = MakeLayout(Width, Height, Format);
    size_t Bytes;
    void *Out = nullptr;
    if (!CheckedSize(&Bytes, Width, Height, L.Channels, Type == PIXFMT_FLOAT32 ? 4 : 8))
        Fail(KELVO_ERROR_TOO_LARGE, "Image of %d x %d pixels is too large to allocate.\n", Width,
             Height);
    else
        Out = MallocWithErrorMessage(Bytes);
    if (Out) {
        if (Type == PIXFMT_FLOAT32)
            FromSamplesOf((float *)Out, *P, L);
        else
            FromSamplesOf((double *)Out, *P, L);
    }
    // Reached with Out null as well, so a failed allocation also empties P.
    free(ReleasePicture(P));
    return Out;
}

// Depth 8 gives an RGBA picture, 16 gives 16-bit samples and any other value float samples. An
// opaque gray of 0.5 in a float RGBA layout becomes 32768 in three channels at depth 16, which the
// reduction at the end turns into one.
int ConvertToPicture(Picture *P, const void *Image, int Width, int Height, int Format, int Depth)
{
    const int Type = Format & PIXFMT_TYPE_MASK;
    if (Type == 3 || !Image || Width < 0 || Height < 0) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return 0;
    }
    if (Depth == 8) {
        uint8_t *Rgba = AllocRgba(Width, Height);
        if (!Rgba)
            return 0;
        // P owns the buffer before it is filled, so nothing here has to free it whatever the
        // conversion returns.
        AdoptRgba(P, Rgba, Width, Height);
        return ConvertToRgba(Rgba, Image, Width, Height, Format);
    }
    const PixelLayout L = MakeLayout(Width, Height, Format);
    if (Depth == 16) {
        // The channel count must be the layout's, because ToSamples writes that many samples per
        // pixel.
        if (!AllocPicture(P, Width, Height, L.Channels, SampleType::U16, 65535))
            return 0;
        ToSamplesFrom<uint16_t>(P, Image, Type, L);
    } else {
        if (!AllocPicture(P, Width, Height, L.Channels, SampleType::F32, 1))
            return 0;
        ToSamplesFrom<float>(P, Image, Type, L);
    }
    // Only the deeper pictures are reduced; the 8-bit one stays RGBA.
    ReduceChannels(P);
    return 1;
}

// Changes the picture in place and differs by type only in what counts as opaque: MaxValue for
// integer samples, 1 for float ones. A picture without data is left alone.
void ReduceChannels(Picture *P)
{
    if (!P->Data)
        return;
    switch (P->Type) {
    case SampleType::U8: Reduce<uint8_t>(P, (uint8_t)P->MaxValue); break;
    case SampleType::U16: Reduce<uint16_t>(P, (uint16_t)P->MaxValue); break;
    default: Reduce<float>(P, 1.0f); break;
    }
}
