// The command line's own syntax: name:value arguments and numbers. Private to the program (and
// its tests); the library neither uses nor exports it.
#ifndef KELVO_ARGS_H
#define KELVO_ARGS_H

// ParseDouble: the library's reader of decimal numbers, which kernel files are read with too.
#include "numbers.h"

// Splits one name:value parameter read from Start, a position in Argv[ArgIndex]. The name (the
// text before the first delimiter, at most ParamBufCapacity characters) is copied into ParamBuf,
// which holds ParamBufCapacity + 1 bytes, and *Param points to it. The value is the text after the
// first delimiter, or else is taken from the following arguments: empty arguments and lone
// delimiters are skipped, a leading delimiter is dropped. A name longer than the buffer leaves
// *Param null and makes the whole of Start the value. *Value is null when no value was found.
// Returns the index of the last argument used (Argc when the search for a value ran off the end).
int CliParseArglist(const char **Param, const char **Value, char *ParamBuf, int ParamBufCapacity,
                    int ArgIndex, const char *Start, int Argc, const char *Argv[],
                    const char *Delimiters);
// Copies the leading run of non-delimiter characters (at most Capacity, then a zero byte) into
// Token and returns the run's full length, which exceeds Capacity when the copy was cut short.
int GetStrToken(char *Token, const char *Start, int Capacity, const char *Delimiters);
// Reads the whole of Value as a number (ParseDouble; leading white space allowed, nothing after
// the number) into *Result. 1 on success. On failure prints "Null pointer.", "Expected a number
// for <Param>." (null Value, *Result untouched) or "Invalid syntax "<Value>"." (*Result set to 0)
// on stderr and returns 0.
int CliGetNum(float *Result, const char *Value, const char *Param);

#endif
