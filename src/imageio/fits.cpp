// FITS through cfitsio: reading the 2-D image of the primary HDU or of the first extension (or a
// cube of three planes, as colour), BITPIX 8, 16, 32, -32 and -64 with BZERO and BSCALE applied;
// writing BITPIX -32. FITS counts rows from the bottom of the picture.
//
// The 0..1 scale: integer data is divided by the largest physical value (BZERO + BSCALE x stored)
// its type holds: 255 for BITPIX 8, 65535 for unsigned 16-bit data (BITPIX 16 with BZERO 32768),
// 32767 for plain BITPIX 16, and so on; floating-point data is taken as it stands, unscaled.
// Missing pixels, those of integer data equal to BLANK and the NaN of float data, are NaN.
//
// The header cards kept with the picture (fits_cards.h) are those of the HDU the image is read
// from, the primary one or the first extension; the writer puts them in its primary header.
#include "internal.h"

#include "basic.h"
#include "fits_cards.h"

#include <fitsio.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace {

struct FitsCloser {
    void operator()(fitsfile *Fits) const
    {
        int Status = 0;
        fits_close_file(Fits, &Status);
    }
};
using FitsPtr = std::unique_ptr<fitsfile, FitsCloser>;

// cfitsio reads from memory only, so the file is read whole, up to more than the largest picture
// the reader accepts needs: a MAX_IMAGE_SIZE square of three planes of doubles, 2.4 GB.
const uint64_t MaxFitsBytes = (uint64_t)1 << 32;
const int MaxAxes = 999; // the standard's limit on NAXIS
const int64_t BlockBytes = 2880;

// Reports cfitsio's status and forgets the messages it keeps, which nobody reads. Code is the
// cause recorded: KELVO_ERROR_UNREADABLE_FILE for a read, KELVO_ERROR_IO for a write; a status
// of failed allocation records that instead.
int FitsFailed(int Status, KelvoStatus Code)
{
    char Text[FLEN_STATUS];
    fits_get_errstatus(Status, Text);
    Fail(Status == MEMORY_ALLOCATION ? KELVO_ERROR_OUT_OF_MEMORY : Code, "FITS error: %s.\n", Text);
    fits_clear_errmsg();
    return 0;
}

int FitsReadFailed(int Status)
{
    return FitsFailed(Status, KELVO_ERROR_UNREADABLE_FILE);
}

// How stored samples become the picture's: kept as bytes or unsigned 16-bit samples where the
// scaling is the usual one for them, else physical values divided by Divisor as floats.
struct FitsScale {
    SampleType Type;
    uint32_t MaxValue;
    int CfitsioType; // what cfitsio is asked to deliver
    double Divisor;
    bool Blank; // integer data with a BLANK value: those pixels are missing, delivered as NaN
};

// The largest physical value a stored integer type holds, or the magnitude of the smallest when
// every value is negative; 0 when BSCALE maps every value to one.
double IntegerDivisor(int Bitpix, double Zero, double Scale)
{
    const double Low = Bitpix == 8 ? 0 : -std::ldexp(1.0, Bitpix - 1);
    const double High = Bitpix == 8 ? 255 : std::ldexp(1.0, Bitpix - 1) - 1;
    const double A = Zero + Scale * Low, B = Zero + Scale * High;
    const double Top = A > B ? A : B, Bottom = A > B ? B : A;
    return Top > 0 ? Top : -Bottom;
}

// A keyword's value, or Default where the header lacks it.
int ReadKeyOr(fitsfile *Fits, const char *Key, double Default, double *Value)
{
    int Status = 0;
    if (fits_read_key(Fits, TDOUBLE, Key, Value, nullptr, &Status) == KEY_NO_EXIST) {
        fits_clear_errmsg();
        *Value = Default;
        return 1;
    }
    return Status ? FitsReadFailed(Status) : 1;
}

int GetFitsScale(fitsfile *Fits, int Bitpix, FitsScale *S)
{
    double Zero, Scale, Blank;
    const double NoBlank = -1.5; // no stored integer is this
    if (!ReadKeyOr(Fits, "BZERO", 0, &Zero) || !ReadKeyOr(Fits, "BSCALE", 1, &Scale) ||
        !ReadKeyOr(Fits, "BLANK", NoBlank, &Blank))
        return 0;
    // Missing pixels need a value that says so, which only floats have. The float path gives
    // the other pixels of bytes and unsigned 16-bit data the same values as theirs: s / 255 and
    // s / 65535, rounded once.
    const bool Missing = Bitpix > 0 && Blank != NoBlank;
    if (Bitpix == BYTE_IMG && Zero == 0 && Scale == 1 && !Missing)
        *S = {SampleType::U8, 255, TBYTE, 1, false};
    else if (Bitpix == SHORT_IMG && Zero == 32768 && Scale == 1 && !Missing)
        *S = {SampleType::U16, 65535, TUSHORT, 1, false};
    else
        *S = {SampleType::F32, 1, TDOUBLE, Bitpix > 0 ? IntegerDivisor(Bitpix, Zero, Scale) : 1, Missing};
    if (!(S->Divisor > 0) || !std::isfinite(S->Divisor)) {
        Fail(KELVO_ERROR_UNREADABLE_FILE,
             "FITS scaling (BZERO %g, BSCALE %g) leaves no range of values.\n", Zero, Scale);
        return 0;
    }
    return 1;
}

// The primary HDU when it holds an image, else the first extension when that is an image.
int MoveToImage(fitsfile *Fits)
{
    int Status = 0, Naxis = 0, Type = IMAGE_HDU;
    if (fits_get_img_dim(Fits, &Naxis, &Status))
        return FitsReadFailed(Status);
    if (Naxis == 0 && fits_movabs_hdu(Fits, 2, &Type, &Status)) {
        fits_clear_errmsg();
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT, "FITS file holds no image.\n");
        return 0;
    }
    if (Type != IMAGE_HDU) {
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT,
             "FITS file holds no image in its primary HDU or first extension.\n");
        return 0;
    }
    // Tile-compressed images are tables that cfitsio presents as images; their decompressors are
    // more code than a hostile file should reach.
    if (fits_is_compressed_image(Fits, &Status)) {
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT, "Compressed FITS images are not supported.\n");
        return 0;
    }
    return Status ? FitsReadFailed(Status) : 1;
}

// Width, height and planes: a plane, or a cube of three; further axes must be of length 1.
int GetFitsSize(fitsfile *Fits, int *Bitpix, int64_t *Width, int64_t *Height, int *Planes)
{
    LONGLONG Axes[MaxAxes];
    for (LONGLONG &Length : Axes)
        Length = 1;
    int Naxis = 0, Status = 0;
    if (fits_get_img_paramll(Fits, MaxAxes, Bitpix, &Naxis, Axes, &Status))
        return FitsReadFailed(Status);
    bool Flat = Naxis >= 2 && Naxis <= MaxAxes;
    for (int i = 3; Flat && i < Naxis; i++)
        Flat = Axes[i] == 1;
    if (!Flat || (Axes[2] != 1 && Axes[2] != 3)) {
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT,
             "FITS image of %d axes is neither a plane nor a cube of three planes.\n", Naxis);
        return 0;
    }
    if (!CheckImageSize((uint64_t)Axes[0], (uint64_t)Axes[1]))
        return 0;
    *Width = Axes[0];
    *Height = Axes[1];
    *Planes = (int)Axes[2];
    return 1;
}

// Copies one FITS row of plane Plane into the picture's row y.
template <typename S, typename T>
void PlaceRow(Picture *Out, int y, int Plane, const T *Row, double Divisor)
{
    S *Samples = (S *)Out->Data + (size_t)y * Out->Width * Out->Channels + Plane;
    for (int x = 0; x < Out->Width; x++, Samples += Out->Channels) {
        if constexpr (std::is_same_v<S, float>)
            *Samples = (float)(Row[x] / Divisor);
        else
            *Samples = (S)Row[x];
    }
}

int ReadFitsRows(fitsfile *Fits, const FitsScale &S, Picture *Out)
{
    const size_t RowBytes = (size_t)Out->Width * (S.CfitsioType == TDOUBLE ? 8 : S.Type == SampleType::U16 ? 2 : 1);
    MallocPtr<uint8_t> Row((uint8_t *)MallocWithErrorMessage(RowBytes));
    if (!Row)
        return 0;
    for (int Plane = 0; Plane < Out->Channels; Plane++)
        for (int r = 0; r < Out->Height; r++) {
            // Elements counted from 1 over all axes, whatever their number.
            const LONGLONG First = 1 + ((LONGLONG)Plane * Out->Height + r) * Out->Width;
            int Status = 0, AnyNull = 0;
            double Missing = NAN;
            if (fits_read_img(Fits, S.CfitsioType, First, Out->Width, S.Blank ? &Missing : nullptr,
                              Row.get(), &AnyNull, &Status))
                return FitsReadFailed(Status);
            const int y = Out->Height - 1 - r;
            if (S.Type == SampleType::U8)
                PlaceRow<uint8_t>(Out, y, Plane, Row.get(), 1);
            else if (S.Type == SampleType::U16)
                PlaceRow<uint16_t>(Out, y, Plane, (const uint16_t *)Row.get(), 1);
            else
                PlaceRow<float>(Out, y, Plane, (const double *)Row.get(), S.Divisor);
        }
    return 1;
}

// Bytes is the whole file of FileBytes bytes, which Fits reads, and from which the cards of the
// image's header are taken.
int ReadFitsImage(fitsfile *Fits, const uint8_t *Bytes, uint64_t FileBytes, const char *Name,
                  Picture *Out)
{
    int Bitpix = 0, Planes = 0;
    int64_t Width = 0, Height = 0;
    FitsScale S;
    if (!MoveToImage(Fits) || !GetFitsSize(Fits, &Bitpix, &Width, &Height, &Planes) ||
        !GetFitsScale(Fits, Bitpix, &S))
        return 0;
    // The data must be there before its memory is allocated: both sides are at most
    // MAX_IMAGE_SIZE, so the product is far from overflowing.
    LONGLONG HeadStart = 0, DataStart = 0, DataEnd = 0;
    int Status = 0;
    if (fits_get_hduaddrll(Fits, &HeadStart, &DataStart, &DataEnd, &Status))
        return FitsReadFailed(Status);
    const uint64_t DataBytes = (uint64_t)Width * (uint64_t)Height * (uint64_t)Planes * (uint64_t)(Bitpix < 0 ? -Bitpix : Bitpix) / 8;
    if (DataStart < 0 || (uint64_t)DataStart + DataBytes > FileBytes) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "FITS file is truncated.\n");
        return 0;
    }
    if (!AllocPicture(Out, Width, Height, Planes, S.Type, S.MaxValue))
        return 0;
    if (!ReadFitsRows(Fits, S, Out)) {
        free(ReleasePicture(Out));
        return 0;
    }
    if (HeadStart >= 0 && HeadStart <= DataStart)
        RecordFitsCards(Out->Found, Bytes + HeadStart, (size_t)(DataStart - HeadStart), Name);
    return 1;
}

} // namespace

namespace {

// cfitsio's header parser overruns its own arrays on a header of more than a hundred axes, so
// the axis counts are read here first. No plane or cube needs more axes (those past the third
// must have length 1) than the two-digit NAXISn keywords name.
const int64_t MaxAxesRead = 99;

// Whether the header that starts at Start (cards of 80 characters up to END) gives NAXIS as an
// integer, into *Naxis (cfitsio refuses a header that does not). *Next receives where the
// header's blocks end.
bool HeaderAxes(const uint8_t *Bytes, size_t Size, size_t Start, int64_t *Naxis, size_t *Next)
{
    const size_t CardBytes = 80;
    bool Found = false;
    size_t At = Start;
    for (; At + CardBytes <= Size; At += CardBytes) {
        const char *Card = (const char *)Bytes + At;
        if (!memcmp(Card, "END     ", 8))
            break;
        if (memcmp(Card, "NAXIS   = ", 10) != 0)
            continue;
        size_t i = 10;
        while (i < CardBytes && Card[i] == ' ')
            i++;
        const int64_t Sign = i < CardBytes && Card[i] == '-' ? -1 : 1;
        if (i < CardBytes && (Card[i] == '-' || Card[i] == '+'))
            i++;
        int64_t Value = 0;
        const size_t Digits = i;
        while (i < CardBytes && Card[i] >= '0' && Card[i] <= '9' && Value <= 999999)
            Value = 10 * Value + (Card[i++] - '0');
        Found = i > Digits;
        *Naxis = Sign * Value;
    }
    *Next = (At + CardBytes + BlockBytes - 1) / BlockBytes * BlockBytes;
    return Found;
}

// The headers cfitsio is to parse: the primary one, and when that holds no data the first
// extension's, which MoveToImage reads then. 0 with the message when one gives more axes than
// any picture this reader takes, or fewer than none.
int AxesWithinReach(const uint8_t *Bytes, size_t Size)
{
    size_t Next = 0;
    int64_t Naxis = 0;
    bool Found = HeaderAxes(Bytes, Size, 0, &Naxis, &Next);
    if (Found && Naxis == 0)
        Found = HeaderAxes(Bytes, Size, Next, &Naxis, &Next);
    if (!Found || (Naxis >= 0 && Naxis <= MaxAxesRead))
        return 1;
    Fail(KELVO_ERROR_UNSUPPORTED_FORMAT,
         "FITS image of %lld axes is neither a plane nor a cube of three planes.\n", (long long)Naxis);
    return 0;
}

bool ProbeFits(uint32_t Head)
{
    return Head == 0x504D4953; // "SIMP", of the first keyword, SIMPLE
}

int ReadFitsPicture(Picture *Out, FILE *File, const char *Name, bool)
{
    uint8_t *Bytes = nullptr;
    size_t Size = 0;
    const size_t Limit = MaxFitsBytes < SIZE_MAX ? (size_t)MaxFitsBytes : SIZE_MAX - 1;
    const int Read = fseeko(File, 0, SEEK_SET) == 0 ? ReadToEnd(File, nullptr, 0, Limit, Name, &Bytes, &Size) : 0;
    if (Read == 0)
        SetStatus(KELVO_ERROR_UNREADABLE_FILE);
    if (Read < 0)
        Fail(KELVO_ERROR_TOO_LARGE, "FITS file is longer than %llu bytes.\n",
             (unsigned long long)Limit);
    if (Read <= 0)
        return 0;
    MallocPtr<uint8_t> Memory(Bytes);
    if (!AxesWithinReach(Bytes, Size))
        return 0;
    // cfitsio reads whole blocks even from memory, past the end of a file that ends inside one:
    // it gets the file padded with zeros to a whole block (the data still has to be in the file).
    const size_t Padded = Size + (BlockBytes - Size % BlockBytes) % BlockBytes;
    if (Padded != Size) {
        uint8_t *Larger = (uint8_t *)ReallocWithErrorMessage(Memory.release(), Padded);
        if (!Larger)
            return 0;
        Memory.reset(Larger);
        memset(Larger + Size, 0, Padded - Size);
    }
    // A fixed name: cfitsio reads extended syntax (extensions, filters) from the one it is given.
    void *Buffer = Memory.get();
    size_t BufferSize = Padded;
    fitsfile *Opened = nullptr;
    int Status = 0;
    if (fits_open_memfile(&Opened, "input", READONLY, &Buffer, &BufferSize, 0, nullptr, &Status)) {
        if (Opened)
            fits_close_file(Opened, &Status);
        return FitsReadFailed(Status);
    }
    FitsPtr Fits(Opened);
    return ReadFitsImage(Fits.get(), Memory.get(), Size, Name ? Name : "", Out);
}

// The header cfitsio wrote, of Size bytes at Written, with the kept Cards in place of the comments
// it adds of itself (which a file read and written again would otherwise gather): its cards
// before END but those comments, then Cards, END and blanks to the end of the block. Throws
// std::bad_alloc.
std::string HeaderWithCards(const char *Written, size_t Size, const std::string &Cards)
{
    std::string Header;
    for (size_t At = 0; At + FitsCardBytes <= Size; At += FitsCardBytes) {
        const char *Card = Written + At;
        if (!memcmp(Card, "END     ", 8))
            break;
        if (memcmp(Card, "COMMENT ", 8) != 0)
            Header.append(Card, FitsCardBytes);
    }
    Header += Cards;
    Header += "END";
    Header.append(FitsCardBytes - 3, ' ');
    Header.append((BlockBytes - Header.size() % BlockBytes) % BlockBytes, ' ');
    return Header;
}

// BITPIX -32: a plane for gray, a cube of three for colour; alpha, which FITS lacks, is left out.
// cfitsio writes into memory, which then goes to the file, with the header cards kept (In->Keep)
// after those of the layout.
int WriteFitsPicture(Picture *In, FILE *File, const char *Name, int)
{
    if (In->Type != SampleType::F32 || In->Channels < 1 || In->Channels > 4)
        return 0;
    const int Planes = In->Channels <= 2 ? 1 : 3;
    size_t DataBytes;
    if (!CheckedSize(&DataBytes, In->Width, In->Height, Planes, 4)) {
        SetStatus(KELVO_ERROR_TOO_LARGE);
        return 0;
    }
    const size_t Padded = (DataBytes + BlockBytes - 1) / BlockBytes * BlockBytes;
    // One block of header and the data: what cfitsio writes for a new image, so that it need not
    // grow the block.
    void *Buffer = MallocWithErrorMessage(BlockBytes + Padded);
    size_t BufferSize = BlockBytes + Padded;
    if (!Buffer)
        return 0;
    fitsfile *Created = nullptr;
    int Status = 0;
    fits_create_memfile(&Created, &Buffer, &BufferSize, BlockBytes, realloc, &Status);
    LONGLONG Axes[3] = {In->Width, In->Height, 3};
    LONGLONG HeadStart = 0, DataStart = 0, DataEnd = 0;
    MallocPtr<float> Row((float *)MallocWithErrorMessage((size_t)In->Width * sizeof(float)));
    if (!Row)
        Status = MEMORY_ALLOCATION;
    fits_create_imgll(Created, FLOAT_IMG, Planes == 1 ? 2 : 3, Axes, &Status);
    const float *Samples = (const float *)In->Data;
    for (int Plane = 0; Plane < Planes && !Status; Plane++)
        for (int r = 0; r < In->Height && !Status; r++) {
            const float *From = Samples + (size_t)(In->Height - 1 - r) * In->Width * In->Channels + Plane;
            for (int x = 0; x < In->Width; x++, From += In->Channels)
                Row.get()[x] = *From;
            LONGLONG First[3] = {1, r + 1, Plane + 1};
            fits_write_pixll(Created, TFLOAT, First, In->Width, Row.get(), &Status);
        }
    fits_get_hduaddrll(Created, &HeadStart, &DataStart, &DataEnd, &Status);
    const int Written = Status;
    Status = 0;
    if (Created)
        fits_close_file(Created, &Status);
    MallocPtr<void> Memory(Buffer);
    if (Written || Status)
        return FitsFailed(Written ? Written : Status, KELVO_ERROR_IO);
    if ((size_t)DataStart + Padded > BufferSize) {
        Fail(KELVO_ERROR_IO, "Error during write to file.\n");
        return 0;
    }
    const char *Bytes = (const char *)Buffer;
    std::string Header;
    bool Kept = false;
    if (In->Keep) {
        try {
            const std::string Cards = WritableFitsCards(In->Keep, Name ? Name : "", &Kept);
            if (Kept)
                Header = HeaderWithCards(Bytes, (size_t)DataStart, Cards);
        } catch (const std::bad_alloc &) {
            Kept = false;
            WarningMessage("Warning: out of memory; the FITS header cards are left out of \"%s\".\n",
                           Name ? Name : "");
        }
    }
    const char *Head = Kept ? Header.data() : Bytes;
    const size_t HeadBytes = Kept ? Header.size() : (size_t)DataStart;
    if (fwrite(Head, 1, HeadBytes, File) != HeadBytes ||
        fwrite(Bytes + DataStart, 1, Padded, File) != Padded || fflush(File) != 0) {
        Fail(KELVO_ERROR_IO, "Error during write to file.\n");
        return 0;
    }
    return 1;
}

} // namespace

const CodecFunctions FitsCodec = {ProbeFits, ReadFitsPicture, WriteFitsPicture};
