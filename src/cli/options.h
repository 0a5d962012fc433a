// kelvo: the command-line front end. One run reads an image, restores it with the TV
// deconvolution engine and writes the result. This part reads and checks the command line; the
// run of a picture is restore_picture.h's, a batch's batch.h's.
#ifndef KELVO_KELVO_H
#define KELVO_KELVO_H

#include "restore_picture.h"

// Fills Settings from the argument vector. 1: complete, run; 0: stop (the usage text was printed
// or an error reported); 2: stop with success (--version printed). Settings->Kernel and
// Settings->Files may hold memory on every result. An output name that a later one replaces gets
// a warning on stderr.
int ParseParams(RunSettings *Settings, int Argc, const char *Argv[]);

// What can be known to fail before the input is read: the noise model name, a lambda outside the
// model's sound range (VeskLambdaRange), and an output that cannot be written (its type, its
// depth or its directory; for a batch, the output directory; for standard output, a type to write
// and no terminal there), and standard input as the input when it is a terminal. 1 to go on; 0
// with the reason on stderr (for an output file, the messages a failed write gives).
int CheckRun(const RunSettings *Settings);

#endif
