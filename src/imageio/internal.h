// Helpers the image codecs share. Private to the image I/O module: nothing outside
// src/imageio/ includes this header.
#ifndef KELVO_IMAGEIO_INTERNAL_H
#define KELVO_IMAGEIO_INTERNAL_H

#include "imageio.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

struct FileCloser {
    void operator()(FILE *File) const { fclose(File); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void *Block) const { free(Block); }
};
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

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

// RGBA buffer of Width x Height pixels from MallocWithErrorMessage, or null with a message. A byte
// count that does not fit the address space gets a message of its own.
uint8_t *AllocRgba(int64_t Width, int64_t Height);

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

// A stream over the HeadCount bytes of Head, already taken from File, followed by the rest of File
// read to its end (at most MAX_STREAM_INPUT_BYTES in all); it owns that memory and can seek. Null
// with the reason printed. The caller closes both streams.
FILE *BufferInput(FILE *File, const uint8_t *Head, size_t HeadCount, const char *FileName);

// The TIFF writer on an open stream (a file opened for replacement); Name is what libtiff's
// messages call it. Same results as WriteTiff; the stream stays open.
int WriteTiffStream(const uint8_t *Image, int Width, int Height, FILE *File, const char *Name);

#endif
