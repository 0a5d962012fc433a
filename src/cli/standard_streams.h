// The picture from standard input and the result to standard output, for kelvo in a pipe. The
// file name "-" stands for them on the command line.
#ifndef KELVO_STANDARD_STREAMS_H
#define KELVO_STANDARD_STREAMS_H

#include "cliio.h"

#include <cstdint>

// Puts /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no file the program
// opens later takes one of their numbers: messages would go into an output file, a picture into a
// file in memory that takes the place of standard output. A closed standard output is remembered,
// and a picture for "-" refused (CheckStandardOutput). Call first thing in main, before anything
// is opened.
void GuardStandardDescriptors(void);

// 1 when Name is "-", the name of standard input (as the input) or standard output (as the
// output).
int IsStandardStream(const char *Name);

// What can be known before the work: standard input must not be a terminal, which holds no
// picture. 1 to go on; 0 with the reason on stderr.
int CheckStandardInput(void);
// The same for standard output: open from the start (GuardStandardDescriptors), a type to write
// (Type, a type name that ImageTypeWritable accepts, or null when none was given), and no
// terminal to receive binary data.
int CheckStandardOutput(const char *Type);

// ReadImageObjWithLimit for standard input: the picture it holds, its type recognised by its
// content; a pipe is read to the picture's end and no further (see ReadImageStream).
// An empty stream is told apart from a picture that cannot be read. 1 on success; 0 with the
// reason on stderr (Image empty).
// Metadata, when not null, receives what the file holds besides its pixels.
int ReadStandardInput(ImageObj *Image, int64_t MaxPixels, KelvoMetadata *Metadata);

// Writes Image (1, 3 or 4 channels) to standard output as a file of the type Type names. The file
// is made in memory and goes out only when complete, so a failed write sends nothing; a reader
// that stops early, like a file size limit (ulimit -f) that the file in memory or the output
// reaches, is reported as a failed write with its reason. Depth as for WriteImageObjWithDepth.
// 1 on success; 0 with the reason on stderr.
// Metadata, when not null, is written as far as the type can hold it.
int WriteStandardOutput(ImageObj Image, const char *Type, int JpegQuality, int Depth,
                        const KelvoMetadata *Metadata);

// The memory WriteStandardOutput holds besides the picture for a Width x Height picture: the
// file it makes, counted at the most any 8-bit writer needs for a picture of that size (at 16 or
// 32 bits the writer's own copy, counted apart, is larger than the file).
double StandardOutputBytes(int Width, int Height);

#endif
