// Identification by content, choice of codec by extension, and the layout conversions around
// every read and write. Every input is opened once; what cannot seek is read into memory.
#include "internal.h"

#include "basic.h"
#include "outputfile.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// Known by their signatures so that a message can name them; neither read nor written.
bool ProbeGif(uint32_t Head)
{
    return Head == 0x38464947; // "GIF8"
}

bool ProbeMng(uint32_t Head)
{
    return Head == 0x474E4D8A; // 8A "MNG"
}

// Manufacturer 0A, version 0 to 5, encoding 1, fewer than 16 bits a pixel.
bool ProbePcx(uint32_t Head)
{
    return (Head & 0xF0FF00FF) == 0x0001000A && (Head >> 8 & 0xFF) <= 5;
}

const CodecFunctions GifCodec = {ProbeGif, nullptr, nullptr};
const CodecFunctions MngCodec = {ProbeMng, nullptr, nullptr};
const CodecFunctions PcxCodec = {ProbePcx, nullptr, nullptr};

// Probed in this order; a write goes to the codec whose extension ends the file name.
const Codec Codecs[] = {
    {"BMP", &BmpCodec, {".bmp"}, DEPTH_8, 8, false},
    {"JPEG", &JpegCodec, {".jpg", ".jpeg"}, DEPTH_8, 8, false},
    {"PNG", &PngCodec, {".png"}, DEPTH_8 | DEPTH_16, 8, false},
    {"TIFF", &TiffCodec, {".tif", ".tiff"}, DEPTH_8 | DEPTH_16 | DEPTH_32, 8, false},
    {"PNM", &PnmCodec, {".pgm", ".ppm", ".pnm"}, DEPTH_8 | DEPTH_16, 8, false},
    {"FITS", &FitsCodec, {".fits", ".fit"}, DEPTH_32, 32, true},
    {"GIF", &GifCodec, {".gif"}, 0, 0, false},
    {"MNG", &MngCodec, {".mng"}, 0, 0, false},
    {"PCX", &PcxCodec, {".pcx"}, 0, 0, false},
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

// The codec whose extension ends the name, writer or not; a name of three characters or fewer has
// none.
const Codec *CodecOfName(const char *FileName)
{
    const size_t Length = strlen(FileName);
    if (Length <= 3)
        return nullptr;
    for (const Codec &C : Codecs)
        for (const char *Suffix : C.Extensions)
            if (Suffix && EndsWithNoCase(FileName, Length, Suffix))
                return &C;
    return nullptr;
}

const Codec *CodecOfHead(uint32_t Head)
{
    for (const Codec &C : Codecs)
        if (C.Functions->Probe(Head))
            return &C;
    return nullptr;
}

// The writer for the name (Shown names the output in messages), or null with the messages of a
// write that cannot start.
const Codec *WriterOfName(const char *FileName, const char *Shown)
{
    const Codec *C = CodecOfName(FileName);
    if (C && C->Functions->Write)
        return C;
    ErrorMessage("Failed to write \"%s\".\n", Shown);
    if (C)
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT, "%s is not supported.  ", C->Type);
    else
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT, "Unable to determine format from extension.\n");
    ErrorMessage("Sorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS writing is supported.\n");
    return nullptr;
}

unsigned DepthBit(int Depth)
{
    return Depth == 8 ? DEPTH_8 : Depth == 16 ? DEPTH_16 : Depth == 32 ? DEPTH_32 : 0;
}

// The depth a write at Depth (0: the format's own) gets, or 0 with the messages of a write that
// cannot start.
int DepthOfWrite(const Codec &C, int Depth, const char *FileName)
{
    if (Depth == 0)
        return C.DefaultDepth;
    if (DepthBit(Depth) & C.Depths)
        return Depth;
    static const char *const Lists[8] = {"", "8 only", "16 only", "8 or 16", "32 only",
                                         "8 or 32", "16 or 32", "8, 16 or 32"};
    ErrorMessage("Failed to write \"%s\".\n", FileName);
    // No format takes a depth other than 8, 16 or 32: such a depth is a bad argument, not a
    // limit of this format.
    Fail(DepthBit(Depth) ? KELVO_ERROR_UNSUPPORTED_FORMAT : KELVO_ERROR_INVALID_ARGUMENT,
         "Depth %d is not available for %s files, which take depth %s.\n", Depth, C.Type,
         Lists[C.Depths & 7]);
    return 0;
}

// Reads up to four bytes from where File stands into Head (their count into *HeadCount) and
// returns the codec they show, or null (a read error shows none: ferror tells it apart).
const Codec *ReadSignature(uint8_t *Head, size_t *HeadCount, FILE *File)
{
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
    return ferror(File) ? nullptr : CodecOfHead(Word);
}

} // namespace

// Bytes that show no known type are the fallback's failure, not one recorded where it is seen:
// a caller inside the library that goes on to read such a file as text (ReadMatrixFromFile) must
// not have it stand as the cause of a later failure of its own.
int IdentifyImageStream(char *Type, FILE *File)
{
    StatusCall Call(KELVO_ERROR_UNSUPPORTED_FORMAT);
    uint8_t Head[4];
    size_t HeadCount;
    const Codec *C = ReadSignature(Head, &HeadCount, File);
    if (!C && ferror(File))
        SetStatus(KELVO_ERROR_UNREADABLE_FILE);
    strcpy(Type, C ? C->Type : "");
    return Call.End(C != nullptr);
}

int IdentifyImageType(char *Type, const char *FileName)
{
    StatusCall Call(KELVO_ERROR_UNSUPPORTED_FORMAT);
    Type[0] = '\0';
    FilePtr File(fopen(FileName, "rb"));
    if (!File) {
        SetStatus(OpenFailure(errno));
        return Call.End(0);
    }
    return Call.End(IdentifyImageStream(Type, File.get()));
}

void *ReadImageStream(int *Width, int *Height, FILE *File, const char *FileName, int Format,
                      int64_t MaxPixels)
{
    StatusCall Call;
    return Call.End(
        ReadImageStreamWithMetadata(Width, Height, File, FileName, Format, MaxPixels, nullptr));
}

void *ReadImageStreamWithMetadata(int *Width, int *Height, FILE *File, const char *FileName,
                                  int Format, int64_t MaxPixels, KelvoMetadata *Metadata)
{
    StatusCall Call;
    KelvoMetadataClear(Metadata);
    const PixelCapScope Cap(MaxPixels);
    // A stream that can seek is read from its start; one that cannot, from where it stands.
    const bool InPlace = !IsOneWayStream(File) && fseeko(File, 0, SEEK_SET) == 0;
    uint8_t Head[4];
    size_t HeadCount;
    const Codec *C = ReadSignature(Head, &HeadCount, File);
    if (!C || !C->Functions->Read) {
        // A stream that fails (a directory opened as a file) shows no type either; its message
        // stays that of an unknown one, its cause does not.
        const KelvoStatus Cause = !C && ferror(File) ? KELVO_ERROR_UNREADABLE_FILE
                                                     : KELVO_ERROR_UNSUPPORTED_FORMAT;
        if (C)
            Fail(Cause, "File \"%s\" is a %s image.", FileName, C->Type);
        else
            Fail(Cause, "File \"%s\" is an unrecognized format.", FileName);
        ErrorMessage("\nSorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS reading is supported.\n");
        return Call.End(nullptr);
    }
    // The signature is all that is read from a stream that cannot seek until it shows a picture
    // worth keeping in memory; from then on the readers see the whole input from its first byte.
    FILE *Input = File;
    FilePtr Buffered;
    if (!InPlace || fseeko(File, 0, SEEK_SET) != 0) {
        Buffered.reset(BufferInput(File, Head, HeadCount, FileName));
        Input = Buffered.get();
    }
    const int Type = Format & PIXFMT_TYPE_MASK;
    const bool Deep = Type == PIXFMT_FLOAT32 || Type == PIXFMT_FLOAT64;
    Picture P;
    P.Found = Metadata;
    if (!Input || !C->Functions->Read(&P, Input, FileName, Deep) || !P.Data) {
        KelvoMetadataClear(Metadata);
        ErrorMessage("Failed to read \"%s\".\n", FileName);
        return Call.End(nullptr);
    }
    *Width = P.Width;
    *Height = P.Height;
    // Integer samples hold values encoded with a transfer curve, float ones linear light as a
    // rule: a caller converting to linear light (light.h) needs to know which the file had.
    const char *Sample = P.Type == SampleType::U8 ? "u8" : P.Type == SampleType::U16 ? "u16" : "f32";
    void *Block = ConvertFromPicture(&P, Format);
    if (Block && Metadata && !KelvoMetadataSet(Metadata, "sample", Sample, strlen(Sample))) {
        free(Block);
        Block = nullptr;
    }
    if (!Block)
        KelvoMetadataClear(Metadata);
    return Call.End(Block);
}

void *ReadImageWithMetadata(int *Width, int *Height, const char *FileName, int Format,
                            int64_t MaxPixels, KelvoMetadata *Metadata)
{
    StatusCall Call;
    KelvoMetadataClear(Metadata);
    FilePtr File(fopen(FileName, "rb"));
    if (!File) {
        Fail(OpenFailure(errno), "Unable to open file \"%s\".\n", FileName);
        return Call.End(nullptr);
    }
    return Call.End(ReadImageStreamWithMetadata(Width, Height, File.get(), FileName, Format,
                                                MaxPixels, Metadata));
}

void *ReadImageWithLimit(int *Width, int *Height, const char *FileName, int Format, int64_t MaxPixels)
{
    StatusCall Call;
    return Call.End(ReadImageWithMetadata(Width, Height, FileName, Format, MaxPixels, nullptr));
}

void *ReadImage(int *Width, int *Height, const char *FileName, int Format)
{
    StatusCall Call;
    return Call.End(ReadImageWithLimit(Width, Height, FileName, Format, 0));
}

double ImageWriterBytes(const char *FileName, int Depth, int Width, int Height)
{
    const Codec *C = FileName ? CodecOfName(FileName) : nullptr;
    if (!C || !C->Functions->Write)
        return 0;
    const int WriteDepth = Depth ? Depth : C->DefaultDepth;
    const double Copy = (double)Width * Height * 4 * (WriteDepth / 8);
    return C->WritesInMemory ? 2 * Copy : Copy;
}

namespace {

// The checks and the conversion before a write: a picture to write, a writer for Lookup's
// extension at Depth, and P converted for it. The writer, or null with the messages of a write
// that cannot start (Shown naming the output in them).
const Codec *PrepareWrite(Picture *P, void *Image, int Width, int Height, const char *Lookup,
                          const char *Shown, int Format, int Depth)
{
    if (Width <= 0 || Height <= 0 || !Image) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Null image.\n");
        ErrorMessage("Failed to write \"%s\".\n", Shown);
        return nullptr;
    }
    const Codec *C = WriterOfName(Lookup, Shown);
    const int WriteDepth = C ? DepthOfWrite(*C, Depth, Shown) : 0;
    if (!WriteDepth || !ConvertToPicture(P, Image, Width, Height, Format, WriteDepth))
        return nullptr;
    return C;
}

} // namespace

int CheckImageOutputWithDepth(const char *FileName, int Depth)
{
    StatusCall Call;
    if (!FileName) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return Call.End(0);
    }
    const Codec *C = WriterOfName(FileName, FileName);
    if (!C || !DepthOfWrite(*C, Depth, FileName))
        return Call.End(0);
    return Call.End(OutputFileCheck(FileName));
}

int CheckImageOutput(const char *FileName)
{
    StatusCall Call;
    return Call.End(CheckImageOutputWithDepth(FileName, 0));
}

int WriteImageWithDepth(void *Image, int Width, int Height, const char *FileName, int Format,
                        int JpegQuality, int Depth)
{
    StatusCall Call;
    return Call.End(
        WriteImageWithMetadata(Image, Width, Height, FileName, Format, JpegQuality, Depth, nullptr));
}

int WriteImageWithMetadata(void *Image, int Width, int Height, const char *FileName, int Format,
                           int JpegQuality, int Depth, const KelvoMetadata *Metadata)
{
    StatusCall Call;
    // Converted first, so that nothing is created on disk for a picture that cannot be written.
    Picture P;
    const Codec *C = PrepareWrite(&P, Image, Width, Height, FileName, FileName, Format, Depth);
    if (!C)
        return Call.End(0);
    P.Keep = Metadata;
    OutputFile Out;
    if (!OutputFileOpen(&Out, FileName))
        return Call.End(0);
    int Ok = C->Functions->Write(&P, Out.Stream, FileName, JpegQuality);
    // Buffered bytes reach the file only in the commit; a failure there is a failed write too.
    if (Ok)
        Ok = OutputFileCommit(&Out);
    else
        OutputFileAbort(&Out);
    if (!Ok)
        ErrorMessage("Failed to write \"%s\".\n", FileName);
    return Call.End(Ok);
}

int WriteImage(void *Image, int Width, int Height, const char *FileName, int Format, int JpegQuality)
{
    StatusCall Call;
    return Call.End(WriteImageWithDepth(Image, Width, Height, FileName, Format, JpegQuality, 0));
}

namespace {

// The name whose extension is the type's: "png" gives ".png".
std::string ExtensionOfType(const char *Type)
{
    return std::string(".") + Type;
}

} // namespace

int ImageTypeWritable(const char *Type)
{
    if (!Type)
        return 0;
    const Codec *C = CodecOfName(ExtensionOfType(Type).c_str());
    return C && C->Functions->Write;
}

int WriteImageStream(void *Image, int Width, int Height, FILE *File, const char *Name,
                     const char *Type, int Format, int JpegQuality)
{
    StatusCall Call;
    return Call.End(
        WriteImageStreamWithDepth(Image, Width, Height, File, Name, Type, Format, JpegQuality, 0));
}

int WriteImageStreamWithDepth(void *Image, int Width, int Height, FILE *File, const char *Name,
                              const char *Type, int Format, int JpegQuality, int Depth)
{
    StatusCall Call;
    return Call.End(WriteImageStreamWithMetadata(Image, Width, Height, File, Name, Type, Format,
                                                 JpegQuality, Depth, nullptr));
}

int WriteImageStreamWithMetadata(void *Image, int Width, int Height, FILE *File, const char *Name,
                                 const char *Type, int Format, int JpegQuality, int Depth,
                                 const KelvoMetadata *Metadata)
{
    StatusCall Call;
    Picture P;
    const Codec *C = PrepareWrite(&P, Image, Width, Height,
                                  ExtensionOfType(Type ? Type : "").c_str(), Name, Format, Depth);
    if (!C)
        return Call.End(0);
    P.Keep = Metadata;
    int Ok = C->Functions->Write(&P, File, Name, JpegQuality);
    // The writer's own failure has recorded its cause; bytes that fail only on their way out
    // (a closed pipe, a full disk) are a failed write too.
    if (Ok && (fflush(File) != 0 || ferror(File))) {
        SetStatus(KELVO_ERROR_IO);
        Ok = 0;
    }
    if (!Ok)
        ErrorMessage("Failed to write \"%s\".\n", Name);
    return Call.End(Ok);
}

int CheckImageTypeDepth(const char *Type, int Depth, const char *Name)
{
    StatusCall Call;
    if (!Type || !Name) {
        SetStatus(KELVO_ERROR_INVALID_ARGUMENT);
        return Call.End(0);
    }
    const Codec *C = WriterOfName(ExtensionOfType(Type).c_str(), Name);
    return Call.End(C && DepthOfWrite(*C, Depth, Name) ? 1 : 0);
}
