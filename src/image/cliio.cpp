#include "cliio.h"

#include "basic.h"
#include "codecs.h"
#include "handles.h"
#include "imageio.h"
#include "numbers.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

const ImageObj NullImage = {nullptr, 0, 0, 0};

namespace {

constexpr int FORMAT_GRAY = PIXFMT_FLOAT32 | PIXFMT_GRAY | PIXFMT_PLANAR;
constexpr int FORMAT_RGB = PIXFMT_FLOAT32 | PIXFMT_NO_ALPHA | PIXFMT_PLANAR;
constexpr int FORMAT_RGBA = PIXFMT_FLOAT32 | PIXFMT_PLANAR;


// Reads into a fresh object; NumChannels is left at 1 for the caller to settle.
int ReadImageObjAs(ImageObj *Image, const char *FileName, int Format, int64_t MaxPixels,
                   KelvoMetadata *Metadata = nullptr)
{
    KelvoMetadataClear(Metadata);
    if (!Image) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return 0;
    }
    *Image = NullImage;
    if (!FileName) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return 0;
    }
    int Width = 0, Height = 0;
    float *Data = static_cast<float *>(
        ReadImageWithMetadata(&Width, &Height, FileName, Format, MaxPixels, Metadata));
    if (!Data)
        return 0;
    *Image = {Data, Width, Height, 1};
    return 1;
}

// The layout of an ImageObj of that many channels for the image writers, or 0 for a count they
// do not take.
int FormatOfChannels(int NumChannels)
{
    switch (NumChannels) {
    case 1: return FORMAT_GRAY;
    case 3: return FORMAT_RGB;
    case 4: return FORMAT_RGBA;
    default: return 0;
    }
}

// A picture read as three planes takes one when they are equal.
void SettleChannels(ImageObj *Image)
{
    Image->NumChannels = IsGrayscale(Image->Data, Image->Width, Image->Height) ? 1 : 3;
}

} // namespace

int AllocImageObj(ImageObj *Image, int Width, int Height, int NumChannels)
{
    StatusCall Call;
    if (!Image || Width < 0 || Height < 0 || NumChannels < 0) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        if (Image)
            *Image = NullImage;
        return Call.End(0);
    }
    // A byte count beyond what the address space holds is memory the system cannot have.
    size_t Bytes = 0;
    float *Data = nullptr;
    if (CheckedSize(&Bytes, Width, Height, NumChannels, sizeof(float)))
        Data = static_cast<float *>(malloc(Bytes ? Bytes : 1));
    if (!Data) {
        SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
        *Image = NullImage;
        return Call.End(0);
    }
    *Image = {Data, Width, Height, NumChannels};
    return Call.End(1);
}

void FreeImageObj(ImageObj Image)
{
    free(Image.Data);
}

int ReadImageObjWithLimit(ImageObj *Image, const char *FileName, int64_t MaxPixels)
{
    StatusCall Call;
    return Call.End(ReadImageObjWithMetadata(Image, FileName, MaxPixels, nullptr));
}

int ReadImageObjWithMetadata(ImageObj *Image, const char *FileName, int64_t MaxPixels,
                             KelvoMetadata *Metadata)
{
    StatusCall Call;
    if (!ReadImageObjAs(Image, FileName, FORMAT_RGB, MaxPixels, Metadata))
        return Call.End(0);
    SettleChannels(Image);
    return Call.End(1);
}

int ReadImageObjStream(ImageObj *Image, FILE *File, const char *Name, int64_t MaxPixels)
{
    StatusCall Call;
    return Call.End(ReadImageObjStreamWithMetadata(Image, File, Name, MaxPixels, nullptr));
}

int ReadImageObjStreamWithMetadata(ImageObj *Image, FILE *File, const char *Name, int64_t MaxPixels,
                                   KelvoMetadata *Metadata)
{
    StatusCall Call;
    KelvoMetadataClear(Metadata);
    if (!Image) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return Call.End(0);
    }
    *Image = NullImage;
    if (!File || !Name) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return Call.End(0);
    }
    int Width = 0, Height = 0;
    float *Data = static_cast<float *>(ReadImageStreamWithMetadata(&Width, &Height, File, Name,
                                                                   FORMAT_RGB, MaxPixels, Metadata));
    if (!Data)
        return Call.End(0);
    *Image = {Data, Width, Height, 1};
    SettleChannels(Image);
    return Call.End(1);
}

int ReadImageObj(ImageObj *Image, const char *FileName)
{
    StatusCall Call;
    return Call.End(ReadImageObjWithLimit(Image, FileName, 0));
}

int ReadImageObjGrayscale(ImageObj *Image, const char *FileName)
{
    StatusCall Call;
    return Call.End(ReadImageObjAs(Image, FileName, FORMAT_GRAY, 0));
}

int WriteImageObj(ImageObj Image, const char *FileName, int JpegQuality)
{
    StatusCall Call;
    return Call.End(WriteImageObjWithDepth(Image, FileName, JpegQuality, 0));
}

int WriteImageObjWithDepth(ImageObj Image, const char *FileName, int JpegQuality, int Depth)
{
    StatusCall Call;
    return Call.End(WriteImageObjWithMetadata(Image, FileName, JpegQuality, Depth, nullptr));
}

int WriteImageObjWithMetadata(ImageObj Image, const char *FileName, int JpegQuality, int Depth,
                              const KelvoMetadata *Metadata)
{
    StatusCall Call;
    const int Format = FormatOfChannels(Image.NumChannels);
    if (!FileName || !Image.Data || !Format) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return Call.End(0);
    }
    return Call.End(WriteImageWithMetadata(Image.Data, Image.Width, Image.Height, FileName, Format,
                                           JpegQuality, Depth, Metadata));
}

int WriteImageObjStream(ImageObj Image, FILE *File, const char *Name, const char *Type, int JpegQuality,
                        int Depth)
{
    StatusCall Call;
    return Call.End(WriteImageObjStreamWithMetadata(Image, File, Name, Type, JpegQuality, Depth, nullptr));
}

int WriteImageObjStreamWithMetadata(ImageObj Image, FILE *File, const char *Name, const char *Type,
                                    int JpegQuality, int Depth, const KelvoMetadata *Metadata)
{
    StatusCall Call;
    const int Format = FormatOfChannels(Image.NumChannels);
    if (!File || !Name || !Type || !Image.Data || !Format) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return Call.End(0);
    }
    return Call.End(WriteImageStreamWithMetadata(Image.Data, Image.Width, Image.Height, File, Name,
                                                 Type, Format, JpegQuality, Depth, Metadata));
}

int IsGrayscale(const float *Data, int Width, int Height)
{
    // Two negative dimensions would multiply to a positive count of pixels that are not there.
    if (Width <= 0 || Height <= 0)
        return 1;
    if (!Data)
        return 0;
    const int64_t n = (int64_t)Width * Height;
    // A pixel missing (NaN) in all three planes is gray too: missing in every one of them.
    auto Same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (int64_t i = 0; i < n; i++)
        if (!(Same(Data[i], Data[i + n]) && Same(Data[i], Data[i + 2 * n])))
            return 0;
    return 1;
}

/* ---- Matrix files ---- */

namespace {

// Keeps Width, Height and their product within the int counts of an ImageObj.
constexpr size_t MAX_MATRIX_VALUES = INT_MAX;
constexpr size_t INITIAL_CAPACITY = 64;

bool IsLineEnd(int c)
{
    return c == '\n' || c == '\r';
}

bool IsBlank(int c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The growing store of the values read so far, in file order.
struct ValueBuffer {
    MallocPtr<float> Values;
    size_t Capacity = 0;
    size_t Count = 0;

    bool Init()
    {
        Values.reset(static_cast<float *>(malloc(INITIAL_CAPACITY * sizeof(float))));
        Capacity = Values ? INITIAL_CAPACITY : 0;
        if (!Values)
            SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
        return Values != nullptr;
    }

    // Grows by about a tenth at a time: kernels are small, and a long file still costs only a
    // logarithmic number of moves.
    bool Append(float Value)
    {
        if (Count == Capacity) {
            // More values than an image object counts: the matrix is too large, whatever memory
            // there is; the caller's message is that of a failed allocation all the same.
            if (Count >= MAX_MATRIX_VALUES) {
                SetStatus(KELVO_ERROR_TOO_LARGE);
                return false;
            }
            size_t NewCapacity = Count + Count / 10 + 1;
            if (NewCapacity > MAX_MATRIX_VALUES)
                NewCapacity = MAX_MATRIX_VALUES;
            size_t Bytes;
            if (!CheckedSize(&Bytes, (int64_t)NewCapacity, sizeof(float)))
                return false;
            void *Grown = realloc(Values.get(), Bytes);
            if (!Grown)
                return false;
            (void)Values.release();
            Values.reset(static_cast<float *>(Grown));
            Capacity = NewCapacity;
        }
        Values.get()[Count++] = Value;
        return true;
    }
};

// The characters of one word of the file (up to a separator, a line end, a comment or the end),
// its numbers taken apart once it is whole.
struct WordBuffer {
    MallocPtr<char> Text;
    size_t Capacity = 0;
    size_t Length = 0;

    // Keeps the text terminated, for the number readers.
    bool Append(char c)
    {
        if (Length + 1 >= Capacity) {
            const size_t NewCapacity = Capacity ? 2 * Capacity : INITIAL_CAPACITY;
            size_t Bytes;
            if (NewCapacity < Capacity || !CheckedSize(&Bytes, (int64_t)NewCapacity, 1))
                return false;
            void *Grown = realloc(Text.get(), Bytes);
            if (!Grown)
                return false;
            (void)Text.release();
            Text.reset(static_cast<char *>(Grown));
            Capacity = NewCapacity;
        }
        Text.get()[Length++] = c;
        Text.get()[Length] = '\0';
        return true;
    }
};

// Where a word ends; '#' starts a comment even straight after a value.
bool EndsWord(int c)
{
    return c == EOF || c == '#' || IsBlank(c) || IsLineEnd(c);
}

// Skips the rest of a comment; returns the line end or EOF that ends it.
int SkipComment(FILE *File)
{
    int c;
    do
        c = getc(File);
    while (c != EOF && !IsLineEnd(c));
    return c;
}

// Called right after the failed fopen, whose errno tells the cause.
void ReportUnopenedMatrixFile(const char *FileName)
{
    const KelvoStatus Cause = errno == ENOENT || errno == ENOTDIR ? KELVO_ERROR_FILE_NOT_FOUND
                                                                  : KELVO_ERROR_UNREADABLE_FILE;
    Fail(Cause, "Error reading \"%s\":\n", FileName);
    ErrorMessage("Unable to open file.\n");
}

// The text matrix from the stream's current position; FileName names it in messages.
int ReadMatrixFromTextStream(ImageObj *Matrix, FILE *File, const char *FileName)
{
    ValueBuffer Buffer;
    if (!Buffer.Init())
        return 0;

    WordBuffer Word;
    long long Line = 1;
    size_t OnLine = 0;   // values on the current line
    size_t RowLength = 0; // values per row, fixed by the first row
    size_t Rows = 0;
    for (;;) {
        int c = getc(File);
        if (c == '#')
            c = SkipComment(File);
        // Checked at every end of input: a stream that fails (a directory, a device error) must
        // not pass for a short file.
        if (c == EOF && ferror(File)) {
            Fail(KELVO_ERROR_UNREADABLE_FILE, "Error reading \"%s\".\n", FileName);
            return 0;
        }
        if (IsBlank(c))
            continue;
        if (c == EOF || IsLineEnd(c)) {
            if (OnLine > 0) {
                if (Rows > 0 && OnLine != RowLength) {
                    Fail(KELVO_ERROR_UNREADABLE_FILE,
                         "Error reading \"%s\" on line %lld:\n"
                         "Rows must have a consistent number of elements.\n",
                         FileName, Line);
                    return 0;
                }
                RowLength = OnLine;
                Rows++;
            }
            if (c == EOF)
                break;
            Line++;
            OnLine = 0;
            continue;
        }
        // The word is read whole, then its numbers one after the other, each ended where its
        // decimal form ends: "1-2" is two values, as a sign starts a number.
        Word.Length = 0;
        for (; !EndsWord(c); c = getc(File))
            if (!Word.Append((char)c)) {
                Fail(KELVO_ERROR_OUT_OF_MEMORY, "Memory allocation failed.\n");
                return 0;
            }
        if (c == EOF && ferror(File)) {
            Fail(KELVO_ERROR_UNREADABLE_FILE, "Error reading \"%s\".\n", FileName);
            return 0;
        }
        ungetc(c, File);
        for (size_t At = 0; At < Word.Length;) {
            const char *Number = Word.Text.get() + At;
            // A zero byte in the word would end the readers' text there; it begins no number.
            const int Length = *Number ? DecimalLength(Number) : 0;
            if (Length == 0) {
                Fail(KELVO_ERROR_UNREADABLE_FILE,
                     "Error reading \"%s\" on line %lld:\nInvalid number.\n", FileName, Line);
                return 0;
            }
            // The value as the C library reads the text, correctly rounded, then to single
            // precision, where a value beyond its range would be infinite.
            const float Value = (float)strtod(Number, nullptr);
            if (std::isinf(Value)) {
                Fail(KELVO_ERROR_UNREADABLE_FILE,
                     "Error reading \"%s\" on line %lld:\nNumber too large for single precision.\n",
                     FileName, Line);
                return 0;
            }
            if (!Buffer.Append(Value)) {
                Fail(KELVO_ERROR_OUT_OF_MEMORY, "Memory allocation failed.\n");
                return 0;
            }
            At += (size_t)Length;
            OnLine++;
        }
    }

    Matrix->Data = Buffer.Values.release();
    Matrix->Width = (int)RowLength;
    Matrix->Height = (int)Rows;
    Matrix->NumChannels = 1;
    return 1;
}

} // namespace

int ReadMatrixFromTextFile(ImageObj *Matrix, const char *FileName)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    if (!Matrix)
        return Call.End(0);
    *Matrix = NullImage;
    if (!FileName)
        return Call.End(0);
    FilePtr File(fopen(FileName, "r"));
    if (!File) {
        ReportUnopenedMatrixFile(FileName);
        return Call.End(0);
    }
    return Call.End(ReadMatrixFromTextStream(Matrix, File.get(), FileName));
}

int ReadMatrixFromFile(ImageObj *Matrix, const char *FileName, int (*PostRead)(ImageObj *))
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    if (!Matrix)
        return Call.End(0);
    *Matrix = NullImage;
    if (!FileName)
        return Call.End(0);
    // Opened once, and read from memory when it cannot seek: the type is told from the first
    // bytes, and the reader it picks starts again from the first byte. A FIFO gives its bytes
    // only once, and a name opened twice may meet two different files.
    FilePtr File(fopen(FileName, "rb"));
    if (!File) {
        ReportUnopenedMatrixFile(FileName);
        return Call.End(0);
    }
    FILE *Input = SeekableInput(File.get(), FileName);
    if (!Input)
        return Call.End(0);
    FilePtr Buffered(Input != File.get() ? Input : nullptr);
    char Type[8];
    const int IsImage = IdentifyImageStream(Type, Input);
    rewind(Input);
    if (!IsImage)
        return Call.End(ReadMatrixFromTextStream(Matrix, Input, FileName));

    int Width = 0, Height = 0;
    float *Data = static_cast<float *>(ReadImageStream(&Width, &Height, Input, FileName, FORMAT_GRAY, 0));
    if (!Data) {
        ErrorMessage("Error reading \"%s\".\n", FileName);
        return Call.End(0);
    }
    *Matrix = {Data, Width, Height, 1};
    if (PostRead && !PostRead(Matrix)) {
        // The caller's check refused the values; its own cause, if it recorded one, stands.
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        FreeImageObj(*Matrix);
        *Matrix = NullImage;
        return Call.End(0);
    }
    return Call.End(1);
}
