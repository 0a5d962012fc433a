// The header cards a FITS file keeps through a restoration, the "fits" entry of a metadata record
// (metadata.h): taken from the header of the image read, and put by the writer after the cards
// of its own layout. Private to the FITS codec (fits.cpp).
#ifndef KELVO_IMAGEIO_FITS_CARDS_H
#define KELVO_IMAGEIO_FITS_CARDS_H

#include "metadata.h"

#include <cstddef>
#include <cstdint>
#include <string>

const size_t FitsCardBytes = 80;

// Whether the card (80 bytes) is one FITS allows: printable ASCII throughout, a keyword of
// capitals, digits, '-' and '_' (or none) standing at the start of its eight columns, and a value,
// when "= " follows the keyword, that reads as one (a string closed by its quote).
bool IsValidFitsCard(const char *Card);

// Whether the card's keyword is one that describes the data layout (SIMPLE, XTENSION, BITPIX,
// NAXIS and NAXISn, PCOUNT, GCOUNT, BZERO, BSCALE, BLANK, DATAMIN, DATAMAX, CHECKSUM, DATASUM,
// EXTEND, END): the reader's scaling and the writer's own cards replace those.
bool IsFitsLayoutCard(const char *Card);

// Records in Found, as "fits", the cards of the header in the Size bytes at Header, which holds
// the header of the image's HDU from its first card: every card before END but those of the
// layout and the blank ones just before END (a writer's room for more). Cards that are not valid
// are left out with a warning naming Name. Nothing is recorded when no card is left; a lack of
// memory only costs the cards, with a warning.
void RecordFitsCards(KelvoMetadata *Found, const uint8_t *Header, size_t Size, const char *Name);

// The cards of Keep's "fits" entry that a writer puts after its own layout, end to end: those
// that are valid, of no layout keyword. Sets *Present when Keep has the entry at all (the writer
// then leaves out the comments it would add of itself). The others, and bytes after the last
// whole card, are left out with a warning naming Name. Throws std::bad_alloc.
std::string WritableFitsCards(const KelvoMetadata *Keep, const char *Name, bool *Present);

#endif
