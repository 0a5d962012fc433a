// JPEG through libjpeg. The functions that call setjmp hold no object with a destructor; the
// locals they assign after setjmp and need after the jump are volatile, and both paths clean up
// explicitly. The library objects themselves are only ever reached through the address handed to
// the library, so their contents live in memory, not in registers the jump could restore.
#include "internal.h"

#include "basic.h"
#include "codec_messages.h"

#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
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

} // namespace

int ReadJpeg(uint8_t **Image, int *Width, int *Height, FILE *File)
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
    jpeg_read_header(&Info, TRUE);
    // Refused before decompression starts: a progressive file makes the library allocate (and
    // clear) coefficient memory for the whole image in jpeg_start_decompress.
    if (!CheckImageSize(Info.image_width, Info.image_height)) {
        jpeg_destroy_decompress(&Info);
        return 0;
    }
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

int WriteJpeg(const uint8_t *Image, int Width, int Height, FILE *File, int Quality)
{
    if (!Image)
        return 0;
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
    jpeg_start_compress(&Info, TRUE);
    size_t RowBytes;
    if (CheckedSize(&RowBytes, Width, 3))
        Row = (uint8_t *)MallocWithErrorMessage(RowBytes);
    else
        SetStatus(KELVO_ERROR_TOO_LARGE);
    if (!Row) {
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
    return 1;
}

namespace {

bool ProbeJpeg(uint32_t Head)
{
    return (Head & 0xFFFFFF) == 0xFFD8FF;
}

int ReadJpegPicture(Picture *Out, FILE *File, const char *, bool)
{
    return ReadRgbaInto(Out, ReadJpeg, File);
}

int WriteJpegPicture(Picture *In, FILE *File, const char *, int JpegQuality)
{
    return WriteJpeg((const uint8_t *)In->Data, In->Width, In->Height, File, JpegQuality);
}

} // namespace

const CodecFunctions JpegCodec = {ProbeJpeg, ReadJpegPicture, WriteJpegPicture};
