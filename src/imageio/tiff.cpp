// TIFF through libtiff. What the file says about itself besides its pixels is tiff_metadata.cpp's.
#include "internal.h"

#include "basic.h"
#include "codec_messages.h"
#include "tiff_metadata.h"

#include "outputfile.h"

#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

namespace {

struct TiffCloser {
    void operator()(TIFF *Tif) const { TIFFClose(Tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// libtiff's input procedures over a stdio stream, which stays the caller's: closing the TIFF
// handle leaves it open. The library reads through these only (no memory mapping).
tmsize_t StreamRead(thandle_t Handle, void *Buffer, tmsize_t Size)
{
    if (Size <= 0)
        return 0;
    return (tmsize_t)fread(Buffer, 1, (size_t)Size, (FILE *)Handle);
}

tmsize_t StreamWrite(thandle_t, void *, tmsize_t)
{
    return -1;
}

// Offsets come as unsigned 64-bit values; one that does not survive the trip to off_t is refused,
// as libtiff's own file procedures do.
toff_t StreamSeek(thandle_t Handle, toff_t Offset, int Whence)
{
    FILE *File = (FILE *)Handle;
    const off_t Signed = (off_t)Offset;
    if ((toff_t)Signed != Offset || fseeko(File, Signed, Whence) != 0)
        return (toff_t)-1;
    const off_t Position = ftello(File);
    return Position < 0 ? (toff_t)-1 : (toff_t)Position;
}

int StreamClose(thandle_t)
{
    return 0;
}

toff_t StreamSize(thandle_t Handle)
{
    FILE *File = (FILE *)Handle;
    const off_t Here = ftello(File);
    if (Here < 0 || fseeko(File, 0, SEEK_END) != 0)
        return 0;
    const off_t End = ftello(File);
    if (fseeko(File, Here, SEEK_SET) != 0 || End < 0)
        return 0;
    return (toff_t)End;
}

int StreamMap(thandle_t, void **, toff_t *)
{
    return 0;
}

void StreamUnmap(thandle_t, void *, toff_t) {}

// The full-precision path's view of a directory: 16-bit unsigned, 8- or 16-bit signed or 32-bit
// float samples of gray or RGB, with or without alpha, contiguous or in separate planes, in strips
// or tiles.
struct SampleLayout {
    uint32_t Width, Height;
    uint16_t SamplesPerPixel;
    int Bytes;         // of a sample: 1, 2 or 4
    bool Float;        // 32-bit IEEE floats, else integers
    bool Signed;       // two's complement integers
    bool Separate;     // one plane per sample
    bool Invert;       // MinIsWhite
    int Colours;       // 1 or 3: the samples before the extra ones
    int AlphaSample;   // the extra sample that is alpha, or -1
    bool FlipX, FlipY; // how the stored rows and columns lie on the picture
};

// More samples to a pixel than any gray or RGB file with a few extra channels has.
const uint16_t MaxSamplesPerPixel = 16;
// A strip or tile may exceed the picture (tiles cover its edges), but not by more than this.
const int64_t ChunkSlackBytes = (int64_t)64 << 20;

// Whether the directory is one the full-precision path reads, and how. Everything else (palette,
// CMYK, YCbCr, other depths) goes through libtiff's RGBA interface, except signed samples, which
// that interface would take for unsigned ones.
bool GetSampleLayout(TIFF *T, uint32_t Width, uint32_t Height, SampleLayout *L)
{
    uint16_t Bits = 1, Format = SAMPLEFORMAT_UINT, Spp = 1, Planar = PLANARCONFIG_CONTIG;
    uint16_t Photometric = 0, Orientation = ORIENTATION_TOPLEFT, ExtraCount = 0;
    uint16_t *Extra = nullptr;
    TIFFGetFieldDefaulted(T, TIFFTAG_BITSPERSAMPLE, &Bits);
    TIFFGetFieldDefaulted(T, TIFFTAG_SAMPLEFORMAT, &Format);
    TIFFGetFieldDefaulted(T, TIFFTAG_SAMPLESPERPIXEL, &Spp);
    TIFFGetFieldDefaulted(T, TIFFTAG_PLANARCONFIG, &Planar);
    TIFFGetFieldDefaulted(T, TIFFTAG_ORIENTATION, &Orientation);
    if (!TIFFGetField(T, TIFFTAG_PHOTOMETRIC, &Photometric))
        return false;
    L->Float = Bits == 32 && Format == SAMPLEFORMAT_IEEEFP;
    L->Signed = (Bits == 8 || Bits == 16) && Format == SAMPLEFORMAT_INT;
    if (!L->Float && !L->Signed && !(Bits == 16 && Format == SAMPLEFORMAT_UINT))
        return false;
    L->Bytes = Bits / 8;
    L->Invert = Photometric == PHOTOMETRIC_MINISWHITE;
    if (Photometric == PHOTOMETRIC_MINISBLACK || (L->Invert && !L->Float))
        L->Colours = 1;
    else if (Photometric == PHOTOMETRIC_RGB)
        L->Colours = 3;
    else
        return false;
    if (Spp < L->Colours || Spp > MaxSamplesPerPixel)
        return false;
    TIFFGetField(T, TIFFTAG_EXTRASAMPLES, &ExtraCount, &Extra);
    const bool Alpha = Spp > L->Colours && ExtraCount > 0 && Extra &&
                       (Extra[0] == EXTRASAMPLE_ASSOCALPHA || Extra[0] == EXTRASAMPLE_UNASSALPHA);
    L->AlphaSample = Alpha ? L->Colours : -1;
    L->Width = Width;
    L->Height = Height;
    L->SamplesPerPixel = Spp;
    L->Separate = Planar == PLANARCONFIG_SEPARATE && Spp > 1;
    // Orientations 5 to 8 swap rows and columns; like libtiff's RGBA interface, which the 8-bit
    // path uses, only their flips are applied.
    const int Corner = Orientation >= 1 && Orientation <= 8 ? (Orientation - 1) % 4 : 0;
    L->FlipX = Corner == 1 || Corner == 2;
    L->FlipY = Corner == 2 || Corner == 3;
    return true;
}

// A sample as the picture holds it. Flipping the top bit of a two's complement sample adds
// 2^(n-1): the type's least value becomes 0 and its greatest the top of the unsigned range, so
// signed samples s stand for (s - min) / (max - min) like the unsigned ones. MinIsWhite then
// turns the scale round.
template <typename S> S PictureSample(S Stored, bool Signed, bool Invert)
{
    if constexpr (std::is_integral_v<S>) {
        const S Top = std::numeric_limits<S>::max();
        const S Value = Signed ? (S)(Stored ^ (S)(Top / 2 + 1)) : Stored;
        return Invert ? (S)(Top - Value) : Value;
    } else {
        return Stored; // MinIsWhite floats take the RGBA path's refusal
    }
}

// Copies one decoded strip or tile (ChunkWidth columns a row, PerPixel samples a pixel, the first
// of them sample First of the file's pixels) into the picture's channels. Columns x Rows pixels of
// it lie on the picture, from column X0 and row Y0 on.
template <typename S>
void PlaceChunk(Picture *Out, const SampleLayout &L, const S *Chunk, uint32_t ChunkWidth,
                int PerPixel, int First, uint32_t X0, uint32_t Y0, uint32_t Columns, uint32_t Rows)
{
    S *Data = (S *)Out->Data;
    for (int s = First; s < First + PerPixel; s++) {
        const int Channel = s < L.Colours ? s : s == L.AlphaSample ? L.Colours : -1;
        if (Channel < 0)
            continue;
        const bool Invert = L.Invert && s < L.Colours;
        for (uint32_t r = 0; r < Rows; r++) {
            const uint32_t y = L.FlipY ? L.Height - 1 - (Y0 + r) : Y0 + r;
            const S *In = Chunk + (size_t)r * ChunkWidth * PerPixel + (s - First);
            for (uint32_t c = 0; c < Columns; c++, In += PerPixel) {
                const uint32_t x = L.FlipX ? L.Width - 1 - (X0 + c) : X0 + c;
                Data[((size_t)y * L.Width + x) * (size_t)Out->Channels + (size_t)Channel] =
                    PictureSample(*In, L.Signed, Invert);
            }
        }
    }
}

// Reads every strip or tile of the wanted samples into Out (already allocated).
int ReadSampleChunks(TIFF *T, const SampleLayout &L, Picture *Out)
{
    const bool Tiled = TIFFIsTiled(T) != 0;
    uint32_t ChunkWidth = L.Width, ChunkHeight = L.Height;
    if (Tiled) {
        TIFFGetField(T, TIFFTAG_TILEWIDTH, &ChunkWidth);
        TIFFGetField(T, TIFFTAG_TILELENGTH, &ChunkHeight);
    } else {
        uint32_t RowsPerStrip = L.Height;
        TIFFGetFieldDefaulted(T, TIFFTAG_ROWSPERSTRIP, &RowsPerStrip);
        ChunkHeight = RowsPerStrip < L.Height ? RowsPerStrip : L.Height;
    }
    const int PerPixel = L.Separate ? 1 : L.SamplesPerPixel;
    const int64_t Bytes = L.Bytes;
    const int64_t ChunkBytes = Tiled ? (int64_t)TIFFTileSize64(T) : (int64_t)TIFFStripSize64(T);
    const int64_t Needed = (int64_t)ChunkWidth * ChunkHeight * PerPixel * Bytes;
    const int64_t PictureBytes = (int64_t)L.Width * L.Height * L.SamplesPerPixel * Bytes;
    if (ChunkWidth == 0 || ChunkHeight == 0 || ChunkBytes < Needed ||
        ChunkBytes > PictureBytes + ChunkSlackBytes) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "TIFF strips or tiles do not fit the image.\n");
        return 0;
    }
    MallocPtr<uint8_t> Chunk((uint8_t *)MallocWithErrorMessage((size_t)ChunkBytes));
    if (!Chunk)
        return 0;
    const int Planes = L.Separate ? L.SamplesPerPixel : 1;
    for (int Plane = 0; Plane < Planes; Plane++) {
        if (L.Separate && Plane >= L.Colours && Plane != L.AlphaSample)
            continue;
        for (uint32_t Y0 = 0; Y0 < L.Height; Y0 += ChunkHeight) {
            const uint32_t Rows = L.Height - Y0 < ChunkHeight ? L.Height - Y0 : ChunkHeight;
            for (uint32_t X0 = 0; X0 < L.Width; X0 += ChunkWidth) {
                const uint32_t Columns = L.Width - X0 < ChunkWidth ? L.Width - X0 : ChunkWidth;
                const tmsize_t Got =
                    Tiled ? TIFFReadEncodedTile(T, TIFFComputeTile(T, X0, Y0, 0, (uint16_t)Plane),
                                                Chunk.get(), (tmsize_t)ChunkBytes)
                          : TIFFReadEncodedStrip(T, TIFFComputeStrip(T, Y0, (uint16_t)Plane),
                                                 Chunk.get(), (tmsize_t)ChunkBytes);
                if (Got < (tmsize_t)((Tiled ? ChunkHeight : Rows) * ChunkWidth * PerPixel * Bytes)) {
                    Fail(KELVO_ERROR_UNREADABLE_FILE, "Error reading TIFF data.\n");
                    return 0;
                }
                const int First = L.Separate ? Plane : 0;
                if (L.Float)
                    PlaceChunk(Out, L, (const float *)Chunk.get(), ChunkWidth, PerPixel, First, X0,
                               Y0, Columns, Rows);
                else if (L.Bytes == 2)
                    PlaceChunk(Out, L, (const uint16_t *)Chunk.get(), ChunkWidth, PerPixel, First,
                               X0, Y0, Columns, Rows);
                else
                    PlaceChunk(Out, L, Chunk.get(), ChunkWidth, PerPixel, First, X0, Y0, Columns,
                               Rows);
            }
        }
    }
    return 1;
}

int ReadTiffSamples(TIFF *T, const SampleLayout &L, Picture *Out)
{
    const int Channels = L.Colours + (L.AlphaSample >= 0 ? 1 : 0);
    const SampleType Type = L.Float ? SampleType::F32 : L.Bytes == 2 ? SampleType::U16 : SampleType::U8;
    if (!AllocPicture(Out, L.Width, L.Height, Channels, Type,
                      L.Float ? 1 : L.Bytes == 2 ? 65535 : 255))
        return 0;
    if (!ReadSampleChunks(T, L, Out)) {
        free(ReleasePicture(Out));
        return 0;
    }
    return 1;
}

// The 8-bit path: libtiff's RGBA interface, whatever the file holds.
int ReadTiffRgba(TIFF *T, uint32_t W, uint32_t H, Picture *Out)
{
    MallocPtr<uint8_t> Rgba(AllocRgba(W, H));
    if (!Rgba)
        return 0;
    // A layout the interface cannot handle is refused in its own words by the read below; asked
    // first, it tells that cause from damaged data, without a message of its own.
    char Refusal[1024];
    if (!TIFFRGBAImageOK(T, Refusal))
        SetStatus(KELVO_ERROR_UNSUPPORTED_FORMAT);
    if (!TIFFReadRGBAImageOriented(T, W, H, (uint32_t *)Rgba.get(), ORIENTATION_TOPLEFT, 1))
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
    AdoptRgba(Out, Rgba.release(), (int)W, (int)H);
    return 1;
}

// Float files have no 8-bit path (the RGBA interface refuses them), and signed files none that
// reads them right, so they are read at full precision whatever the caller wants; 16-bit unsigned
// files only when the caller wants floats.
int ReadTiffInto(Picture *Out, FILE *File, const char *Name, bool Deep)
{
    // The header is read from where the stream stands, the directories from absolute offsets.
    if (fseeko(File, 0, SEEK_SET) != 0) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "TIFF data needs a stream that can seek.\n");
        return 0;
    }
    // "m": no memory mapping, which these procedures do not offer.
    TiffPtr Tif(TIFFClientOpenExt(Name ? Name : "", "rm", (thandle_t)File, StreamRead, StreamWrite,
                                  StreamSeek, StreamClose, StreamSize, StreamMap, StreamUnmap,
                                  TiffMessageOptions(false).get()));
    if (!Tif) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "TIFFOpen failed to open file.\n");
        return 0;
    }
    TIFFSetDirectory(Tif.get(), 0);
    uint32_t W = 0, H = 0;
    TIFFGetField(Tif.get(), TIFFTAG_IMAGEWIDTH, &W);
    TIFFGetField(Tif.get(), TIFFTAG_IMAGELENGTH, &H);
    if (!CheckImageSize(W, H))
        return 0;
    SampleLayout L;
    const bool Samples = GetSampleLayout(Tif.get(), W, H, &L);
    int Read = 0;
    uint16_t Format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(Tif.get(), TIFFTAG_SAMPLEFORMAT, &Format);
    if (Samples && (Deep || L.Float || L.Signed))
        Read = ReadTiffSamples(Tif.get(), L, Out);
    else if (!Samples && Format == SAMPLEFORMAT_INT)
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT,
             "TIFF files of signed samples are read only as 8- or 16-bit gray or RGB.\n");
    else
        Read = ReadTiffRgba(Tif.get(), W, H, Out);
    if (Read)
        RecordTiffMetadata(Tif.get(), File, Out->Found, Name ? Name : "");
    return Read;
}

// libtiff closes the descriptor it is given; the stream keeps its own for the caller's fsync and
// close, and both share one file position.
TIFF *OpenTiffWriter(FILE *File, const char *Name)
{
    if (fflush(File) != 0) {
        SetStatus(KELVO_ERROR_IO);
        return nullptr;
    }
    const int Fd = dup(fileno(File));
    TIFF *Tif = Fd >= 0 ? TIFFFdOpenExt(Fd, Name, "w", TiffMessageOptions(true).get()) : nullptr;
    if (!Tif) {
        if (Fd >= 0)
            close(Fd);
        Fail(KELVO_ERROR_IO, "TIFFOpen failed to open file.\n");
    }
    return Tif;
}

// The whole picture as one strip, and the directory written where a failure still shows
// (TIFFClose cannot report one). libtiff may change Data (predictors, byte swapping).
int WriteTiffStrip(TIFF *T, void *Data, int64_t Width, int64_t Height, int64_t Channels,
                   int64_t SampleBytes)
{
    size_t Bytes;
    if (!CheckedSize(&Bytes, Width, Height, Channels, SampleBytes) || Bytes > (size_t)INT64_MAX ||
        TIFFWriteEncodedStrip(T, 0, Data, (tmsize_t)Bytes) < 0 || !TIFFFlush(T)) {
        Fail(KELVO_ERROR_IO, "Error writing data to file.\n");
        return 0;
    }
    return 1;
}

// Gray samples (and alpha) as red, green and blue (and alpha): an RGB profile describes those.
// Without the memory for them the picture stays as it is.
void WidenToColour(Picture *In)
{
    const int From = In->Channels, To = From + 2;
    const size_t Sample = SampleBytes(In->Type), Pixels = (size_t)In->Width * In->Height;
    size_t Bytes;
    uint8_t *Wide = CheckedSize(&Bytes, In->Width, In->Height, To, (int64_t)Sample)
                        ? (uint8_t *)malloc(Bytes) : nullptr;
    if (!Wide)
        return;
    const uint8_t *Narrow = (const uint8_t *)In->Data;
    for (size_t i = 0; i < Pixels; i++) {
        const uint8_t *Pixel = Narrow + i * From * Sample;
        uint8_t *Out = Wide + i * To * Sample;
        for (int c = 0; c < 3; c++)
            memcpy(Out + c * Sample, Pixel, Sample);
        if (From == 2)
            memcpy(Out + 3 * Sample, Pixel + Sample, Sample);
    }
    free(In->Data);
    In->Data = Wide;
    In->Channels = To;
}

// 16-bit unsigned or 32-bit float samples of one to four channels, LZW with the predictor that
// suits the samples. A gray picture whose kept profile is an RGB one is written as RGB, so that
// the profile stays with it.
int WriteTiffSamples(Picture *In, FILE *File, const char *Name)
{
    if (In->Type == SampleType::U8 || In->Channels < 1 || In->Channels > 4)
        return 0;
    if (In->Channels <= 2 && ProfileIsFor(In->Keep, ICC_RGB))
        WidenToColour(In);
    const ExifSetPtr Exif(ExifOfRecord(In->Keep, Name));
    ExifPlace Place = {Exif.get(), 0, 0};
    TiffPtr Tif(OpenTiffWriter(File, Name));
    if (!Tif || !WriteExifDirectories(Tif.get(), &Place, Name))
        return 0;
    TIFF *T = Tif.get();
    const bool Float = In->Type == SampleType::F32;
    const bool Alpha = In->Channels % 2 == 0;
    uint16_t ExtraSamples[1] = {EXTRASAMPLE_UNASSALPHA};
    if (!(TIFFSetField(T, TIFFTAG_IMAGEWIDTH, (uint32_t)In->Width) == 1 &&
          TIFFSetField(T, TIFFTAG_IMAGELENGTH, (uint32_t)In->Height) == 1 &&
          TIFFSetField(T, TIFFTAG_SAMPLESPERPIXEL, In->Channels) == 1 &&
          TIFFSetField(T, TIFFTAG_PHOTOMETRIC,
                       In->Channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) == 1 &&
          (!Alpha || TIFFSetField(T, TIFFTAG_EXTRASAMPLES, 1, ExtraSamples) == 1) &&
          TIFFSetField(T, TIFFTAG_BITSPERSAMPLE, Float ? 32 : 16) == 1 &&
          TIFFSetField(T, TIFFTAG_SAMPLEFORMAT, Float ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT) == 1 &&
          TIFFSetField(T, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
          TIFFSetField(T, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
          TIFFSetField(T, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
          TIFFSetField(T, TIFFTAG_PREDICTOR,
                       Float ? PREDICTOR_FLOATINGPOINT : PREDICTOR_HORIZONTAL) == 1)) {
        Fail(KELVO_ERROR_IO, "TIFFSetField failed.\n");
        return 0;
    }
    SetKeptTagsOrWarn(T, In->Keep, In->Channels >= 3, Place, Name);
    return WriteTiffStrip(T, In->Data, In->Width, In->Height, In->Channels, Float ? 4 : 2);
}

// The RGBA buffer, with what Keep holds (null: nothing). The file is RGB whatever the picture, so a
// gray profile is left out.
int WriteTiffRgba(const uint8_t *Image, int Width, int Height, FILE *File, const char *Name,
                  const KelvoMetadata *Keep)
{
    if (!Image)
        return 0;
    const ExifSetPtr Exif(ExifOfRecord(Keep, Name));
    ExifPlace Place = {Exif.get(), 0, 0};
    TiffPtr Tif(OpenTiffWriter(File, Name));
    if (!Tif || !WriteExifDirectories(Tif.get(), &Place, Name))
        return 0;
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
        Fail(KELVO_ERROR_IO, "TIFFSetField failed.\n");
        return 0;
    }
    SetKeptTagsOrWarn(T, Keep, true, Place, Name);
    // With 8-bit samples, no predictor and no byte swapping libtiff encodes from the buffer
    // without changing it, so handing it over without const is safe.
    return WriteTiffStrip(T, const_cast<uint8_t *>(Image), Width, Height, 4, 1);
}

} // namespace

int ReadTiff(uint8_t **Image, int *Width, int *Height, const char *FileName)
{
    *Image = nullptr;
    *Width = *Height = 0;
    FilePtr File(fopen(FileName, "rb"));
    if (!File) {
        Fail(OpenFailure(errno), "Unable to open file \"%s\".\n", FileName);
        return 0;
    }
    FILE *Input = SeekableInput(File.get(), FileName);
    if (!Input)
        return 0;
    FilePtr Buffered(Input != File.get() ? Input : nullptr);
    return ReadTiffStream(Image, Width, Height, Input, FileName);
}

int ReadTiffStream(uint8_t **Image, int *Width, int *Height, FILE *File, const char *Name)
{
    Picture P;
    return HandOverRgba(&P, ReadTiffInto(&P, File, Name, false), Image, Width, Height);
}

int WriteTiffStream(const uint8_t *Image, int Width, int Height, FILE *File, const char *Name)
{
    return WriteTiffRgba(Image, Width, Height, File, Name, nullptr);
}

int WriteTiff(const uint8_t *Image, int Width, int Height, const char *FileName)
{
    if (!Image)
        return 0;
    OutputFile Out;
    if (!OutputFileOpen(&Out, FileName))
        return 0;
    if (!WriteTiffStream(Image, Width, Height, Out.Stream, FileName)) {
        OutputFileAbort(&Out);
        return 0;
    }
    return OutputFileCommit(&Out);
}

namespace {

bool ProbeTiff(uint32_t Head)
{
    return Head == 0x002A4949 || Head == 0x2A004D4D; // "II" 42, "MM" 42
}

int WriteTiffPicture(Picture *In, FILE *File, const char *Name, int)
{
    if (IsRgba(*In))
        return WriteTiffRgba((const uint8_t *)In->Data, In->Width, In->Height, File, Name, In->Keep);
    return WriteTiffSamples(In, File, Name);
}

} // namespace

const CodecFunctions TiffCodec = {ProbeTiff, ReadTiffInto, WriteTiffPicture};
