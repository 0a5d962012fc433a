// The header cards a FITS file keeps through a restoration: which cards describe the data layout,
// which are valid, and the filtering of a header or of a record by both.
#include "fits_cards.h"

#include "basic.h"

#include <fitsio.h>

#include <cstring>
#include <new>

namespace {

bool IsKeywordCharacter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The keyword of the card without its trailing spaces, in Keyword (9 bytes).
void CardKeyword(const char *Card, char *Keyword)
{
    size_t Length = 8;
    while (Length > 0 && Card[Length - 1] == ' ')
        Length--;
    memcpy(Keyword, Card, Length);
    Keyword[Length] = '\0';
}

// A quoted string from Text on (Text[0] is the quote) closes within the card: two quotes in a row
// stand for one inside the string.
bool StringCloses(const char *Text, const char *End)
{
    for (const char *c = Text + 1; c < End; c++)
        if (*c == '\'') {
            if (c + 1 < End && c[1] == '\'')
                c++;
            else
                return true;
        }
    return false;
}

bool IsBlankCard(const char *Card)
{
    for (size_t i = 0; i < FitsCardBytes; i++)
        if (Card[i] != ' ')
            return false;
    return true;
}

// Cards left out for not being valid: one warning for them all, naming the first.
struct InvalidCards {
    size_t Count = 0, First = 0; // First counts the cards of the header or record from 1

    void Add(size_t Number)
    {
        if (Count++ == 0)
            First = Number;
    }
    void Report(const char *Where, const char *Name) const
    {
        if (Count == 1)
            WarningMessage("Warning: FITS header card %zu %s \"%s\" is not a valid card and is "
                           "left out.\n", First, Where, Name);
        else if (Count > 1)
            WarningMessage("Warning: %zu FITS header cards %s \"%s\" are not valid cards (the first "
                           "is card %zu) and are left out.\n", Count, Where, Name, First);
    }
};

} // namespace

bool IsValidFitsCard(const char *Card)
{
    for (size_t i = 0; i < FitsCardBytes; i++)
        if (Card[i] < ' ' || Card[i] > '~')
            return false;
    size_t Length = 0;
    while (Length < 8 && IsKeywordCharacter(Card[Length]))
        Length++;
    for (size_t i = Length; i < 8; i++)
        if (Card[i] != ' ')
            return false;
    if (Card[8] == '=' && Card[9] == ' ' && Length > 0) {
        const char *Value = Card + 10, *End = Card + FitsCardBytes;
        while (Value < End && *Value == ' ')
            Value++;
        if (Value < End && *Value == '\'' && !StringCloses(Value, End))
            return false;
    }
    // What cfitsio refuses in a value (an unclosed complex number) would make the whole header
    // unreadable to it.
    char Text[FitsCardBytes + 1], Value[FLEN_VALUE], Comment[FLEN_COMMENT];
    memcpy(Text, Card, FitsCardBytes);
    Text[FitsCardBytes] = '\0';
    int Status = 0;
    if (fits_parse_value(Text, Value, Comment, &Status)) {
        fits_clear_errmsg();
        return false;
    }
    return true;
}

bool IsFitsLayoutCard(const char *Card)
{
    static const char *const Layout[] = {"SIMPLE", "XTENSION", "BITPIX",  "NAXIS",   "PCOUNT",
                                         "GCOUNT", "BZERO",    "BSCALE",  "BLANK",   "DATAMIN",
                                         "DATAMAX", "CHECKSUM", "DATASUM", "EXTEND", "END"};
    char Keyword[9];
    CardKeyword(Card, Keyword);
    for (const char *Name : Layout)
        if (!strcmp(Keyword, Name))
            return true;
    // NAXISn, n from 1 to 999.
    if (strncmp(Keyword, "NAXIS", 5) != 0 || Keyword[5] == '\0')
        return false;
    for (const char *c = Keyword + 5; *c; c++)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

void RecordFitsCards(KelvoMetadata *Found, const uint8_t *Header, size_t Size, const char *Name)
{
    if (!Found)
        return;
    const char *Cards = (const char *)Header;
    size_t End = 0;
    while (End + FitsCardBytes <= Size && memcmp(Cards + End, "END     ", 8) != 0)
        End += FitsCardBytes;
    // Blank cards before END are room a writer left for more cards, not cards of the header.
    while (End > 0 && IsBlankCard(Cards + End - FitsCardBytes))
        End -= FitsCardBytes;
    InvalidCards Invalid;
    try {
        std::string Kept;
        for (size_t At = 0; At < End; At += FitsCardBytes) {
            const char *Card = Cards + At;
            if (IsFitsLayoutCard(Card))
                continue;
            if (IsValidFitsCard(Card))
                Kept.append(Card, FitsCardBytes);
            else
                Invalid.Add(At / FitsCardBytes + 1);
        }
        Invalid.Report("of", Name);
        if (!Kept.empty() && !KelvoMetadataSet(Found, "fits", Kept.data(), Kept.size()))
            WarningMessage("Warning: the FITS header cards of \"%s\" are not kept.\n", Name);
    } catch (const std::bad_alloc &) {
        WarningMessage("Warning: out of memory; the FITS header cards of \"%s\" are not kept.\n",
                       Name);
    }
}

std::string WritableFitsCards(const KelvoMetadata *Keep, const char *Name, bool *Present)
{
    const uint8_t *Data = nullptr;
    size_t Size = 0;
    *Present = KelvoMetadataFind(Keep, "fits", &Data, &Size) != 0;
    std::string Cards;
    if (!*Present)
        return Cards;
    const size_t Whole = Size - Size % FitsCardBytes;
    if (Whole != Size)
        WarningMessage("Warning: the FITS header cards for \"%s\" end in %zu bytes that are no "
                       "whole card; they are left out.\n", Name, Size - Whole);
    InvalidCards Invalid;
    for (size_t At = 0; At < Whole; At += FitsCardBytes) {
        const char *Card = (const char *)Data + At;
        if (IsFitsLayoutCard(Card))
            continue;
        if (IsValidFitsCard(Card))
            Cards.append(Card, FitsCardBytes);
        else
            Invalid.Add(At / FitsCardBytes + 1);
    }
    Invalid.Report("for", Name);
    return Cards;
}
