// The decimal numbers of the program's arguments and of text matrices.
#include "numbers.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace {

// The POSIX set, whatever the locale.
bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

int ParseDouble(double *Result, const char *String)
{
    if (!Result || !String)
        return 0;
    const char *s = String;
    while (IsWhiteSpace(*s))
        s++;

    int Sign = 1;
    if (*s == '-' || *s == '+')
        Sign = (*s++ == '-') ? -1 : 1;
    if (!IsDigit(*s))
        return 0;

    double v = *s++ - '0';
    while (IsDigit(*s))
        v = 10 * v + (*s++ - '0');

    if (*s == '.') {
        s++;
        double q = 1.0;
        while (IsDigit(*s)) {
            q = 10 * q;
            v = v + (*s++ - '0') / q;
        }
    }

    if (*s == 'e' || *s == 'E') {
        s++;
        double ExpSign = 1.0;
        if (*s == '-' || *s == '+')
            ExpSign = (*s++ == '-') ? -1.0 : 1.0;
        if (IsDigit(*s)) {
            double x = *s++ - '0';
            while (IsDigit(*s))
                x = 10 * x + (*s++ - '0');
            // A zero mantissa stays zero and an overflowed one stays infinite: scaling them by a
            // power that itself overflowed or underflowed would give NaN (0e400, or 400 digits
            // followed by e-400), not a number the text could mean.
            if (v != 0 && !std::isinf(v))
                v = v * pow(10.0, x * ExpSign);
        }
    }

    // The count is an int; a longer number (no argument can be one) is not read at all.
    if (s - String > INT_MAX)
        return 0;
    *Result = v * (double)Sign;
    return (int)(s - String);
}

int DecimalLength(const char *String)
{
    double Ignored;
    const int Length = String ? ParseDouble(&Ignored, String) : 0;
    if (Length == 0)
        return 0;
    char *End = nullptr;
    (void)strtod(String, &End);
    // strtod leaves out an exponent without digits ("1e" is 1 to both), and reads on where the
    // text is no decimal number ("0x10"), or stops early in a locale whose point is another.
    const char *Rest = End;
    if (Rest < String + Length && (*Rest == 'e' || *Rest == 'E')) {
        Rest++;
        if (*Rest == '+' || *Rest == '-')
            Rest++;
    }
    return Rest == String + Length ? Length : 0;
}
