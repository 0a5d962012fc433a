// Blur kernels from specification strings: "disk:<radius>", "gaussian:<sigma>", or a file name.
#ifndef KELVO_KERNELS_H
#define KELVO_KERNELS_H

#include "cliio.h"

// Builds the kernel named by String into *Kernel, releasing any data it held first. Disk and
// Gaussian kernels are square, odd-sided and sum to one; image-file kernels are rescaled to sum
// one; text-matrix kernels are taken as written. 1 on success; 0 on failure (Kernel empty,
// reason printed on stderr). The caller frees the kernel with FreeImageObj.
int ReadKernel(ImageObj *Kernel, const char *String);

#endif
