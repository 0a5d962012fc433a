// The splitting of name:value arguments and the program's reading of numbers.
#include "args.h"

#include "basic.h"

#include <cstring>

namespace {

bool IsDelimiter(char c, const char *Delimiters)
{
    // strchr also finds the zero that ends Delimiters, so without the first test the end of a
    // string would count as a delimiter.
    return c != '\0' && strchr(Delimiters, c) != nullptr;
}

// Looks for the value of a parameter that did not carry one in the arguments after ArgIndex.
int FindValueInFollowingArgs(const char **Value, int ArgIndex, int Argc, const char *Argv[],
                             const char *Delimiters)
{
    // With ":" as the delimiter and "name", ":", "5" at indexes 1 to 3, the search from 1 skips 2
    // and returns 3.
    for (int k = ArgIndex + 1; k < Argc; k++) {
        const char *Arg = Argv[k];
        if (!Arg || Arg[0] == '\0')
            continue;
        if (IsDelimiter(Arg[0], Delimiters)) {
            if (Arg[1] == '\0')
                continue;
            *Value = Arg + 1;
        } else {
            *Value = Arg;
        }
        return k;
    }
    return Argc;
}

} // namespace

int CliParseArglist(const char **Param, const char **Value, char *ParamBuf, int ParamBufCapacity,
                    int ArgIndex, const char *Start, int Argc, const char *Argv[],
                    const char *Delimiters)
{
    *Param = nullptr;
    *Value = nullptr;
    // Clamped before the cast, which would turn a negative capacity into a huge size.
    const size_t Capacity = ParamBufCapacity > 0 ? (size_t)ParamBufCapacity : 0;
    const size_t Length = strcspn(Start, Delimiters);
    const size_t Copied = Length < Capacity ? Length : Capacity;
    memcpy(ParamBuf, Start, Copied);
    ParamBuf[Copied] = '\0';

    // A name of exactly Capacity characters still fits. For a longer one ParamBuf holds the cut
    // copy, though *Param stays null.
    if (Length > Capacity) {
        *Value = Start;
        return ArgIndex;
    }
    *Param = ParamBuf;
    // The second test reads past the delimiter only when there is one. "name:" fails it and, like
    // a bare "name", takes its value from the following arguments.
    if (Start[Length] != '\0' && Start[Length + 1] != '\0') {
        *Value = Start + Length + 1;
        return ArgIndex;
    }
    return FindValueInFollowingArgs(Value, ArgIndex, Argc, Argv, Delimiters);
}

int GetStrToken(char *Token, const char *Start, int Capacity, const char *Delimiters)
{
    const size_t Length = strcspn(Start, Delimiters);
    const size_t Room = Capacity > 0 ? (size_t)Capacity : 0;
    const size_t Copied = Length < Room ? Length : Room;
    memcpy(Token, Start, Copied);
    Token[Copied] = '\0';
    // With Capacity 3, "abcde:1" split at ":" leaves "abc" in Token and returns 5.
    return (int)Length;
}

int CliGetNum(float *Result, const char *Value, const char *Param)
{
    if (!Result) {
        ErrorMessage("Null pointer.\n");
        return 0;
    }
    if (!Value) {
        ErrorMessage("Expected a number for %s.\n", Param ? Param : "");
        return 0;
    }
    double Number;
    const int Used = ParseDouble(&Number, Value);
    // Used must be positive because an empty Value would pass the end test at Value[0] with no
    // number read.
    if (Used > 0 && Value[Used] == '\0') {
        *Result = (float)Number;
        return 1;
    }
    *Result = 0;
    ErrorMessage("Invalid syntax \"%s\".\n", Value);
    return 0;
}
