// Transfer curves: the stored values of a picture file to linear light and back.
//
// Blur happens in linear light (the light that reached the sensor, proportional to the photons),
// but a camera encodes that light with a transfer curve before it writes an 8- or 16-bit file:
// the sRGB curve, or the tone curves of the colour profile the file embeds. A picture blurred by
// a kernel in linear light is not the encoded sharp picture blurred by that kernel, least of all
// around bright edges, so a restoration of the stored values works with the wrong model there.
// Decoding to linear light, restoring and encoding again restores what the blur did.
//
// The curve comes from an ICC profile's bytes (the "icc" entry of a metadata record, metadata.h)
// or, without one, is the sRGB curve (IEC 61966-2-1). From a profile whose colour space is the
// picture's (RGB for three channels, gray for one):
//  - a matrix/TRC profile (rTRC, gTRC, bTRC; gray: kTRC) gives each channel its own tone curve,
//    and the linear values stay in the profile's own primaries, so colours are kept;
//  - a profile without tone curve tags (lookup tables) is converted by Little CMS to a linear
//    profile of the same primaries (its colorant tags, or the colours its own red, green and blue
//    have), with the PCS white, and back, in single precision.
// A profile that Little CMS cannot read, of another colour space than the picture's (CMYK, Lab,
// RGB for a one-channel picture whose three curves differ, gray for three channels), or whose
// curve does not increase gives the sRGB curve with a warning.
//
// Values outside 0..1 (a restoration's ringing, or linear values of a float file) survive the
// round trip: below the curve's start each curve is continued point-symmetrically about its value
// at 0 (for curves through 0, f(-v) = -f(v)), so that ringing below black stays as deep below
// black after encoding; above 1 a curve given by a formula (sRGB, the profile's parametric
// curves and single gammas) continues by its formula, a sampled curve by its slope at 1. Each
// direction is the exact inverse of the other there too. A lookup-table profile's transform
// holds values to 0..1.
//
// Compiles as C and C++. Where a comment says that a function prints a message, the text goes to
// the message handler (messages.h).
#ifndef KELVO_LIGHT_H
#define KELVO_LIGHT_H

#include "api.h"

#include <stddef.h>

KELVO_BEGIN_DECLS

typedef struct KelvoLight KelvoLight;

// The curves for a picture of NumChannels planes (1 to 16; a profile can serve 1 or 3) from the
// Size bytes of an ICC profile at Profile, or the sRGB curve for a null Profile or a Size of 0. A
// profile that cannot serve gives the sRGB curve with a warning naming the reason (see above).
// Null only when memory runs out or NumChannels is out of range (with a message). Released with
// KelvoLightFree, which takes null too.
KelvoLight *KelvoLightCreate(const void *Profile, size_t Size, int NumChannels);
void KelvoLightFree(KelvoLight *Light);

// Converts the planar picture (NumChannels planes of Width x Height values, the count Light was
// made for) in place: Decode from the stored values to linear light, Encode back. NaN stays NaN.
// Decoding a value that an 8- or 16-bit file gives (k / 255, k / 65535, as the readers give
// them) is a table look-up; encoding is exact to within a few units in the last place. 1 on
// success; 0 for a null Light or Planes, a negative size, or another channel count (with a
// message).
int KelvoLightDecode(const KelvoLight *Light, float *Planes, int Width, int Height,
                     int NumChannels);
int KelvoLightEncode(const KelvoLight *Light, float *Planes, int Width, int Height,
                     int NumChannels);

// What the curve is, for messages: "the sRGB curve", "the tone curves of ICC profile "<its
// description>"", or "ICC profile "<its description>" through Little CMS". The text lives as long
// as Light. "" for null.
const char *KelvoLightName(const KelvoLight *Light);
// 1 when the curve is the profile's, 0 when it is the sRGB curve (no profile, or one that could
// not serve), and for null.
int KelvoLightFromProfile(const KelvoLight *Light);

KELVO_END_DECLS

#endif
