// The library's version: as the headers a program is compiled with give it, and as the library
// it runs with reports it. The build reads the release version from here.
//
// Compiles as C and C++.
#ifndef KELVO_VERSION_H
#define KELVO_VERSION_H

#include "api.h"

#define KELVO_VERSION_MAJOR 0
#define KELVO_VERSION_MINOR 1
#define KELVO_VERSION_PATCH 0

// "MAJOR.MINOR.PATCH", made from the numbers above so that the two cannot disagree.
#define KELVO_VERSION_TEXT_(Major, Minor, Patch) #Major "." #Minor "." #Patch
#define KELVO_VERSION_TEXT(Major, Minor, Patch) KELVO_VERSION_TEXT_(Major, Minor, Patch)
#define KELVO_VERSION_STRING                                                                      \
    KELVO_VERSION_TEXT(KELVO_VERSION_MAJOR, KELVO_VERSION_MINOR, KELVO_VERSION_PATCH)

// One number that grows with every release, for comparisons in #if.
#define KELVO_VERSION_NUMBER                                                                      \
    (KELVO_VERSION_MAJOR * 10000 + KELVO_VERSION_MINOR * 100 + KELVO_VERSION_PATCH)

KELVO_BEGIN_DECLS

// The KELVO_VERSION_STRING of the library the program runs with, a constant text. It differs
// from the program's own KELVO_VERSION_STRING when a shared library of another release was loaded.
const char *KelvoVersion(void);

KELVO_END_DECLS

#endif
