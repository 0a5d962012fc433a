#include "codec_messages.h"

#include "basic.h"

#include <jerror.h>

#include <cstdarg>
#include <cstdlib>

void JpegOutputMessage(j_common_ptr Info)
{
    char Text[JMSG_LENGTH_MAX];
    (*Info->err->format_message)(Info, Text);
    WarningMessage("%s\n", Text);
}

void JpegErrorMessage(j_common_ptr Info, KelvoStatus Code)
{
    // The library's own limit on a side and its memory manager's failures say more than "a read
    // (or write) failed": a program would answer them differently.
    const int Error = Info->err->msg_code;
    if (Error == JERR_IMAGE_TOO_BIG || Error == JERR_WIDTH_OVERFLOW)
        Code = KELVO_ERROR_TOO_LARGE;
    else if (Error == JERR_OUT_OF_MEMORY)
        Code = KELVO_ERROR_OUT_OF_MEMORY;
    char Text[JMSG_LENGTH_MAX];
    (*Info->err->format_message)(Info, Text);
    Fail(Code, "%s\n", Text);
}

namespace {

[[noreturn]] void PngError(png_structp Png, png_const_charp Text, KelvoStatus Code)
{
    Fail(Code, "libpng error: %s\n", Text ? Text : "undefined");
    // An error function that returned would make libpng print the message again and jump itself.
    png_longjmp(Png, 1);
}

} // namespace

void PngReadErrorMessage(png_structp Png, png_const_charp Text)
{
    PngError(Png, Text, KELVO_ERROR_UNREADABLE_FILE);
}

void PngWriteErrorMessage(png_structp Png, png_const_charp Text)
{
    PngError(Png, Text, KELVO_ERROR_IO);
}

void PngWarningMessage(png_structp, png_const_charp Text)
{
    WarningMessage("libpng warning: %s\n", Text ? Text : "(null)");
}

namespace {

// What a handler's message is: the prefix of its text and the cause an error records (KELVO_OK
// for a warning, which records none).
struct TiffKind {
    const char *Prefix;
    KelvoStatus Code;
};

TiffKind TiffReadError = {"", KELVO_ERROR_UNREADABLE_FILE};
TiffKind TiffWriteError = {"", KELVO_ERROR_IO};
TiffKind TiffWarning = {"Warning, ", KELVO_OK};

// Returns 1: the message has been dealt with.
int TiffMessage(TIFF *, void *KindPointer, const char *Module, const char *Format, va_list Args)
{
    const TiffKind *Kind = (const TiffKind *)KindPointer;
    char *Text = FormatText(Format, Args);
    const char *Shown = Text ? Text : "";
    if (Kind->Code == KELVO_OK)
        WarningMessage("%s%s%s%s.\n", Module ? Module : "", Module ? ": " : "", Kind->Prefix, Shown);
    else
        Fail(Kind->Code, "%s%s%s%s.\n", Module ? Module : "", Module ? ": " : "", Kind->Prefix, Shown);
    free(Text);
    return 1;
}

} // namespace

TiffOptionsPtr TiffMessageOptions(bool Writing)
{
    TiffOptionsPtr Options(TIFFOpenOptionsAlloc());
    if (Options) {
        TIFFOpenOptionsSetErrorHandlerExtR(Options.get(), TiffMessage,
                                           Writing ? &TiffWriteError : &TiffReadError);
        TIFFOpenOptionsSetWarningHandlerExtR(Options.get(), TiffMessage, &TiffWarning);
    }
    return Options;
}
