// Exif data walked by hand, because all that is needed is where its pieces lie: no library is
// worth it for that, and the structure is the camera's, to be kept as it is, not rebuilt. Every
// walk is bounded by the data's size and by fixed limits on the directories it visits.
#include "exif.h"

#include "basic.h"
#include "numbers.h"

#include <cmath>
#include <cstring>

namespace {

const unsigned TagStripOffsets = 0x0111, TagOrientation = 0x0112, TagStripByteCounts = 0x0117,
               TagSubDirectories = 0x014A, TagJpegOffset = 0x0201, TagJpegLength = 0x0202,
               TagExifDirectory = 0x8769, TagGpsDirectory = 0x8825, TagInteropDirectory = 0xA005;
const unsigned TypeShort = 3, TypeLong = 4, TypeDirectory = 13;

// The bytes behind a TIFF structure. Readers are only called on positions already checked to
// lie inside the data.
struct TiffView {
    const uint8_t *Data;
    uint64_t Size;
    bool BigEndian;

    unsigned U16(uint64_t At) const
    {
        const unsigned A = Data[At], B = Data[At + 1];
        return BigEndian ? A << 8 | B : B << 8 | A;
    }
    uint32_t U32(uint64_t At) const
    {
        const uint32_t A = U16(At), B = U16(At + 2);
        return BigEndian ? A << 16 | B : B << 16 | A;
    }
};

// The view of Data and the offset of IFD0, when the data starts with a TIFF header.
bool OpenTiff(const uint8_t *Data, size_t Size, TiffView *T, uint64_t *Ifd0)
{
    if (!Data || Size < 8)
        return false;
    if (Data[0] == 'I' && Data[1] == 'I')
        T->BigEndian = false;
    else if (Data[0] == 'M' && Data[1] == 'M')
        T->BigEndian = true;
    else
        return false;
    T->Data = Data;
    T->Size = Size;
    if (T->U16(2) != 42)
        return false;
    *Ifd0 = T->U32(4);
    return true;
}

// The number of entries of the directory at Offset, when all of it (count, entries, link to the
// next directory) lies past the header and inside the data.
bool DirectoryFits(const TiffView &T, uint64_t Offset, unsigned *Count)
{
    if (Offset < 8 || Offset > T.Size || T.Size - Offset < 2)
        return false;
    const unsigned N = T.U16(Offset);
    if (T.Size - Offset < 6 + 12 * (uint64_t)N)
        return false;
    *Count = N;
    return true;
}

uint64_t DirectoryEnd(uint64_t Offset, unsigned Count)
{
    return Offset + 6 + 12 * (uint64_t)Count;
}

// The bytes of an entry's value; 0 for a type whose size is not known.
uint64_t ValueBytes(const TiffView &T, uint64_t Entry)
{
    static const uint8_t Sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    const unsigned Type = T.U16(Entry + 2);
    return Type < 14 ? Sizes[Type] * (uint64_t)T.U32(Entry + 4) : 0;
}

// The value of an entry holding one SHORT or LONG, else 0.
uint64_t ScalarValue(const TiffView &T, uint64_t Entry)
{
    const unsigned Type = T.U16(Entry + 2);
    if (T.U32(Entry + 4) != 1)
        return 0;
    return Type == TypeShort ? T.U16(Entry + 8) : Type == TypeLong ? T.U32(Entry + 8) : 0;
}

bool IsDirectoryTag(unsigned Tag)
{
    return Tag == TagExifDirectory || Tag == TagGpsDirectory || Tag == TagInteropDirectory ||
           Tag == TagSubDirectories;
}

// Where everything that IFD0 and the directories below it refer to ends: the directories, the
// values stored outside them, a JPEG picture they point at. The data's size when that cannot be
// told (a piece that runs off the end, more directories than a camera writes).
uint64_t KeptEnd(const TiffView &T, uint64_t Ifd0)
{
    enum { MaxDirectories = 16 };
    uint64_t Pending[MaxDirectories], Seen[MaxDirectories];
    int PendingCount = 0, SeenCount = 0;
    uint64_t End = 8;
    Pending[PendingCount++] = Ifd0;
    while (PendingCount > 0) {
        const uint64_t Offset = Pending[--PendingCount];
        bool Visited = false;
        for (int i = 0; i < SeenCount; i++)
            Visited = Visited || Seen[i] == Offset;
        if (Visited)
            continue;
        if (SeenCount == MaxDirectories)
            return T.Size;
        Seen[SeenCount++] = Offset;
        unsigned Count;
        if (Offset == 0 || Offset >= T.Size) // refers to nothing inside the data
            continue;
        if (!DirectoryFits(T, Offset, &Count)) // may hold anything up to the end
            return T.Size;
        if (DirectoryEnd(Offset, Count) > End)
            End = DirectoryEnd(Offset, Count);
        uint64_t JpegAt = 0, JpegBytes = 0;
        for (unsigned k = 0; k < Count; k++) {
            const uint64_t Entry = Offset + 2 + 12 * (uint64_t)k;
            const unsigned Tag = T.U16(Entry), Type = T.U16(Entry + 2);
            const uint64_t Bytes = ValueBytes(T, Entry);
            uint64_t At = Entry + 8;
            if (Bytes > 4) {
                At = T.U32(Entry + 8);
                if (At >= T.Size) // refers to nothing inside the data
                    continue;
                if (Bytes > T.Size - At)
                    return T.Size;
                if (At + Bytes > End)
                    End = At + Bytes;
            }
            if (IsDirectoryTag(Tag) && (Type == TypeLong || Type == TypeDirectory)) {
                for (uint64_t j = 0; j < Bytes / 4; j++) {
                    if (PendingCount == MaxDirectories)
                        return T.Size;
                    Pending[PendingCount++] = T.U32(At + 4 * j);
                }
            }
            if (Tag == TagJpegOffset)
                JpegAt = ScalarValue(T, Entry);
            else if (Tag == TagJpegLength)
                JpegBytes = ScalarValue(T, Entry);
        }
        if (JpegBytes > 0 && JpegAt < T.Size) {
            if (JpegBytes > T.Size - JpegAt)
                return T.Size;
            if (JpegAt + JpegBytes > End)
                End = JpegAt + JpegBytes;
        }
    }
    return End;
}

struct Piece {
    uint64_t Begin, End;
};

// Bytes between the thumbnail's pieces that nothing refers to: a few of alignment, or zeros.
bool IsPadding(const TiffView &T, uint64_t Begin, uint64_t End)
{
    if (End - Begin < 4)
        return true;
    for (uint64_t i = Begin; i < End; i++)
        if (T.Data[i] != 0)
            return false;
    return true;
}

// Where the data may end once the thumbnail (IFD1 at Ifd1) is gone: at IFD1's first piece, if
// its pieces (with padding between them) fill the data from there to its end and nothing that
// stays (everything before Kept) lies among them; else the data's size.
uint64_t EndWithoutThumbnail(const TiffView &T, uint64_t Ifd1, uint64_t Kept)
{
    enum { MaxPieces = 64 };
    Piece Pieces[MaxPieces];
    int PieceCount = 0;
    unsigned Count;
    if (!DirectoryFits(T, Ifd1, &Count) || Count > MaxPieces - 3)
        return T.Size;
    Pieces[PieceCount++] = {Ifd1, DirectoryEnd(Ifd1, Count)};
    uint64_t PictureAt[2] = {0, 0}, PictureBytes[2] = {0, 0}; // the JPEG picture, one strip
    for (unsigned k = 0; k < Count; k++) {
        const uint64_t Entry = Ifd1 + 2 + 12 * (uint64_t)k;
        const unsigned Tag = T.U16(Entry);
        const uint64_t Bytes = ValueBytes(T, Entry);
        if (Bytes > 4) {
            const uint64_t At = T.U32(Entry + 8);
            if (At > T.Size || Bytes > T.Size - At)
                return T.Size;
            Pieces[PieceCount++] = {At, At + Bytes};
        }
        if (Tag == TagJpegOffset)
            PictureAt[0] = ScalarValue(T, Entry);
        else if (Tag == TagJpegLength)
            PictureBytes[0] = ScalarValue(T, Entry);
        else if (Tag == TagStripOffsets)
            PictureAt[1] = ScalarValue(T, Entry);
        else if (Tag == TagStripByteCounts)
            PictureBytes[1] = ScalarValue(T, Entry);
    }
    for (int i = 0; i < 2; i++) {
        if (PictureBytes[i] == 0)
            continue;
        if (PictureAt[i] > T.Size || PictureBytes[i] > T.Size - PictureAt[i])
            return T.Size;
        Pieces[PieceCount++] = {PictureAt[i], PictureAt[i] + PictureBytes[i]};
    }
    for (int i = 1; i < PieceCount; i++) // by where they begin
        for (int j = i; j > 0 && Pieces[j].Begin < Pieces[j - 1].Begin; j--) {
            const Piece Swapped = Pieces[j];
            Pieces[j] = Pieces[j - 1];
            Pieces[j - 1] = Swapped;
        }
    const uint64_t Cut = Pieces[0].Begin;
    if (Cut < Kept)
        return T.Size;
    uint64_t Covered = Cut;
    for (int i = 0; i < PieceCount; i++) {
        if (Pieces[i].Begin > Covered && !IsPadding(T, Covered, Pieces[i].Begin))
            return T.Size;
        if (Pieces[i].End > Covered)
            Covered = Pieces[i].End;
    }
    if (Covered < T.Size && !IsPadding(T, Covered, T.Size))
        return T.Size;
    return Cut;
}

} // namespace

size_t DropExifThumbnail(uint8_t *Data, size_t Size)
{
    TiffView T;
    uint64_t Ifd0;
    unsigned Count;
    if (!OpenTiff(Data, Size, &T, &Ifd0) || !DirectoryFits(T, Ifd0, &Count))
        return Size;
    const uint64_t Link = Ifd0 + 2 + 12 * (uint64_t)Count;
    const uint64_t Ifd1 = T.U32(Link);
    if (Ifd1 == 0)
        return Size;
    const uint64_t End = EndWithoutThumbnail(T, Ifd1, KeptEnd(T, Ifd0));
    memset(Data + Link, 0, 4);
    return (size_t)End;
}

int ExifOrientation(const uint8_t *Data, size_t Size)
{
    TiffView T;
    uint64_t Ifd0;
    unsigned Count;
    if (!OpenTiff(Data, Size, &T, &Ifd0) || !DirectoryFits(T, Ifd0, &Count))
        return 0;
    for (unsigned k = 0; k < Count; k++) {
        const uint64_t Entry = Ifd0 + 2 + 12 * (uint64_t)k;
        if (T.U16(Entry) == TagOrientation) {
            const uint64_t Value = T.U16(Entry + 2) == TypeShort ? ScalarValue(T, Entry) : 0;
            return Value >= 1 && Value <= 8 ? (int)Value : 0;
        }
    }
    return 0;
}

void BuildOrientationExif(uint8_t Out[EXIF_ORIENTATION_SIZE], int Orientation)
{
    static const uint8_t Layout[EXIF_ORIENTATION_SIZE] = {
        'I', 'I', 42, 0, 8, 0, 0, 0, // little-endian, IFD0 right after the header
        1, 0,                         // one entry:
        0x12, 0x01, 3, 0, 1, 0, 0, 0, // Orientation, one SHORT,
        0, 0, 0, 0,                   // its value (set below)
        0, 0, 0, 0,                   // no next directory
    };
    memcpy(Out, Layout, sizeof Layout);
    Out[18] = (uint8_t)Orientation;
}

uint8_t *ExifToWrite(const KelvoMetadata *Keep, size_t *Size, const char *Name)
{
    *Size = 0;
    const uint8_t *Data;
    size_t Bytes;
    if (KelvoMetadataFind(Keep, "exif", &Data, &Bytes)) {
        uint8_t *Copy = Bytes > 0 ? (uint8_t *)MallocWithErrorMessage(Bytes) : nullptr;
        if (Copy) {
            memcpy(Copy, Data, Bytes);
            *Size = DropExifThumbnail(Copy, Bytes);
        }
        return Copy;
    }
    if (!KelvoMetadataFind(Keep, "orientation", &Data, &Bytes))
        return nullptr;
    if (Bytes != 1 || Data[0] < '1' || Data[0] > '8') {
        WarningMessage("Warning: \"%s\" is written without its orientation, which is not a "
                       "number from 1 to 8.\n",
                       Name);
        return nullptr;
    }
    uint8_t *Exif = (uint8_t *)MallocWithErrorMessage(EXIF_ORIENTATION_SIZE);
    if (Exif) {
        BuildOrientationExif(Exif, Data[0] - '0');
        *Size = EXIF_ORIENTATION_SIZE;
    }
    return Exif;
}

IccSpace IccColourSpace(const uint8_t *Profile, size_t Size)
{
    if (!Profile || Size < 128)
        return ICC_SHORT;
    if (memcmp(Profile + 16, "RGB ", 4) == 0)
        return ICC_RGB;
    if (memcmp(Profile + 16, "GRAY", 4) == 0)
        return ICC_GRAY;
    return ICC_OTHER;
}

int ParseResolution(const uint8_t *Text, size_t Size, double *X, double *Y, ResolutionUnit *Unit,
                    const char *Name)
{
    static const struct {
        const char *Word;
        ResolutionUnit Unit;
    } Units[] = {{"inch", RESOLUTION_INCH}, {"cm", RESOLUTION_CM}, {"m", RESOLUTION_M},
                 {"none", RESOLUTION_NONE}};
    char Buffer[128];
    if (Size < sizeof Buffer && (Size == 0 || memchr(Text, 0, Size) == nullptr)) {
        if (Size > 0)
            memcpy(Buffer, Text, Size);
        Buffer[Size] = '\0';
        const int XLength = ParseDouble(X, Buffer);
        const int YLength = XLength > 0 && Buffer[XLength] == ' ' ? ParseDouble(Y, Buffer + XLength) : 0;
        const char *Rest = Buffer + XLength + YLength;
        if (YLength > 0 && *Rest == ' ' && std::isfinite(*X) && std::isfinite(*Y) && *X > 0 &&
            *Y > 0) {
            while (*Rest == ' ')
                Rest++;
            for (const auto &U : Units)
                if (strcmp(Rest, U.Word) == 0) {
                    *Unit = U.Unit;
                    return 1;
                }
        }
    }
    WarningMessage("Warning: \"%s\" is written without its resolution, which is not two positive "
                   "numbers and a unit (inch, cm, m or none).\n",
                   Name);
    return 0;
}
