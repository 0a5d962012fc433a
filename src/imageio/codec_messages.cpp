#include "codec_messages.h"

#include "basic.h"

#include <cstdarg>
#include <cstdlib>

void JpegOutputMessage(j_common_ptr Info)
{
    char Text[JMSG_LENGTH_MAX];
    (*Info->err->format_message)(Info, Text);
    ErrorMessage("%s\n", Text);
}

void PngErrorMessage(png_structp Png, png_const_charp Text)
{
    ErrorMessage("libpng error: %s\n", Text ? Text : "undefined");
    // An error function that returned would make libpng print the message again and jump itself.
    png_longjmp(Png, 1);
}

void PngWarningMessage(png_structp, png_const_charp Text)
{
    ErrorMessage("libpng warning: %s\n", Text ? Text : "(null)");
}

namespace {

// Kind is the warning prefix, "" for errors. Returns 1: the message has been dealt with.
int TiffMessage(TIFF *, void *Kind, const char *Module, const char *Format, va_list Args)
{
    char *Text = FormatText(Format, Args);
    ErrorMessage("%s%s%s%s.\n", Module ? Module : "", Module ? ": " : "", (const char *)Kind,
                 Text ? Text : "");
    free(Text);
    return 1;
}

char TiffError[] = "";
char TiffWarning[] = "Warning, ";

} // namespace

TiffOptionsPtr TiffMessageOptions(void)
{
    TiffOptionsPtr Options(TIFFOpenOptionsAlloc());
    if (Options) {
        TIFFOpenOptionsSetErrorHandlerExtR(Options.get(), TiffMessage, TiffError);
        TIFFOpenOptionsSetWarningHandlerExtR(Options.get(), TiffMessage, TiffWarning);
    }
    return Options;
}
