// Reading and writing BMP, JPEG, PNG, TIFF, PGM/PPM and FITS files into and from pixel blocks
// whose layout the caller describes with a PIXFMT_ descriptor.
//
// Compiles as C and C++. Where a comment says that a function prints a message or reports on
// stderr, the text goes to the message handler (messages.h), whose default prints it on stderr.
#ifndef KELVO_IMAGEIO_H
#define KELVO_IMAGEIO_H

#include "api.h"
#include "metadata.h"

#include <stdint.h>
#include <stdio.h>

KELVO_BEGIN_DECLS

// Largest width and largest height any reader accepts (each on its own).
#define MAX_IMAGE_SIZE 10000

// Pixel-format descriptor flags. The descriptor 0 is the RGBA buffer itself: 8-bit R, G, B, A
// interleaved, rows top to bottom, no padding.
#define PIXFMT_UINT8 0
#define PIXFMT_FLOAT32 1
#define PIXFMT_FLOAT64 2
#define PIXFMT_TYPE_MASK 3
#define PIXFMT_NO_ALPHA 0x10
#define PIXFMT_SWAP_RB 0x20
#define PIXFMT_ALPHA_FIRST 0x40
#define PIXFMT_GRAY 0x80
#define PIXFMT_PLANAR 0x100
#define PIXFMT_COLUMN_MAJOR 0x200

// Most bytes read into memory from an input that cannot seek (a FIFO, a pipe, a socket, a
// character device such as a terminal): 1 GiB, more than the largest file a reader accepts needs
// (an uncompressed MAX_IMAGE_SIZE square of four 16-bit samples a pixel is 800 MB). Such an input
// is read up to the end of its picture only (see ReadImageStream).
#define MAX_STREAM_INPUT_BYTES ((int64_t)1 << 30)

// Reads the file (type by content) into a new block of the requested layout. On success returns
// the block, which the caller releases with free(), and sets *Width and *Height. On failure
// prints the reason on stderr and returns null; the outputs are then not to be used. The file is
// opened once: one that cannot seek (a FIFO, a device) is read into memory once its first bytes
// show a supported type, up to the end of the picture and no further, as ReadImageStream says.
// A float or double layout gets every sample at its full precision: 16-bit samples s as
// s / 65535, PGM/PPM samples as s / maxval, float samples as they are (not clamped), FITS data as
// fits.cpp says. An 8-bit layout gets what the 8-bit readers give: 8-bit files as they are,
// 16-bit PNG and TIFF files cut to 8 bits by libpng and libtiff, the samples of float TIFF,
// PGM/PPM and FITS files rounded as the 8-bit writers round.
// Signed TIFF samples (8- and 16-bit gray and RGB, other signed layouts being refused) are read
// so that their type's range fills 0..1, s as (s + 128) / 255 or (s + 32768) / 65535, in an 8-bit
// layout rounded as the 8-bit writers round.
void *ReadImage(int *Width, int *Height, const char *FileName, int Format);

// ReadImage with a cap on the pixels, for files from untrusted sources: a picture of more than
// MaxPixels pixels (Width x Height) is refused before any reader allocates its buffer, with
// "Image of W x H pixels exceeds the limit of MaxPixels pixels." MaxPixels <= 0 sets no cap beyond
// MAX_IMAGE_SIZE on each side; ReadImage is ReadImageWithLimit with 0. The cap holds for this call
// and this thread only.
void *ReadImageWithLimit(int *Width, int *Height, const char *FileName, int Format, int64_t MaxPixels);

// ReadImageWithLimit on a stream the caller opened and closes; FileName only names the input in
// messages. A stream that can seek holds the image from offset 0, wherever it stands. One that
// cannot is read from where it stands into memory, up to the end of the picture its first bytes
// name and no further: BMP its headers, palette and rows (run-length data to its end code), JPEG
// to the EOI marker that ends the image, PNG to the end of its IEND chunk, PGM/PPM the header and
// the samples, FITS the header and data blocks of the HDU that holds the image. What follows the
// picture is ignored and left unread (a pipe may carry more after it). A TIFF file tells where it
// ends only in its directories, which may lie anywhere in it: such a stream is read to its end,
// as is one whose first bytes make no picture the reader takes. At most MAX_STREAM_INPUT_BYTES
// bytes are read from a stream that cannot seek. Where File stands afterwards is unspecified.
void *ReadImageStream(int *Width, int *Height, FILE *File, const char *FileName, int Format,
                      int64_t MaxPixels);

// ReadImageWithLimit and ReadImageStream that also fill Metadata (metadata.h) with what the file
// holds besides its pixels, after removing every entry it had; a null Metadata reads none. On
// failure Metadata is left empty. Every reader bounds what it takes: a value the format limits
// is refused past its limit, others are taken up to the file's size.
void *ReadImageWithMetadata(int *Width, int *Height, const char *FileName, int Format,
                            int64_t MaxPixels, KelvoMetadata *Metadata);
void *ReadImageStreamWithMetadata(int *Width, int *Height, FILE *File, const char *FileName,
                                  int Format, int64_t MaxPixels, KelvoMetadata *Metadata);

// Writes Width x Height pixels of Image (layout Format) to FileName; the file type follows from
// the extension (.bmp, .jpg, .jpeg, .png, .tif, .tiff, .pgm, .ppm, .pnm, .fits, .fit, any case),
// at the format's own depth: 8 bits, or floats for FITS (see WriteImageWithDepth). JpegQuality
// matters for JPEG only. Returns 1 on success, 0 on failure (reason printed on stderr). Image is
// only read.
// An existing file is replaced only by a complete new one (see outputfile.h): on failure it is
// left exactly as it was and no other file is left behind.
int WriteImage(void *Image, int Width, int Height, const char *FileName, int Format, int JpegQuality);

// WriteImage at Depth bits per sample: 8 (BMP, JPEG, PNG, TIFF, PGM/PPM), 16 (PNG, TIFF,
// PGM/PPM) or 32 (floats: TIFF, FITS); 0 for the format's own depth (32 for FITS, else 8). At 16
// bits values are clamped to 0..1 and rounded as at 8 bits (0.5 rounds up, NaN gives 0); at 32
// bits they are written as they are, neither clamped nor rounded. At 16 and 32 bits the file has as many channels as the
// descriptor (gray, RGB, RGBA), less those that carry nothing: colour whose channels are equal in
// every pixel is written as gray, an alpha channel that is opaque everywhere is left out. A depth
// the format cannot hold fails before the file is touched: "Failed to write \"<FileName>\".",
// then "Depth <Depth> is not available for <TYPE> files, which take depth <8 only, 8 or 16, ...>.".
int WriteImageWithDepth(void *Image, int Width, int Height, const char *FileName, int Format,
                        int JpegQuality, int Depth);

// WriteImageWithDepth that also writes what the format can hold of Metadata (metadata.h; null
// writes none, as WriteImageWithDepth): JPEG the ICC profile, Exif, XMP, the comment and the
// resolution; PNG those and every text; TIFF the profile, Exif, XMP, the resolution, the
// orientation and its text tags; FITS the header cards. A colour profile whose colour space is
// not the written picture's (a gray file and an RGB profile) is left out with a warning.
int WriteImageWithMetadata(void *Image, int Width, int Height, const char *FileName, int Format,
                           int JpegQuality, int Depth, const KelvoMetadata *Metadata);

// The memory WriteImageWithDepth needs beside the caller's block for a Width x Height picture
// written to FileName at Depth: its copy of the pixels (4 channels at Depth bits) and what the
// format's writer holds besides (a whole file, for some). 0 when it would not write the name.
double ImageWriterBytes(const char *FileName, int Depth, int Width, int Height);

// Checks, before any work is done, that WriteImage could write FileName: its extension names a
// format and the file can be created or replaced. 1 if so; 0 with the messages WriteImage would
// print for the same cause.
int CheckImageOutput(const char *FileName);
// The same for WriteImageWithDepth at Depth, which the format must take.
int CheckImageOutputWithDepth(const char *FileName, int Depth);

// WriteImage into a stream the caller opened and closes, at the position where it stands, in the
// format that Type names: an extension WriteImage knows, without its dot ("png", "jpg", "TIF"),
// in any case. A TIFF file needs a stream that can seek. Name only names the output in messages.
// The whole file is written and the stream flushed. 1 on success; 0 with the reason printed, as
// WriteImage prints it (the stream may then hold part of a file).
int WriteImageStream(void *Image, int Width, int Height, FILE *File, const char *Name,
                     const char *Type, int Format, int JpegQuality);
// WriteImageStream at Depth bits per sample (0 for the format's own), as WriteImageWithDepth.
int WriteImageStreamWithDepth(void *Image, int Width, int Height, FILE *File, const char *Name,
                              const char *Type, int Format, int JpegQuality, int Depth);
// WriteImageStreamWithDepth that also writes Metadata, as WriteImageWithMetadata.
int WriteImageStreamWithMetadata(void *Image, int Width, int Height, FILE *File, const char *Name,
                                 const char *Type, int Format, int JpegQuality, int Depth,
                                 const KelvoMetadata *Metadata);
// 1 when WriteImageStream writes the type Type names, else 0. Prints nothing.
int ImageTypeWritable(const char *Type);
// Checks, before any work is done, that WriteImageStreamWithDepth could write the type Type names
// at Depth (0: the format's own). 1 if so; 0 with the messages the write would print, Name naming
// the output in them.
int CheckImageTypeDepth(const char *Type, int Depth, const char *Name);

// Tells the file's type from its first four bytes. Type receives "BMP", "JPEG", "PNG", "TIFF",
// "PNM", "FITS", "GIF", "MNG", "PCX" or "" (buffer of at least 5 characters). Returns 1 if
// recognised, else 0. Prints nothing. The bytes it reads from a FIFO are gone for any later reader: read such an
// input with ReadImage, or open it once and use the stream functions.
int IdentifyImageType(char *Type, const char *FileName);
// The same from the four bytes at File's current position, which it consumes.
int IdentifyImageStream(char *Type, FILE *File);

KELVO_END_DECLS

#endif
