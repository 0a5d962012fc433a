// How the messages of libjpeg, libpng and libtiff reach the library's message handler. Each
// library's text arrives in the words its own default handler prints on stderr, so the program's
// output is the same as with those handlers; only the way out is the library's. Private to the
// image I/O module.
#ifndef KELVO_IMAGEIO_CODEC_MESSAGES_H
#define KELVO_IMAGEIO_CODEC_MESSAGES_H

#include <cstdio>
#include <memory>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

// For jpeg_error_mgr::output_message: the library's text and a line end.
void JpegOutputMessage(j_common_ptr Info);

// The error and warning functions for png_create_read_struct and png_create_write_struct:
// "libpng error: <text>\n", after which the error function leaves through png_longjmp to the
// caller's setjmp, and "libpng warning: <text>\n".
void PngErrorMessage(png_structp Png, png_const_charp Text);
void PngWarningMessage(png_structp Png, png_const_charp Text);

struct TiffOptionsDeleter {
    void operator()(TIFFOpenOptions *Options) const { TIFFOpenOptionsFree(Options); }
};
using TiffOptionsPtr = std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter>;

// Options for TIFFClientOpenExt and TIFFFdOpenExt that send the errors and warnings of the handle
// here, as "<module>: <text>.\n" and "<module>: Warning, <text>.\n", and to no handler of
// libtiff's (which are process-wide and belong to the program). The handle keeps what it needs,
// so the options may go as soon as it is open. Null when they cannot be allocated; libtiff then
// reports through its own handlers.
TiffOptionsPtr TiffMessageOptions(void);

#endif
