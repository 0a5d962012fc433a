#include "cliio.h"

#include "basic.h"
#include "imageio.h"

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

struct FileCloser {
    void operator()(FILE *File) const { fclose(File); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void *Block) const { free(Block); }
};

// Reads into a fresh object; NumChannels is left at 1 for the caller to settle.
int ReadImageObjAs(ImageObj *Image, const char *FileName, int Format, int64_t MaxPixels)
{
    if (!Image)
        return 0;
    *Image = NullImage;
    if (!FileName)
        return 0;
    int Width = 0, Height = 0;
    float *Data = static_cast<float *>(ReadImageWithLimit(&Width, &Height, FileName, Format, MaxPixels));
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
    if (!Image)
        return 0;
    size_t Bytes = 0;
    float *Data = nullptr;
    if (CheckedSize(&Bytes, Width, Height, NumChannels, sizeof(float)))
        Data = static_cast<float *>(malloc(Bytes ? Bytes : 1));
    if (!Data) {
        *Image = NullImage;
        return 0;
    }
    *Image = {Data, Width, Height, NumChannels};
    return 1;
}

void FreeImageObj(ImageObj Image)
{
    free(Image.Data);
}

int ReadImageObjWithLimit(ImageObj *Image, const char *FileName, int64_t MaxPixels)
{
    if (!ReadImageObjAs(Image, FileName, FORMAT_RGB, MaxPixels))
        return 0;
    SettleChannels(Image);
    return 1;
}

int ReadImageObjStream(ImageObj *Image, FILE *File, const char *Name, int64_t MaxPixels)
{
    if (!Image)
        return 0;
    *Image = NullImage;
    if (!File || !Name)
        return 0;
    int Width = 0, Height = 0;
    float *Data = static_cast<float *>(ReadImageStream(&Width, &Height, File, Name, FORMAT_RGB, MaxPixels));
    if (!Data)
        return 0;
    *Image = {Data, Width, Height, 1};
    SettleChannels(Image);
    return 1;
}

int ReadImageObj(ImageObj *Image, const char *FileName)
{
    return ReadImageObjWithLimit(Image, FileName, 0);
}

int ReadImageObjGrayscale(ImageObj *Image, const char *FileName)
{
    return ReadImageObjAs(Image, FileName, FORMAT_GRAY, 0);
}

int WriteImageObj(ImageObj Image, const char *FileName, int JpegQuality)
{
    return WriteImageObjWithDepth(Image, FileName, JpegQuality, 0);
}

int WriteImageObjWithDepth(ImageObj Image, const char *FileName, int JpegQuality, int Depth)
{
    const int Format = FormatOfChannels(Image.NumChannels);
    if (!FileName || !Image.Data || !Format)
        return 0;
    return WriteImageWithDepth(Image.Data, Image.Width, Image.Height, FileName, Format, JpegQuality,
                               Depth);
}

int WriteImageObjStream(ImageObj Image, FILE *File, const char *Name, const char *Type, int JpegQuality,
                        int Depth)
{
    const int Format = FormatOfChannels(Image.NumChannels);
    if (!File || !Name || !Type || !Image.Data || !Format)
        return 0;
    return WriteImageStreamWithDepth(Image.Data, Image.Width, Image.Height, File, Name, Type, Format,
                                     JpegQuality, Depth);
}

int IsGrayscale(const float *Data, int Width, int Height)
{
    // Two negative dimensions would multiply to a positive count of pixels that are not there.
    if (Width <= 0 || Height <= 0)
        return 1;
    if (!Data)
        return 0;
    const int64_t n = (int64_t)Width * Height;
    for (int64_t i = 0; i < n; i++)
        if (!(Data[i] == Data[i + n] && Data[i] == Data[i + 2 * n]))
            return 0;
    return 1;
}

/* ---- Arguments and numbers ---- */

namespace {

bool IsDelimiter(char c, const char *Delimiters)
{
    return c != '\0' && strchr(Delimiters, c) != nullptr;
}

// The POSIX set, whatever the locale.
bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Looks for the value of a parameter that did not carry one in the arguments after ArgIndex.
int FindValueInFollowingArgs(const char **Value, int ArgIndex, int Argc, const char *Argv[],
                             const char *Delimiters)
{
    for (int k = ArgIndex + 1; k < Argc; k++) {
        const char *Arg = Argv[k];
        if (!Arg || Arg[0] == '\0')
            continue;
        if (IsDelimiter(Arg[0], Delimiters)) {
            if (Arg[1] == '\0')
                continue;
            *Value = Arg + 1;
        } else {
            *Value = Arg;
        }
        return k;
    }
    return Argc;
}

} // namespace

int CliParseArglist(const char **Param, const char **Value, char *ParamBuf, int ParamBufCapacity,
                    int ArgIndex, const char *Start, int Argc, const char *Argv[],
                    const char *Delimiters)
{
    *Param = nullptr;
    *Value = nullptr;
    const size_t Capacity = ParamBufCapacity > 0 ? (size_t)ParamBufCapacity : 0;
    const size_t Length = strcspn(Start, Delimiters);
    const size_t Copied = Length < Capacity ? Length : Capacity;
    memcpy(ParamBuf, Start, Copied);
    ParamBuf[Copied] = '\0';

    if (Length > Capacity) {
        *Value = Start;
        return ArgIndex;
    }
    *Param = ParamBuf;
    if (Start[Length] != '\0' && Start[Length + 1] != '\0') {
        *Value = Start + Length + 1;
        return ArgIndex;
    }
    return FindValueInFollowingArgs(Value, ArgIndex, Argc, Argv, Delimiters);
}

int GetStrToken(char *Token, const char *Start, int Capacity, const char *Delimiters)
{
    const size_t Length = strcspn(Start, Delimiters);
    const size_t Room = Capacity > 0 ? (size_t)Capacity : 0;
    const size_t Copied = Length < Room ? Length : Room;
    memcpy(Token, Start, Copied);
    Token[Copied] = '\0';
    return (int)Length;
}

int CliGetNum(float *Result, const char *Value, const char *Param)
{
    if (!Result) {
        ErrorMessage("Null pointer.\n");
        return 0;
    }
    if (!Value) {
        ErrorMessage("Expected a number for %s.\n", Param ? Param : "");
        return 0;
    }
    double Number;
    const int Used = ParseDouble(&Number, Value);
    if (Used > 0 && Value[Used] == '\0') {
        *Result = (float)Number;
        return 1;
    }
    *Result = 0;
    ErrorMessage("Invalid syntax \"%s\".\n", Value);
    return 0;
}

int ParseDouble(double *Result, const char *String)
{
    if (!Result || !String)
        return 0;
    const char *s = String;
    while (IsWhiteSpace(*s))
        s++;

    int Sign = 1;
    if (*s == '-' || *s == '+')
        Sign = (*s++ == '-') ? -1 : 1;
    if (!IsDigit(*s))
        return 0;

    double v = *s++ - '0';
    while (IsDigit(*s))
        v = 10 * v + (*s++ - '0');

    if (*s == '.') {
        s++;
        double q = 1.0;
        while (IsDigit(*s)) {
            q = 10 * q;
            v = v + (*s++ - '0') / q;
        }
    }

    if (*s == 'e' || *s == 'E') {
        s++;
        double ExpSign = 1.0;
        if (*s == '-' || *s == '+')
            ExpSign = (*s++ == '-') ? -1.0 : 1.0;
        if (IsDigit(*s)) {
            double x = *s++ - '0';
            while (IsDigit(*s))
                x = 10 * x + (*s++ - '0');
            // A zero mantissa stays zero and an overflowed one stays infinite: scaling them by a
            // power that itself overflowed or underflowed would give NaN (0e400, or 400 digits
            // followed by e-400), not a number the text could mean.
            if (v != 0 && !std::isinf(v))
                v = v * pow(10.0, x * ExpSign);
        }
    }

    // The count is an int; a longer number (no argument can be one) is not read at all.
    if (s - String > INT_MAX)
        return 0;
    *Result = v * (double)Sign;
    return (int)(s - String);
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
    std::unique_ptr<float, FreeDeleter> Values;
    size_t Capacity = 0;
    size_t Count = 0;

    bool Init()
    {
        Values.reset(static_cast<float *>(malloc(INITIAL_CAPACITY * sizeof(float))));
        Capacity = Values ? INITIAL_CAPACITY : 0;
        return Values != nullptr;
    }

    // Grows by about a tenth at a time: kernels are small, and a long file still costs only a
    // logarithmic number of moves.
    bool Append(float Value)
    {
        if (Count == Capacity) {
            if (Count >= MAX_MATRIX_VALUES)
                return false;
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

// Skips the rest of a comment; returns the line end or EOF that ends it.
int SkipComment(FILE *File)
{
    int c;
    do
        c = getc(File);
    while (c != EOF && !IsLineEnd(c));
    return c;
}

void ReportUnopenedMatrixFile(const char *FileName)
{
    ErrorMessage("Error reading \"%s\":\n", FileName);
    ErrorMessage("Unable to open file.\n");
}

// The text matrix from the stream's current position; FileName names it in messages.
int ReadMatrixFromTextStream(ImageObj *Matrix, FILE *File, const char *FileName)
{
    ValueBuffer Buffer;
    if (!Buffer.Init())
        return 0;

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
            ErrorMessage("Error reading \"%s\".\n", FileName);
            return 0;
        }
        if (IsBlank(c))
            continue;
        if (c == EOF || IsLineEnd(c)) {
            if (OnLine > 0) {
                if (Rows > 0 && OnLine != RowLength) {
                    ErrorMessage("Error reading \"%s\" on line %lld:\n"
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
        ungetc(c, File);
        double Value;
        if (fscanf(File, "%lg", &Value) != 1) {
            if (ferror(File))
                ErrorMessage("Error reading \"%s\".\n", FileName);
            else
                ErrorMessage("Error reading \"%s\" on line %lld:\nInvalid number.\n", FileName, Line);
            return 0;
        }
        if (!Buffer.Append((float)Value)) {
            ErrorMessage("Memory allocation failed.\n");
            return 0;
        }
        OnLine++;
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
    if (!Matrix)
        return 0;
    *Matrix = NullImage;
    if (!FileName)
        return 0;
    FilePtr File(fopen(FileName, "r"));
    if (!File) {
        ReportUnopenedMatrixFile(FileName);
        return 0;
    }
    return ReadMatrixFromTextStream(Matrix, File.get(), FileName);
}

int ReadMatrixFromFile(ImageObj *Matrix, const char *FileName, int (*PostRead)(ImageObj *))
{
    if (!Matrix)
        return 0;
    *Matrix = NullImage;
    if (!FileName)
        return 0;
    // Opened once, and read from memory when it cannot seek: the type is told from the first
    // bytes, and the reader it picks starts again from the first byte. A FIFO gives its bytes
    // only once, and a name opened twice may meet two different files.
    FilePtr File(fopen(FileName, "rb"));
    if (!File) {
        ReportUnopenedMatrixFile(FileName);
        return 0;
    }
    FILE *Input = SeekableInput(File.get(), FileName);
    if (!Input)
        return 0;
    FilePtr Buffered(Input != File.get() ? Input : nullptr);
    char Type[8];
    const int IsImage = IdentifyImageStream(Type, Input);
    rewind(Input);
    if (!IsImage)
        return ReadMatrixFromTextStream(Matrix, Input, FileName);

    int Width = 0, Height = 0;
    float *Data = static_cast<float *>(ReadImageStream(&Width, &Height, Input, FileName, FORMAT_GRAY, 0));
    if (!Data) {
        ErrorMessage("Error reading \"%s\".\n", FileName);
        return 0;
    }
    *Matrix = {Data, Width, Height, 1};
    if (PostRead && !PostRead(Matrix)) {
        FreeImageObj(*Matrix);
        *Matrix = NullImage;
        return 0;
    }
    return 1;
}
