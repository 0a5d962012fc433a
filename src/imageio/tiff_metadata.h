// What a TIFF file says about itself besides its pixels (metadata.h), for the TIFF codec
// (tiff.cpp): read from its first directory and its Exif directories, written with the directory
// being written. Private to the image I/O module.
#ifndef KELVO_IMAGEIO_TIFF_METADATA_H
#define KELVO_IMAGEIO_TIFF_METADATA_H

#include "exif.h"
#include "internal.h"

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <memory>

struct ExifSetFreer {
    void operator()(ExifSet *Set) const { ExifSetFree(Set); }
};
using ExifSetPtr = std::unique_ptr<ExifSet, ExifSetFreer>;

// Where the Exif directories went, for IFD0's pointers (0: not written).
struct ExifPlace {
    ExifSet *Set;
    uint32_t ExifAt, GpsAt;
};

// Records into Found what the first directory of T (read from File, which can seek) holds: the
// profile, XMP, resolution, orientation, texts and Exif. Problems are warnings.
void RecordTiffMetadata(TIFF *T, FILE *File, KelvoMetadata *Found, const char *Name);

// The writer's side: the Exif data of Keep taken apart (null: none), its directories written
// before anything else (false on a failed write), whether Keep's profile is of the colour space
// Space, and every tag Keep gives set on T (what cannot be, left out with a warning).
ExifSetPtr ExifOfRecord(const KelvoMetadata *Keep, const char *Name);
bool WriteExifDirectories(TIFF *T, ExifPlace *Place, const char *Name);
bool ProfileIsFor(const KelvoMetadata *Keep, IccSpace Space);
void SetKeptTagsOrWarn(TIFF *T, const KelvoMetadata *Keep, bool Colour, const ExifPlace &Exif,
                       const char *Name);

#endif
