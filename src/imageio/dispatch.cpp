// Identification by content, choice of codec by extension, and the layout conversions around
// every read and write.
#include "internal.h"

#include "basic.h"

#include <cctype>
#include <cstring>

namespace {

// The caller's cap on the pixels of one picture, for CheckImageSize. The codec functions keep
// their signatures, so the cap travels beside them: ReadImageWithLimit sets it for the length of
// its call, and this guard restores the value before on every way out. No codec jumps past the
// guard: their longjmps land inside the codec function itself.
thread_local int64_t PixelCap = 0;

class PixelCapScope {
public:
    explicit PixelCapScope(int64_t Cap) : Saved(PixelCap) { PixelCap = Cap > 0 ? Cap : 0; }
    ~PixelCapScope() { PixelCap = Saved; }
    PixelCapScope(const PixelCapScope &) = delete;
    PixelCapScope &operator=(const PixelCapScope &) = delete;

private:
    const int64_t Saved;
};

} // namespace

// A zero side would make a block of no pixels, which no caller can use.
int CheckImageSize(uint64_t Width, uint64_t Height)
{
    if (Width > MAX_IMAGE_SIZE || Height > MAX_IMAGE_SIZE) {
        ErrorMessage("Image dimensions exceed MAX_IMAGE_SIZE.\n");
        return 0;
    }
    if (Width == 0 || Height == 0) {
        ErrorMessage("Image has zero width or height.\n");
        return 0;
    }
    // Both sides are at most MAX_IMAGE_SIZE here, so the product cannot overflow.
    if (PixelCap > 0 && Width * Height > (uint64_t)PixelCap) {
        ErrorMessage("Image of %llu x %llu pixels exceeds the limit of %lld pixels.\n",
                     (unsigned long long)Width, (unsigned long long)Height, (long long)PixelCap);
        return 0;
    }
    return 1;
}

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

} // namespace

int IdentifyImageType(char *Type, const char *FileName)
{
    Type[0] = '\0';
    FilePtr File(fopen(FileName, "rb"));
    if (!File)
        return 0;
    uint32_t Word = 0;
    for (int i = 0; i < 4; i++) // a -1 past the end fills its own byte and every byte above it
        Word |= (uint32_t)getc(File.get()) << (8 * i);
    if (ferror(File.get()))
        return 0;
    File.reset();
    const char *Name = nullptr;
    for (const Signature &S : Signatures)
        if ((Word & S.Mask) == S.Value) {
            Name = S.Name;
            break;
        }
    if (!Name && (Word & 0xF0FF00FF) == 0x0001000A && (Word >> 8 & 0xFF) <= 5)
        Name = "PCX";
    if (!Name)
        return 0;
    strcpy(Type, Name);
    return 1;
}

void *ReadImageWithLimit(int *Width, int *Height, const char *FileName, int Format, int64_t MaxPixels)
{
    const PixelCapScope Cap(MaxPixels);
    char Type[8];
    IdentifyImageType(Type, FileName);
    FilePtr File(fopen(FileName, "rb"));
    if (!File) {
        ErrorMessage("Unable to open file \"%s\".\n", FileName);
        return nullptr;
    }
    uint8_t *Rgba = nullptr;
    int Ok;
    if (!strcmp(Type, "BMP")) {
        Ok = ReadBmp(&Rgba, Width, Height, File.get());
    } else if (!strcmp(Type, "JPEG")) {
        Ok = ReadJpeg(&Rgba, Width, Height, File.get());
    } else if (!strcmp(Type, "PNG")) {
        Ok = ReadPng(&Rgba, Width, Height, File.get());
    } else if (!strcmp(Type, "TIFF")) {
        File.reset();
        Ok = ReadTiff(&Rgba, Width, Height, FileName);
    } else {
        if (Type[0])
            ErrorMessage("File \"%s\" is a %s image.", FileName, Type);
        else
            ErrorMessage("File \"%s\" is an unrecognized format.", FileName);
        ErrorMessage("\nSorry, only BMP/JPEG/PNG/TIFF reading is supported.\n");
        return nullptr;
    }
    File.reset();
    if (!Ok || !Rgba) {
        free(Rgba);
        ErrorMessage("Failed to read \"%s\".\n", FileName);
        return nullptr;
    }
    if (Format == 0)
        return Rgba;
    return ConvertFromRgba(Rgba, *Width, *Height, Format);
}

void *ReadImage(int *Width, int *Height, const char *FileName, int Format)
{
    return ReadImageWithLimit(Width, Height, FileName, Format, 0);
}

int WriteImage(void *Image, int Width, int Height, const char *FileName, int Format, int JpegQuality)
{
    if (Width <= 0 || Height <= 0 || !Image) {
        ErrorMessage("Null image.\n");
        ErrorMessage("Failed to write \"%s\".\n", FileName);
        return 0;
    }
    const OutputFormat Output = FormatFromName(FileName);
    if (Output == OutputFormat::None) {
        ReportUnknownExtension(FileName);
        return 0;
    }
    FilePtr File(fopen(FileName, "wb"));
    if (!File) {
        ErrorMessage("Unable to write to file \"%s\".\n", FileName);
        return 0;
    }
    MallocPtr<uint8_t> Rgba(AllocRgba(Width, Height));
    if (!Rgba || !ConvertToRgba(Rgba.get(), Image, Width, Height, Format))
        return 0;
    int Ok;
    switch (Output) {
    case OutputFormat::Bmp: Ok = WriteBmp(Rgba.get(), Width, Height, File.get()); break;
    case OutputFormat::Jpeg: Ok = WriteJpeg(Rgba.get(), Width, Height, File.get(), JpegQuality); break;
    case OutputFormat::Png: Ok = WritePng(Rgba.get(), Width, Height, File.get()); break;
    default:
        File.reset();
        Ok = WriteTiff(Rgba.get(), Width, Height, FileName);
        break;
    }
    // Buffered bytes reach the file only here; a failing close is a failed write.
    if (File && fclose(File.release()) != 0)
        Ok = 0;
    if (!Ok)
        ErrorMessage("Failed to write \"%s\".\n", FileName);
    return Ok;
}
