// The contract between the image I/O frame (dispatch.cpp) and its codecs, and the helpers they
// share. Private to the image I/O module: nothing outside src/imageio/ includes this header.
#ifndef KELVO_IMAGEIO_INTERNAL_H
#define KELVO_IMAGEIO_INTERNAL_H

#include "codecs.h"
#include "handles.h"
#include "imageio.h"
#include "metadata.h"
#include "status.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

// The bytes from where File stands to its end, or -1 when the stream cannot tell.
int64_t RemainingBytes(FILE *File);

// The cause of a failed fopen from its errno: a name (or a directory on its path) that is not
// there, or a file that is there but cannot be opened (permissions, too many open files, ...).
inline KelvoStatus OpenFailure(int Error)
{
    return Error == ENOENT || Error == ENOTDIR ? KELVO_ERROR_FILE_NOT_FOUND
                                               : KELVO_ERROR_UNREADABLE_FILE;
}

// The one way the parsers of the program's own codecs (BMP, PNM) take bytes. A byte past the end
// reads as FF, the value getc's EOF leaves in a byte; callers test AtEnd() where a short file must
// fail (before each row, each RLE code, each number). A stream in error state counts as ended, so
// no decoder can spin on a failing stream. AtEnd() looks at the next byte rather than at the
// end-of-file flag: the flag is only raised by a read that failed, so a file ending exactly where
// a row starts would pass for one with a row of FF bytes.
struct ByteReader {
    FILE *File;
    bool HitEnd = false;

    explicit ByteReader(FILE *F) : File(F) {}
    uint8_t U8()
    {
        const int C = getc(File);
        if (C == EOF) {
            HitEnd = true;
            return 0xFF;
        }
        return (uint8_t)C;
    }
    uint16_t U16le()
    {
        const uint16_t Low = U8();
        return (uint16_t)(Low | (uint16_t)U8() << 8);
    }
    uint32_t U32le()
    {
        const uint32_t Low = U16le();
        return Low | (uint32_t)U16le() << 16;
    }
    void Skip(uint32_t Count)
    {
        while (Count-- > 0)
            U8();
    }
    // The next byte without taking it; EOF at the end and on a stream in error state.
    int Peek() const
    {
        if (ferror(File))
            return EOF;
        const int C = getc(File);
        if (C != EOF)
            ungetc(C, File);
        return C;
    }
    bool AtEnd() const { return Peek() == EOF; }
    bool SeekTo(uint64_t Offset)
    {
        if (Offset > (uint64_t)LONG_MAX)
            return false;
        return fseek(File, (long)Offset, SEEK_SET) == 0;
    }
    int64_t Remaining() const { return RemainingBytes(File); }
};

/* ---- Pictures ---- */

enum class SampleType { U8, U16, F32 };

// A picture as a codec reads or writes it: Width x Height pixels of Channels interleaved samples,
// rows top to bottom, no padding. The channels are gray (1), gray and alpha (2), red, green and
// blue (3), or those and alpha (4). An integer sample s stands for s / MaxValue on the 0..1 scale
// (MaxValue at most 255 for U8, 65535 for U16); a float sample for itself, neither clamped nor
// rescaled. The RGBA buffer is the picture of four U8 channels with MaxValue 255 (IsRgba).
// The picture owns Data (malloc), which is released with the picture.
struct Picture {
    void *Data = nullptr;
    int Width = 0, Height = 0, Channels = 0;
    SampleType Type = SampleType::U8;
    uint32_t MaxValue = 255;
    // A read records there what the file says about itself (metadata.h), when the caller wants
    // it; a write puts into the file what its format can hold of Keep. Neither is owned.
    KelvoMetadata *Found = nullptr;
    const KelvoMetadata *Keep = nullptr;

    Picture() = default;
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;
    ~Picture() { free(Data); }
};

size_t SampleBytes(SampleType Type);
bool IsRgba(const Picture &P);
// Releases what P holds and gives it an uninitialised block for the given layout. 1 on success;
// 0 with the message of a failed allocation (a block too large for the address space gets one
// of its own), P then empty.
int AllocPicture(Picture *P, int64_t Width, int64_t Height, int Channels, SampleType Type,
                 uint32_t MaxValue);
// Makes P the RGBA buffer Rgba (from MallocWithErrorMessage), which P then owns.
void AdoptRgba(Picture *P, uint8_t *Rgba, int Width, int Height);
// Runs a reader of the RGBA buffer (the public codec functions) and makes Out its picture.
int ReadRgbaInto(Picture *Out, int (*Reader)(uint8_t **, int *, int *, FILE *), FILE *File);
// The public codec functions' results from a picture read into P (Read: the reader's result):
// the RGBA buffer (ConvertFromPicture with descriptor 0) to *Image, which the caller frees, and
// its size; or null and 0 x 0. 1 when the buffer was handed over.
int HandOverRgba(Picture *P, int Read, uint8_t **Image, int *Width, int *Height);
// Hands P's block to the caller (who frees it) and leaves P empty.
void *ReleasePicture(Picture *P);

// The caller's block in layout Format from picture P: Format 0 gives the RGBA buffer itself, an
// 8-bit descriptor its conversion (ConvertFromRgba; a picture of other samples is first rounded
// to 8 bits as the 8-bit writers round), a float or double descriptor every sample at its full
// precision (integer samples as s / MaxValue in the element type). Always empties P. Null on a
// failed allocation (message printed) or an invalid element type (no message).
void *ConvertFromPicture(Picture *P, int Format);
// The writer's copy of the caller's block: at Depth 8 the RGBA buffer (ConvertToRgba); at 16 U16
// samples rounded as the 8-bit writer rounds, at 32 F32 samples as they are; at 16 and 32 as many
// channels as the descriptor has, then fewer where they carry nothing (ReduceChannels). 1 on
// success; 0 on a failed allocation (message printed) or an invalid element type (no message).
int ConvertToPicture(Picture *P, const void *Image, int Width, int Height, int Format, int Depth);
// Gray when every pixel's red, green and blue samples are equal; no alpha when every alpha is the
// opaque value (MaxValue, or 1 for floats). Rearranges P's block in place.
void ReduceChannels(Picture *P);

// Pixel words compare and copy whole RGBA pixels independently of the host's byte order.
inline uint32_t PixelWord(const uint8_t *Pixel)
{
    return (uint32_t)Pixel[0] | (uint32_t)Pixel[1] << 8 | (uint32_t)Pixel[2] << 16 |
           (uint32_t)Pixel[3] << 24;
}

inline void StoreWord(uint8_t *Pixel, uint32_t Word)
{
    Pixel[0] = (uint8_t)Word;
    Pixel[1] = (uint8_t)(Word >> 8);
    Pixel[2] = (uint8_t)(Word >> 16);
    Pixel[3] = (uint8_t)(Word >> 24);
}

bool HostIsLittleEndian();

// RGBA buffer of Width x Height pixels from MallocWithErrorMessage, or null with a message. A byte
// count that does not fit the address space gets a message of its own.
uint8_t *AllocRgba(int64_t Width, int64_t Height);

/* ---- Codecs ---- */

// What a file format's own source defines. Head is the word of the file's first four bytes, b0
// in the low byte; a byte past the end of the file and every byte above it read as FF, so a
// shorter file can match only a test of its own length.
//
// Read: File can seek and stands at offset 0, the first byte of the file; Name names the input in
// messages. Out is empty on entry. Deep asks for every sample at its full precision (the caller
// wants floats); without it an 8-bit file need not be read any other way than into the RGBA
// buffer. On success 1, Out holding a picture of 1 to MAX_IMAGE_SIZE pixels each way and no more
// pixels than the cap of the PixelCapScope in force (CheckImageSize, before any allocation sized
// by the file). On failure 0, Out empty, the cause printed where the reader knows one. Never
// closes File.
//
// Write: In is the writer's own copy of the picture, at one of the codec's Depths (RGBA at 8; U16
// at 16; F32 at 32, both already through ReduceChannels), and the writer may change it. Writes the
// whole file to File, which it never closes; Name names it in messages. 1 on success, 0 with the
// cause printed.
//
// A format that is only recognised (so that a message can name it) has neither.
struct CodecFunctions {
    bool (*Probe)(uint32_t Head);
    int (*Read)(Picture *Out, FILE *File, const char *Name, bool Deep);
    int (*Write)(Picture *In, FILE *File, const char *Name, int JpegQuality);
};

// Bits of Codec::Depths.
enum { DEPTH_8 = 1, DEPTH_16 = 2, DEPTH_32 = 4 };

// One row of the dispatch table.
struct Codec {
    const char *Type; // as IdentifyImageType names it, at most 4 characters
    const CodecFunctions *Functions;
    const char *Extensions[3]; // lower case, with the dot; unused entries null
    unsigned Depths;           // DEPTH_ bits the writer takes
    int DefaultDepth;          // what a write without a depth gets
    bool WritesInMemory;       // the writer builds the whole file in memory first
};

// bmp.cpp, jpeg.cpp, png.cpp, tiff.cpp, pnm.cpp, fits.cpp.
extern const CodecFunctions BmpCodec, JpegCodec, PngCodec, TiffCodec, PnmCodec, FitsCodec;

/* ---- Input ---- */

// The refusal of a side beyond MAX_IMAGE_SIZE, which it takes as its one argument: the same words
// from every reader that checks the sides itself, naming the limit rather than the constant.
#define IMAGE_SIZE_LIMIT_MESSAGE "Image dimensions exceed the limit of %d pixels on a side.\n"

// The size check every reader applies before it allocates: each side from 1 to MAX_IMAGE_SIZE
// and no more pixels in all than the cap of the PixelCapScope in force. 1 when the picture may be
// read, else 0 with the reason printed.
int CheckImageSize(uint64_t Width, uint64_t Height);

// Sets the cap on pixels (0 or less: none) for the lifetime of the object, on this thread, and
// restores the previous one on every way out. The codec functions keep their signatures, so the
// cap travels beside them; no codec longjmps past a scope (their jumps land inside the codec).
class PixelCapScope {
public:
    explicit PixelCapScope(int64_t Cap);
    ~PixelCapScope();
    PixelCapScope(const PixelCapScope &) = delete;
    PixelCapScope &operator=(const PixelCapScope &) = delete;

private:
    const int64_t Saved;
};

// Whether File's bytes can be read only once (FIFO, pipe, socket, character device).
bool IsOneWayStream(FILE *File);

// The HeadCount bytes of Head, already taken from File, followed by the rest of File read to its
// end, in a new block (from malloc, for the caller to free) of *Size bytes. 1 on success; -1 when
// there are more than Limit bytes (no message); 0 on a read error or a failed allocation (message
// naming FileName). *Data is null unless 1 is returned.
int ReadToEnd(FILE *File, const uint8_t *Head, size_t HeadCount, size_t Limit, const char *FileName,
              uint8_t **Data, size_t *Size);

// A stream over the HeadCount bytes of Head, already taken from File, followed by the rest of File
// up to the end of the picture those bytes begin, as ReadImageStream reads a stream that cannot
// seek (to File's end where that end cannot be told, a TIFF file's; at most
// MAX_STREAM_INPUT_BYTES in all): what follows the picture stays in File. The stream owns that
// memory and can seek. Null with the reason printed. The caller closes both streams.
FILE *BufferInput(FILE *File, const uint8_t *Head, size_t HeadCount, const char *FileName);

// The TIFF writer on an open stream (a file opened for replacement); Name is what libtiff's
// messages call it. Same results as WriteTiff; the stream stays open.
int WriteTiffStream(const uint8_t *Image, int Width, int Height, FILE *File, const char *Name);

#endif
