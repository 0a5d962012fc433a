// What a picture file says about itself besides its pixels (colour profile, camera data, text,
// resolution, FITS header cards), read with the picture and written with the restored one.
//
// A record of entries, each a key and a value of bytes. The readers fill it with what the file
// holds, the writers put into the file what its format can hold and leave out the rest. Keys:
//   "icc"           an ICC colour profile, as the file embeds it (JPEG's APP2 chunks joined,
//                   PNG's iCCP inflated, TIFF's tag 34675)
//   "exif"          Exif data as a TIFF structure, from its byte-order mark ("II*\0" or "MM\0*")
//                   on: JPEG's APP1 after "Exif\0\0", PNG's eXIf chunk; from a TIFF file its
//                   Exif, GPS and interoperability directories with IFD0's camera tags (Make,
//                   Model, Software, the date and texts, and the orientation the reader leaves
//                   to do), in the file's byte order. The thumbnail is dropped (it would show
//                   the picture before restoration); every other tag is kept, its type, count
//                   and value bytes as they were. A TIFF output writes the directories in its
//                   own byte order, each value turned to it.
//   "xmp"           an XMP packet (UTF-8 XML)
//   "resolution"    text "<x> <y> <unit>": pixels per unit along each axis, the unit "inch",
//                   "cm", "m" or "none" (then only the pixels' aspect ratio). A JFIF density of
//                   square pixels without a unit, what JFIF writers put there when they know
//                   nothing, is not recorded
//   "orientation"   text "1" to "8", TIFF's Orientation tag (in JPEG and PNG it is inside "exif"):
//                   how the pixels as read are to be turned for display. The TIFF reader applies
//                   the tag's flips itself, so it records what they leave to do (5 or 7 for tags
//                   5 to 8, nothing for 1 to 4); the writer writes the tag as the entry says.
//   "text:<name>"   a text: PNG's tEXt/zTXt/iTXt chunks by their keyword, JPEG's comment as
//                   "text:Comment" (its COM markers joined by line ends), TIFF's
//                   ImageDescription, Artist, Copyright and DateTime as "text:Description",
//                   "text:Author", "text:Copyright", "text:Creation Time". Names and texts are
//                   UTF-8 where the format tells the encoding (PNG's Latin-1 tEXt and zTXt
//                   chunks and keywords are converted); a JPEG comment's bytes stay as they are
//   "fits"          FITS header cards, 80 bytes each, end to end, without those that describe
//                   the data layout (SIMPLE, XTENSION, BITPIX, NAXIS and NAXISn, PCOUNT, GCOUNT,
//                   BZERO, BSCALE, BLANK, DATAMIN, DATAMAX, CHECKSUM, DATASUM, EXTEND, END):
//                   those of the header of the image read (the primary one, or the first
//                   extension's), in their order
//   "sample"        text "u8", "u16" or "f32": the type of the samples the file stores (8- or
//                   16-bit integers, or floats), set by every read; written by no format
// Other keys are kept in the record and written by no format.
//
// Compiles as C and C++. Where a comment says that a function prints a message, the text goes
// to the message handler (messages.h).
#ifndef KELVO_METADATA_H
#define KELVO_METADATA_H

#include "api.h"

#include <stddef.h>
#include <stdint.h>

KELVO_BEGIN_DECLS

typedef struct KelvoMetadata KelvoMetadata;

// A new, empty record, or null (with a message) when memory runs out. Released with
// KelvoMetadataFree, which takes null too.
KelvoMetadata *KelvoMetadataCreate(void);
void KelvoMetadataFree(KelvoMetadata *Metadata);

// The number of entries, in the order they were first set (0 for null).
int KelvoMetadataCount(const KelvoMetadata *Metadata);
// Entry Index (0 to count - 1): its key (NUL-terminated) and value, which stay valid until the
// record changes. 1, or 0 with the outputs untouched for an index out of range.
int KelvoMetadataEntry(const KelvoMetadata *Metadata, int Index, const char **Key,
                       const uint8_t **Data, size_t *Size);
// The value of Key: 1 and the value, or 0 when the record has no such entry.
int KelvoMetadataFind(const KelvoMetadata *Metadata, const char *Key, const uint8_t **Data,
                      size_t *Size);
// Sets Key to a copy of the Size bytes at Data (Data may be null when Size is 0), in place of
// any value it had. 1 on success; 0 with a message when memory runs out, the record unchanged.
int KelvoMetadataSet(KelvoMetadata *Metadata, const char *Key, const void *Data, size_t Size);
// Removes Key's entry; 1 if there was one.
int KelvoMetadataRemove(KelvoMetadata *Metadata, const char *Key);
// Removes every entry.
void KelvoMetadataClear(KelvoMetadata *Metadata);
// Makes To a copy of From. 1 on success; 0 with a message when memory runs out, To unchanged.
int KelvoMetadataCopy(KelvoMetadata *To, const KelvoMetadata *From);

KELVO_END_DECLS

#endif
