// The one syntax of numbers in the program's arguments and in text matrices: decimal, as people
// write them, whatever the C library's readers would also take (hexadecimal, inf, nan, ".5").
// Private to the library and the program; not exported.
#ifndef KELVO_NUMBERS_H
#define KELVO_NUMBERS_H

// Reads a decimal number at the start of String: optional white space, optional sign, at least
// one digit, an optional fraction after '.', an optional exponent after 'e' or 'E'. No hex, no
// inf or nan, no leading '.'. Returns the characters consumed (white space included), 0 when no
// number was read (then *Result is untouched) or when Result or String is null.
int ParseDouble(double *Result, const char *String);

// The characters of the decimal number at the start of String (ParseDouble's count), for callers
// that take the value from strtod or strtof: 0 when there is none, and also when those would read
// the same text otherwise (hexadecimal after a leading 0, a decimal point other than '.'), so that
// the value they give is always the value of the text counted.
int DecimalLength(const char *String);

#endif
