// Identification by content, choice of codec by extension, and the layout conversions around
// every read and write. Every input is opened once; what cannot seek is read into memory.
#include "internal.h"

#include "basic.h"
#include "outputfile.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

struct Signature {
    uint32_t Mask;
    uint32_t Value;
    const char *Name;
};

// Tested in order on the word of the first four bytes, b0 in the low byte.
const Signature Signatures[] = {
    {0x0000FFFF, 0x00004D42, "BMP"},  {0x00FFFFFF, 0x00FFD8FF, "JPEG"},
    {0xFFFFFFFF, 0x474E5089, "PNG"},  {0xFFFFFFFF, 0x002A4949, "TIFF"},
    {0xFFFFFFFF, 0x2A004D4D, "TIFF"}, {0xFFFFFFFF, 0x38464947, "GIF"},
    {0xFFFFFFFF, 0x474E4D8A, "MNG"},
};

enum class OutputFormat { None, Bmp, Jpeg, Png, Tiff };

struct Extension {
    const char *Suffix;
    OutputFormat Format;
};

const Extension Extensions[] = {
    {".bmp", OutputFormat::Bmp}, {".jpg", OutputFormat::Jpeg},  {".jpeg", OutputFormat::Jpeg},
    {".png", OutputFormat::Png}, {".tif", OutputFormat::Tiff}, {".tiff", OutputFormat::Tiff},
};

bool EndsWithNoCase(const char *Name, size_t Length, const char *Suffix)
{
    const size_t SuffixLength = strlen(Suffix);
    if (Length < SuffixLength)
        return false;
    const char *Tail = Name + Length - SuffixLength;
    for (size_t i = 0; i < SuffixLength; i++)
        if (tolower((unsigned char)Tail[i]) != Suffix[i])
            return false;
    return true;
}

OutputFormat FormatFromName(const char *FileName)
{
    const size_t Length = strlen(FileName);
    if (Length <= 3)
        return OutputFormat::None;
    for (const Extension &E : Extensions)
        if (EndsWithNoCase(FileName, Length, E.Suffix))
            return E.Format;
    return OutputFormat::None;
}

void ReportUnknownExtension(const char *FileName)
{
    static const char *const Unsupported[][2] = {
        {".gif", "GIF is not supported.  "},
        {".mng", "MNG is not supported.  "},
        {".pcx", "PCX is not supported.  "},
    };
    ErrorMessage("Failed to write \"%s\".\n", FileName);
    const size_t Length = strlen(FileName);
    const char *Reason = "Unable to determine format from extension.\n";
    if (Length > 3)
        for (const auto &U : Unsupported)
            if (EndsWithNoCase(FileName, Length, U[0]))
                Reason = U[1];
    ErrorMessage("%s", Reason);
    ErrorMessage("Sorry, only BMP/JPEG/PNG/TIFF writing is supported.\n");
}

const char *TypeOfSignature(uint32_t Word)
{
    for (const Signature &S : Signatures)
        if ((Word & S.Mask) == S.Value)
            return S.Name;
    if ((Word & 0xF0FF00FF) == 0x0001000A && (Word >> 8 & 0xFF) <= 5)
        return "PCX";
    return nullptr;
}

// The format a type name gives an output: the name of an extension without its dot, in any case.
OutputFormat FormatOfType(const char *Type)
{
    const std::string Name = std::string(".") + Type;
    return FormatFromName(Name.c_str());
}

// The checks before a write: a picture to write, and a format for it, from Type when one is given,
// else from Name's extension. The format, or None with the messages of a write that cannot start.
OutputFormat CheckWrite(const void *Image, int Width, int Height, const char *Name, const char *Type)
{
    if (Width <= 0 || Height <= 0 || !Image) {
        ErrorMessage("Null image.\n");
        ErrorMessage("Failed to write \"%s\".\n", Name);
        return OutputFormat::None;
    }
    const OutputFormat Output = Type ? FormatOfType(Type) : FormatFromName(Name);
    if (Output == OutputFormat::None)
        ReportUnknownExtension(Name);
    return Output;
}

// The RGBA buffer the encoders take, or null (reason printed when there is one).
uint8_t *WriterCopy(const void *Image, int Width, int Height, int Format)
{
    MallocPtr<uint8_t> Rgba(AllocRgba(Width, Height));
    if (!Rgba || !ConvertToRgba(Rgba.get(), Image, Width, Height, Format))
        return nullptr;
    return Rgba.release();
}

int Encode(OutputFormat Output, const uint8_t *Rgba, int Width, int Height, FILE *File,
           const char *Name, int JpegQuality)
{
    switch (Output) {
    case OutputFormat::Bmp: return WriteBmp(Rgba, Width, Height, File);
    case OutputFormat::Jpeg: return WriteJpeg(Rgba, Width, Height, File, JpegQuality);
    case OutputFormat::Png: return WritePng(Rgba, Width, Height, File);
    case OutputFormat::Tiff: return WriteTiffStream(Rgba, Width, Height, File, Name);
    default: return 0;
    }
}

// Reads up to four bytes from where File stands into Head (their count into *HeadCount) and names
// the type they show in Type ("" when none; a read error shows none).
void ReadSignature(char *Type, uint8_t *Head, size_t *HeadCount, FILE *File)
{
    Type[0] = '\0';
    *HeadCount = 0;
    uint32_t Word = 0;
    for (int i = 0; i < 4; i++) {
        const int C = getc(File);
        if (C == EOF) { // fills its own byte and every byte above it, so no shorter file matches
            Word |= UINT32_MAX << (8 * i);
            break;
        }
        Head[(*HeadCount)++] = (uint8_t)C;
        Word |= (uint32_t)C << (8 * i);
    }
    if (ferror(File))
        return;
    if (const char *Name = TypeOfSignature(Word))
        strcpy(Type, Name);
}

} // namespace

int IdentifyImageStream(char *Type, FILE *File)
{
    uint8_t Head[4];
    size_t HeadCount;
    ReadSignature(Type, Head, &HeadCount, File);
    return Type[0] != '\0';
}

int IdentifyImageType(char *Type, const char *FileName)
{
    Type[0] = '\0';
    FilePtr File(fopen(FileName, "rb"));
    if (!File)
        return 0;
    return IdentifyImageStream(Type, File.get());
}

void *ReadImageStream(int *Width, int *Height, FILE *File, const char *FileName, int Format,
                      int64_t MaxPixels)
{
    const PixelCapScope Cap(MaxPixels);
    // A stream that can seek is read from its start; one that cannot, from where it stands.
    const bool InPlace = !IsOneWayStream(File) && fseeko(File, 0, SEEK_SET) == 0;
    char Type[8];
    uint8_t Head[4];
    size_t HeadCount;
    ReadSignature(Type, Head, &HeadCount, File);
    const bool Supported = !strcmp(Type, "BMP") || !strcmp(Type, "JPEG") || !strcmp(Type, "PNG") ||
                           !strcmp(Type, "TIFF");
    if (!Supported) {
        if (Type[0])
            ErrorMessage("File \"%s\" is a %s image.", FileName, Type);
        else
            ErrorMessage("File \"%s\" is an unrecognized format.", FileName);
        ErrorMessage("\nSorry, only BMP/JPEG/PNG/TIFF reading is supported.\n");
        return nullptr;
    }
    // The signature is all that is read from a stream that cannot seek until it shows a picture
    // worth keeping in memory; from then on the readers see the whole input from its first byte.
    FILE *Input = File;
    FilePtr Buffered;
    if (!InPlace || fseeko(File, 0, SEEK_SET) != 0) {
        Buffered.reset(BufferInput(File, Head, HeadCount, FileName));
        Input = Buffered.get();
    }
    uint8_t *Rgba = nullptr;
    int Ok;
    if (!Input)
        Ok = 0;
    else if (!strcmp(Type, "BMP"))
        Ok = ReadBmp(&Rgba, Width, Height, Input);
    else if (!strcmp(Type, "JPEG"))
        Ok = ReadJpeg(&Rgba, Width, Height, Input);
    else if (!strcmp(Type, "PNG"))
        Ok = ReadPng(&Rgba, Width, Height, Input);
    else
        Ok = ReadTiffStream(&Rgba, Width, Height, Input, FileName);
    if (!Ok || !Rgba) {
        free(Rgba);
        ErrorMessage("Failed to read \"%s\".\n", FileName);
        return nullptr;
    }
    if (Format == 0)
        return Rgba;
    return ConvertFromRgba(Rgba, *Width, *Height, Format);
}

void *ReadImageWithLimit(int *Width, int *Height, const char *FileName, int Format, int64_t MaxPixels)
{
    FilePtr File(fopen(FileName, "rb"));
    if (!File) {
        ErrorMessage("Unable to open file \"%s\".\n", FileName);
        return nullptr;
    }
    return ReadImageStream(Width, Height, File.get(), FileName, Format, MaxPixels);
}

void *ReadImage(int *Width, int *Height, const char *FileName, int Format)
{
    return ReadImageWithLimit(Width, Height, FileName, Format, 0);
}

int CheckImageOutput(const char *FileName)
{
    if (!FileName)
        return 0;
    if (FormatFromName(FileName) == OutputFormat::None) {
        ReportUnknownExtension(FileName);
        return 0;
    }
    return OutputFileCheck(FileName);
}

int ImageTypeWritable(const char *Type)
{
    return Type && FormatOfType(Type) != OutputFormat::None;
}

int WriteImage(void *Image, int Width, int Height, const char *FileName, int Format, int JpegQuality)
{
    const OutputFormat Output = CheckWrite(Image, Width, Height, FileName, nullptr);
    if (Output == OutputFormat::None)
        return 0;
    // Converted first, so that nothing is created on disk for a picture that cannot be written.
    MallocPtr<uint8_t> Rgba(WriterCopy(Image, Width, Height, Format));
    if (!Rgba)
        return 0;
    OutputFile Out;
    if (!OutputFileOpen(&Out, FileName))
        return 0;
    int Ok = Encode(Output, Rgba.get(), Width, Height, Out.Stream, FileName, JpegQuality);
    // Buffered bytes reach the file only in the commit; a failure there is a failed write too.
    if (Ok)
        Ok = OutputFileCommit(&Out);
    else
        OutputFileAbort(&Out);
    if (!Ok)
        ErrorMessage("Failed to write \"%s\".\n", FileName);
    return Ok;
}

int WriteImageStream(void *Image, int Width, int Height, FILE *File, const char *Name,
                     const char *Type, int Format, int JpegQuality)
{
    const OutputFormat Output = CheckWrite(Image, Width, Height, Name, Type ? Type : "");
    if (Output == OutputFormat::None)
        return 0;
    MallocPtr<uint8_t> Rgba(WriterCopy(Image, Width, Height, Format));
    if (!Rgba)
        return 0;
    const int Ok = Encode(Output, Rgba.get(), Width, Height, File, Name, JpegQuality) &&
                   fflush(File) == 0 && !ferror(File);
    if (!Ok)
        ErrorMessage("Failed to write \"%s\".\n", Name);
    return Ok;
}
