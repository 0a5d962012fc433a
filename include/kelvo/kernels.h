// Blur kernels from texts: "disk:<radius>", "gaussian:<sigma>", "motion:<length>,<angle>",
// "airy:<radius>", "moffat:<fwhm>,<beta>", or a file name.
//
// Compiles as C and C++. Where a comment says that a function prints a message or reports on
// stderr, the text goes to the message handler (messages.h), whose default prints it on stderr.
#ifndef KELVO_KERNELS_H
#define KELVO_KERNELS_H

#include "api.h"
#include "cliio.h"

KELVO_BEGIN_DECLS

// Builds the kernel named by String into *Kernel, releasing any data it held first. "disk:r" or
// "Disk:r" is a filled disk of radius r (0 to 1000), "gaussian:s" or "Gaussian:s" a Gaussian of
// standard deviation s (0 to 250); the text after the colon must start with a decimal number (the
// syntax of the text matrix reader's values: no hexadecimal, inf, nan or leading '.'; what
// follows the number is ignored). The other analytic kernels take exactly their numbers, in the
// same syntax, two separated by a comma, and nothing after them:
//  - "motion:L,a" or "Motion:L,a": a straight motion streak, the segment of length L pixels (0 to
//    2000) centred on the kernel's centre at a degrees (any finite angle; 0 is horizontal, and
//    positive angles turn counter-clockwise as the picture is seen, rows running downwards: 30
//    goes up to the right; a and a + 180 are the same streak). The segment's light is shared
//    among the pixels by the bilinear (tent) filter, integrated exactly; the kernel is
//    point-symmetric, and length 0 is the identity.
//  - "airy:r" or "Airy:r": the Airy pattern (2 J1(x) / x)^2 with its first dark ring at r pixels
//    (0 to 100), cut at its tenth dark ring (98% of its light; 8.4 r from the centre).
//  - "moffat:w,b" or "Moffat:w,b": the Moffat profile (1 + (rho / alpha)^2)^-b of FWHM w pixels (0
//    to 500), alpha = w / (2 sqrt(2^(1/b) - 1)), with beta b greater than 1 (at 1 or below the
//    profile's light is infinite) and at most 100; cut where it falls below 1e-4 of its peak, or
//    at 1000 pixels from the centre when that is nearer.
// The Airy pattern and the Moffat profile are averaged over sub-samples of each pixel and are
// mirror-symmetric; FWHM or radius 0 is the identity. All are one-channel, square with an odd
// side, centred, and sum to one. A number that is not one or out of range, or a text not written
// as its form says, is refused with a message naming String ("Kernel "<String>": the radius must
// be a number.", "...: the sigma must be between 0 and 250.", "...: the beta must be greater
// than 1 and at most 100.", "...: the angle must be finite.", "...: give the length and the
// angle, as motion:<length>,<angle>."), unless a file of exactly that name exists, which is then
// read. Any other string is a file name for ReadMatrixFromFile: an image file's gray values are
// rescaled to sum one, a text matrix is taken as written. A text matrix that gives no kernel
// TvRestore could use is refused here, with the status KELVO_ERROR_UNREADABLE_FILE: one without
// values ("Kernel "<String>": the file holds no values."), or whose values (summed in double
// precision) do not have a positive sum ("...: the values sum to <sum>; the sum must be
// positive.") or sum beyond single precision ("...: the values sum to <sum>, beyond single
// precision."). 1 on success; 0 on failure (Kernel empty, reason printed on stderr). The caller
// frees the kernel with FreeImageObj.
int ReadKernel(ImageObj *Kernel, const char *String);

// Divides every value of the one-channel Width x Height image by their sum, in single precision;
// the post-read step ReadKernel gives ReadMatrixFromFile for image-file kernels. 1 on success; 0
// after printing "Kernel must have nonzero sum." on stderr when the sum is 0 or there are no values.
int KernelRescale(ImageObj *Image);

KELVO_END_DECLS

#endif
