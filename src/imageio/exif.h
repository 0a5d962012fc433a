// What the JPEG and PNG codecs share about metadata (metadata.h): Exif data, the header of a
// colour profile and the resolution text. Exif data is a TIFF structure: a byte-order mark, 42
// and the offset of the first directory (IFD0), each directory a count, 12-byte entries (tag,
// type, count, value or offset of the value) and the offset of the next one. Every offset and
// count comes from the file, so each is checked against the size of the data before it is used.
// Private to the image I/O module.
#ifndef KELVO_IMAGEIO_EXIF_H
#define KELVO_IMAGEIO_EXIF_H

#include "metadata.h"

#include <cstddef>
#include <cstdint>

// Drops the thumbnail of the Exif data at Data (Size bytes) in place, changing as little as
// possible: the thumbnail is the directory IFD0 links to (IFD1) with the picture it points at,
// and IFD0's link is set to 0. Where IFD1 and its values end the data, past every byte the rest
// still refers to, the data is cut there; every other byte stays where it was, so offsets into
// the data (a maker note's among them) keep working. Returns the size to keep: Size, or less
// when the data was cut. Data that is not such a structure is left as it is.
size_t DropExifThumbnail(uint8_t *Data, size_t Size);

// IFD0's Orientation tag: 1 to 8, or 0 when there is none (or no such structure).
int ExifOrientation(const uint8_t *Data, size_t Size);

// The Exif data of nothing but an orientation: IFD0 with that one tag.
enum { EXIF_ORIENTATION_SIZE = 26 };
void BuildOrientationExif(uint8_t Out[EXIF_ORIENTATION_SIZE], int Orientation);

// The Exif data a JPEG or PNG writer puts into its file from Keep: a copy of "exif" without its
// thumbnail, or else, when Keep has "orientation" (a value other than "1" to "8" is left out with
// a warning naming the output Name), the data of that orientation alone. Null with *Size 0 when
// there is none, and on a failed allocation (message printed). The block is from malloc.
uint8_t *ExifToWrite(const KelvoMetadata *Keep, size_t *Size, const char *Name);

/* ---- Exif directories taken apart and laid out again (the TIFF codec's) ---- */

// A TIFF file holds Exif data as directories of its own, which the file's IFD0 points at; the
// record holds the same directories as one TIFF structure ("exif"). Between the two, the entries
// are taken out of one and laid out in the other, each with its type, count and value bytes as
// they were: nothing is converted, so rationals stay exact and unknown tags stay whole. A set is
// of one byte order, that of the data it was read from, and is turned only to be written into a
// file of the other one.

// The directories kept: IFD0 (those of its tags that the caller names), the Exif directory IFD0
// points at (tag 0x8769), the interoperability directory the Exif one points at (0xA005) and the
// GPS directory IFD0 points at (0x8825). The thumbnail's directory (IFD1) is not among them.
enum ExifDirectory { EXIF_IFD0, EXIF_IFD_EXIF, EXIF_IFD_INTEROP, EXIF_IFD_GPS, EXIF_DIRECTORIES };

// Far more entries in a directory and bytes of values than a camera writes (Exif data of a JPEG
// file holds less than 64 KiB): what lies beyond is left out.
enum { EXIF_MAX_ENTRIES = 1024 };
const size_t ExifMaxValueBytes = (size_t)16 << 20;

// Count values of Type, Size bytes, at At in the set's Values.
struct ExifEntry {
    uint16_t Tag, Type;
    uint32_t Count, Size, At;
};

// The entries of each directory by ascending tag, without the tags that point at directories
// (a layout makes those anew), and their values. LeftOut counts the entries (and directories)
// that were not taken: of a type whose size is unknown, with a value outside the data, a tag a
// second time, beyond the limits.
struct ExifSet {
    bool BigEndian;
    int Count[EXIF_DIRECTORIES];
    ExifEntry Entries[EXIF_DIRECTORIES][EXIF_MAX_ENTRIES];
    uint8_t *Values; // from malloc
    size_t Used, Capacity;
    int LeftOut;
};

// An empty set of the byte order, or null with a message when memory runs out. ExifSetFree takes
// null too.
ExifSet *ExifSetCreate(bool BigEndian);
void ExifSetFree(ExifSet *Set);

// Adds to Directory the entry Tag of Count values of Type, whose bytes (in the set's byte order)
// are at Value. 1, or 0 when it is left out (counted in LeftOut; with a message when memory runs
// out). The pointers to directories are never added.
int ExifSetAdd(ExifSet *Set, int Directory, unsigned Tag, unsigned Type, uint32_t Count,
               const uint8_t *Value);

// Directory's entry Tag, or null.
const ExifEntry *ExifSetFind(const ExifSet *Set, int Directory, unsigned Tag);

// Turns the set to the other byte order: every value's numbers, each by the size of its type
// (both halves of a rational apart). Bytes, texts and undefined values stay as they are.
void ExifSetSwapByteOrder(ExifSet *Set);

// Whether the set has entries of another directory than IFD0.
bool ExifSetHasSubdirectories(const ExifSet *Set);

// Where the bytes of a TIFF structure come from: copies the Size bytes at Offset to Out, 1 when
// all of them are there, else 0.
typedef int (*ExifReadFunction)(void *Source, uint64_t Offset, void *Out, size_t Size);

// Reads into Set (in its byte order) from Source the directories of the TIFF structure whose IFD0
// is at Ifd0: of IFD0 the tags of Ifd0Tags (Ifd0TagCount of them), of the others every tag. A
// directory that cannot be read is left out. 0 when IFD0 cannot be read, else 1.
int ExifSetRead(ExifSet *Set, ExifReadFunction Read, void *Source, uint64_t Ifd0,
                const uint16_t *Ifd0Tags, int Ifd0TagCount);

// The set of the Exif data at Data (Size bytes), read as ExifSetRead does; null when it is not a
// TIFF structure whose IFD0 can be read, and when memory runs out (with a message). Released
// with ExifSetFree.
ExifSet *ExifParse(const uint8_t *Data, size_t Size, const uint16_t *Ifd0Tags, int Ifd0TagCount);

// The set as Exif data: a header of its byte order, IFD0 with the pointers to the directories the
// set has, then those directories, each followed by the values it does not hold itself, every
// directory and value at an even offset, no directory linked to a next one. Null with *Size 0
// when memory runs out (with a message). The block is from malloc.
uint8_t *ExifSetLayout(const ExifSet *Set, size_t *Size);

// The directories of the set but IFD0, laid out the same way to be written into a TIFF file (of
// the set's byte order) at Base, their offsets counted from the file's start: *Size bytes, to be
// written at Base. *ExifAt and *GpsAt: the offsets of the Exif and GPS directories for the
// pointers of the file's IFD0, 0 where the set has none. Null with *Size 0 when it has no such
// directory, when the offsets would not fit 32 bits, and when memory runs out (with a message).
uint8_t *ExifSetLayoutSubdirectories(const ExifSet *Set, uint64_t Base, size_t *Size,
                                     uint32_t *ExifAt, uint32_t *GpsAt);

// The colour space of an ICC profile, from its header.
enum IccSpace { ICC_SHORT, ICC_RGB, ICC_GRAY, ICC_OTHER };
// ICC_SHORT for fewer bytes than the 128 of a header.
IccSpace IccColourSpace(const uint8_t *Profile, size_t Size);

// The resolution text "<x> <y> <unit>" (metadata.h): 1 with the pixels per unit and the unit
// ("inch", "cm", "m" or "none" for none), or 0 with a warning naming the output Name for text
// of another form or a number that is not positive.
enum ResolutionUnit { RESOLUTION_NONE, RESOLUTION_INCH, RESOLUTION_CM, RESOLUTION_M };
int ParseResolution(const uint8_t *Text, size_t Size, double *X, double *Y, ResolutionUnit *Unit,
                    const char *Name);

#endif
