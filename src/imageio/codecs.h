// The image I/O module's codecs and the conversions between their RGBA buffers and the
// caller's layouts, beneath the interface of imageio.h. Private to the library: its own files,
// its tests, fuzz targets and benchmarks use them; it does not export them.
#ifndef KELVO_IMAGEIO_CODECS_H
#define KELVO_IMAGEIO_CODECS_H

#include "imageio.h"

#include <stdint.h>
#include <stdio.h>

// An input that readers can take from its start as often as they need. Returns File itself,
// moved to offset 0, when it can seek; otherwise a new stream that holds the rest of File, read
// from where it stands into memory up to the end of the picture it holds (picture_end.h; to its
// end for TIFF and for what no reader takes), at most MAX_STREAM_INPUT_BYTES bytes, positioned at
// its start and seekable; fclose releases it with its memory, and File stays open for the caller
// to close. Returns null with the reason printed (naming FileName) when reading fails or the
// input is longer than that.
FILE *SeekableInput(FILE *File, const char *FileName);

// Scans an RGBA buffer: returns a 256-entry palette (1024 bytes, caller frees) of the distinct
// pixel words in order of first appearance, or null when there are more than 256 of them (count
// -1) or no buffer. *IsColor: some pixel has G or B different from R; *HasAlpha: some A below 255.
uint32_t *GetImagePalette(int *NumColors, int *IsColor, int *HasAlpha, const uint8_t *RgbaImage,
                          int Width, int Height);

// Conversions between the RGBA buffer and a descriptor layout. ConvertFromRgba always releases
// Rgba and returns a new block or null; ConvertToRgba fills every byte of the caller's Rgba
// buffer (Width * Height * 4 bytes) and returns 1, or 0 for an invalid element type.
void *ConvertFromRgba(uint8_t *Rgba, int Width, int Height, int Format);
int ConvertToRgba(uint8_t *Rgba, const void *Image, int Width, int Height, int Format);

// Codecs. Readers: set *Image to null and the sizes to 0 first; on success *Image is an RGBA
// buffer from MallocWithErrorMessage of exactly Width x Height pixels (each at most
// MAX_IMAGE_SIZE, and in all at most the cap of a ReadImageWithLimit they run under) and 1 is
// returned; on failure everything is released and 0 is returned.
// Readers never close the stream. Writers write the whole file, never close the stream and never
// change the buffer; 1 on success, 0 on failure with the cause printed.
int ReadBmp(uint8_t **Image, int *Width, int *Height, FILE *File);
int ReadBmp16Bit(uint8_t *Image, int Width, int Height, FILE *File, uint32_t RedMask,
                 uint32_t GreenMask, uint32_t BlueMask, uint32_t AlphaMask);
int ReadBmp32Bit(uint8_t *Image, int Width, int Height, FILE *File, uint32_t RedMask,
                 uint32_t GreenMask, uint32_t BlueMask, uint32_t AlphaMask);
int WriteBmp(const uint8_t *Image, int Width, int Height, FILE *File);
int ReadJpeg(uint8_t **Image, int *Width, int *Height, FILE *File);
int WriteJpeg(const uint8_t *Image, int Width, int Height, FILE *File, int Quality);
int ReadPng(uint8_t **Image, int *Width, int *Height, FILE *File);
int WritePng(const uint8_t *Image, int Width, int Height, FILE *File);
int ReadTiff(uint8_t **Image, int *Width, int *Height, const char *FileName);
// From a stream that can seek, whose offset 0 is the start of the TIFF data; Name names it in
// libtiff's messages.
int ReadTiffStream(uint8_t **Image, int *Width, int *Height, FILE *File, const char *Name);
int WriteTiff(const uint8_t *Image, int Width, int Height, const char *FileName);

// Fills the 54-byte header WriteBmp writes for an uncompressed BitsPerPixel (8 or 24) file with
// NumColors palette entries (1 to 256 for 8 bits, 0 for 24). Returns 0, leaving Header undefined,
// for other arguments and when the file would not fit the format's 32-bit size fields.
int BuildBmpHeader(uint8_t Header[54], int Width, int Height, int BitsPerPixel, int NumColors);

#endif
