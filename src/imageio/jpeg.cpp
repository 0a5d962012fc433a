// JPEG through libjpeg. The functions that call setjmp hold no object with a destructor; the
// locals they assign after setjmp and need after the jump are volatile, and both paths clean up
// explicitly. The library objects themselves are only ever reached through the address handed to
// the library, so their contents live in memory, not in registers the jump could restore.
#include "internal.h"

#include "basic.h"
#include "codec_messages.h"
#include "exif.h"

#include <jpeglib.h>
#include <jerror.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

// The jump point sits directly behind the error manager, so JerrExit reaches it from the pointer
// the library hands back; so does the cause an error of this read or write records.
struct JpegErrorRecord {
    jpeg_error_mgr Manager;
    jmp_buf Jump;
    KelvoStatus Code;
};

void JerrExit(j_common_ptr Info)
{
    JpegErrorRecord *Record = (JpegErrorRecord *)Info->err;
    JpegErrorMessage(Info, Record->Code);
    longjmp(Record->Jump, 1);
}

// The reader's record: the library's own message handler, which every warning still goes through,
// and whether the data ran out. The shared record comes first, so the error manager's address is
// also the address of both records.
struct JpegReadRecord {
    JpegErrorRecord Shared;
    void (*LibraryEmit)(j_common_ptr, int);
    bool DataEnded;
};

// Where the entropy decoder still needs bits but finds a marker, the library warns once and
// decodes the rest of the scan as flat grey, at the full cost of the rows it lacks: a frame that
// claims 9999 rows over the data of a few would take minutes. That is the end of the picture's
// data, so the read fails there. The marker is the end of the file for a cut file (the stdio
// source answers the end of the data with a warning and a made-up end marker) and for data that
// stops before the frame's last row; another marker (a restart marker, the next scan's) means
// data lost inside the file. Missing scans of a progressive file leave no such trace
// (ProgressiveScansComplete). A file that lacks only its end marker has lost nothing and is read
// as before. Other warnings about corrupt data stay warnings; many real files carry a few stray
// bytes.
void JpegEmitMessage(j_common_ptr Info, int Level)
{
    JpegReadRecord *Record = (JpegReadRecord *)Info->err;
    if (Level < 0 && Info->err->msg_code == JWRN_JPEG_EOF)
        Record->DataEnded = true;
    if (Level < 0 && Info->err->msg_code == JWRN_HIT_MARKER) {
        const int EndOfImage = 0xD9;
        if (Record->DataEnded || ((j_decompress_ptr)Info)->unread_marker == EndOfImage)
            Fail(KELVO_ERROR_UNREADABLE_FILE, "JPEG file is truncated.\n");
        else
            Fail(KELVO_ERROR_UNREADABLE_FILE, "JPEG file is damaged: scan data ends early.\n");
        longjmp(Record->Shared.Jump, 1);
    }
    Record->LibraryEmit(Info, Level);
}

// Every scan of a progressive or multi-scan file makes the library pass over the whole coefficient
// buffer, so a small hostile file of thousands of tiny scans costs hours on a large image. Real
// files have a few dozen scans at most; this is the limit libjpeg-turbo's own API applies.
const int MaxJpegScans = 500;

// A progressive file whose data ended early may have lost whole scans, which leave no trace in
// the entropy decoder. Its whole content has arrived only if every coefficient of every component
// was refined down to its last bit.
bool ProgressiveScansComplete(const jpeg_decompress_struct &Info)
{
    if (!Info.progressive_mode || !Info.coef_bits)
        return true;
    for (int c = 0; c < Info.num_components; c++)
        for (int k = 0; k < DCTSIZE2; k++)
            if (Info.coef_bits[c][k] != 0)
                return false;
    return true;
}

void LimitJpegScans(j_common_ptr Info)
{
    if (((j_decompress_ptr)Info)->input_scan_number > MaxJpegScans) {
        Fail(KELVO_ERROR_UNSUPPORTED_FORMAT, "JPEG file has more than %d scans.\n", MaxJpegScans);
        longjmp(((JpegErrorRecord *)Info->err)->Jump, 1);
    }
}

// What marks the blocks of metadata in APP1 and APP2 markers, their terminating NULs included.
const uint8_t ExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
const char XmpHeader[] = "http://ns.adobe.com/xap/1.0/"; // and its NUL: 29 bytes
const char IccHeader[] = "ICC_PROFILE";                  // and its NUL, then the chunk's number and count
const size_t XmpHeaderSize = sizeof XmpHeader, IccHeaderSize = sizeof IccHeader + 2;
// The most a marker's length field leaves for its data, and so for a profile's chunk.
const size_t MaxMarkerData = 65533, MaxIccChunk = MaxMarkerData - IccHeaderSize;

bool MarkerStartsWith(const jpeg_marker_struct *M, int Code, const void *Header, size_t Size)
{
    return M->marker == Code && M->data_length >= Size && M->data_length == M->original_length &&
           memcmp(M->data, Header, Size) == 0;
}

// Joins the chunks of the colour profile that APP2 markers carry, numbered 1 to their count in
// each chunk, into Found. A set whose chunks do not fit together (numbers missing, repeated or
// beyond the count, counts that differ) could only be joined by guessing, so it is not kept.
void RecordJpegProfile(const jpeg_decompress_struct &Info, KelvoMetadata *Found, const char *Name)
{
    const jpeg_marker_struct *Chunks[256] = {};
    int Count = 0;
    bool Consistent = true, Any = false;
    for (const jpeg_marker_struct *M = Info.marker_list; M; M = M->next) {
        if (!MarkerStartsWith(M, JPEG_APP0 + 2, IccHeader, sizeof IccHeader))
            continue;
        Any = true;
        const int Number = M->data_length >= IccHeaderSize ? M->data[sizeof IccHeader] : 0;
        const int Of = M->data_length >= IccHeaderSize ? M->data[sizeof IccHeader + 1] : 0;
        if (Number < 1 || Number > Of || (Count && Of != Count) || Chunks[Number])
            Consistent = false;
        else
            Chunks[Number] = M;
        Count = Of;
    }
    if (!Any)
        return;
    const bool Cmyk = Info.jpeg_color_space == JCS_CMYK || Info.jpeg_color_space == JCS_YCCK;
    if (Cmyk) {
        // It describes the inks, not the RGB colours they are read as.
        WarningMessage("Warning: the CMYK colour profile of \"%s\" is not kept: the picture is "
                       "read as RGB.\n",
                       Name);
        return;
    }
    size_t Size = 0;
    for (int i = 1; i <= Count && Consistent; i++) {
        if (!Chunks[i])
            Consistent = false;
        else
            Size += Chunks[i]->data_length - IccHeaderSize;
    }
    if (!Consistent) {
        WarningMessage("Warning: the colour profile of \"%s\" is not kept: its chunks do not fit "
                       "together.\n",
                       Name);
        return;
    }
    uint8_t *Profile = (uint8_t *)MallocWithErrorMessage(Size ? Size : 1);
    if (!Profile)
        return;
    uint8_t *To = Profile;
    for (int i = 1; i <= Count; i++) {
        memcpy(To, Chunks[i]->data + IccHeaderSize, Chunks[i]->data_length - IccHeaderSize);
        To += Chunks[i]->data_length - IccHeaderSize;
    }
    KelvoMetadataSet(Found, "icc", Profile, Size);
    free(Profile);
}

// The comments of the COM markers, joined by line ends.
void RecordJpegComment(const jpeg_decompress_struct &Info, KelvoMetadata *Found)
{
    size_t Size = 0;
    int Count = 0;
    for (const jpeg_marker_struct *M = Info.marker_list; M; M = M->next)
        if (M->marker == JPEG_COM) {
            Size += M->data_length + (Count > 0);
            Count++;
        }
    if (Count == 0)
        return;
    char *Text = (char *)MallocWithErrorMessage(Size ? Size : 1);
    if (!Text)
        return;
    char *To = Text;
    bool First = true;
    for (const jpeg_marker_struct *M = Info.marker_list; M; M = M->next)
        if (M->marker == JPEG_COM) {
            if (!First)
                *To++ = '\n';
            First = false;
            memcpy(To, M->data, M->data_length);
            To += M->data_length;
        }
    KelvoMetadataSet(Found, "text:Comment", Text, Size);
    free(Text);
}

// Copies into Found what the markers saved by the reader hold (Exif data, an XMP packet, a
// colour profile, comments) and the JFIF density. Only reads the library's structure, so it
// holds no memory across a jump of the library's.
void RecordJpegMetadata(const jpeg_decompress_struct &Info, KelvoMetadata *Found, const char *Name)
{
    bool HaveExif = false, HaveXmp = false;
    for (const jpeg_marker_struct *M = Info.marker_list; M; M = M->next) {
        if (!HaveExif && MarkerStartsWith(M, JPEG_APP0 + 1, ExifHeader, sizeof ExifHeader)) {
            HaveExif = true;
            const size_t Size = M->data_length - sizeof ExifHeader;
            uint8_t *Exif = (uint8_t *)MallocWithErrorMessage(Size ? Size : 1);
            if (Exif) {
                memcpy(Exif, M->data + sizeof ExifHeader, Size);
                KelvoMetadataSet(Found, "exif", Exif, DropExifThumbnail(Exif, Size));
                free(Exif);
            }
        } else if (!HaveXmp && MarkerStartsWith(M, JPEG_APP0 + 1, XmpHeader, XmpHeaderSize)) {
            HaveXmp = true;
            KelvoMetadataSet(Found, "xmp", M->data + XmpHeaderSize, M->data_length - XmpHeaderSize);
        }
    }
    RecordJpegProfile(Info, Found, Name);
    RecordJpegComment(Info, Found);
    if (!Info.saw_JFIF_marker)
        return;
    // Square pixels without a unit is what every JFIF writer puts there when it knows nothing.
    const unsigned X = Info.X_density, Y = Info.Y_density, Unit = Info.density_unit;
    if (Unit == 0 && (X == Y || X == 0 || Y == 0))
        return;
    if (Unit > 2 || X == 0 || Y == 0) {
        WarningMessage("Warning: the JFIF density of \"%s\" is not kept: it is not valid.\n", Name);
        return;
    }
    static const char *const Units[3] = {"none", "inch", "cm"};
    char Text[40];
    const int Length = snprintf(Text, sizeof Text, "%u %u %s", X, Y, Units[Unit]);
    KelvoMetadataSet(Found, "resolution", Text, (size_t)Length);
}

// ReadJpeg that also records the file's metadata into Found, when it is not null; Name names the
// input in the warnings about it.
int ReadJpegRecording(uint8_t **Image, int *Width, int *Height, FILE *File, KelvoMetadata *Found,
                      const char *Name)
{
    *Image = nullptr;
    *Width = *Height = 0;
    jpeg_decompress_struct Info;
    JpegReadRecord Err;
    jpeg_progress_mgr Progress;
    uint8_t *volatile Rgba = nullptr;
    // Zeroed so that destroying it is safe even if creation itself fails.
    memset(&Info, 0, sizeof Info);
    Info.err = jpeg_std_error(&Err.Shared.Manager);
    Err.Shared.Manager.output_message = JpegOutputMessage;
    Err.Shared.Manager.error_exit = JerrExit;
    Err.Shared.Code = KELVO_ERROR_UNREADABLE_FILE;
    Err.LibraryEmit = Err.Shared.Manager.emit_message;
    Err.DataEnded = false;
    Err.Shared.Manager.emit_message = JpegEmitMessage;
    if (setjmp(Err.Shared.Jump)) {
        free(Rgba);
        jpeg_destroy_decompress(&Info);
        *Image = nullptr;
        *Width = *Height = 0;
        return 0;
    }
    jpeg_create_decompress(&Info);
    memset(&Progress, 0, sizeof Progress);
    Progress.progress_monitor = LimitJpegScans;
    Info.progress = &Progress;
    jpeg_stdio_src(&Info, File);
    if (Found) {
        // Kept whole: a marker's length field allows no more.
        jpeg_save_markers(&Info, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&Info, JPEG_APP0 + 2, 0xFFFF);
        jpeg_save_markers(&Info, JPEG_COM, 0xFFFF);
    }
    jpeg_read_header(&Info, TRUE);
    // Refused before decompression starts: a progressive file makes the library allocate (and
    // clear) coefficient memory for the whole image in jpeg_start_decompress.
    if (!CheckImageSize(Info.image_width, Info.image_height)) {
        jpeg_destroy_decompress(&Info);
        return 0;
    }
    if (Found)
        RecordJpegMetadata(Info, Found, Name);
    // The library turns neither CMYK nor YCCK into RGB (YCCK only into CMYK): the inks are
    // converted here. Adobe's writers, which mark their files, store them inverted (255 for no
    // ink), YCCK files too; without the marker the samples are the inks themselves.
    const bool Cmyk = Info.jpeg_color_space == JCS_CMYK || Info.jpeg_color_space == JCS_YCCK;
    const bool Inverted = Info.saw_Adobe_marker;
    const int Components = Cmyk ? 4 : 3;
    Info.out_color_space = Cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&Info);
    if (Info.output_width > MAX_IMAGE_SIZE || Info.output_height > MAX_IMAGE_SIZE ||
        Info.output_components != Components) {
        if (Info.output_components != Components)
            Fail(KELVO_ERROR_UNSUPPORTED_FORMAT, "Unexpected number of JPEG output components.\n");
        else
            Fail(KELVO_ERROR_TOO_LARGE, IMAGE_SIZE_LIMIT_MESSAGE, MAX_IMAGE_SIZE);
        jpeg_abort_decompress(&Info);
        jpeg_destroy_decompress(&Info);
        return 0;
    }
    const int W = (int)Info.output_width, H = (int)Info.output_height;
    Rgba = AllocRgba(W, H);
    if (!Rgba) {
        jpeg_abort_decompress(&Info);
        jpeg_destroy_decompress(&Info);
        return 0;
    }
    JSAMPARRAY Line = (*Info.mem->alloc_sarray)((j_common_ptr)&Info, JPOOL_IMAGE,
                                                Info.output_width * (JDIMENSION)Components, 1);
    while (Info.output_scanline < Info.output_height) {
        const JDIMENSION y = Info.output_scanline;
        // A stdio source never suspends; a zero count would otherwise repeat forever.
        if (jpeg_read_scanlines(&Info, Line, 1) != 1) {
            Fail(KELVO_ERROR_UNREADABLE_FILE, "JPEG decoder delivered no scanline.\n");
            free(Rgba);
            jpeg_destroy_decompress(&Info);
            return 0;
        }
        uint8_t *Out = Rgba + (size_t)y * (size_t)W * 4;
        const JSAMPLE *In = Line[0];
        if (Cmyk) {
            // What cyan (magenta, yellow) and black leave of white: (255 - C)(255 - K) / 255 for
            // inks C and K, rounded to the nearest level (255 is odd, so there are no ties).
            for (int x = 0; x < W; x++, In += 4, Out += 4) {
                const unsigned White = Inverted ? In[3] : 255u - In[3];
                for (int c = 0; c < 3; c++)
                    Out[c] = (uint8_t)(((Inverted ? In[c] : 255u - In[c]) * White + 127) / 255);
                Out[3] = 255;
            }
        } else {
            for (int x = 0; x < W; x++, In += 3, Out += 4) {
                Out[0] = In[0];
                Out[1] = In[1];
                Out[2] = In[2];
                Out[3] = 255;
            }
        }
    }
    if (Err.DataEnded && !ProgressiveScansComplete(Info)) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "JPEG file is truncated.\n");
        free(Rgba);
        jpeg_destroy_decompress(&Info);
        return 0;
    }
    jpeg_finish_decompress(&Info);
    jpeg_destroy_decompress(&Info);
    *Image = Rgba;
    *Width = W;
    *Height = H;
    return 1;
}

// The density Keep's "resolution" gives, in the JFIF fields of Info: pixels per inch or per
// centimetre, whole numbers from 1 to 65535, in whichever of the two units rounds them closer
// (the record's own unit, centimetres for metres, when both do as well); an aspect ratio alone
// scaled to fit. Else it is left out with a warning.
void SetJpegDensity(jpeg_compress_struct *Info, const KelvoMetadata *Keep, const char *Name)
{
    const uint8_t *Text;
    size_t Size;
    double X, Y;
    ResolutionUnit Unit;
    if (!KelvoMetadataFind(Keep, "resolution", &Text, &Size) ||
        !ParseResolution(Text, Size, &X, &Y, &Unit, Name))
        return;
    const double Most = 65535;
    int Code = -1;
    double DensityX = 0, DensityY = 0;
    if (Unit == RESOLUTION_NONE) {
        const bool Whole = X == std::floor(X) && Y == std::floor(Y) && X <= Most && Y <= Most;
        const double Scale = Whole ? 1 : Most / (X > Y ? X : Y);
        DensityX = std::round(X * Scale);
        DensityY = std::round(Y * Scale);
        if (DensityX >= 1 && DensityY >= 1)
            Code = 0;
    } else {
        const double PerInch = Unit == RESOLUTION_INCH ? 1 : Unit == RESOLUTION_CM ? 2.54 : 0.0254;
        const int Codes[2] = {Unit == RESOLUTION_INCH ? 1 : 2, Unit == RESOLUTION_INCH ? 2 : 1};
        double Least = HUGE_VAL;
        for (const int Try : Codes) {
            const double Scale = Try == 1 ? PerInch : PerInch / 2.54;
            const double Rx = std::round(X * Scale), Ry = std::round(Y * Scale);
            const double Ex = std::fabs(Rx - X * Scale) / (X * Scale),
                         Ey = std::fabs(Ry - Y * Scale) / (Y * Scale);
            const double Error = Ex > Ey ? Ex : Ey;
            if (Rx >= 1 && Ry >= 1 && Rx <= Most && Ry <= Most && Error < Least) {
                Least = Error;
                Code = Try;
                DensityX = Rx;
                DensityY = Ry;
            }
        }
    }
    if (Code < 0) {
        WarningMessage("Warning: \"%s\" is written without its resolution, which a JPEG file "
                       "cannot hold.\n",
                       Name);
        return;
    }
    Info->density_unit = (UINT8)Code;
    Info->X_density = (UINT16)DensityX;
    Info->Y_density = (UINT16)DensityY;
}

// Writes Header and Size bytes of Data as one marker, or warns that What is left out when they do
// not fit in one.
void WriteMarker(j_compress_ptr Info, int Code, const void *Header, size_t HeaderSize,
                 const uint8_t *Data, size_t Size, const char *What, const char *Name)
{
    if (Size > MaxMarkerData - HeaderSize) {
        WarningMessage("Warning: \"%s\" is written without its %s, which is larger than a JPEG "
                       "marker holds.\n",
                       Name, What);
        return;
    }
    jpeg_write_m_header(Info, Code, (unsigned)(HeaderSize + Size));
    for (size_t i = 0; i < HeaderSize; i++)
        jpeg_write_m_byte(Info, ((const uint8_t *)Header)[i]);
    for (size_t i = 0; i < Size; i++)
        jpeg_write_m_byte(Info, Data[i]);
}

// The colour profile of Keep in APP2 chunks of at most MaxIccChunk bytes, numbered from 1, when
// it is an RGB profile: the file's colours are RGB.
void WriteJpegProfile(j_compress_ptr Info, const KelvoMetadata *Keep, const char *Name)
{
    const uint8_t *Profile;
    size_t Size;
    if (!KelvoMetadataFind(Keep, "icc", &Profile, &Size))
        return;
    const IccSpace Space = IccColourSpace(Profile, Size);
    const size_t Count = (Size + MaxIccChunk - 1) / MaxIccChunk;
    const char *Why = Space == ICC_SHORT  ? "is too short to be one"
                      : Space != ICC_RGB  ? "is not an RGB profile, as the colours of a JPEG file are"
                      : Count > 255       ? "is larger than 255 JPEG markers hold"
                                          : nullptr;
    if (Why) {
        WarningMessage("Warning: \"%s\" is written without its colour profile, which %s.\n",
                       Name, Why);
        return;
    }
    for (size_t i = 0; i < Count; i++) {
        uint8_t Header[IccHeaderSize];
        memcpy(Header, IccHeader, sizeof IccHeader);
        Header[sizeof IccHeader] = (uint8_t)(i + 1);
        Header[sizeof IccHeader + 1] = (uint8_t)Count;
        const size_t Offset = i * MaxIccChunk;
        const size_t Chunk = Size - Offset < MaxIccChunk ? Size - Offset : MaxIccChunk;
        WriteMarker(Info, JPEG_APP0 + 2, Header, sizeof Header, Profile + Offset, Chunk,
                    "colour profile", Name);
    }
}

// Keep's markers, right after the JFIF marker: Exif data (Exif, from ExifToWrite), XMP packet,
// colour profile, comment. Calls into the library, which may jump out of it: it holds nothing.
void WriteJpegMetadata(j_compress_ptr Info, const KelvoMetadata *Keep, const uint8_t *Exif,
                       size_t ExifSize, const char *Name)
{
    if (Exif)
        WriteMarker(Info, JPEG_APP0 + 1, ExifHeader, sizeof ExifHeader, Exif, ExifSize,
                    "Exif data", Name);
    const uint8_t *Data;
    size_t Size;
    if (KelvoMetadataFind(Keep, "xmp", &Data, &Size))
        WriteMarker(Info, JPEG_APP0 + 1, XmpHeader, XmpHeaderSize, Data, Size, "XMP packet", Name);
    WriteJpegProfile(Info, Keep, Name);
    if (KelvoMetadataFind(Keep, "text:Comment", &Data, &Size))
        WriteMarker(Info, JPEG_COM, nullptr, 0, Data, Size, "comment", Name);
}

// WriteJpeg that also writes what a JPEG file holds of Keep, when it is not null; Name names the
// output in the warnings about it.
int WriteJpegKeeping(const uint8_t *Image, int Width, int Height, FILE *File, int Quality,
                     const KelvoMetadata *Keep, const char *Name)
{
    if (!Image)
        return 0;
    size_t ExifSize = 0;
    uint8_t *const Exif = Keep ? ExifToWrite(Keep, &ExifSize, Name) : nullptr;
    jpeg_compress_struct Info;
    JpegErrorRecord Err;
    uint8_t *volatile Row = nullptr;
    memset(&Info, 0, sizeof Info);
    Info.err = jpeg_std_error(&Err.Manager);
    Err.Manager.output_message = JpegOutputMessage;
    Err.Manager.error_exit = JerrExit;
    Err.Code = KELVO_ERROR_IO;
    if (setjmp(Err.Jump)) {
        free(Row);
        free(Exif);
        jpeg_destroy_compress(&Info);
        return 0;
    }
    jpeg_create_compress(&Info);
    jpeg_stdio_dest(&Info, File);
    Info.image_width = (JDIMENSION)Width;
    Info.image_height = (JDIMENSION)Height;
    Info.input_components = 3;
    Info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&Info);
    jpeg_set_quality(&Info, Quality < 100 ? Quality : 100, TRUE);
    if (Keep)
        SetJpegDensity(&Info, Keep, Name);
    jpeg_start_compress(&Info, TRUE);
    if (Keep)
        WriteJpegMetadata(&Info, Keep, Exif, ExifSize, Name);
    size_t RowBytes;
    if (CheckedSize(&RowBytes, Width, 3))
        Row = (uint8_t *)MallocWithErrorMessage(RowBytes);
    else
        SetStatus(KELVO_ERROR_TOO_LARGE);
    if (!Row) {
        free(Exif);
        jpeg_destroy_compress(&Info);
        return 0;
    }
    while (Info.next_scanline < Info.image_height) {
        const uint8_t *In = Image + (size_t)Info.next_scanline * (size_t)Width * 4;
        uint8_t *Out = Row;
        for (int x = 0; x < Width; x++, In += 4, Out += 3) {
            Out[0] = In[0];
            Out[1] = In[1];
            Out[2] = In[2];
        }
        JSAMPROW Rows[1] = {Row};
        jpeg_write_scanlines(&Info, Rows, 1);
    }
    free(Row);
    Row = nullptr;
    jpeg_finish_compress(&Info);
    jpeg_destroy_compress(&Info);
    free(Exif);
    return 1;
}

} // namespace

int ReadJpeg(uint8_t **Image, int *Width, int *Height, FILE *File)
{
    return ReadJpegRecording(Image, Width, Height, File, nullptr, nullptr);
}

int WriteJpeg(const uint8_t *Image, int Width, int Height, FILE *File, int Quality)
{
    return WriteJpegKeeping(Image, Width, Height, File, Quality, nullptr, nullptr);
}

namespace {

bool ProbeJpeg(uint32_t Head)
{
    return (Head & 0xFFFFFF) == 0xFFD8FF;
}

int ReadJpegPicture(Picture *Out, FILE *File, const char *Name, bool)
{
    uint8_t *Rgba;
    int Width, Height;
    if (!ReadJpegRecording(&Rgba, &Width, &Height, File, Out->Found, Name))
        return 0;
    AdoptRgba(Out, Rgba, Width, Height);
    return 1;
}

int WriteJpegPicture(Picture *In, FILE *File, const char *Name, int JpegQuality)
{
    return WriteJpegKeeping((const uint8_t *)In->Data, In->Width, In->Height, File, JpegQuality,
                            In->Keep, Name);
}

} // namespace

const CodecFunctions JpegCodec = {ProbeJpeg, ReadJpegPicture, WriteJpegPicture};
