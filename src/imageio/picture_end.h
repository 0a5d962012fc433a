// Where a picture in a one-way stream ends (picture_end.cpp), for the reading of such a stream
// into memory (input.cpp). Private to the image I/O module.
#ifndef KELVO_IMAGEIO_PICTURE_END_H
#define KELVO_IMAGEIO_PICTURE_END_H

#include <cstddef>
#include <cstdint>

// What PictureEnd answers when nothing tells where the picture ends: the input is read to its end.
constexpr uint64_t NO_END = UINT64_MAX;

// Where a picture that arrives through a one-way stream ends, told from its bytes as they come,
// so that a stream that goes on after the picture (a pipe that carries more, a device without
// end) is read no further than the picture and nothing after it is waited for. The type comes
// from the signature, as the codecs probe it; each type's end is where its reader stops at the
// latest, so that the reader sees exactly the bytes it would see in a file of the picture alone.
// Next takes the bytes read so far, more at each call (those seen before unchanged). It answers
// with the count the input must reach before more can be told, never past the picture's end; or
// with the picture's length once that is known, which it answers from then on: the input holds
// the whole picture when that length is at most Count. NO_END where nothing tells: a TIFF file,
// whose directories may lie anywhere in it, or bytes that make no picture the reader takes (which
// the reader is left to refuse).
class PictureEnd {
public:
    uint64_t Next(const uint8_t *Data, size_t Count);

private:
    enum class Kind { Unseen, Other, Bmp, Jpeg, Png, Pnm, Fits };
    static Kind KindOf(const uint8_t *Head);
    uint64_t BmpEnd(const uint8_t *Data, size_t Count);
    uint64_t BmpRunEnd(const uint8_t *Data, size_t Count);
    uint64_t JpegEnd(const uint8_t *Data, size_t Count);
    uint64_t PngEnd(const uint8_t *Data, size_t Count);
    uint64_t PnmEnd(const uint8_t *Data, size_t Count);
    bool PnmNumber(uint64_t Value, uint64_t *End);
    uint64_t FitsEnd(const uint8_t *Data, size_t Count);
    bool FitsCard(const uint8_t *Card);
    uint64_t Final(uint64_t End)
    {
        Found = End;
        return End;
    }

    Kind Type = Kind::Unseen;
    uint64_t At = 0;    // the first byte not yet looked at
    uint64_t Found = 0; // the picture's length once known, which may lie beyond the bytes read

    // BMP, run-length data: the decoder's position, and what lies before the data.
    bool InRuns = false;
    bool Rle4 = false;
    int64_t Width = 0, RowsLeft = 0, Column = 0;
    uint64_t BeforeData = 0;

    // JPEG: outside the entropy-coded data (between segments), inside it, or at a segment's
    // length; after an FF that may start a marker.
    enum class JpegPhase { Markers, Data, Length } Phase = JpegPhase::Markers;
    bool SawFF = false;
    uint8_t Marker = 0;

    // PNM: white space, a comment or a number's digits; the numbers of the header, then of the
    // samples of a plain file.
    enum class PnmPhase { Space, Comment, Digits } Token = PnmPhase::Space;
    uint64_t Value = 0;
    int NumbersRead = 0;
    uint64_t PnmSide[3] = {0, 0, 0}; // width, height, maxval
    bool Plain = false;
    int Channels = 1;
    uint64_t SamplesLeft = 0;

    // FITS: the header being read, the primary one or the first extension's.
    bool Primary = true;
    bool FitsUnknown = false;
    int64_t Bitpix = 0, Naxis = -1, AxesRead = 0, Pcount = 0, Gcount = 1;
    uint64_t Elements = 1;
};

#endif
