// PGM and PPM (netpbm): plain (P2, P3) and raw (P5, P6) files of any maxval up to 65535;
// writing raw files of maxval 255 or 65535.
#include "internal.h"

#include "basic.h"

#include <cstring>

namespace {

// The largest maxval the formats define; above 255 a raw sample takes two bytes, most significant
// first.
const uint32_t MaxPnmValue = 65535;

struct PnmHeader {
    bool Plain;   // P2, P3: samples as decimal numbers
    int Channels; // 1 (PGM) or 3 (PPM)
    uint32_t Width = 0, Height = 0, MaxValue = 0;
};

bool IsPnmSpace(int C)
{
    return C == ' ' || C == '\t' || C == '\n' || C == '\v' || C == '\f' || C == '\r';
}

// Skips white space and comments (from '#' to the end of its line), then reads a decimal number of
// at most Limit. Each byte is taken once, so no input makes it loop; a number that grows past the
// limit stops at once, so no run of digits overflows. 0 when the input ends, holds something else
// or the number is too large; the number must end in white space, a comment or the end of input.
int ReadPnmNumber(ByteReader &In, uint32_t Limit, uint32_t *Value)
{
    for (int C = In.Peek(); C == '#' || IsPnmSpace(C); C = In.Peek()) {
        In.U8();
        if (C == '#')
            for (C = In.Peek(); C != EOF && C != '\n' && C != '\r'; C = In.Peek())
                In.U8();
    }
    int C = In.Peek();
    if (C < '0' || C > '9')
        return 0;
    uint64_t Number = 0;
    for (; C >= '0' && C <= '9'; C = In.Peek()) {
        In.U8();
        Number = 10 * Number + (uint64_t)(C - '0');
        if (Number > Limit)
            return 0;
    }
    if (C != EOF && C != '#' && !IsPnmSpace(C))
        return 0;
    *Value = (uint32_t)Number;
    return 1;
}

// Magic number, width, height and maxval; for a raw file also the one white-space byte that ends
// the header. 0 with the message when the header is not one this reader takes.
int ReadPnmHeader(ByteReader &In, PnmHeader *H)
{
    const uint8_t P = In.U8(), Kind = In.U8();
    if (P != 'P' || !strchr("2356", Kind) || Kind == 0) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Invalid PNM header.\n");
        return 0;
    }
    H->Plain = Kind == '2' || Kind == '3';
    H->Channels = Kind == '2' || Kind == '5' ? 1 : 3;
    if (!ReadPnmNumber(In, UINT32_MAX, &H->Width) || !ReadPnmNumber(In, UINT32_MAX, &H->Height) ||
        !ReadPnmNumber(In, UINT32_MAX, &H->MaxValue)) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Invalid PNM header.\n");
        return 0;
    }
    if (H->MaxValue < 1 || H->MaxValue > MaxPnmValue) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "PNM maxval %u is not between 1 and %u.\n", H->MaxValue,
             MaxPnmValue);
        return 0;
    }
    if (!H->Plain && !IsPnmSpace(In.U8())) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Invalid PNM header.\n");
        return 0;
    }
    return CheckImageSize(H->Width, H->Height);
}

// Refuses a file too short for its samples before their memory is allocated: a raw sample takes
// one or two bytes, a plain one a digit and a separator (the last needs none).
int CheckPnmLength(ByteReader &In, const PnmHeader &H)
{
    const int64_t Samples = (int64_t)H.Width * H.Height * H.Channels;
    const int64_t Needed = H.Plain ? 2 * Samples - 1 : Samples * (H.MaxValue > 255 ? 2 : 1);
    const int64_t Left = In.Remaining();
    if (Left >= 0 && Left < Needed) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "PNM file is truncated.\n");
        return 0;
    }
    return 1;
}

// Raw samples straight into the picture's rows: bytes, or big-endian pairs put in host order.
int ReadRawSamples(ByteReader &In, const PnmHeader &H, Picture *Out)
{
    const size_t RowSamples = (size_t)H.Width * H.Channels;
    const bool Wide = H.MaxValue > 255;
    for (uint32_t y = 0; y < H.Height; y++) {
        if (Wide) {
            uint16_t *Row = (uint16_t *)Out->Data + y * RowSamples;
            if (fread(Row, 2, RowSamples, In.File) != RowSamples)
                return 0;
            for (size_t i = 0; i < RowSamples; i++) {
                uint8_t Bytes[2];
                memcpy(Bytes, Row + i, 2);
                Row[i] = (uint16_t)(Bytes[0] << 8 | Bytes[1]);
                if (Row[i] > H.MaxValue)
                    return 0;
            }
        } else {
            uint8_t *Row = (uint8_t *)Out->Data + y * RowSamples;
            if (fread(Row, 1, RowSamples, In.File) != RowSamples)
                return 0;
            for (size_t i = 0; i < RowSamples; i++)
                if (Row[i] > H.MaxValue)
                    return 0;
        }
    }
    return 1;
}

int ReadPlainSamples(ByteReader &In, const PnmHeader &H, Picture *Out)
{
    const size_t Count = (size_t)H.Width * H.Height * H.Channels;
    const bool Wide = H.MaxValue > 255;
    for (size_t i = 0; i < Count; i++) {
        uint32_t Value;
        if (!ReadPnmNumber(In, H.MaxValue, &Value))
            return 0;
        if (Wide)
            ((uint16_t *)Out->Data)[i] = (uint16_t)Value;
        else
            ((uint8_t *)Out->Data)[i] = (uint8_t)Value;
    }
    return 1;
}

// Gray or RGB bytes of maxval 255 spread to the RGBA buffer, back to front in the same block.
void SpreadToRgba(Picture *P)
{
    uint8_t *Data = (uint8_t *)P->Data;
    const int C = P->Channels;
    const size_t GreenAt = C == 3 ? 1 : 0, BlueAt = C == 3 ? 2 : 0;
    for (size_t i = (size_t)P->Width * P->Height; i-- > 0;) {
        const uint8_t *In = Data + i * C;
        const uint8_t R = In[0], G = In[GreenAt], B = In[BlueAt];
        Data[4 * i] = R;
        Data[4 * i + 1] = G;
        Data[4 * i + 2] = B;
        Data[4 * i + 3] = 255;
    }
    P->Channels = 4;
}

} // namespace

namespace {

bool ProbePnm(uint32_t Head)
{
    const int Kind = (int)(Head >> 8 & 0xFF), After = (int)(Head >> 16 & 0xFF);
    return (Head & 0xFF) == 'P' && (Kind == '2' || Kind == '3' || Kind == '5' || Kind == '6') &&
           (IsPnmSpace(After) || After == '#');
}

// Maxval 255, the usual 8-bit file, becomes the RGBA buffer, exactly as an 8-bit file of any other
// format; every other maxval keeps its samples, which stand for s / maxval.
int ReadPnmPicture(Picture *Out, FILE *File, const char *, bool)
{
    ByteReader In(File);
    PnmHeader H;
    if (!ReadPnmHeader(In, &H) || !CheckPnmLength(In, H))
        return 0;
    const bool Wide = H.MaxValue > 255;
    const bool Rgba = H.MaxValue == 255;
    // Room for the RGBA buffer's four bytes a pixel from the start, so that it is spread in place.
    if (!AllocPicture(Out, H.Width, H.Height, Rgba ? 4 : H.Channels,
                      Wide ? SampleType::U16 : SampleType::U8, H.MaxValue))
        return 0;
    Out->Channels = H.Channels;
    if (!(H.Plain ? ReadPlainSamples(In, H, Out) : ReadRawSamples(In, H, Out))) {
        Fail(KELVO_ERROR_UNREADABLE_FILE,
             In.HitEnd || feof(File) ? "PNM file is truncated.\n"
                                     : "Invalid PNM sample (beyond maxval, or not a number).\n");
        free(ReleasePicture(Out));
        return 0;
    }
    if (Rgba)
        SpreadToRgba(Out);
    return 1;
}

// P5 for gray, P6 for colour; alpha, which the formats lack, is left out. 8-bit pictures arrive as
// the RGBA buffer and are first reduced like the deeper ones.
int WritePnmPicture(Picture *In, FILE *File, const char *, int)
{
    ReduceChannels(In);
    const bool Wide = In->Type == SampleType::U16;
    if (In->Type == SampleType::F32 || In->Channels < 1 || In->Channels > 4)
        return 0;
    const int Colours = In->Channels <= 2 ? 1 : 3;
    const size_t Bytes = Wide ? 2 : 1;
    size_t RowBytes;
    if (!CheckedSize(&RowBytes, In->Width, Colours, (int64_t)Bytes)) {
        SetStatus(KELVO_ERROR_TOO_LARGE);
        return 0;
    }
    MallocPtr<uint8_t> Row((uint8_t *)MallocWithErrorMessage(RowBytes));
    if (!Row)
        return 0;
    fprintf(File, "P%c\n%d %d\n%u\n", Colours == 1 ? '5' : '6', In->Width, In->Height,
            Wide ? 65535u : 255u);
    const uint8_t *Bytes8 = (const uint8_t *)In->Data;
    const uint16_t *Bytes16 = (const uint16_t *)In->Data;
    for (int y = 0; y < In->Height; y++) {
        uint8_t *Out = Row.get();
        const size_t First = (size_t)y * In->Width * In->Channels;
        for (int x = 0; x < In->Width; x++)
            for (int k = 0; k < Colours; k++) {
                const size_t i = First + (size_t)x * In->Channels + k;
                if (Wide) {
                    *Out++ = (uint8_t)(Bytes16[i] >> 8);
                    *Out++ = (uint8_t)Bytes16[i];
                } else {
                    *Out++ = Bytes8[i];
                }
            }
        fwrite(Row.get(), 1, RowBytes, File);
    }
    // Flushed here so that a full disk shows up as this write's failure.
    if (fflush(File) != 0 || ferror(File)) {
        Fail(KELVO_ERROR_IO, "Error during write to file.\n");
        return 0;
    }
    return 1;
}

} // namespace

const CodecFunctions PnmCodec = {ProbePnm, ReadPnmPicture, WritePnmPicture};
