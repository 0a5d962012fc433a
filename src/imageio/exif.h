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
