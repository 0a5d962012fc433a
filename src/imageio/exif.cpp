// Exif data walked by hand, because all that is needed is where its pieces lie: no library is
// worth it for that, and the structure is the camera's, to be kept as it is, not rebuilt. Every
// walk is bounded by the data's size and by fixed limits on the directories it visits.
#include "exif.h"

#include "basic.h"
#include "handles.h"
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

// The bytes of Count values of Type; 0 for a type whose size is not known.
uint64_t TypeBytes(unsigned Type, uint32_t Count)
{
    static const uint8_t Sizes[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    return Type < 14 ? Sizes[Type] * (uint64_t)Count : 0;
}

// The bytes of an entry's value; 0 for a type whose size is not known.
uint64_t ValueBytes(const TiffView &T, uint64_t Entry)
{
    return TypeBytes(T.U16(Entry + 2), T.U32(Entry + 4));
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

/* ---- Sets of entries ---- */

unsigned Get16(const uint8_t *At, bool BigEndian)
{
    return BigEndian ? (unsigned)At[0] << 8 | At[1] : (unsigned)At[1] << 8 | At[0];
}

uint32_t Get32(const uint8_t *At, bool BigEndian)
{
    const uint32_t A = Get16(At, BigEndian), B = Get16(At + 2, BigEndian);
    return BigEndian ? A << 16 | B : B << 16 | A;
}

void Put16(uint8_t *At, unsigned Value, bool BigEndian)
{
    At[BigEndian ? 0 : 1] = (uint8_t)(Value >> 8);
    At[BigEndian ? 1 : 0] = (uint8_t)Value;
}

void Put32(uint8_t *At, uint32_t Value, bool BigEndian)
{
    Put16(At + (BigEndian ? 0 : 2), Value >> 16, BigEndian);
    Put16(At + (BigEndian ? 2 : 0), Value & 0xFFFF, BigEndian);
}

// Types whose values can be carried over: those of a known size but directories, whose offsets
// would point nowhere once the values move.
bool CarriedType(unsigned Type)
{
    return Type >= 1 && Type < TypeDirectory;
}

// The pointers a layout makes: in directory From, Tag to directory To.
struct Pointer {
    int From;
    unsigned Tag;
    int To;
};
const Pointer Pointers[] = {{EXIF_IFD0, TagExifDirectory, EXIF_IFD_EXIF},
                            {EXIF_IFD0, TagGpsDirectory, EXIF_IFD_GPS},
                            {EXIF_IFD_EXIF, TagInteropDirectory, EXIF_IFD_INTEROP}};

// The directory that Tag of directory From points at, or -1.
int PointedAt(int From, unsigned Tag)
{
    for (const Pointer &P : Pointers)
        if (P.From == From && P.Tag == Tag)
            return P.To;
    return -1;
}

// Room for Bytes more values at Set->Values + Set->Used; null when the values would pass their
// limit, or when memory runs out (with a message).
uint8_t *Reserve(ExifSet *Set, uint64_t Bytes)
{
    if (Bytes > ExifMaxValueBytes - Set->Used)
        return nullptr;
    const size_t Needed = Set->Used + (size_t)Bytes;
    if (!Set->Values || Needed > Set->Capacity) {
        size_t Capacity = Set->Capacity ? Set->Capacity : 256;
        while (Capacity < Needed)
            Capacity *= 2;
        uint8_t *Grown = (uint8_t *)MallocWithErrorMessage(Capacity);
        if (!Grown)
            return nullptr;
        if (Set->Used > 0)
            memcpy(Grown, Set->Values, Set->Used);
        free(Set->Values);
        Set->Values = Grown;
        Set->Capacity = Capacity;
    }
    return Set->Values + Set->Used;
}

// The index of the first entry of Directory whose tag is not below Tag.
int LowerBound(const ExifSet *Set, int Directory, unsigned Tag)
{
    int Low = 0, High = Set->Count[Directory];
    while (Low < High) {
        const int Middle = (Low + High) / 2;
        if (Set->Entries[Directory][Middle].Tag < Tag)
            Low = Middle + 1;
        else
            High = Middle;
    }
    return Low;
}

// Enters the entry whose Bytes of value were put at Set->Values + Set->Used (by Reserve), in
// its place by tag. A tag the directory has already, or one more than it holds, is left out.
int Enter(ExifSet *Set, int Directory, unsigned Tag, unsigned Type, uint32_t Count, uint32_t Bytes)
{
    const int N = Set->Count[Directory], i = LowerBound(Set, Directory, Tag);
    ExifEntry *Entries = Set->Entries[Directory];
    if ((i < N && Entries[i].Tag == Tag) || N == EXIF_MAX_ENTRIES) {
        Set->LeftOut++;
        return 0;
    }
    memmove(Entries + i + 1, Entries + i, (size_t)(N - i) * sizeof *Entries);
    Entries[i] = {(uint16_t)Tag, (uint16_t)Type, Count, Bytes, (uint32_t)Set->Used};
    Set->Count[Directory] = N + 1;
    Set->Used += Bytes;
    return 1;
}

struct Walk {
    ExifSet *Set;
    ExifReadFunction Read;
    void *Source;
};

// Reads the directory at Offset into Directory: the tags of Keep (KeepCount of them), or every
// tag when Keep is null. The directories it points at go to Below. False when the directory is
// not all inside the data.
bool ReadDirectory(const Walk &W, int Directory, uint64_t Offset, const uint16_t *Keep,
                   int KeepCount, uint64_t Below[EXIF_DIRECTORIES])
{
    ExifSet *Set = W.Set;
    const bool Big = Set->BigEndian;
    uint8_t Head[2], Last;
    if (Offset < 8 || !W.Read(W.Source, Offset, Head, 2))
        return false;
    const unsigned N = Get16(Head, Big);
    // The whole directory first, its link to the next one apart (which is not read).
    if (N > 0 && !W.Read(W.Source, Offset + 1 + 12 * (uint64_t)N, &Last, 1))
        return false;
    enum { Chunk = 64 };
    uint8_t Raw[12 * Chunk];
    for (unsigned First = 0; First < N; First += Chunk) {
        const unsigned Many = N - First < Chunk ? N - First : (unsigned)Chunk;
        if (!W.Read(W.Source, Offset + 2 + 12 * (uint64_t)First, Raw, 12 * (size_t)Many)) {
            Set->LeftOut++;
            return true;
        }
        for (unsigned k = 0; k < Many; k++) {
            const uint8_t *Entry = Raw + 12 * k;
            const unsigned Tag = Get16(Entry, Big), Type = Get16(Entry + 2, Big);
            const uint32_t Count = Get32(Entry + 4, Big);
            const int Target = PointedAt(Directory, Tag);
            if (Target >= 0) {
                if ((Type == TypeLong || Type == TypeDirectory) && Count == 1)
                    Below[Target] = Get32(Entry + 8, Big);
                continue;
            }
            bool Wanted = Keep == nullptr;
            for (int i = 0; i < KeepCount && !Wanted; i++)
                Wanted = Keep[i] == Tag;
            if (!Wanted || IsDirectoryTag(Tag))
                continue;
            const uint64_t Bytes = TypeBytes(Type, Count);
            uint8_t *Room = CarriedType(Type) ? Reserve(Set, Bytes) : nullptr;
            if (Room && Bytes <= 4)
                memcpy(Room, Entry + 8, (size_t)Bytes);
            if (!Room || (Bytes > 4 && !W.Read(W.Source, Get32(Entry + 8, Big), Room, (size_t)Bytes))) {
                Set->LeftOut++;
                continue;
            }
            Enter(Set, Directory, Tag, Type, Count, (uint32_t)Bytes);
        }
    }
    return true;
}

struct ByteSource {
    const uint8_t *Data;
    size_t Size;
};

int ReadBytes(void *Source, uint64_t Offset, void *Out, size_t Size)
{
    const ByteSource *S = (const ByteSource *)Source;
    if (Offset > S->Size || Size > S->Size - Offset)
        return 0;
    if (Size > 0)
        memcpy(Out, S->Data + Offset, Size);
    return 1;
}

// An entry as a layout writes it: one of the set's, or a pointer to directory Points.
struct Item {
    unsigned Tag, Type;
    uint32_t Count, Size;
    const uint8_t *Value;
    int Points; // -1 for an entry of the set
};

// The entries of Directory by ascending tag, its pointers to the directories Present among them.
int ItemsOf(const ExifSet *Set, int Directory, const bool Present[EXIF_DIRECTORIES], Item *Out)
{
    int N = 0;
    for (int i = 0; i < Set->Count[Directory]; i++) {
        const ExifEntry &E = Set->Entries[Directory][i];
        Out[N++] = {E.Tag, E.Type, E.Count, E.Size, Set->Values + E.At, -1};
    }
    for (const Pointer &P : Pointers) {
        if (P.From != Directory || !Present[P.To])
            continue;
        int i = N++;
        for (; i > 0 && Out[i - 1].Tag > P.Tag; i--)
            Out[i] = Out[i - 1];
        Out[i] = {P.Tag, TypeLong, 1, 4, nullptr, P.To};
    }
    return N;
}

uint64_t Even(uint64_t Offset)
{
    return Offset + (Offset & 1);
}

// Lays out the directories Present from Start on, into a block that stands for the bytes from
// Base on; the directories' offsets into At. Null with *Size 0 when the
// offsets would not fit 32 bits, and when memory runs out (with a message).
uint8_t *Lay(const ExifSet *Set, uint64_t Base, uint64_t Start, const bool Present[EXIF_DIRECTORIES],
             uint64_t At[EXIF_DIRECTORIES], size_t *Size)
{
    *Size = 0;
    MallocPtr<Item> Items((Item *)MallocWithErrorMessage((EXIF_MAX_ENTRIES + 3) * sizeof(Item)));
    if (!Items)
        return nullptr;
    uint64_t End = Start;
    for (int d = 0; d < EXIF_DIRECTORIES; d++) {
        if (!Present[d])
            continue;
        const int N = ItemsOf(Set, d, Present, Items.get());
        At[d] = End = Even(End);
        End += 6 + 12 * (uint64_t)N;
        for (int i = 0; i < N; i++)
            if (Items.get()[i].Size > 4)
                End = Even(End) + Items.get()[i].Size;
    }
    if (End > UINT32_MAX || Start < Base)
        return nullptr;
    const size_t Bytes = (size_t)(End - Base);
    uint8_t *Out = (uint8_t *)MallocWithErrorMessage(Bytes ? Bytes : 1);
    if (!Out)
        return nullptr;
    memset(Out, 0, Bytes);
    const bool Big = Set->BigEndian;
    for (int d = 0; d < EXIF_DIRECTORIES; d++) {
        if (!Present[d])
            continue;
        const int N = ItemsOf(Set, d, Present, Items.get());
        uint8_t *Directory = Out + (At[d] - Base);
        uint64_t Next = At[d] + 6 + 12 * (uint64_t)N; // where the values it does not hold go
        Put16(Directory, (unsigned)N, Big);
        for (int i = 0; i < N; i++) {
            const Item &I = Items.get()[i];
            uint8_t *Entry = Directory + 2 + 12 * i;
            Put16(Entry, I.Tag, Big);
            Put16(Entry + 2, I.Type, Big);
            Put32(Entry + 4, I.Count, Big);
            if (I.Points >= 0) {
                Put32(Entry + 8, (uint32_t)At[I.Points], Big);
            } else if (I.Size <= 4) {
                if (I.Size > 0)
                    memcpy(Entry + 8, I.Value, I.Size);
            } else {
                Next = Even(Next);
                Put32(Entry + 8, (uint32_t)Next, Big);
                memcpy(Out + (Next - Base), I.Value, I.Size);
                Next += I.Size;
            }
        }
        // The link to a next directory stays 0.
    }
    *Size = Bytes;
    return Out;
}

} // namespace

ExifSet *ExifSetCreate(bool BigEndian)
{
    ExifSet *Set = (ExifSet *)MallocWithErrorMessage(sizeof(ExifSet));
    if (!Set)
        return nullptr;
    Set->BigEndian = BigEndian;
    for (int &Count : Set->Count)
        Count = 0;
    Set->Values = nullptr;
    Set->Used = Set->Capacity = 0;
    Set->LeftOut = 0;
    return Set;
}

void ExifSetFree(ExifSet *Set)
{
    if (Set)
        free(Set->Values);
    free(Set);
}

int ExifSetAdd(ExifSet *Set, int Directory, unsigned Tag, unsigned Type, uint32_t Count,
               const uint8_t *Value)
{
    if (Directory < 0 || Directory >= EXIF_DIRECTORIES || IsDirectoryTag(Tag))
        return 0;
    const uint64_t Bytes = TypeBytes(Type, Count);
    uint8_t *Room = CarriedType(Type) && Tag <= 0xFFFF ? Reserve(Set, Bytes) : nullptr;
    if (!Room) {
        Set->LeftOut++;
        return 0;
    }
    if (Bytes > 0)
        memcpy(Room, Value, (size_t)Bytes);
    return Enter(Set, Directory, Tag, Type, Count, (uint32_t)Bytes);
}

const ExifEntry *ExifSetFind(const ExifSet *Set, int Directory, unsigned Tag)
{
    if (!Set || Directory < 0 || Directory >= EXIF_DIRECTORIES)
        return nullptr;
    const int i = LowerBound(Set, Directory, Tag);
    return i < Set->Count[Directory] && Set->Entries[Directory][i].Tag == Tag
               ? &Set->Entries[Directory][i] : nullptr;
}

void ExifSetSwapByteOrder(ExifSet *Set)
{
    static const uint8_t Units[TypeDirectory] = {0, 1, 1, 2, 4, 4, 1, 1, 2, 4, 4, 4, 8};
    for (int d = 0; d < EXIF_DIRECTORIES; d++)
        for (int i = 0; i < Set->Count[d]; i++) {
            const ExifEntry &E = Set->Entries[d][i];
            const unsigned Unit = Units[E.Type]; // only carried types are entered
            uint8_t *Value = Set->Values + E.At;
            for (uint32_t At = 0; Unit > 1 && At + Unit <= E.Size; At += Unit)
                for (unsigned k = 0; k < Unit / 2; k++) {
                    const uint8_t Swapped = Value[At + k];
                    Value[At + k] = Value[At + Unit - 1 - k];
                    Value[At + Unit - 1 - k] = Swapped;
                }
        }
    Set->BigEndian = !Set->BigEndian;
}

bool ExifSetHasSubdirectories(const ExifSet *Set)
{
    return Set && (Set->Count[EXIF_IFD_EXIF] > 0 || Set->Count[EXIF_IFD_INTEROP] > 0 ||
                   Set->Count[EXIF_IFD_GPS] > 0);
}

int ExifSetRead(ExifSet *Set, ExifReadFunction Read, void *Source, uint64_t Ifd0,
                const uint16_t *Ifd0Tags, int Ifd0TagCount)
{
    const Walk W = {Set, Read, Source};
    uint64_t Below[EXIF_DIRECTORIES] = {0, 0, 0, 0};
    static const uint16_t None[1] = {0};
    if (!ReadDirectory(W, EXIF_IFD0, Ifd0, Ifd0Tags ? Ifd0Tags : None, Ifd0Tags ? Ifd0TagCount : 0,
                       Below))
        return 0;
    // In this order, so that the Exif directory tells where the interoperability one is; each
    // is read once, wherever the pointers lead.
    static const int Order[] = {EXIF_IFD_EXIF, EXIF_IFD_INTEROP, EXIF_IFD_GPS};
    for (int d : Order)
        if (Below[d] != 0 && !ReadDirectory(W, d, Below[d], nullptr, 0, Below))
            Set->LeftOut++;
    return 1;
}

ExifSet *ExifParse(const uint8_t *Data, size_t Size, const uint16_t *Ifd0Tags, int Ifd0TagCount)
{
    TiffView T;
    uint64_t Ifd0;
    if (!OpenTiff(Data, Size, &T, &Ifd0))
        return nullptr;
    ExifSet *Set = ExifSetCreate(T.BigEndian);
    ByteSource S = {Data, Size};
    if (Set && !ExifSetRead(Set, ReadBytes, &S, Ifd0, Ifd0Tags, Ifd0TagCount)) {
        ExifSetFree(Set);
        return nullptr;
    }
    return Set;
}

uint8_t *ExifSetLayout(const ExifSet *Set, size_t *Size)
{
    const bool Present[EXIF_DIRECTORIES] = {true, Set->Count[EXIF_IFD_EXIF] > 0 || Set->Count[EXIF_IFD_INTEROP] > 0,
                                            Set->Count[EXIF_IFD_INTEROP] > 0, Set->Count[EXIF_IFD_GPS] > 0};
    uint64_t At[EXIF_DIRECTORIES] = {0, 0, 0, 0};
    uint8_t *Out = Lay(Set, 0, 8, Present, At, Size);
    if (Out) {
        memcpy(Out, Set->BigEndian ? "MM\0*" : "II*\0", 4);
        Put32(Out + 4, (uint32_t)At[EXIF_IFD0], Set->BigEndian);
    }
    return Out;
}

uint8_t *ExifSetLayoutSubdirectories(const ExifSet *Set, uint64_t Base, size_t *Size,
                                     uint32_t *ExifAt, uint32_t *GpsAt)
{
    const bool Present[EXIF_DIRECTORIES] = {false, Set->Count[EXIF_IFD_EXIF] > 0 || Set->Count[EXIF_IFD_INTEROP] > 0,
                                            Set->Count[EXIF_IFD_INTEROP] > 0, Set->Count[EXIF_IFD_GPS] > 0};
    uint64_t At[EXIF_DIRECTORIES] = {0, 0, 0, 0};
    *ExifAt = *GpsAt = 0;
    *Size = 0;
    if (!ExifSetHasSubdirectories(Set))
        return nullptr;
    uint8_t *Out = Lay(Set, Base, Base, Present, At, Size);
    if (Out) {
        *ExifAt = Present[EXIF_IFD_EXIF] ? (uint32_t)At[EXIF_IFD_EXIF] : 0;
        *GpsAt = Present[EXIF_IFD_GPS] ? (uint32_t)At[EXIF_IFD_GPS] : 0;
    }
    return Out;
}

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
