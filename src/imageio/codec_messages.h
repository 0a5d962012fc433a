// How the messages of libjpeg, libpng and libtiff reach the library's message handler. Each
// library's text arrives in the words its own default handler prints on stderr, so the program's
// output is the same as with those handlers; only the way out is the library's. Private to the
// image I/O module.
#ifndef KELVO_IMAGEIO_CODEC_MESSAGES_H
#define KELVO_IMAGEIO_CODEC_MESSAGES_H

#include "status.h"

#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

// For jpeg_error_mgr::output_message, which the library calls for its warnings (and for its
// traces, should a trace level be set): the library's text and a line end, as a warning.
void JpegOutputMessage(j_common_ptr Info);
// The error that ends a read or a write, in the same words, recording Code (UNREADABLE_FILE for a
// read, IO for a write) as its cause; a picture beyond the library's dimensions and a failed
// allocation record the codes of those instead.
void JpegErrorMessage(j_common_ptr Info, KelvoStatus Code);

// The error and warning functions for png_create_read_struct and png_create_write_struct:
// "libpng error: <text>\n", after which the error function leaves through png_longjmp to the
// caller's setjmp, and "libpng warning: <text>\n", delivered as a warning. An error of a read
// records KELVO_ERROR_UNREADABLE_FILE, one of a write KELVO_ERROR_IO.
void PngReadErrorMessage(png_structp Png, png_const_charp Text);
void PngWriteErrorMessage(png_structp Png, png_const_charp Text);
void PngWarningMessage(png_structp Png, png_const_charp Text);

struct TiffOptionsDeleter {
    void operator()(TIFFOpenOptions *Options) const { TIFFOpenOptionsFree(Options); }
};
using TiffOptionsPtr = std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter>;

// Options for TIFFClientOpenExt and TIFFFdOpenExt that send the errors and warnings of the handle
// here, as "<module>: <text>.\n" and "<module>: Warning, <text>.\n" (delivered as a warning), and
// to no handler of libtiff's (which are process-wide and belong to the program). An error records
// KELVO_ERROR_IO for a handle that writes (Writing), else KELVO_ERROR_UNREADABLE_FILE. The handle
// keeps what it needs, so the options may go as soon as it is open. Null when they cannot be
// allocated; libtiff then reports through its own handlers.
TiffOptionsPtr TiffMessageOptions(bool Writing);

#endif
