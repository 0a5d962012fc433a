// Identification by content, choice of codec by extension, and the layout conversions around
// every read and write. Every input is opened once; what cannot seek is read into memory.
#include "internal.h"

#include "basic.h"
#include "outputfile.h"

#include <sys/stat.h>

#include <cctype>
#include <cstring>

namespace {

// The caller's cap on the pixels of one picture, for CheckImageSize. The codec functions keep
// their signatures, so the cap travels beside them: ReadImageStream sets it for the length of its
// call, and this guard gives back the value it found on every way out. No codec jumps past the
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

const char *TypeOfSignature(uint32_t Word)
{
    for (const Signature &S : Signatures)
        if ((Word & S.Mask) == S.Value)
            return S.Name;
    if ((Word & 0xF0FF00FF) == 0x0001000A && (Word >> 8 & 0xFF) <= 5)
        return "PCX";
    return nullptr;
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

// Streams whose bytes can be read only once. Some of them accept a seek without going anywhere
// (lseek on /dev/zero succeeds), so the kind of file decides, not a trial seek.
bool IsOneWayStream(FILE *File)
{
    const int Fd = fileno(File);
    struct stat Status;
    if (Fd < 0 || fstat(Fd, &Status) != 0)
        return false;
    return S_ISFIFO(Status.st_mode) || S_ISCHR(Status.st_mode) || S_ISSOCK(Status.st_mode);
}

// A stream over a block of memory that it owns and releases when closed.
struct MemoryInput {
    uint8_t *Data;
    size_t Size;
    size_t Position;
};

ssize_t MemoryRead(void *Cookie, char *Buffer, size_t Count)
{
    MemoryInput *M = (MemoryInput *)Cookie;
    if (M->Position >= M->Size)
        return 0;
    const size_t Left = M->Size - M->Position;
    if (Count > Left)
        Count = Left;
    memcpy(Buffer, M->Data + M->Position, Count);
    M->Position += Count;
    return (ssize_t)Count;
}

int MemorySeek(void *Cookie, off64_t *Offset, int Whence)
{
    MemoryInput *M = (MemoryInput *)Cookie;
    const int64_t Base = Whence == SEEK_SET ? 0 : Whence == SEEK_CUR ? (int64_t)M->Position : (int64_t)M->Size;
    // Positions stay below 2^62, so with the offset bounded the same way the sum cannot overflow.
    const int64_t Bound = (int64_t)1 << 62;
    if (*Offset <= -Bound || *Offset >= Bound || Base + *Offset < 0 || Base + *Offset >= Bound)
        return -1;
    M->Position = (size_t)(Base + *Offset);
    *Offset = (off64_t)M->Position;
    return 0;
}

int MemoryClose(void *Cookie)
{
    MemoryInput *M = (MemoryInput *)Cookie;
    free(M->Data);
    free(M);
    return 0;
}

// A stream over the HeadCount bytes of Head, already taken from File, followed by the rest of
// File read to its end. Null with the reason printed.
FILE *BufferInput(FILE *File, const uint8_t *Head, size_t HeadCount, const char *FileName)
{
    const size_t Limit = (size_t)MAX_STREAM_INPUT_BYTES;
    size_t Capacity = (size_t)1 << 16, Size = HeadCount;
    MallocPtr<uint8_t> Data((uint8_t *)MallocWithErrorMessage(Capacity));
    if (!Data)
        return nullptr;
    if (HeadCount > 0)
        memcpy(Data.get(), Head, HeadCount);
    for (;;) {
        Size += fread(Data.get() + Size, 1, Capacity - Size, File);
        if (ferror(File)) {
            ErrorMessage("Error reading \"%s\".\n", FileName);
            return nullptr;
        }
        // One byte more than the limit is room enough to tell that there is more.
        if (Size > Limit) {
            ErrorMessage("Input \"%s\" is longer than %lld bytes, the most read from a pipe or device.\n",
                         FileName, (long long)Limit);
            return nullptr;
        }
        if (feof(File))
            break;
        if (Size == Capacity) {
            const size_t Grown = Capacity <= Limit / 2 ? 2 * Capacity : Limit + 1;
            uint8_t *Block = (uint8_t *)ReallocWithErrorMessage(Data.release(), Grown);
            if (!Block)
                return nullptr;
            Data.reset(Block);
            Capacity = Grown;
        }
    }
    MallocPtr<MemoryInput> Cookie((MemoryInput *)MallocWithErrorMessage(sizeof(MemoryInput)));
    if (!Cookie)
        return nullptr;
    *Cookie = {Data.get(), Size, 0};
    cookie_io_functions_t Functions = {MemoryRead, nullptr, MemorySeek, MemoryClose};
    FILE *Stream = fopencookie(Cookie.get(), "rb", Functions);
    if (!Stream) {
        ErrorMessage("Memory allocation failed.\n");
        return nullptr;
    }
    (void)Data.release();
    (void)Cookie.release();
    return Stream;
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

FILE *SeekableInput(FILE *File, const char *FileName)
{
    if (!IsOneWayStream(File) && fseeko(File, 0, SEEK_SET) == 0)
        return File;
    return BufferInput(File, nullptr, 0, FileName);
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
    // Converted first, so that nothing is created on disk for a picture that cannot be written.
    MallocPtr<uint8_t> Rgba(AllocRgba(Width, Height));
    if (!Rgba || !ConvertToRgba(Rgba.get(), Image, Width, Height, Format))
        return 0;
    OutputFile Out;
    if (!OutputFileOpen(&Out, FileName))
        return 0;
    int Ok;
    switch (Output) {
    case OutputFormat::Bmp: Ok = WriteBmp(Rgba.get(), Width, Height, Out.Stream); break;
    case OutputFormat::Jpeg: Ok = WriteJpeg(Rgba.get(), Width, Height, Out.Stream, JpegQuality); break;
    case OutputFormat::Png: Ok = WritePng(Rgba.get(), Width, Height, Out.Stream); break;
    default: Ok = WriteTiffStream(Rgba.get(), Width, Height, Out.Stream, FileName); break;
    }
    // Buffered bytes reach the file only in the commit; a failure there is a failed write too.
    if (Ok)
        Ok = OutputFileCommit(&Out);
    else
        OutputFileAbort(&Out);
    if (!Ok)
        ErrorMessage("Failed to write \"%s\".\n", FileName);
    return Ok;
}
