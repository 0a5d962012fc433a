// The planar float image object, its reading and writing, and the text matrix reader.
//
// Compiles as C and C++. Where a comment says that a function prints a message or reports on
// stderr, the text goes to the message handler (messages.h), whose default prints it on stderr.
#ifndef KELVO_CLIIO_H
#define KELVO_CLIIO_H

#include "api.h"
#include "metadata.h"

#include <stdint.h>
#include <stdio.h>

KELVO_BEGIN_DECLS

// Planar single-precision image: NumChannels planes of Width x Height values; column x, row y,
// channel c at Data[x + Width * (y + Height * c)]. The object owns Data (free()); copies share it,
// and exactly one copy is released. The buffer may be larger than the counts describe (a gray
// picture read from a colour file keeps its three planes); users rely only on the first
// Width * Height * NumChannels values.
typedef struct {
    float *Data;
    int Width;
    int Height;
    int NumChannels;
} ImageObj;

// The empty image: null Data, all counts 0. Initialise every image variable from it.
extern const ImageObj NullImage;

// Allocates an uninitialised buffer of Width * Height * NumChannels floats (at least one byte, so
// an image without pixels still has a buffer) and sets all four fields. A buffer the object held
// before is not released. 1 on success; 0 on a null Image, a negative count, a byte count that
// does not fit in memory, or a failed allocation (then Image is empty; no message).
int AllocImageObj(ImageObj *Image, int Width, int Height, int NumChannels);
// Releases Image.Data if not null. The caller's variable keeps the stale pointer.
void FreeImageObj(ImageObj Image);
// Reads FileName (any supported type, by content) as three planes red, green, blue with values 0
// to 1; NumChannels becomes 1 when the three planes are equal (the other two stay allocated behind
// the first), else 3. 1 on success; 0 on failure (Image empty, reason printed by the image reader).
int ReadImageObj(ImageObj *Image, const char *FileName);
// ReadImageObj for files from untrusted sources: a picture of more than MaxPixels pixels (Width x
// Height) is refused before its pixels are allocated (see ReadImageWithLimit); MaxPixels <= 0 sets
// no cap beyond the image reader's own limit on each side.
int ReadImageObjWithLimit(ImageObj *Image, const char *FileName, int64_t MaxPixels);
// ReadImageObjWithLimit on a stream the caller opened and closes (as ReadImageStream reads it);
// Name only names the input in messages.
int ReadImageObjStream(ImageObj *Image, FILE *File, const char *Name, int64_t MaxPixels);
// ReadImageObjWithLimit and ReadImageObjStream that also fill Metadata with what the file holds
// besides its pixels, as ReadImageWithMetadata does (null: none read).
int ReadImageObjWithMetadata(ImageObj *Image, const char *FileName, int64_t MaxPixels,
                             KelvoMetadata *Metadata);
int ReadImageObjStreamWithMetadata(ImageObj *Image, FILE *File, const char *Name, int64_t MaxPixels,
                                   KelvoMetadata *Metadata);
// Reads FileName as one plane of luma, values 0 to 1. 1 on success, 0 on failure (Image empty).
int ReadImageObjGrayscale(ImageObj *Image, const char *FileName);
// Writes Image (1, 3 or 4 channels) to FileName; the file type follows from the extension and
// JpegQuality (0 to 100) matters for JPEG only. 1 on success; 0 on failure (reason printed by the
// image writer), and 0 without a message for a null name, null Data or another channel count.
int WriteImageObj(ImageObj Image, const char *FileName, int JpegQuality);
// WriteImageObj at Depth bits per sample (8, 16, 32; 0 for the format's own): see
// WriteImageWithDepth.
int WriteImageObjWithDepth(ImageObj Image, const char *FileName, int JpegQuality, int Depth);
// WriteImageObj into a stream the caller opened and closes, as WriteImageStreamWithDepth writes it:
// in the type Type names at Depth, Name naming the output in messages. 0 without a message also
// for a null stream, name or type.
int WriteImageObjStream(ImageObj Image, FILE *File, const char *Name, const char *Type, int JpegQuality,
                        int Depth);
// WriteImageObjWithDepth and WriteImageObjStream that also write what the format can hold of
// Metadata, as WriteImageWithMetadata does (null: none).
int WriteImageObjWithMetadata(ImageObj Image, const char *FileName, int JpegQuality, int Depth,
                              const KelvoMetadata *Metadata);
int WriteImageObjStreamWithMetadata(ImageObj Image, FILE *File, const char *Name, const char *Type,
                                    int JpegQuality, int Depth, const KelvoMetadata *Metadata);
// 1 if the three planes of Width x Height values starting at Data are equal pixel by pixel (exact
// float equality; a pixel that is NaN, missing, in all three counts as equal, one that is NaN in
// some only as different), also when there are no pixels; else 0.
int IsGrayscale(const float *Data, int Width, int Height);

// Reads a one-channel matrix (value of column x, row y at Data[x + Width * y]) from FileName.
// An image file (recognised by content) gives its gray values 0 to 1, then handed to PostRead
// when it is given; PostRead may change the values and returns 0 to reject the matrix (printing
// its own message). Any other file is read as a text matrix, taken as written and never passed to
// PostRead. 1 on success; 0 on failure with the reason on stderr (Matrix empty).
int ReadMatrixFromFile(ImageObj *Matrix, const char *FileName, int (*PostRead)(ImageObj *));
// Reads a text matrix: one row per line (a carriage return and a line feed each end a line), values
// separated by blanks, tabs, vertical tabs or form feeds, '#' starting a comment to the end of the
// line; lines without values are skipped; all rows as long as the first. Values are decimal numbers,
// as the kelvo command's arguments are: optional sign, digits, optional fraction after '.',
// optional exponent ("-1.5e-3", "7.", "2E+1"); no hexadecimal, inf or nan, no leading '.' (each is
// "Invalid number."). A sign starts the next value ("1-2" is two). Each value is the text's
// correctly rounded double narrowed to float; one beyond float's range is refused ("Number too
// large for single precision."). Messages name the line, counted from 1. A file without values
// gives a 0 x 0 matrix. On success the caller owns Data (free()), which may hold more room than
// Width * Height values. 1 on success; 0 on failure with the reason on stderr (Matrix empty).
int ReadMatrixFromTextFile(ImageObj *Matrix, const char *FileName);

KELVO_END_DECLS

#endif
