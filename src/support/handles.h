// Owners for what C hands out: blocks from malloc, streams from fopen and metadata records,
// released when the owner goes. (FFTW's arrays and plans have theirs beside the engine's FFTW glue, vesk_fftw.h.)
#ifndef KELVO_HANDLES_H
#define KELVO_HANDLES_H

#include "metadata.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

struct FileCloser {
    void operator()(FILE *File) const { fclose(File); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void *Block) const { free(Block); }
};
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct MetadataFreer {
    void operator()(KelvoMetadata *Metadata) const { KelvoMetadataFree(Metadata); }
};
using MetadataPtr = std::unique_ptr<KelvoMetadata, MetadataFreer>;

#endif
