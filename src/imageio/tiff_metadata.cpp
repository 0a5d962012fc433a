// What a TIFF file says about itself besides its pixels (metadata.h): read from the tags of its
// first directory and from its Exif directories, and written to the directory being written.
#include "tiff_metadata.h"

#include "basic.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>

namespace {

// The text tags and the record's keys for them.
struct TextTag {
    ttag_t Tag;
    const char *Key;
};
const TextTag TextTags[] = {
    {TIFFTAG_IMAGEDESCRIPTION, "text:Description"},
    {TIFFTAG_ARTIST, "text:Author"},
    {TIFFTAG_COPYRIGHT, "text:Copyright"},
    {TIFFTAG_DATETIME, "text:Creation Time"},
};

// IFD0's tags of camera data, which "exif" carries with the Exif directories: a JPEG or PNG file
// has them nowhere else. The texts among them are written from the record's texts when it has
// them (TextTags). Orientation is not among them: the reader applies the tag's flips to the
// pixels, so the data get what is left to do, and the writer writes "orientation" first.
struct CameraTag {
    uint16_t Tag;
    const char *Name;
};
const CameraTag CameraTags[] = {
    {TIFFTAG_IMAGEDESCRIPTION, "ImageDescription"}, {TIFFTAG_MAKE, "Make"},
    {TIFFTAG_MODEL, "Model"}, {TIFFTAG_SOFTWARE, "Software"}, {TIFFTAG_DATETIME, "DateTime"},
    {TIFFTAG_ARTIST, "Artist"}, {TIFFTAG_COPYRIGHT, "Copyright"},
};
const int CameraTagCount = (int)(sizeof CameraTags / sizeof CameraTags[0]);

// The numbers of CameraTags, as the Exif helper takes them.
struct CameraTagNumbers {
    uint16_t Tags[CameraTagCount];
    CameraTagNumbers()
    {
        for (int i = 0; i < CameraTagCount; i++)
            Tags[i] = CameraTags[i].Tag;
    }
};

// What is left to do of the Orientation tag (its index) once the pixels are read: both paths
// apply its flips and not its swap of rows and columns, as libtiff's RGBA interface does, so 1 to
// 4 are done and 5 to 8 leave the swap, which is 5 or 7 on the flipped pixels.
const uint16_t OrientationLeft[9] = {0, 1, 1, 1, 1, 5, 7, 5, 7};

const char *UnitName(uint16_t Unit)
{
    return Unit == RESUNIT_NONE ? "none" : Unit == RESUNIT_INCH ? "inch"
                                         : Unit == RESUNIT_CENTIMETER ? "cm" : nullptr;
}

// The shortest decimal text that reads back as Value, whatever the locale.
std::string FloatText(float Value)
{
    char Text[32];
    const std::to_chars_result End = std::to_chars(Text, Text + sizeof Text, Value);
    return std::string(Text, End.ptr);
}

void Record(KelvoMetadata *Found, const char *Key, const void *Data, size_t Size, const char *Name)
{
    if (!KelvoMetadataSet(Found, Key, Data, Size))
        WarningMessage("Warning: the TIFF tag for \"%s\" of \"%s\" is not kept.\n", Key, Name);
}

void RecordResolution(TIFF *T, KelvoMetadata *Found, const char *Name)
{
    float X = 0, Y = 0;
    uint16_t Unit = RESUNIT_INCH;
    const bool HasX = TIFFGetField(T, TIFFTAG_XRESOLUTION, &X) == 1;
    const bool HasY = TIFFGetField(T, TIFFTAG_YRESOLUTION, &Y) == 1;
    if (!HasX && !HasY)
        return;
    TIFFGetFieldDefaulted(T, TIFFTAG_RESOLUTIONUNIT, &Unit);
    const char *UnitText = UnitName(Unit);
    if (!HasX || !HasY || !(X > 0) || !(Y > 0) || !std::isfinite(X) || !std::isfinite(Y) ||
        !UnitText) {
        WarningMessage("Warning: the resolution of \"%s\" is not a pair of positive numbers of a "
                       "known unit; it is not kept.\n", Name);
        return;
    }
    const std::string Text = FloatText(X) + " " + FloatText(Y) + " " + UnitText;
    Record(Found, "resolution", Text.data(), Text.size(), Name);
}

void RecordOrientation(TIFF *T, KelvoMetadata *Found, const char *Name)
{
    uint16_t Orientation = 0;
    if (TIFFGetField(T, TIFFTAG_ORIENTATION, &Orientation) != 1)
        return;
    if (Orientation < 1 || Orientation > 8) {
        WarningMessage("Warning: the orientation %u of \"%s\" is not one from 1 to 8; it is not "
                       "kept.\n", (unsigned)Orientation, Name);
        return;
    }
    const char Left = (char)('0' + OrientationLeft[Orientation]);
    if (Left != '1')
        Record(Found, "orientation", &Left, 1, Name);
}

// The file libtiff reads, for the Exif helper; reads are bounded by its size.
struct StreamSource {
    FILE *File;
    uint64_t Size;
};

int ReadFromStream(void *Source, uint64_t Offset, void *Out, size_t Size)
{
    const StreamSource *S = (const StreamSource *)Source;
    if (Offset > S->Size || Size > S->Size - Offset ||
        Offset > (uint64_t)std::numeric_limits<off_t>::max())
        return 0;
    return fseeko(S->File, (off_t)Offset, SEEK_SET) == 0 && fread(Out, 1, Size, S->File) == Size;
}

// When the first directory, which T stands at, points at an Exif or GPS directory: those
// directories and IFD0's camera tags as "exif", with the orientation the pixels read still need.
// The entries are read from the file as they are rather than through libtiff, which would hand
// rationals over as floats (whose way back is not the camera's fraction), does not know every
// tag a camera writes nor the interoperability directory, and would leave its current directory
// elsewhere; the file's byte order stays, which a maker note may count on.
void RecordExif(TIFF *T, FILE *File, KelvoMetadata *Found, const char *Name)
{
    uint64_t ExifAt = 0, GpsAt = 0;
    const bool Exif = TIFFGetField(T, TIFFTAG_EXIFIFD, &ExifAt) == 1;
    const bool Gps = TIFFGetField(T, TIFFTAG_GPSIFD, &GpsAt) == 1;
    if (!Exif && !Gps)
        return;
    if (TIFFIsBigTIFF(T)) {
        WarningMessage("Warning: the Exif data of \"%s\", a BigTIFF file, is not kept.\n", Name);
        return;
    }
    const bool Big = TIFFIsBigEndian(T) != 0;
    StreamSource Source = {File, (uint64_t)TIFFGetSizeProc(T)(TIFFClientdata(T))};
    const CameraTagNumbers Camera;
    ExifSetPtr Set(ExifSetCreate(Big));
    if (!Set)
        return;
    if (!ExifSetRead(Set.get(), ReadFromStream, &Source, TIFFCurrentDirOffset(T), Camera.Tags,
                     CameraTagCount)) {
        WarningMessage("Warning: the Exif data of \"%s\" cannot be read; it is not kept.\n", Name);
        return;
    }
    uint16_t Orientation = 0;
    if (TIFFGetField(T, TIFFTAG_ORIENTATION, &Orientation) == 1 && Orientation >= 1 &&
        Orientation <= 8 && OrientationLeft[Orientation] != 1) {
        const uint8_t Left = (uint8_t)OrientationLeft[Orientation];
        const uint8_t Value[2] = {Big ? (uint8_t)0 : Left, Big ? Left : (uint8_t)0};
        ExifSetAdd(Set.get(), EXIF_IFD0, TIFFTAG_ORIENTATION, TIFF_SHORT, 1, Value);
    }
    if (Set->LeftOut > 0)
        WarningMessage("Warning: %d Exif tags of \"%s\" are damaged or repeated; they are not "
                       "kept.\n", Set->LeftOut, Name);
    int Entries = 0;
    for (int Count : Set->Count)
        Entries += Count;
    size_t Size = 0;
    const MallocPtr<uint8_t> Data(Entries > 0 ? ExifSetLayout(Set.get(), &Size) : nullptr);
    if (Data)
        Record(Found, "exif", Data.get(), Size, Name);
}

} // namespace

// The tags of the first directory, which T stands at, into Found (when the caller wants them),
// and its Exif directories, read from File. The strings libtiff hands over end in a NUL of its
// making, whatever the file holds.
void RecordTiffMetadata(TIFF *T, FILE *File, KelvoMetadata *Found, const char *Name)
{
    if (!Found)
        return;
    uint32_t Count = 0;
    void *Data = nullptr;
    if (TIFFGetField(T, TIFFTAG_ICCPROFILE, &Count, &Data) == 1 && Data && Count > 0)
        Record(Found, "icc", Data, Count, Name);
    if (TIFFGetField(T, TIFFTAG_XMLPACKET, &Count, &Data) == 1 && Data && Count > 0)
        Record(Found, "xmp", Data, Count, Name);
    RecordResolution(T, Found, Name);
    RecordOrientation(T, Found, Name);
    for (const TextTag &Tag : TextTags) {
        const char *Text = nullptr;
        if (TIFFGetField(T, Tag.Tag, &Text) == 1 && Text && *Text)
            Record(Found, Tag.Key, Text, strlen(Text), Name);
    }
    RecordExif(T, File, Found, Name);
}

/* ---- Writing what the record keeps ---- */

// The Exif data of Keep as the TIFF writer takes it apart, or null when Keep has none, or none
// that is a TIFF structure (left out with a warning). IFD1, the thumbnail, is never read.
ExifSetPtr ExifOfRecord(const KelvoMetadata *Keep, const char *Name)
{
    const uint8_t *Data = nullptr;
    size_t Size = 0;
    if (!KelvoMetadataFind(Keep, "exif", &Data, &Size))
        return nullptr;
    const CameraTagNumbers Camera;
    ExifSetPtr Set(ExifParse(Data, Size, Camera.Tags, CameraTagCount));
    if (!Set) {
        WarningMessage("Warning: the Exif data cannot be read as a TIFF structure; it is left out "
                       "of \"%s\".\n", Name);
        return nullptr;
    }
    if (Set->LeftOut > 0)
        WarningMessage("Warning: %d tags of the Exif data are damaged or repeated; they are left "
                       "out of \"%s\".\n", Set->LeftOut, Name);
    return Set;
}

// Writes the Exif directories of the set (all but IFD0, whose tags go into the file's own) where
// the file ends, right after the header that libtiff writes on opening, before anything else:
// libtiff puts every strip and directory after the end of the file, so they stay where they are. libtiff's own custom directories cannot
// carry them unchanged: it keeps rationals as floats and writes its own fractions for them, and
// would have to be told the type of every tag it does not know. The file is of the host's byte
// order, as it always was (libtiff 4.5 does not read back the floats it writes in the other one
// with their predictor), so Exif data of the other order is turned: its numbers stay what they
// were, a maker note's bytes stay as they are. False on a failed write.
bool WriteExifDirectories(TIFF *T, ExifPlace *Place, const char *Name)
{
    if (!ExifSetHasSubdirectories(Place->Set))
        return true;
    if (Place->Set->BigEndian != (TIFFIsBigEndian(T) != 0))
        ExifSetSwapByteOrder(Place->Set);
    const int Fd = TIFFFileno(T);
    const off_t End = lseek(Fd, 0, SEEK_END);
    if (End < 0) {
        Fail(KELVO_ERROR_IO, "Error writing data to file.\n");
        return false;
    }
    size_t Size = 0;
    const MallocPtr<uint8_t> Bytes(ExifSetLayoutSubdirectories(Place->Set, (uint64_t)End, &Size,
                                                               &Place->ExifAt, &Place->GpsAt));
    if (!Bytes) {
        WarningMessage("Warning: the Exif directories are left out of \"%s\".\n", Name);
        return true;
    }
    for (size_t Done = 0; Done < Size;) {
        const ssize_t Wrote = pwrite(Fd, Bytes.get() + Done, Size - Done, End + (off_t)Done);
        if (Wrote < 0 && errno == EINTR)
            continue;
        if (Wrote <= 0) {
            Fail(KELVO_ERROR_IO, "Error writing data to file.\n");
            return false;
        }
        Done += (size_t)Wrote;
    }
    return true;
}

// Whether Keep holds an ICC profile of the colour space Space.
bool ProfileIsFor(const KelvoMetadata *Keep, IccSpace Space)
{
    const uint8_t *Data = nullptr;
    size_t Size = 0;
    return KelvoMetadataFind(Keep, "icc", &Data, &Size) && IccColourSpace(Data, Size) == Space;
}

namespace {

// Whether the profile describes the file written, of colour (RGB) or gray samples; if not, a
// warning that it is left out. A profile of another colour space than the samples' would have a
// reader take them for what they are not.
bool ProfileFits(const uint8_t *Data, size_t Size, bool Colour, const char *Name)
{
    const IccSpace Space = IccColourSpace(Data, Size);
    if (Space == ICC_SHORT) {
        WarningMessage("Warning: the ICC profile of %zu bytes is too short to be one; it is left "
                       "out of \"%s\".\n", Size, Name);
        return false;
    }
    if (Size > UINT32_MAX) {
        WarningMessage("Warning: the ICC profile is too large for a TIFF tag; it is left out of "
                       "\"%s\".\n", Name);
        return false;
    }
    const bool Rgb = Space == ICC_RGB, Gray = Space == ICC_GRAY;
    if (Colour ? Rgb : Gray)
        return true;
    if (Rgb || Gray) {
        WarningMessage("Warning: the ICC profile is for %s pictures and \"%s\" is %s; the profile "
                       "is left out.\n", Rgb ? "RGB" : "gray", Name, Colour ? "in colour" : "gray");
        return false;
    }
    char Shown[5];
    for (int i = 0; i < 4; i++)
        Shown[i] = Data[16 + i] >= ' ' && Data[16 + i] <= '~' ? (char)Data[16 + i] : '?';
    Shown[4] = '\0';
    WarningMessage("Warning: the ICC profile is for the colour space '%s', neither gray nor RGB; it "
                   "is left out of \"%s\".\n", Shown, Name);
    return false;
}

// A positive finite number that is all of Text.
bool ParsePositive(const std::string &Text, double *Value)
{
    const char *End = Text.data() + Text.size();
    const std::from_chars_result Read = std::from_chars(Text.data(), End, *Value);
    return Read.ec == std::errc() && Read.ptr == End && std::isfinite(*Value) && *Value > 0;
}

// The resolution entry, "<x> <y> <unit>", as TIFF holds it: pixels per inch or per centimetre
// (per metre becomes per centimetre), or with no unit. False when the text is not that.
bool TiffResolution(const uint8_t *Data, size_t Size, float *X, float *Y, uint16_t *Unit)
{
    std::string Fields[4];
    int Count = 0;
    for (size_t i = 0; i < Size;) {
        if (Data[i] == ' ') {
            i++;
            continue;
        }
        if (Count == 3)
            return false;
        for (; i < Size && Data[i] != ' '; i++)
            Fields[Count] += (char)Data[i];
        Count++;
    }
    double Across = 0, Down = 0, Scale = 1;
    if (Count != 3 || !ParsePositive(Fields[0], &Across) || !ParsePositive(Fields[1], &Down))
        return false;
    if (Fields[2] == "none")
        *Unit = RESUNIT_NONE;
    else if (Fields[2] == "inch")
        *Unit = RESUNIT_INCH;
    else if (Fields[2] == "cm")
        *Unit = RESUNIT_CENTIMETER;
    else if (Fields[2] == "m")
        *Unit = RESUNIT_CENTIMETER, Scale = 100;
    else
        return false;
    *X = (float)(Across / Scale);
    *Y = (float)(Down / Scale);
    return std::isfinite(*X) && std::isfinite(*Y) && *X > 0 && *Y > 0;
}

// TIFF's DateTime is "YYYY:MM:DD HH:MM:SS" and nothing else.
bool IsTiffDateTime(const std::string &Text)
{
    const char *Form = "0000:00:00 00:00:00";
    if (Text.size() != strlen(Form))
        return false;
    for (size_t i = 0; i < Text.size(); i++)
        if (Form[i] == '0' ? Text[i] < '0' || Text[i] > '9' : Text[i] != Form[i])
            return false;
    return true;
}

bool SetTag(bool Set, const char *What, const char *Name)
{
    if (!Set)
        WarningMessage("Warning: the %s is left out of \"%s\".\n", What, Name);
    return Set;
}

// The pointers to the Exif directories written and IFD0's camera tags of the Exif data, those
// of the texts only where the record has no text for the tag (which SetKeptTags writes).
void SetExifTags(TIFF *T, const KelvoMetadata *Keep, const ExifPlace &Exif, const char *Name)
{
    if (Exif.ExifAt != 0)
        SetTag(TIFFSetField(T, TIFFTAG_EXIFIFD, (uint64_t)Exif.ExifAt) == 1, "Exif directory", Name);
    if (Exif.GpsAt != 0)
        SetTag(TIFFSetField(T, TIFFTAG_GPSIFD, (uint64_t)Exif.GpsAt) == 1, "GPS directory", Name);
    for (const CameraTag &Tag : CameraTags) {
        const ExifEntry *E = ExifSetFind(Exif.Set, EXIF_IFD0, Tag.Tag);
        bool Texted = false;
        for (const TextTag &Text : TextTags)
            Texted = Texted || (Text.Tag == Tag.Tag && KelvoMetadataFind(Keep, Text.Key, nullptr, nullptr));
        if (!E || Texted)
            continue;
        const char *Value = (const char *)Exif.Set->Values + E->At;
        const std::string Text(Value, strnlen(Value, E->Size));
        if (E->Type != TIFF_ASCII)
            WarningMessage("Warning: the Exif tag %s is not text; it is left out of \"%s\".\n",
                           Tag.Name, Name);
        else if (Tag.Tag == TIFFTAG_DATETIME && !Text.empty() && !IsTiffDateTime(Text))
            WarningMessage("Warning: the Exif tag DateTime is not of the form YYYY:MM:DD HH:MM:SS; "
                           "it is left out of \"%s\".\n", Name);
        else if (!Text.empty())
            SetTag(TIFFSetField(T, Tag.Tag, Text.c_str()) == 1, Tag.Name, Name);
    }
}

// The tags of what Keep holds that TIFF holds, in the directory of a file of colour (RGB) or gray
// samples, with the pointers to the Exif directories written. What cannot be written is left out
// with a warning.
void SetKeptTags(TIFF *T, const KelvoMetadata *Keep, bool Colour, const ExifPlace &Exif,
                 const char *Name)
{
    if (!Keep)
        return;
    const uint8_t *Data = nullptr;
    size_t Size = 0;
    if (KelvoMetadataFind(Keep, "icc", &Data, &Size) && ProfileFits(Data, Size, Colour, Name))
        SetTag(TIFFSetField(T, TIFFTAG_ICCPROFILE, (uint32_t)Size, Data) == 1, "ICC profile", Name);
    if (KelvoMetadataFind(Keep, "xmp", &Data, &Size) && Size > 0 &&
        SetTag(Size <= UINT32_MAX, "XMP packet", Name))
        SetTag(TIFFSetField(T, TIFFTAG_XMLPACKET, (uint32_t)Size, Data) == 1, "XMP packet", Name);
    if (KelvoMetadataFind(Keep, "resolution", &Data, &Size)) {
        float X = 0, Y = 0;
        uint16_t Unit = RESUNIT_INCH;
        if (!TiffResolution(Data, Size, &X, &Y, &Unit))
            WarningMessage("Warning: the resolution is not \"<x> <y> <unit>\" of positive numbers "
                           "and a unit inch, cm, m or none; it is left out of \"%s\".\n", Name);
        else
            SetTag(TIFFSetField(T, TIFFTAG_XRESOLUTION, (double)X) == 1 &&
                       TIFFSetField(T, TIFFTAG_YRESOLUTION, (double)Y) == 1 &&
                       TIFFSetField(T, TIFFTAG_RESOLUTIONUNIT, Unit) == 1,
                   "resolution", Name);
    }
    if (KelvoMetadataFind(Keep, "orientation", &Data, &Size)) {
        if (Size != 1 || Data[0] < '1' || Data[0] > '8')
            WarningMessage("Warning: the orientation is not one from 1 to 8; it is left out of "
                           "\"%s\".\n", Name);
        else
            SetTag(TIFFSetField(T, TIFFTAG_ORIENTATION, Data[0] - '0') == 1, "orientation", Name);
    } else if (KelvoMetadataFind(Keep, "exif", &Data, &Size) && ExifOrientation(Data, Size) != 0) {
        // As the JPEG and PNG readers leave it: the pixels as they are need that turning.
        SetTag(TIFFSetField(T, TIFFTAG_ORIENTATION, ExifOrientation(Data, Size)) == 1,
               "orientation", Name);
    }
    if (Exif.Set)
        SetExifTags(T, Keep, Exif, Name);
    for (const TextTag &Tag : TextTags) {
        if (!KelvoMetadataFind(Keep, Tag.Key, &Data, &Size) || Size == 0)
            continue;
        const std::string Text((const char *)Data, Size);
        if (Text.find('\0') != std::string::npos)
            WarningMessage("Warning: \"%s\" holds a NUL byte, which a TIFF text cannot; it is left "
                           "out of \"%s\".\n", Tag.Key, Name);
        else if (Tag.Tag == TIFFTAG_DATETIME && !IsTiffDateTime(Text))
            WarningMessage("Warning: \"%s\" is not of the form YYYY:MM:DD HH:MM:SS of TIFF's "
                           "DateTime; it is left out of \"%s\".\n", Tag.Key, Name);
        else
            SetTag(TIFFSetField(T, Tag.Tag, Text.c_str()) == 1, Tag.Key + 5, Name);
    }
}

} // namespace

// SetKeptTags, which needs memory for copies of the texts: when there is none, what is left is
// left out.
void SetKeptTagsOrWarn(TIFF *T, const KelvoMetadata *Keep, bool Colour, const ExifPlace &Exif,
                       const char *Name)
{
    try {
        SetKeptTags(T, Keep, Colour, Exif, Name);
    } catch (const std::bad_alloc &) {
        WarningMessage("Warning: out of memory; metadata is left out of \"%s\".\n", Name);
    }
}

