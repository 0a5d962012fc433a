// Blur kernels from specification strings: "disk:<radius>", "gaussian:<sigma>", or a file name.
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
// follows the number is ignored). Both are one-channel, square with an odd side, centred, and sum
// to one. A radius or sigma that is not a number or out of range is refused with a message naming
// String, unless a file of exactly that name exists, which is then read. Any other string is a
// file name for ReadMatrixFromFile: an image file's gray values are rescaled to sum one, a text
// matrix is taken as written. A text matrix that gives no kernel TvRestore could use is refused
// here, with the status KELVO_ERROR_UNREADABLE_FILE: one without values ("Kernel "<String>": the
// file holds no values."), or whose values (summed in double precision) do not have a positive
// sum ("...: the values sum to <sum>; the sum must be positive.") or sum beyond single precision
// ("...: the values sum to <sum>, beyond single precision."). 1 on success; 0 on failure (Kernel
// empty, reason printed on stderr). The caller frees the kernel with FreeImageObj.
int ReadKernel(ImageObj *Kernel, const char *String);

// Divides every value of the one-channel Width x Height image by their sum, in single precision;
// the post-read step ReadKernel gives ReadMatrixFromFile for image-file kernels. 1 on success; 0
// after printing "Kernel must have nonzero sum." on stderr when the sum is 0 or there are no values.
int KernelRescale(ImageObj *Image);

KELVO_END_DECLS

#endif
