// TIFF through libtiff.
#include "internal.h"

#include "basic.h"
#include "codec_messages.h"

#include "outputfile.h"

#include <tiffio.h>
#include <unistd.h>

#include <cstring>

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

bool HostIsLittleEndian()
{
    const uint32_t One = 1;
    uint8_t First;
    memcpy(&First, &One, 1);
    return First == 1;
}

} // namespace

int ReadTiff(uint8_t **Image, int *Width, int *Height, const char *FileName)
{
    *Image = nullptr;
    *Width = *Height = 0;
    FilePtr File(fopen(FileName, "rb"));
    if (!File) {
        ErrorMessage("Unable to open file \"%s\".\n", FileName);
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
    *Image = nullptr;
    *Width = *Height = 0;
    // The header is read from where the stream stands, the directories from absolute offsets.
    if (fseeko(File, 0, SEEK_SET) != 0) {
        ErrorMessage("TIFF data needs a stream that can seek.\n");
        return 0;
    }
    // "m": no memory mapping, which these procedures do not offer.
    TiffPtr Tif(TIFFClientOpenExt(Name ? Name : "", "rm", (thandle_t)File, StreamRead, StreamWrite,
                                  StreamSeek, StreamClose, StreamSize, StreamMap, StreamUnmap,
                                  TiffMessageOptions().get()));
    if (!Tif) {
        ErrorMessage("TIFFOpen failed to open file.\n");
        return 0;
    }
    TIFFSetDirectory(Tif.get(), 0);
    uint32_t W = 0, H = 0;
    TIFFGetField(Tif.get(), TIFFTAG_IMAGEWIDTH, &W);
    TIFFGetField(Tif.get(), TIFFTAG_IMAGELENGTH, &H);
    if (!CheckImageSize(W, H))
        return 0;
    MallocPtr<uint8_t> Rgba(AllocRgba(W, H));
    if (!Rgba)
        return 0;
    if (!TIFFReadRGBAImageOriented(Tif.get(), W, H, (uint32_t *)Rgba.get(), ORIENTATION_TOPLEFT, 1))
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
    *Image = Rgba.release();
    *Width = (int)W;
    *Height = (int)H;
    return 1;
}

int WriteTiffStream(const uint8_t *Image, int Width, int Height, FILE *File, const char *Name)
{
    if (!Image || fflush(File) != 0)
        return 0;
    // libtiff closes the descriptor it is given; the stream keeps its own for the caller's fsync
    // and close, and both share one file position.
    const int Fd = dup(fileno(File));
    TiffPtr Tif(Fd >= 0 ? TIFFFdOpenExt(Fd, Name, "w", TiffMessageOptions().get()) : nullptr);
    if (!Tif) {
        if (Fd >= 0)
            close(Fd);
        ErrorMessage("TIFFOpen failed to open file.\n");
        return 0;
    }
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
        ErrorMessage("TIFFSetField failed.\n");
        return 0;
    }
    size_t Bytes;
    // With 8-bit samples, no predictor and no byte swapping libtiff encodes from the buffer
    // without changing it, so handing it over without const is safe.
    if (!CheckedSize(&Bytes, Width, Height, 4) || Bytes > (size_t)INT64_MAX ||
        TIFFWriteEncodedStrip(T, 0, const_cast<uint8_t *>(Image), (tmsize_t)Bytes) < 0) {
        ErrorMessage("Error writing data to file.\n");
        return 0;
    }
    // TIFFClose cannot report a failure, so the directory is written here where one shows.
    if (!TIFFFlush(T)) {
        ErrorMessage("Error writing data to file.\n");
        return 0;
    }
    return 1;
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
