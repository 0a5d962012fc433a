// kelvo --version: the program's version and those of the libraries it was built with.
#ifndef KELVO_VERSION_TEXT_H
#define KELVO_VERSION_TEXT_H

// Prints on stdout "kelvo <version>", then one line for each of FFTW, libpng, libjpeg and libtiff
// with its version.
void PrintVersion(void);

#endif
