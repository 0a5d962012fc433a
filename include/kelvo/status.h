// Why a library call failed, as a code beside the message: the message (messages.h) is for
// people, the code for programs, which decide from it what to do (raise which exception, retry
// with less memory, tell a missing file from a damaged one).
//
// Compiles as C and C++.
#ifndef KELVO_STATUS_H
#define KELVO_STATUS_H

#include "api.h"

KELVO_BEGIN_DECLS

typedef enum {
    KELVO_OK = 0,
    // An argument or option the call cannot take: a null or bad pointer, a size, a weight or a
    // name out of its range, a combination of options that does not go together.
    KELVO_ERROR_INVALID_ARGUMENT = 1,
    // An allocation failed, or the work needs more memory than the system has available.
    KELVO_ERROR_OUT_OF_MEMORY = 2,
    // A file to be read does not exist (a name, or a directory on its path, is missing).
    KELVO_ERROR_FILE_NOT_FOUND = 3,
    // A file to be read cannot be opened or read, or what it holds is damaged: cut short, or
    // not what its type prescribes.
    KELVO_ERROR_UNREADABLE_FILE = 4,
    // A file type the library does not read or write, or a feature of a type that it does not
    // support (a compression, a sample format, a depth).
    KELVO_ERROR_UNSUPPORTED_FORMAT = 5,
    // A picture beyond a size limit: MAX_IMAGE_SIZE on a side, a cap on the pixels, or more
    // than the transforms can index.
    KELVO_ERROR_TOO_LARGE = 6,
    // Writing failed: the file or its directory cannot be created, the disk is full, the
    // stream was closed.
    KELVO_ERROR_IO = 7,
    // The progress callback stopped the restoration (TvRestore then returns 2, not 0).
    KELVO_ERROR_CANCELLED = 8,
    // The restoration's estimate stopped being finite.
    KELVO_ERROR_DIVERGED = 9,
    // Anything else: a failure the library did not foresee.
    KELVO_ERROR_INTERNAL = 10
} KelvoStatus;

// The status the last call of the library's interface made on this thread left: KELVO_OK when
// it succeeded (TvRestore and TvRestoreAuto also when they stopped at the iteration limit;
// KELVO_ERROR_CANCELLED when the callback stopped them), else the code of the failure, the cause
// its message named first. Calls that cannot fail (the setters without a result, KelvoVersion,
// the message handler's functions) leave it as it was. Each thread has its own.
KelvoStatus KelvoGetStatus(void);

// A short text for Status ("invalid argument", "out of memory", ...), a constant; "unknown
// status" for a number that is none.
const char *KelvoStatusText(KelvoStatus Status);

KELVO_END_DECLS

#endif
