// The end of each type's picture in a stream: BMP from its headers and rows (or its run-length
// codes), JPEG from its segments up to EOI, PNG up to IEND, PGM/PPM from its header and samples,
// FITS from its header's axes and blocks.
#include "picture_end.h"

#include "imageio.h"

#include <cstring>

namespace {

uint32_t Be32(const uint8_t *P)
{
    return (uint32_t)P[0] << 24 | (uint32_t)P[1] << 16 | (uint32_t)P[2] << 8 | P[3];
}

uint16_t Le16(const uint8_t *P)
{
    return (uint16_t)(P[0] | P[1] << 8);
}

uint32_t Le32(const uint8_t *P)
{
    return (uint32_t)Le16(P) | (uint32_t)Le16(P + 2) << 16;
}

bool IsPnmSpace(uint8_t C)
{
    return C == ' ' || C == '\t' || C == '\n' || C == '\v' || C == '\f' || C == '\r';
}

bool IsDigit(uint8_t C)
{
    return C >= '0' && C <= '9';
}

uint64_t RoundUp(uint64_t Count, uint64_t Unit)
{
    return (Count + Unit - 1) / Unit * Unit;
}

} // namespace

// The codecs' probes, in the order the dispatch table tries them.
PictureEnd::Kind PictureEnd::KindOf(const uint8_t *H)
{
    if (H[0] == 'B' && H[1] == 'M')
        return Kind::Bmp;
    if (H[0] == 0xFF && H[1] == 0xD8 && H[2] == 0xFF)
        return Kind::Jpeg;
    if (H[0] == 0x89 && H[1] == 'P' && H[2] == 'N' && H[3] == 'G')
        return Kind::Png;
    if (H[0] == 'P' && strchr("2356", H[1]) && H[1] && (IsPnmSpace(H[2]) || H[2] == '#'))
        return Kind::Pnm;
    if (!memcmp(H, "SIMP", 4))
        return Kind::Fits;
    return Kind::Other;
}

uint64_t PictureEnd::Next(const uint8_t *Data, size_t Count)
{
    if (Found != 0)
        return Found;
    if (Type == Kind::Unseen) {
        if (Count < 4)
            return 4;
        Type = KindOf(Data);
    }
    uint64_t End = NO_END;
    switch (Type) {
    case Kind::Bmp:
        End = InRuns ? BmpRunEnd(Data, Count) : BmpEnd(Data, Count);
        break;
    case Kind::Jpeg:
        End = JpegEnd(Data, Count);
        break;
    case Kind::Png:
        End = PngEnd(Data, Count);
        break;
    case Kind::Pnm:
        End = PnmEnd(Data, Count);
        break;
    case Kind::Fits:
        End = FitsEnd(Data, Count);
        break;
    default:
        break;
    }
    // Once nothing tells, nothing does: the scan has left its place.
    if (End == NO_END)
        Type = Kind::Other;
    return End;
}

// What ReadBmp reads: the headers (the info header always as its 40-byte form, and the masks
// behind it), the palette of a picture of 8 bits or fewer, and the rows from the data offset on,
// each padded as the reader pads it.
uint64_t PictureEnd::BmpEnd(const uint8_t *D, size_t Count)
{
    if (Count < 18)
        return 18;
    const uint32_t InfoSize = Le32(D + 14);
    if (InfoSize < 12)
        return NO_END;
    const bool Core = InfoSize == 12;
    const uint64_t Fixed = Core ? 26 : 54;
    if (Count < Fixed)
        return Fixed;
    int64_t W, H;
    unsigned Planes, Bits;
    uint32_t Compression = 0, ColorsUsed = 0;
    if (Core) {
        W = Le16(D + 18);
        H = Le16(D + 20);
        Planes = Le16(D + 22);
        Bits = Le16(D + 24);
    } else {
        W = (int32_t)Le32(D + 18);
        H = (int32_t)Le32(D + 22);
        W = W < 0 ? -W : W;
        H = H < 0 ? -H : H;
        Planes = Le16(D + 26);
        Bits = Le16(D + 28);
        Compression = Le32(D + 30);
        ColorsUsed = Le32(D + 46);
    }
    if (W < 1 || H < 1 || W > MAX_IMAGE_SIZE || H > MAX_IMAGE_SIZE || Planes != 1)
        return NO_END;
    uint64_t Headers = Fixed;
    if (!Core && (InfoSize >= 52 || Compression == 3))
        Headers += InfoSize >= 56 ? 16 : 12;
    const uint64_t DataOffset = Le32(D + 10);
    uint64_t Stride = 0;
    if (Bits <= 8) {
        uint64_t Colors = ColorsUsed ? ColorsUsed : (uint64_t)1 << Bits;
        if (Colors > 256)
            Colors = 256;
        const uint64_t Palette = 14 + (uint64_t)InfoSize + Colors * (Core ? 3 : 4);
        BeforeData = Headers > Palette ? Headers : Palette;
        if (Compression == 0 && (Bits == 1 || Bits == 4 || Bits == 8)) {
            const uint64_t RowBytes = ((uint64_t)W * Bits + 7) / 8;
            Stride = RowBytes + (4 - RowBytes % 4) % 4;
        } else if ((Compression == 1 && Bits == 8) || (Compression == 2 && Bits == 4)) {
            InRuns = true;
            Rle4 = Bits == 4;
            Width = W;
            RowsLeft = H;
            Column = 0;
            At = DataOffset;
            return BmpRunEnd(D, Count);
        }
    } else {
        BeforeData = Headers;
        if (Compression == 0 || Compression == 3) {
            if (Bits == 16)
                Stride = 2 * (uint64_t)W + (W % 2 ? 2 : 0);
            else if (Bits == 32)
                Stride = 4 * (uint64_t)W;
            else if (Bits == 24 && Compression == 0)
                Stride = 3 * (uint64_t)W + (uint64_t)W % 4;
        }
    }
    if (Stride == 0)
        return NO_END;
    const uint64_t Rows = DataOffset + (uint64_t)H * Stride;
    return Final(Rows > BeforeData ? Rows : BeforeData);
}

// Run-length data, code by code as ReadBmpRle takes it, up to the end-of-bitmap code or the last
// row's end of line.
uint64_t PictureEnd::BmpRunEnd(const uint8_t *D, size_t Count)
{
    while (RowsLeft > 0) {
        if (At + 2 > Count)
            return At + 2;
        const unsigned A = D[At], B = D[At + 1];
        if (A > 0 || B > 2) {
            // A coded run, or a literal run of B pixels: the decoder takes the bytes of those
            // the row has room for, and then the byte that pads the whole run to 16 bits.
            if (Rle4 && Column >= Width)
                return NO_END;
            // The column never passes the width.
            const int64_t Run = A > 0 ? A : B;
            const int64_t Pixels = Run < Width - Column ? Run : Width - Column;
            Column += Pixels;
            At += 2;
            if (A == 0)
                At += (uint64_t)(Rle4 ? (Pixels + 1) / 2 : Pixels) + (Rle4 ? (B + 1) / 2 : B) % 2;
        } else if (B == 0) {
            RowsLeft--;
            Column = 0;
            At += 2;
        } else if (B == 1) {
            At += 2;
            break;
        } else {
            if (At + 4 > Count)
                return At + 4;
            Column += D[At + 2];
            RowsLeft -= D[At + 3];
            At += 4;
            if (Column >= Width || RowsLeft < 0)
                return NO_END;
        }
    }
    return Final(At > BeforeData ? At : BeforeData);
}

// Segment by segment to the marker that ends the image (EOI): outside the entropy-coded data
// anything but a marker is skipped, as the decoder skips it; inside it FF 00 is a data byte and
// the restart markers belong to the data, and every other marker ends it. FF bytes before a
// marker fill.
uint64_t PictureEnd::JpegEnd(const uint8_t *D, size_t Count)
{
    if (At == 0)
        At = 2;
    for (;;) {
        if (Phase == JpegPhase::Length) {
            if (At + 2 > Count)
                return At + 2;
            const unsigned Length = (unsigned)D[At] << 8 | D[At + 1];
            if (Length < 2)
                return NO_END;
            At += Length;
            Phase = Marker == 0xDA ? JpegPhase::Data : JpegPhase::Markers;
            continue;
        }
        if (At >= Count)
            return At + (SawFF ? 1 : 2);
        const uint8_t B = D[At++];
        if (!SawFF) {
            SawFF = B == 0xFF;
            continue;
        }
        if (B == 0xFF)
            continue;
        SawFF = false;
        if (B == 0x00 || (B >= 0xD0 && B <= 0xD7))
            continue;
        if (B == 0xD9)
            return Final(At);
        if (B == 0x01 || B == 0xD8) {
            Phase = JpegPhase::Markers;
            continue;
        }
        Marker = B;
        Phase = JpegPhase::Length;
    }
}

// Chunk by chunk to the end of IEND.
uint64_t PictureEnd::PngEnd(const uint8_t *D, size_t Count)
{
    if (At == 0)
        At = 8;
    for (;;) {
        if (At + 8 > Count)
            return At + 8;
        const uint32_t Length = Be32(D + At);
        if (Length > 0x7FFFFFFF) // the format's limit, which libpng holds
            return NO_END;
        const uint64_t End = At + 12 + Length;
        if (!memcmp(D + At + 4, "IEND", 4))
            return Final(End);
        At = End;
    }
}

// The numbers as ReadPnmNumber reads them: white space and comments, digits, and the byte that
// ends them, which the reader looks at. A raw file ends its samples' bytes after the one byte of
// white space behind maxval; a plain file after the byte that ends its last sample.
uint64_t PictureEnd::PnmEnd(const uint8_t *D, size_t Count)
{
    if (At == 0) {
        Plain = D[1] == '2' || D[1] == '3';
        Channels = D[1] == '3' || D[1] == '6' ? 3 : 1;
        At = 2;
    }
    while (At < Count) {
        const uint8_t B = D[At];
        if (Token == PnmPhase::Comment) {
            At++;
            if (B == '\n' || B == '\r')
                Token = PnmPhase::Space;
            continue;
        }
        if (Token == PnmPhase::Space) {
            if (B == '#' || IsPnmSpace(B)) {
                Token = B == '#' ? PnmPhase::Comment : PnmPhase::Space;
                At++;
                continue;
            }
            if (!IsDigit(B))
                return NO_END;
            Token = PnmPhase::Digits;
            Value = 0;
        }
        if (IsDigit(B)) {
            Value = 10 * Value + (B - '0');
            // The reader's limits: 32 bits in the header, maxval for a sample.
            if (Value > (NumbersRead < 3 ? (uint64_t)UINT32_MAX : PnmSide[2]))
                return NO_END;
            At++;
            continue;
        }
        if (B != '#' && !IsPnmSpace(B))
            return NO_END;
        Token = PnmPhase::Space;
        uint64_t End;
        if (PnmNumber(Value, &End))
            return End == NO_END ? End : Final(End);
    }
    if (NumbersRead < 3 || SamplesLeft == 0)
        return At + 1;
    // Each sample still to come takes a digit and the byte after it, at the least.
    return Token == PnmPhase::Digits ? At + 2 * SamplesLeft - 1 : At + 2 * SamplesLeft;
}

// One number read, At on the byte that ends it. True with *End when the picture ends (NO_END for
// a header the reader refuses).
bool PictureEnd::PnmNumber(uint64_t Number, uint64_t *End)
{
    if (NumbersRead >= 3) {
        if (--SamplesLeft > 0)
            return false;
        *End = At + 1;
        return true;
    }
    PnmSide[NumbersRead++] = Number;
    if (NumbersRead < 3)
        return false;
    const uint64_t W = PnmSide[0], H = PnmSide[1], Max = PnmSide[2];
    if (W < 1 || H < 1 || W > MAX_IMAGE_SIZE || H > MAX_IMAGE_SIZE || Max < 1 || Max > 65535) {
        *End = NO_END;
        return true;
    }
    SamplesLeft = W * H * (uint64_t)Channels;
    if (Plain)
        return false;
    *End = At + 1 + SamplesLeft * (Max > 255 ? 2 : 1);
    return true;
}

// Card by card to END; then the data, |BITPIX| / 8 x GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISn)
// bytes, both in whole blocks of 2880 bytes. A primary header without data (NAXIS 0) is followed
// by the first extension, where the reader looks for the image then.
uint64_t PictureEnd::FitsEnd(const uint8_t *D, size_t Count)
{
    const uint64_t Block = 2880, CardBytes = 80;
    for (;;) {
        if (At + CardBytes > Count)
            return At + CardBytes;
        const uint8_t *Card = D + At;
        At += CardBytes;
        if (memcmp(Card, "END     ", 8) != 0) {
            if (!FitsCard(Card))
                FitsUnknown = true;
            continue;
        }
        const bool Known = !FitsUnknown && (Bitpix == 8 || Bitpix == 16 || Bitpix == 32 ||
                                            Bitpix == 64 || Bitpix == -32 || Bitpix == -64) &&
                           Naxis >= 0 && AxesRead == Naxis && Pcount >= 0 && Gcount >= 0 &&
                           (!Primary || (Pcount == 0 && Gcount == 1));
        if (!Known)
            return NO_END;
        const uint64_t Bound = (uint64_t)1 << 40;
        const uint64_t Items = Naxis == 0 ? 0 : Elements + (uint64_t)Pcount;
        if (Items >= Bound || (uint64_t)Gcount >= Bound || Items * (uint64_t)Gcount >= Bound)
            return NO_END;
        const uint64_t SampleBytes = (uint64_t)(Bitpix < 0 ? -Bitpix : Bitpix) / 8;
        const uint64_t DataBytes = SampleBytes * Items * (uint64_t)Gcount;
        const uint64_t End = RoundUp(At, Block) + RoundUp(DataBytes, Block);
        if (!Primary || Naxis != 0)
            return Final(End);
        Primary = false;
        Bitpix = 0;
        Naxis = -1;
        AxesRead = 0;
        Pcount = 0;
        Gcount = 1;
        Elements = 1;
        At = End;
    }
}

// Takes the value of a keyword that decides the data's size. False where the card makes that
// size uncertain: such a keyword without an integer value, twice, or out of order, and random
// groups (GROUPS), whose size follows other rules.
bool PictureEnd::FitsCard(const uint8_t *Card)
{
    char Key[9];
    memcpy(Key, Card, 8);
    Key[8] = '\0';
    for (int i = 7; i >= 0 && Key[i] == ' '; i--)
        Key[i] = '\0';
    const bool Axis = !strncmp(Key, "NAXIS", 5) && Key[5];
    if (!Axis && strcmp(Key, "BITPIX") && strcmp(Key, "NAXIS") && strcmp(Key, "PCOUNT") &&
        strcmp(Key, "GCOUNT"))
        return strcmp(Key, "GROUPS") != 0;
    if (Card[8] != '=' || Card[9] != ' ')
        return false;
    size_t i = 10;
    while (i < 80 && Card[i] == ' ')
        i++;
    const bool Negative = i < 80 && Card[i] == '-';
    if (i < 80 && (Card[i] == '-' || Card[i] == '+'))
        i++;
    int64_t Number = 0;
    const size_t Digits = i;
    for (; i < 80 && IsDigit(Card[i]); i++) {
        if (Number > ((int64_t)1 << 50))
            return false;
        Number = 10 * Number + (Card[i] - '0');
    }
    if (i == Digits)
        return false;
    while (i < 80 && Card[i] == ' ')
        i++;
    if (i < 80 && Card[i] != '/')
        return false;
    if (Negative)
        Number = -Number;
    if (Axis) {
        int64_t n = 0;
        for (const char *c = Key + 5; *c; c++) {
            if (!IsDigit((uint8_t)*c))
                return false;
            n = 10 * n + (*c - '0');
        }
        if (n != AxesRead + 1 || Number < 0)
            return false;
        AxesRead++;
        // Far beyond any stream this reads; the product stays within 64 bits.
        if (Number != 0 && Elements > ((uint64_t)1 << 40) / (uint64_t)Number)
            return false;
        Elements *= (uint64_t)Number;
        return true;
    }
    int64_t *Field = !strcmp(Key, "BITPIX") ? &Bitpix
                     : !strcmp(Key, "NAXIS")  ? &Naxis
                     : !strcmp(Key, "PCOUNT") ? &Pcount
                                              : &Gcount;
    // Seen before: the defaults are not values a header gives twice over.
    const bool Again = Field == &Bitpix ? Bitpix != 0 : Field == &Naxis ? Naxis != -1 : false;
    if (Again)
        return false;
    *Field = Number;
    return true;
}

