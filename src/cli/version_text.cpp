#include "version_text.h"

#include "version.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <fftw3.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace {

#define KELVO_STRINGIFY_(Tokens) #Tokens
#define KELVO_STRINGIFY(Tokens) KELVO_STRINGIFY_(Tokens)

// libjpeg-turbo says its own release beside the libjpeg interface it emulates; other libjpegs
// have only the interface's number.
std::string JpegVersion()
{
#ifdef LIBJPEG_TURBO_VERSION
    return "libjpeg-turbo " KELVO_STRINGIFY(LIBJPEG_TURBO_VERSION) " (libjpeg API " +
           std::to_string(JPEG_LIB_VERSION) + ")";
#else
    return "libjpeg (API " + std::to_string(JPEG_LIB_VERSION) + ")";
#endif
}

// FFTW names itself "fftw-3.3.10-sse2-avx": its version and the instruction sets it uses.
std::string FftwVersion()
{
    const char *Text = fftwf_version;
    return std::string("FFTW ") + (strncmp(Text, "fftw-", 5) == 0 ? Text + 5 : Text);
}

// libtiff's text is "LIBTIFF, Version 4.5.0" followed by its copyright lines.
std::string TiffVersion()
{
    std::string Text = TIFFGetVersion();
    Text = Text.substr(0, Text.find('\n'));
    const size_t At = Text.find("Version ");
    return "libtiff " + (At == std::string::npos ? Text : Text.substr(At + 8));
}

} // namespace

void PrintVersion(void)
{
    printf("kelvo %s\n", KelvoVersion());
    printf("%s\n", FftwVersion().c_str());
    printf("libpng %s\n", PNG_LIBPNG_VER_STRING);
    printf("%s\n", JpegVersion().c_str());
    printf("%s\n", TiffVersion().c_str());
}
