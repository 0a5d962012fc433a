// PNG through libpng 1.6; the same rules as for JPEG around setjmp.
#include "internal.h"

#include "basic.h"
#include "codec_messages.h"
#include "exif.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The transformations of the 8-bit path: everything expanded to 8-bit RGBA.
void ExpandToRgba(png_structp Png, png_infop Info, int BitDepth, int ColorType)
{
    // PNG_COLOR_TYPE_PALETTE, the low-depth gray and the plain gray cases exclude each other where
    // it matters: a 2-bit gray file takes the second and third steps, a palette file only the
    // first. The calls merely register work, which libpng carries out as rows are read.
    if (ColorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(Png);
    // The samples are scaled and not just widened, so a 4-bit 15 becomes 255 and a 1-bit 1 becomes
    // 255.
    if (ColorType == PNG_COLOR_TYPE_GRAY && BitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(Png);
    if (ColorType == PNG_COLOR_TYPE_GRAY || ColorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(Png);
    if (png_get_valid(Png, Info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(Png);
    // Keeps the high byte of a 16-bit sample without rounding: 0x12FF becomes 0x12.
    png_set_strip_16(Png);
    // Adds the fourth byte only to pixels that have no alpha by now; alpha from the file or from
    // tRNS stays. Together with the steps above this gives the four channels ReadPngInto insists
    // on.
    png_set_filler(Png, 255, PNG_FILLER_AFTER);
}

// A 16-bit file at full precision: its own channels (a transparent colour becoming alpha), the
// samples in the host's byte order.
void KeepSixteenBits(png_structp Png, png_infop Info)
{
    if (png_get_valid(Png, Info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(Png);
    // PNG stores the high byte first, so without the swap a sample of 0x1234 would read as 0x3412
    // on a little-endian host.
    if (HostIsLittleEndian())
        png_set_swap(Png);
}

// libpng refuses a side beyond the user limits set below as an invalid header, in its own words;
// only the header's numbers tell that the picture is too large rather than damaged. Looks at the
// IHDR chunk that must follow the signature and leaves the stream where it stood. Records
// KELVO_ERROR_TOO_LARGE for a side beyond MAX_IMAGE_SIZE and prints nothing: libpng's messages
// say the rest.
void NoteOversizedHeader(FILE *File)
{
    const off_t Here = ftello(File);
    png_byte Chunk[16]; // length, type, width, height
    if (Here < 0)
        return;
    const size_t Got = fread(Chunk, 1, sizeof Chunk, File);
    if (fseeko(File, Here, SEEK_SET) != 0 || Got != sizeof Chunk ||
        memcmp(Chunk + 4, "IHDR", 4) != 0)
        return;
    const png_uint_32 Width = png_get_uint_32(Chunk + 8), Height = png_get_uint_32(Chunk + 12);
    if (Width > MAX_IMAGE_SIZE || Height > MAX_IMAGE_SIZE)
        SetStatus(KELVO_ERROR_TOO_LARGE);
}

// The keyword of an iTXt chunk that holds an XMP packet.
const char XmpKeyword[] = "XML:com.adobe.xmp";

// Latin-1 (tEXt and zTXt chunks, every keyword) as UTF-8, the record's encoding of texts.
std::string Latin1ToUtf8(const char *Text, size_t Size)
{
    std::string Out;
    Out.reserve(Size);
    for (size_t i = 0; i < Size; i++) {
        const unsigned char C = (unsigned char)Text[i];
        if (C < 0x80) {
            Out += (char)C;
        } else {
            Out += (char)(0xC0 | C >> 6);
            Out += (char)(0x80 | (C & 0x3F));
        }
    }
    return Out;
}

// An error after the pixels leaves them good: it only ends the reading of the chunks after them
// (ReadPngTrailer), as a warning.
[[noreturn]] void PngTrailerError(png_structp Png, png_const_charp Text)
{
    WarningMessage("Warning: the chunks after the pixels of \"%s\" are not read (libpng error: "
                   "%s).\n",
                   (const char *)png_get_error_ptr(Png), Text ? Text : "undefined");
    png_longjmp(Png, 1);
}

// Reads the chunks after the pixels, whose texts and Exif data belong to the picture too. From
// here on the jump point of libpng's errors is this function's: its caller calls no function
// that can fail afterwards, only those that read Info and the one that destroys the structures.
void ReadPngTrailer(png_structp Png, png_infop Info, const char *Name)
{
    png_set_error_fn(Png, (png_voidp)Name, PngTrailerError, PngWarningMessage);
    if (setjmp(*png_set_longjmp_fn(Png, longjmp, sizeof(jmp_buf))))
        return;
    png_read_end(Png, Info);
}

// Copies into Found what Info holds besides the pixels: the colour profile, Exif data, texts (an
// iTXt chunk of XmpKeyword as the XMP packet) and the pixels' size. Name names the input in
// warnings. Only reads Info: libpng cannot jump out of it.
void RecordPngMetadata(png_structp Png, png_infop Info, KelvoMetadata *Found, const char *Name)
{
    png_charp ProfileName;
    int Compression;
    png_bytep Profile;
    png_uint_32 ProfileSize;
    if (png_get_iCCP(Png, Info, &ProfileName, &Compression, &Profile, &ProfileSize))
        KelvoMetadataSet(Found, "icc", Profile, ProfileSize);
    png_bytep Exif;
    png_uint_32 ExifSize;
    if (png_get_eXIf_1(Png, Info, &ExifSize, &Exif) && ExifSize > 0) {
        uint8_t *Copy = (uint8_t *)MallocWithErrorMessage(ExifSize);
        if (Copy) {
            memcpy(Copy, Exif, ExifSize);
            KelvoMetadataSet(Found, "exif", Copy, DropExifThumbnail(Copy, ExifSize));
            free(Copy);
        }
    }
    png_textp Texts;
    int Count = 0;
    png_get_text(Png, Info, &Texts, &Count);
    try {
        for (int i = 0; i < Count; i++) {
            const png_text &T = Texts[i];
            const bool International = T.compression == PNG_ITXT_COMPRESSION_NONE ||
                                       T.compression == PNG_ITXT_COMPRESSION_zTXt;
            const size_t Size = International ? T.itxt_length : T.text_length;
            const char *Text = T.text ? T.text : "";
            if (International && strcmp(T.key, XmpKeyword) == 0) {
                KelvoMetadataSet(Found, "xmp", Text, Size);
                continue;
            }
            const std::string Key = "text:" + Latin1ToUtf8(T.key, strlen(T.key));
            if (International) {
                KelvoMetadataSet(Found, Key.c_str(), Text, Size);
            } else {
                const std::string Value = Latin1ToUtf8(Text, Size);
                KelvoMetadataSet(Found, Key.c_str(), Value.data(), Value.size());
            }
        }
    } catch (...) {
        ReportException();
    }
    png_uint_32 X, Y;
    int Unit;
    if (png_get_pHYs(Png, Info, &X, &Y, &Unit)) {
        if (X == 0 || Y == 0 || X > PNG_UINT_31_MAX || Y > PNG_UINT_31_MAX) {
            WarningMessage("Warning: the pixel size of \"%s\" is not kept: it is not valid.\n", Name);
        } else {
            char Text[40];
            const int Length = snprintf(Text, sizeof Text, "%u %u %s", (unsigned)X, (unsigned)Y,
                                        Unit == PNG_RESOLUTION_METER ? "m" : "none");
            KelvoMetadataSet(Found, "resolution", Text, (size_t)Length);
        }
    }
}

int ReadPngInto(Picture *Out, FILE *File, const char *Name, bool Deep)
{
    png_byte Signature[8];
    if (fread(Signature, 1, 8, File) != 8 || png_sig_cmp(Signature, 0, 8) != 0) {
        SetStatus(KELVO_ERROR_UNREADABLE_FILE);
        return 0;
    }
    NoteOversizedHeader(File);
    png_structp Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngReadErrorMessage,
                                              PngWarningMessage);
    png_infop Info = Png ? png_create_info_struct(Png) : nullptr;
    if (!Info) {
        png_destroy_read_struct(Png ? &Png : nullptr, nullptr, nullptr);
        SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
        return 0;
    }
    png_bytep *volatile Rows = nullptr;
    if (setjmp(*png_set_longjmp_fn(Png, longjmp, sizeof(jmp_buf)))) {
        free(ReleasePicture(Out));
        free(Rows);
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    png_init_io(Png, File);
    png_set_sig_bytes(Png, 8);
    png_set_user_limits(Png, MAX_IMAGE_SIZE, MAX_IMAGE_SIZE);
    png_read_info(Png, Info);
    png_uint_32 W, H;
    int BitDepth, ColorType, Interlace;
    png_get_IHDR(Png, Info, &W, &H, &BitDepth, &ColorType, &Interlace, nullptr, nullptr);
    // The user limits above already hold each side; this adds the caller's cap on the pixels.
    if (!CheckImageSize(W, H)) {
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    const bool Full = Deep && BitDepth == 16;
    if (Full)
        KeepSixteenBits(Png, Info);
    else
        ExpandToRgba(Png, Info, BitDepth, ColorType);
    png_set_interlace_handling(Png);
    png_read_update_info(Png, Info);
    const int Channels = png_get_channels(Png, Info);
    const SampleType Type = Full ? SampleType::U16 : SampleType::U8;
    // The rows are read straight into the picture, so they must be exactly its row size.
    const size_t RowBytes = (size_t)W * (size_t)Channels * SampleBytes(Type);
    if (png_get_rowbytes(Png, Info) != RowBytes || (!Full && Channels != 4))
        png_error(Png, "unexpected row size after transformations");
    if (!AllocPicture(Out, W, H, Channels, Type, Full ? 65535 : 255)) {
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    Rows = (png_bytep *)MallocWithErrorMessage((size_t)H * sizeof(png_bytep));
    if (!Rows) {
        free(ReleasePicture(Out));
        png_destroy_read_struct(&Png, &Info, nullptr);
        return 0;
    }
    for (png_uint_32 y = 0; y < H; y++)
        Rows[y] = (png_bytep)Out->Data + (size_t)y * RowBytes;
    png_read_image(Png, Rows);
    free(Rows);
    Rows = nullptr;
    if (Out->Found) {
        ReadPngTrailer(Png, Info, Name ? Name : "input");
        RecordPngMetadata(Png, Info, Out->Found, Name ? Name : "input");
    }
    png_destroy_read_struct(&Png, &Info, nullptr);
    return 1;
}

} // namespace

int ReadPng(uint8_t **Image, int *Width, int *Height, FILE *File)
{
    // ReadPngInto runs while the arguments are evaluated, so P is filled before HandOverRgba
    // starts. Deep is false, hence a successful read is always 8-bit RGBA.
    Picture P;
    return HandOverRgba(&P, ReadPngInto(&P, File, nullptr, false), Image, Width, Height);
}

namespace {

// One row of a gray, gray and alpha, RGB or palette PNG from a row of the RGBA buffer. Every
// pixel word is in the palette, which holds all the picture's distinct words.
void BuildPngRow(uint8_t *Row, const uint8_t *In, int Width, int ColorType, const uint32_t *Palette,
                 int NumColors)
{
    for (int x = 0; x < Width; x++, In += 4) {
        if (ColorType == PNG_COLOR_TYPE_PALETTE) {
            const uint32_t Word = PixelWord(In);
            int Index = 0;
            while (Index < NumColors - 1 && Palette[Index] != Word)
                Index++;
            Row[x] = (uint8_t)Index;
        } else if (ColorType == PNG_COLOR_TYPE_RGB) {
            memcpy(Row + 3 * (size_t)x, In, 3);
        } else if (ColorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
            Row[2 * (size_t)x] = In[0];
            Row[2 * (size_t)x + 1] = In[3];
        } else {
            Row[x] = In[0];
        }
    }
}

// UTF-8 text as Latin-1, when every character is one of Latin-1's.
bool Utf8ToLatin1(const std::string &Text, std::string *Out)
{
    Out->clear();
    for (size_t i = 0; i < Text.size(); i++) {
        const unsigned char C = (unsigned char)Text[i];
        if (C < 0x80) {
            *Out += (char)C;
        } else if ((C == 0xC2 || C == 0xC3) && i + 1 < Text.size() &&
                   ((unsigned char)Text[i + 1] & 0xC0) == 0x80) {
            *Out += (char)((C & 0x03) << 6 | ((unsigned char)Text[++i] & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

bool IsUtf8(const uint8_t *Text, size_t Size)
{
    for (size_t i = 0; i < Size;) {
        const unsigned C = Text[i];
        const size_t Length = C < 0x80                ? 1
                              : C >= 0xC2 && C < 0xE0 ? 2
                              : C >= 0xE0 && C < 0xF0 ? 3
                              : C >= 0xF0 && C < 0xF5 ? 4
                                                      : 0;
        if (Length == 0 || Size - i < Length)
            return false;
        for (size_t k = 1; k < Length; k++)
            if ((Text[i + k] & 0xC0) != 0x80)
                return false;
        i += Length;
    }
    return true;
}

// What libpng takes as a keyword without changing it: 1 to 79 printable Latin-1 characters, no
// space at either end nor two in a row. A keyword it would change is no longer the record's.
bool IsPngKeyword(const std::string &Keyword)
{
    if (Keyword.empty() || Keyword.size() > 79 || Keyword.front() == ' ' || Keyword.back() == ' ')
        return false;
    for (size_t i = 0; i < Keyword.size(); i++) {
        const unsigned char C = (unsigned char)Keyword[i];
        if (!((C >= 32 && C <= 126) || C >= 161) || (C == ' ' && Keyword[i - 1] == ' '))
            return false;
    }
    return true;
}

// The name of an iCCP chunk, which is a keyword: the profile's description where it is ASCII
// (the text of a version 2 'desc' tag, the first of a version 4 'mluc'), else "ICC Profile".
std::string ProfileName(const uint8_t *Profile, size_t Size)
{
    std::string Text;
    const uint64_t Tags = Size >= 132 ? png_get_uint_32(Profile + 128) : 0;
    for (uint64_t i = 0; i < Tags && 132 + 12 * (i + 1) <= Size; i++) {
        const uint8_t *Entry = Profile + 132 + 12 * i;
        if (memcmp(Entry, "desc", 4) != 0)
            continue;
        const uint64_t At = png_get_uint_32(Entry + 4), Bytes = png_get_uint_32(Entry + 8);
        if (At > Size || Bytes > Size - At || Bytes < 12)
            break;
        const uint8_t *Tag = Profile + At;
        if (memcmp(Tag, "desc", 4) == 0) {
            for (uint64_t k = 12; k < Bytes && Tag[k]; k++)
                Text += (char)Tag[k];
        } else if (memcmp(Tag, "mluc", 4) == 0 && Bytes >= 28) {
            const uint64_t Length = png_get_uint_32(Tag + 20), Offset = png_get_uint_32(Tag + 24);
            if (Offset <= Bytes && Length <= Bytes - Offset)
                for (uint64_t k = 0; k + 1 < Length; k += 2) // UTF-16, big-endian
                    Text += Tag[Offset + k] ? '\x7F' : (char)Tag[Offset + k + 1];
        }
        break;
    }
    std::string Name;
    for (const char C : Text) {
        if (C < 32 || C > 126)
            return "ICC Profile";
        if (Name.size() < 79 && !(C == ' ' && (Name.empty() || Name.back() == ' ')))
            Name += C;
    }
    while (!Name.empty() && Name.back() == ' ')
        Name.pop_back();
    return Name.empty() ? "ICC Profile" : Name;
}

// Texts longer than this are compressed; zlib gains little on shorter ones.
const size_t LongText = 1024;

// What a PNG file gets of a record, prepared before libpng is called: values taken from the
// record, checked (those the file cannot hold left out with a warning) and converted. libpng
// measures texts and keywords with strlen, so the plan holds them NUL-terminated, and the texts'
// pointers point into its strings.
struct PngKeep {
    const uint8_t *Profile = nullptr;
    size_t ProfileSize = 0;
    IccSpace Space = ICC_SHORT;
    std::string ProfileName;
    uint8_t *Exif = nullptr; // from ExifToWrite
    size_t ExifSize = 0;
    std::vector<std::string> Keywords, Values; // the keywords in Latin-1
    std::vector<png_text> Texts;
    bool HavePixelSize = false;
    png_uint_32 X = 0, Y = 0;
    int Unit = PNG_RESOLUTION_UNKNOWN;

    PngKeep() = default;
    PngKeep(const PngKeep &) = delete;
    PngKeep &operator=(const PngKeep &) = delete;
    ~PngKeep() { free(Exif); }

    void DropProfile(const char *Why, const char *Name)
    {
        WarningMessage("Warning: \"%s\" is written without its colour profile, which %s.\n", Name,
                       Why);
        Profile = nullptr;
        ProfileSize = 0;
    }
};

void PlanPngProfile(PngKeep *Plan, const KelvoMetadata *Keep, const char *Name)
{
    if (!KelvoMetadataFind(Keep, "icc", &Plan->Profile, &Plan->ProfileSize))
        return;
    Plan->Space = IccColourSpace(Plan->Profile, Plan->ProfileSize);
    if (Plan->Space == ICC_SHORT)
        Plan->DropProfile("is too short to be one", Name);
    else if (Plan->Space == ICC_OTHER)
        Plan->DropProfile("is neither an RGB nor a gray profile", Name);
    else
        Plan->ProfileName = ProfileName(Plan->Profile, Plan->ProfileSize);
}

// One text of the record, its keyword to be set: ASCII in tEXt, other UTF-8 in iTXt, bytes that
// are not UTF-8 in tEXt as Latin-1; zTXt or compressed iTXt beyond LongText bytes. False, with a
// warning, for a text no chunk holds.
bool PlanPngText(PngKeep *Plan, const uint8_t *Text, size_t Size, bool Xmp, const char *Key,
                 const char *Name)
{
    if ((Size > 0 && memchr(Text, 0, Size)) || Size > PNG_UINT_31_MAX / 2) {
        WarningMessage("Warning: \"%s\" is written without \"%s\", which a PNG text cannot hold.\n",
                       Name, Key);
        return false;
    }
    bool Ascii = true;
    for (size_t i = 0; i < Size && Ascii; i++)
        Ascii = Text[i] < 0x80;
    const bool International = Xmp || (!Ascii && IsUtf8(Text, Size));
    const bool Long = Size > LongText && !Xmp; // an XMP packet stays readable to those who scan for it
    png_text T;
    memset(&T, 0, sizeof T);
    T.compression = International ? (Long ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE)
                                  : (Long ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE);
    Plan->Values.push_back(Size > 0 ? std::string((const char *)Text, Size) : std::string());
    if (International)
        T.itxt_length = Size;
    else
        T.text_length = Size;
    T.lang = (png_charp) "";
    T.lang_key = (png_charp) "";
    Plan->Texts.push_back(T);
    return true;
}

// The pixel size the record's resolution gives, in pixels per metre, or the aspect ratio alone
// in whole numbers.
void PlanPngPixelSize(PngKeep *Plan, const KelvoMetadata *Keep, const char *Name)
{
    const uint8_t *Text;
    size_t Size;
    double X, Y;
    ResolutionUnit Unit;
    if (!KelvoMetadataFind(Keep, "resolution", &Text, &Size) ||
        !ParseResolution(Text, Size, &X, &Y, &Unit, Name))
        return;
    const double Most = PNG_UINT_31_MAX;
    if (Unit == RESOLUTION_NONE) {
        if (X != std::floor(X) || Y != std::floor(Y) || X > Most || Y > Most) {
            const double Scale = 65535 / (X > Y ? X : Y);
            X *= Scale;
            Y *= Scale;
        }
    } else {
        const double PerMetre = Unit == RESOLUTION_INCH ? 1 / 0.0254 : Unit == RESOLUTION_CM ? 100 : 1;
        X *= PerMetre;
        Y *= PerMetre;
    }
    X = std::round(X);
    Y = std::round(Y);
    if (X < 1 || Y < 1 || X > Most || Y > Most) {
        WarningMessage("Warning: \"%s\" is written without its resolution, which a PNG file cannot "
                       "hold.\n",
                       Name);
        return;
    }
    Plan->HavePixelSize = true;
    Plan->X = (png_uint_32)X;
    Plan->Y = (png_uint_32)Y;
    Plan->Unit = Unit == RESOLUTION_NONE ? PNG_RESOLUTION_UNKNOWN : PNG_RESOLUTION_METER;
}

// The plan for Keep (null when there is no record, or no memory: message printed).
PngKeep *PlanPngMetadata(const KelvoMetadata *Keep, const char *Name)
{
    if (!Keep)
        return nullptr;
    PngKeep *Plan = nullptr;
    try {
        Plan = new PngKeep;
        PlanPngProfile(Plan, Keep, Name);
        Plan->Exif = ExifToWrite(Keep, &Plan->ExifSize, Name);
        if (Plan->Exif && (Plan->ExifSize < 2 || Plan->Exif[0] != Plan->Exif[1] ||
                           (Plan->Exif[0] != 'I' && Plan->Exif[0] != 'M'))) {
            // PNG readers take the chunk only from its byte-order mark on.
            WarningMessage("Warning: \"%s\" is written without its Exif data, which does not start "
                           "with a TIFF header.\n",
                           Name);
            free(Plan->Exif);
            Plan->Exif = nullptr;
        }
        for (int i = 0; i < KelvoMetadataCount(Keep); i++) {
            const char *Key;
            const uint8_t *Data;
            size_t Size;
            KelvoMetadataEntry(Keep, i, &Key, &Data, &Size);
            const bool Xmp = strcmp(Key, "xmp") == 0;
            if (!Xmp && strncmp(Key, "text:", 5) != 0)
                continue;
            std::string Keyword;
            if (Xmp) {
                Keyword = XmpKeyword;
            } else if (!Utf8ToLatin1(Key + 5, &Keyword) || !IsPngKeyword(Keyword)) {
                WarningMessage("Warning: \"%s\" is written without \"%s\": a PNG text cannot have "
                               "that name.\n",
                               Name, Key);
                continue;
            }
            if (PlanPngText(Plan, Data, Size, Xmp, Key, Name))
                Plan->Keywords.push_back(Keyword);
        }
        // Once no string moves any more.
        for (size_t i = 0; i < Plan->Texts.size(); i++) {
            Plan->Texts[i].key = (png_charp)Plan->Keywords[i].c_str();
            Plan->Texts[i].text = (png_charp)Plan->Values[i].c_str();
        }
        PlanPngPixelSize(Plan, Keep, Name);
    } catch (...) {
        ReportException();
        delete Plan;
        return nullptr;
    }
    return Plan;
}

// Hands the plan to libpng, after png_set_IHDR (the profile must suit the colour type set there).
// libpng copies what it is given. A profile libpng finds wrong is its warning, not a failed write.
void SetPngMetadata(png_structp Png, png_infop Info, const PngKeep *Plan)
{
    if (!Plan)
        return;
    if (Plan->Profile) {
        png_set_benign_errors(Png, 1);
        png_set_iCCP(Png, Info, Plan->ProfileName.c_str(), PNG_COMPRESSION_TYPE_BASE,
                     Plan->Profile, (png_uint_32)Plan->ProfileSize);
    }
    if (Plan->Exif)
        png_set_eXIf_1(Png, Info, (png_uint_32)Plan->ExifSize, Plan->Exif);
    if (!Plan->Texts.empty())
        png_set_text(Png, Info, Plan->Texts.data(), (int)Plan->Texts.size());
    if (Plan->HavePixelSize)
        png_set_pHYs(Png, Info, Plan->X, Plan->Y, Plan->Unit);
}

// A write struct that reports through the library's message handler, and its info struct; null,
// with nothing left allocated, when either cannot be made.
png_structp CreatePngWriter(png_infop *Info)
{
    png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngWriteErrorMessage,
                                              PngWarningMessage);
    *Info = Png ? png_create_info_struct(Png) : nullptr;
    if (!*Info) {
        png_destroy_write_struct(Png ? &Png : nullptr, nullptr);
        SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    return Png;
}

// The end of the file. Every chunk of the info structure went out before the pixels (libpng
// writes each text there once png_write_info has it), so none is handed over again: libpng 1.6.39
// would write the eXIf chunk a second time after the pixels.
void EndPng(png_structp Png)
{
    png_write_end(Png, nullptr);
}

// Whether Plan's profile is an RGB (or a gray) one that goes into the file.
bool KeepsProfile(const PngKeep *Plan, IccSpace Space)
{
    return Plan && Plan->Profile && Plan->Space == Space;
}

// 16-bit samples of one to four channels, rows straight from the picture, or from a copy that
// makes gray samples RGB for an RGB profile. The sample swap works on libpng's copy of each row.
int WritePngSamples(const Picture &In, FILE *File, const KelvoMetadata *Keep, const char *Name)
{
    static const int ColorTypes[5] = {-1, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                      PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
    if (In.Type != SampleType::U16 || In.Channels < 1 || In.Channels > 4)
        return 0;
    PngKeep *const Plan = PlanPngMetadata(Keep, Name);
    if (KeepsProfile(Plan, ICC_GRAY) && In.Channels >= 3)
        Plan->DropProfile("is a gray profile and the picture has colours", Name);
    const bool Widen = KeepsProfile(Plan, ICC_RGB) && In.Channels <= 2;
    const int Channels = Widen ? In.Channels + 2 : In.Channels;
    uint16_t *const Wide =
        Widen ? (uint16_t *)MallocWithErrorMessage((size_t)In.Width * (size_t)Channels * 2) : nullptr;
    png_infop Info;
    png_structp Png = !Widen || Wide ? CreatePngWriter(&Info) : nullptr;
    if (!Png) {
        free(Wide);
        delete Plan;
        return 0;
    }
    if (setjmp(*png_set_longjmp_fn(Png, longjmp, sizeof(jmp_buf)))) {
        png_destroy_write_struct(&Png, &Info);
        free(Wide);
        delete Plan;
        return 0;
    }
    png_init_io(Png, File);
    png_set_compression_level(Png, 9);
    png_set_IHDR(Png, Info, (png_uint_32)In.Width, (png_uint_32)In.Height, 16,
                 ColorTypes[Channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    SetPngMetadata(Png, Info, Plan);
    png_write_info(Png, Info);
    if (HostIsLittleEndian())
        png_set_swap(Png);
    const size_t RowSamples = (size_t)In.Width * (size_t)In.Channels;
    for (int y = 0; y < In.Height; y++) {
        const uint16_t *Row = (const uint16_t *)In.Data + (size_t)y * RowSamples;
        if (Wide) {
            for (int x = 0; x < In.Width; x++) {
                const uint16_t *From = Row + (size_t)x * (size_t)In.Channels;
                uint16_t *To = Wide + (size_t)x * (size_t)Channels;
                To[0] = To[1] = To[2] = From[0];
                if (In.Channels == 2)
                    To[3] = From[1];
            }
            Row = Wide;
        }
        png_write_row(Png, (png_const_bytep)Row);
    }
    EndPng(Png);
    png_destroy_write_struct(&Png, &Info);
    free(Wide);
    delete Plan;
    return 1;
}

// WritePng that also writes what a PNG file holds of Keep, when it is not null; Name names the
// output in the warnings about it. A colour profile decides the colour type where the pixels
// leave a choice: an RGB profile needs colours (RGB or palette), a gray one gray samples.
int WritePngKeeping(const uint8_t *Image, int Width, int Height, FILE *File,
                    const KelvoMetadata *Keep, const char *Name)
{
    if (!Image)
        return 0;
    size_t RowBytes;
    if (!CheckedSize(&RowBytes, Width, 4)) {
        SetStatus(KELVO_ERROR_TOO_LARGE);
        return 0;
    }
    uint8_t *Row = (uint8_t *)MallocWithErrorMessage(RowBytes);
    if (!Row)
        return 0;
    PngKeep *const Plan = PlanPngMetadata(Keep, Name);
    png_infop Info;
    png_structp Png = CreatePngWriter(&Info);
    if (!Png) {
        delete Plan;
        free(Row);
        return 0;
    }
    uint32_t *volatile Palette = nullptr;
    if (setjmp(*png_set_longjmp_fn(Png, longjmp, sizeof(jmp_buf)))) {
        free(Palette);
        png_destroy_write_struct(&Png, &Info);
        delete Plan;
        free(Row);
        return 0;
    }
    png_init_io(Png, File);
    png_set_compression_level(Png, 9);
    int NumColors, IsColor, HasAlpha;
    Palette = GetImagePalette(&NumColors, &IsColor, &HasAlpha, Image, Width, Height);
    if (KeepsProfile(Plan, ICC_GRAY) && IsColor)
        Plan->DropProfile("is a gray profile and the picture has colours", Name);
    int ColorType;
    if (Palette && IsColor)
        ColorType = PNG_COLOR_TYPE_PALETTE;
    else if (KeepsProfile(Plan, ICC_GRAY))
        ColorType = HasAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
    else if (HasAlpha)
        ColorType = PNG_COLOR_TYPE_RGB_ALPHA;
    else if (IsColor || KeepsProfile(Plan, ICC_RGB))
        ColorType = PNG_COLOR_TYPE_RGB;
    else
        ColorType = PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(Png, Info, (png_uint_32)Width, (png_uint_32)Height, 8, ColorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (ColorType == PNG_COLOR_TYPE_PALETTE) {
        png_color Colors[256];
        png_byte Alphas[256];
        for (int i = 0; i < NumColors; i++) {
            Colors[i].red = (png_byte)(Palette[i] & 0xFF);
            Colors[i].green = (png_byte)(Palette[i] >> 8 & 0xFF);
            Colors[i].blue = (png_byte)(Palette[i] >> 16 & 0xFF);
            Alphas[i] = (png_byte)(Palette[i] >> 24);
        }
        png_set_PLTE(Png, Info, Colors, NumColors);
        if (HasAlpha)
            png_set_tRNS(Png, Info, Alphas, NumColors, nullptr);
    }
    SetPngMetadata(Png, Info, Plan);
    png_write_info(Png, Info);
    for (int y = 0; y < Height; y++) {
        const uint8_t *In = Image + (size_t)y * (size_t)Width * 4;
        if (ColorType == PNG_COLOR_TYPE_RGB_ALPHA) {
            png_write_row(Png, In);
        } else {
            BuildPngRow(Row, In, Width, ColorType, Palette, NumColors);
            png_write_row(Png, Row);
        }
    }
    EndPng(Png);
    free(Palette);
    png_destroy_write_struct(&Png, &Info);
    delete Plan;
    free(Row);
    return 1;
}

} // namespace

int WritePng(const uint8_t *Image, int Width, int Height, FILE *File)
{
    return WritePngKeeping(Image, Width, Height, File, nullptr, nullptr);
}

namespace {

bool ProbePng(uint32_t Head)
{
    // Head carries the file's first byte in its low byte. Only half of the signature is tested;
    // ReadPngInto checks all eight bytes.
    return Head == 0x474E5089; // 89 "PNG"
}

int WritePngPicture(Picture *In, FILE *File, const char *Name, int)
{
    if (IsRgba(*In))
        return WritePngKeeping((const uint8_t *)In->Data, In->Width, In->Height, File, In->Keep,
                               Name);
    return WritePngSamples(*In, File, In->Keep, Name);
}

} // namespace

const CodecFunctions PngCodec = {ProbePng, ReadPngInto, WritePngPicture};
