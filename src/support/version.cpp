/*
 * Gives callers the version string this code was built with.
 */
#include "version.h"

const char *KelvoVersion(void)
{
    return KELVO_VERSION_STRING;
}
