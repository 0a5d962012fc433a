/*
 * Checks image objects, command-line splitting, number parsing and the matrix and image readers by
 * running tables of inputs against exact results. The file tests write bytes into a temporary
 * directory, read them back into an ImageObj and compare size, samples and the text sent to
 * stderr. Samples are planar: the value of pixel i in channel c lies at i + Width * Height * c,
 * and pixels run row by row. Failing calls usually start from an object that looks filled, so that
 * an untouched object cannot pass for an emptied one. The tests of the post-read step share two
 * globals, and a test that checks the call count has to reset it first.
 */
#include "args.h"
#include "cliio.h"

#include "bmp_fixture.h"
#include "fifo_feeder.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// All four fields count, not just Data: a valid matrix of 0 x 0 still has one channel, and only a
// failed call may leave everything zero.
bool IsEmpty(const ImageObj &Image)
{
    return Image.Data == nullptr && Image.Width == 0 && Image.Height == 0 && Image.NumChannels == 0;
}

// An object that holds something, to see that a failing call empties it.
ImageObj Stale()
{
    // Static, so the pointer stays valid after the return. It is not heap memory, so a call given
    // this object has to overwrite Data without releasing it.
    static float Dummy[4];
    return {Dummy, 2, 2, 1};
}

/* ---- Image object ---- */

TEST(AllocImageObj, SetsAllFieldsOrLeavesTheObjectEmpty)
{
    struct Case {
        int Width, Height, Channels;
        bool Ok;
    };
    // For the last row, (2^31 - 1)^2 * 4 samples of 4 bytes each come to about 2^66 bytes, so a
    // size computed without an overflow check would wrap to something small. The row -2 x -3
    // multiplies to 6, which shows that each size needs its own sign check.
    const Case Cases[] = {
        {3, 2, 1, true},
        {5, 4, 3, true},
        {0, 5, 3, true}, // no pixels is still an image
        {-1, 5, 3, false},
        {5, 5, -3, false},
        {-2, -3, 1, false}, // a positive product of two negative sizes
        {INT_MAX, INT_MAX, 4, false}, // the byte count does not fit in 64 bits
    };
    for (const Case &C : Cases) {
        // Starting from a filled object means that a refused size has to clear the fields
        // actively.
        ImageObj Image = Stale();
        const int Result = AllocImageObj(&Image, C.Width, C.Height, C.Channels);
        EXPECT_EQ(Result, C.Ok ? 1 : 0) << C.Width << "x" << C.Height << "x" << C.Channels;
        if (C.Ok) {
            // Holds for 0 x 5 x 3 too: an image without pixels still gets a non-null pointer,
            // which tells it from a failed allocation. ASSERT stops here, so the writes below do
            // not go through null.
            ASSERT_NE(Image.Data, nullptr);
            EXPECT_EQ(Image.Width, C.Width);
            EXPECT_EQ(Image.Height, C.Height);
            EXPECT_EQ(Image.NumChannels, C.Channels);
            // Only accepted sizes get here, the largest being 5 * 4 * 3 = 60, so the int product
            // cannot overflow.
            const int n = C.Width * C.Height * C.Channels;
            for (int i = 0; i < n; i++) // the whole buffer is there (the sanitizer build checks)
                Image.Data[i] = (float)i;
        } else {
            EXPECT_TRUE(IsEmpty(Image));
        }
        // Refused cases come here as well, with an emptied object, so releasing has to accept one
        // with null Data.
        FreeImageObj(Image);
    }
    EXPECT_EQ(AllocImageObj(nullptr, 2, 2, 1), 0);
    FreeImageObj(NullImage);
}

// The three planes are compared sample by sample with no tolerance, and an image without pixels
// counts as gray because nothing in it differs.
TEST(IsGrayscale, EqualPlanesExactlyAndNoPixelsCountAsGray)
{
    // 2 x 2, three planes.
    const float Gray[12] = {0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.2f, 0.3f, 0.4f, 0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(IsGrayscale(Gray, 2, 2), 1);
    // Plane 0 serves as the reference, so the change goes into planes 1 and 2 in turn, at each
    // pixel. A comparison that skips a plane or stops before the last pixel fails one of the eight
    // rounds.
    for (int Channel = 1; Channel <= 2; Channel++)
        for (int Pixel = 0; Pixel < 4; Pixel++) {
            float Colour[12];
            memcpy(Colour, Gray, sizeof Gray);
            // The smallest possible float step upwards. Channel 2, pixel 3 changes index 3 + 4 * 2
            // = 11, the last sample. Any tolerance in the comparison would let this pass as gray.
            Colour[Pixel + 4 * Channel] = std::nextafter(Colour[Pixel], 1.0f);
            EXPECT_EQ(IsGrayscale(Colour, 2, 2), 0) << "channel " << Channel << " pixel " << Pixel;
        }
    // A pixel missing (NaN) in every plane is gray; one missing in some planes only is not.
    const float NotANumber[3] = {NAN, NAN, NAN}, PartlyMissing[3] = {NAN, 0.5f, NAN};
    // NaN is unequal even to itself, so a plain test for differing samples would call this pixel
    // coloured. Missing samples need a rule of their own.
    EXPECT_EQ(IsGrayscale(NotANumber, 1, 1), 1);
    EXPECT_EQ(IsGrayscale(PartlyMissing, 1, 1), 0);
    // With one side zero there is no sample to read, so null data has to be accepted without being
    // dereferenced.
    EXPECT_EQ(IsGrayscale(nullptr, 0, 7), 1);
    EXPECT_EQ(IsGrayscale(nullptr, 7, 0), 1);
    EXPECT_EQ(IsGrayscale(Gray, -1, -4), 1); // no pixels, whatever the product
}

TEST(WriteImageObj, RefusesWithoutWritingWhenThereIsNothingToWrite)
{
    TempDir Dir;
    // Room for 2 x 2 pixels in four channels, so two channels are refused for their number and not
    // because the buffer is too short.
    float Data[2 * 2 * 4] = {};
    const ImageObj TwoChannels = {Data, 2, 2, 2};
    const ImageObj NoData = {nullptr, 2, 2, 1};
    const std::string Name = Dir.File("out.bmp");
    CaptureStderr();
    EXPECT_EQ(WriteImageObj(TwoChannels, Name.c_str(), 85), 0);
    EXPECT_EQ(WriteImageObj(NoData, Name.c_str(), 85), 0);
    EXPECT_EQ(WriteImageObj({Data, 2, 2, 1}, nullptr, 85), 0);
    // These refusals are silent: the return value is the only sign a caller gets.
    EXPECT_EQ(GetCapturedStderr(), "");
    // The arguments have to be checked before the output is opened, or a refused call would leave
    // an empty file behind or truncate an existing one.
    EXPECT_FALSE(std::filesystem::exists(Name));
}

/* ---- Argument splitting ---- */

struct ArglistCase {
    std::vector<const char *> Args;
    int Index;            // the argument to split
    const char *Name;     // expected name, or null
    const char *Value;    // expected value, or null
    // Index of the argument that supplied the value, or the argument count when the arguments ran
    // out first. {"a", "lambda", "7", "b"} split at 1 gives 2, the place of "7"; {"x", "noise"}
    // split at 1 gives 2, the count.
    int Result;
};

// The name ends at the first delimiter or at the end of its argument. The value is the rest of
// that argument or else comes from the following ones, passing over empty arguments and at most
// one delimiter: "lambda", "", ":", "20" gives "20" at index 3.
TEST(CliParseArglist, FindsNameAndValueInOneOrSeveralArguments)
{
    const ArglistCase Cases[] = {
        {{"lambda:20"}, 0, "lambda", "20", 0},
        {{"lambda:", "20"}, 0, "lambda", "20", 1},
        {{"lambda", "", ":", "20"}, 0, "lambda", "20", 3},
        {{"lambda", ":20"}, 0, "lambda", "20", 1},
        {{"lambda", ":", "5"}, 0, "lambda", "5", 2},
        {{"lambda", "5"}, 0, "lambda", "5", 1},
        {{"K:disk:2"}, 0, "K", "disk:2", 0},
        {{"K", "::2"}, 0, "K", ":2", 1},          // only the first delimiter goes
        {{"lambda:", "u:out.bmp"}, 0, "lambda", "u:out.bmp", 1}, // taken whole, whatever it looks like
        {{":abc"}, 0, "", "abc", 0},
        {{"in.bmp", "out.bmp"}, 0, "in.bmp", "out.bmp", 1},
        {{"x", "noise"}, 1, "noise", nullptr, 2},
        {{"noise:", "", ":"}, 0, "noise", nullptr, 3},
        {{"a", "lambda", "7", "b"}, 1, "lambda", "7", 2},
    };
    for (const ArglistCase &C : Cases) {
        // Non-null start values, so an expected null must have been stored by the call and cannot
        // be left over.
        const char *Name = "unset", *Value = "unset";
        // One byte more than the capacity passed below, because the capacity does not count the
        // terminating zero.
        char Buf[257];
        const int Result = CliParseArglist(&Name, &Value, Buf, 256, C.Index, C.Args[C.Index],
                                           (int)C.Args.size(), const_cast<const char **>(C.Args.data()), ":");
        const std::string Label = std::string(C.Args[C.Index]) + " (argument " + std::to_string(C.Index) + ")";
        EXPECT_EQ(Result, C.Result) << Label;
        if (C.Name) {
            // Compares addresses, not text: the name is a copy in the caller's buffer, so it lives
            // only as long as Buf and is overwritten by the next call that uses the same buffer.
            ASSERT_EQ(Name, Buf) << Label;
            EXPECT_STREQ(Name, C.Name) << Label;
        } else {
            EXPECT_EQ(Name, nullptr) << Label;
        }
        if (C.Value)
            EXPECT_STREQ(Value, C.Value) << Label;
        else
            EXPECT_EQ(Value, nullptr) << Label;
    }
}

TEST(CliParseArglist, ValuePointsIntoTheArgumentsAndReadingStartsWhereTold)
{
    const char *Args[] = {"-lambda:5", "f", "::in.bmp"};
    const char *Name, *Value;
    char Buf[257];
    // Reading starts after the dash, while the index still names the whole argument. That is how
    // an option prefix is kept out of the name.
    EXPECT_EQ(CliParseArglist(&Name, &Value, Buf, 256, 0, Args[0] + 1, 3, Args, ":"), 0);
    EXPECT_STREQ(Name, "lambda");
    // In "-lambda:5" the dash is at 0, the name at 1 to 6, the colon at 7 and the value at 8. The
    // value is not copied, so it stays valid as long as the arguments do.
    EXPECT_EQ(Value, Args[0] + 8);
    EXPECT_EQ(CliParseArglist(&Name, &Value, Buf, 256, 1, Args[1], 3, Args, ":"), 2);
    // The argument "f" has no delimiter, so one colon is taken off the next argument and the value
    // is ":in.bmp", starting at its second character.
    EXPECT_EQ(Value, Args[2] + 1);
    // Any character of the set delimits.
    const char *Other[] = {"a=1"};
    EXPECT_EQ(CliParseArglist(&Name, &Value, Buf, 256, 0, Other[0], 1, Other, ":="), 0);
    EXPECT_STREQ(Name, "a");
    EXPECT_STREQ(Value, "1");
}

// A name that does not fit is not an error. The result is a null name, the entire argument as
// value, delimiter included, and the argument's own index, so the following argument is not
// consumed.
TEST(CliParseArglist, NameLongerThanTheBufferMakesTheWholeArgumentTheValue)
{
    const char *Args[] = {"abcdef:1", "next"};
    const char *Name, *Value;
    // Five characters plus the terminating zero, matching the capacity of 5 in the calls below.
    char Buf[6];
    EXPECT_EQ(CliParseArglist(&Name, &Value, Buf, 5, 0, Args[0], 2, Args, ":"), 0);
    EXPECT_EQ(Name, nullptr);
    EXPECT_EQ(Value, Args[0]);
    // The buffer is written even though Name is null, so its content must not be taken for a
    // parsed name.
    EXPECT_STREQ(Buf, "abcde"); // the copy is cut at the capacity

    // A name of exactly the capacity still fits.
    const char *Fits[] = {"abcde:1"};
    EXPECT_EQ(CliParseArglist(&Name, &Value, Buf, 5, 0, Fits[0], 1, Fits, ":"), 0);
    EXPECT_STREQ(Name, "abcde");
    EXPECT_STREQ(Value, "1");

    // The front end's buffer: 256 characters fit, 257 do not.
    std::string Long(256, 'n');
    std::string TooLong(257, 'n');
    const std::string Arg1 = Long + ":v", Arg2 = TooLong + ":v";
    const char *Longs[] = {Arg1.c_str(), Arg2.c_str()};
    char Big[257];
    EXPECT_EQ(CliParseArglist(&Name, &Value, Big, 256, 0, Longs[0], 2, Longs, ":"), 0);
    EXPECT_EQ(std::string(Name), Long);
    // Returns 1, the index of the argument itself: the value is found there and no later argument
    // is looked at.
    EXPECT_EQ(CliParseArglist(&Name, &Value, Big, 256, 1, Longs[1], 2, Longs, ":"), 1);
    EXPECT_EQ(Name, nullptr);
    EXPECT_EQ(Value, Longs[1]);
}

// Returning the uncut length lets a caller notice a cut token: "abcdef:1" with capacity 3 stores
// "abc" but returns 6, and 6 > 3 says that something is missing.
TEST(GetStrToken, CopiesAtMostTheCapacityAndReturnsTheFullLength)
{
    struct Case {
        const char *Text;
        int Capacity;
        const char *Token;
        int Length;
    };
    const Case Cases[] = {
        {"lambda:5", 256, "lambda", 6}, {"abcdef:1", 3, "abc", 6}, {"plain", 256, "plain", 5},
        {":x", 256, "", 0},             {"", 256, "", 0},          {"abc", 0, "", 3},
    };
    for (const Case &C : Cases) {
        char Token[257];
        // The filler makes a missing terminator visible. With capacity 0 the call still has to
        // store the zero in the first byte, or the token would read as a run of z.
        memset(Token, 'z', sizeof Token);
        EXPECT_EQ(GetStrToken(Token, C.Text, C.Capacity, ":"), C.Length) << C.Text;
        EXPECT_STREQ(Token, C.Token) << C.Text;
    }
}

/* ---- Numbers ---- */

TEST(CliGetNum, AcceptsTheProgramsNumberForms)
{
    struct Case {
        const char *Text;
        float Expected;
    };
    // Leading white space, a plus sign, leading zeros and a point without digits after it are
    // accepted. An exponent without digits counts as zero, so "1e" is 1 and "2e-" is 2. A value
    // too small for the type becomes 0 without a message.
    const Case Cases[] = {
        {"20", 20.0f},       {"+20", 20.0f},     {"  20", 20.0f},   {"\t\n\v\f\r 20", 20.0f},
        {"2e1", 20.0f},      {"2E+1", 20.0f},    {"20.", 20.0f},    {"1.5e-2", 0.015f},
        {"-3.25", -3.25f},   {"007", 7.0f},      {"1e", 1.0f},      {"2e-", 2.0f},
        {"0.5", 0.5f},       {"123456789", 123456789.0f}, {"1e-400", 0.0f},
        {"0e400", 0.0f},     // zero times an overflowing power is still zero
    };
    for (const Case &C : Cases) {
        // Differs from each expected value, so a result that was never stored is noticed.
        float Result = 99;
        CaptureStderr();
        EXPECT_EQ(CliGetNum(&Result, C.Text, "lambda"), 1) << C.Text;
        EXPECT_EQ(GetCapturedStderr(), "") << C.Text;
        // Compares with a few units of rounding allowed, since the parser's steps may land next to
        // the literal for texts such as "1.5e-2".
        EXPECT_FLOAT_EQ(Result, C.Expected) << C.Text;
    }
    float Zero = 1;
    ASSERT_EQ(CliGetNum(&Zero, "-0", "lambda"), 1);
    EXPECT_EQ(Zero, 0.0f);
    // -0 compares equal to 0, so the check above cannot see the sign and it has to be tested
    // separately.
    EXPECT_TRUE(std::signbit(Zero));

    float Huge = 0;
    // An overflowing number is accepted here as infinity. The text matrix reader is stricter and
    // refuses values beyond single precision.
    ASSERT_EQ(CliGetNum(&Huge, "1e400", "lambda"), 1);
    EXPECT_TRUE(std::isinf(Huge) && Huge > 0);
}

TEST(CliGetNum, RefusesOtherTextWithAMessageAndStoresZero)
{
    // The whole text has to be a number, so "20 " fails for its trailing blank although leading
    // blanks are fine. In "1e 5" the number ends after "1e", and the remaining " 5" causes the
    // refusal. A digit is needed before the point, which rules out ".5".
    const char *Refused[] = {"20 ", ".5", "0x10", "inf", "nan", "", "-", "+", "- 5", "+-5",
                             "1,5", "1.5.2", "e5", "5e5x", "5 5", "abc", "1e 5"};
    for (const char *Text : Refused) {
        float Result = 99;
        CaptureStderr();
        EXPECT_EQ(CliGetNum(&Result, Text, "lambda"), 0) << Text;
        EXPECT_EQ(GetCapturedStderr(), "Invalid syntax \"" + std::string(Text) + "\".\n") << Text;
        // Unreadable text overwrites the result with 0, whereas a missing value leaves it as it
        // was, as the next test shows. A caller that ignores the return value sees different
        // numbers in the two cases.
        EXPECT_EQ(Result, 0.0f) << Text;
    }
}

TEST(CliGetNum, MissingValueOrResult)
{
    float Result = 99;
    CaptureStderr();
    EXPECT_EQ(CliGetNum(&Result, nullptr, "jpegquality"), 0);
    EXPECT_EQ(GetCapturedStderr(), "Expected a number for jpegquality.\n");
    EXPECT_EQ(Result, 99.0f);
    CaptureStderr();
    EXPECT_EQ(CliGetNum(nullptr, "5", "lambda"), 0);
    EXPECT_EQ(GetCapturedStderr(), "Null pointer.\n");
}

// Unlike CliGetNum, this accepts text after the number and reports where it stopped, which leaves
// it to the caller to decide whether the remainder is allowed.
TEST(ParseDouble, ConsumesTheLongestNumberAndComputesByItsOwnArithmetic)
{
    struct Case {
        const char *Text;
        // Number of characters read from the start of the text, with leading blanks and an
        // incomplete exponent included: "  12abc" gives 4 and "2e-" gives 3. Zero means no number
        // was found.
        int Used;
        double Expected;
    };
    // The expected values follow the reader's arithmetic: digits accumulated as 10 v + d, each
    // fraction digit added as d / q with q = 10, 100, ..., the exponent applied by pow(10, x).
    const Case Cases[] = {
        {"  12abc", 4, 12.0},
        {"1e", 2, 1.0},
        {"2e-", 3, 2.0},
        {"5.", 2, 5.0},
        {"-7.x", 3, -7.0},
        {"1.25e+2 rest", 7, (1.0 + 2.0 / 10 + 5.0 / 100) * pow(10.0, 2.0)},
        {"0.12", 4, (0.0 + 1.0 / 10) + 2.0 / 100},
        {"1.5e-2", 6, 1.5 * pow(10.0, -2.0)},
        {"3e0010", 6, 3.0 * pow(10.0, 10.0)},
        {"12e3.5", 4, 12.0 * pow(10.0, 3.0)},
        {"0x10", 1, 0.0},
    };
    for (const Case &C : Cases) {
        double Result = 99;
        EXPECT_EQ(ParseDouble(&Result, C.Text), C.Used) << C.Text;
        // Exact comparison, possible because the table repeats the parser's own steps. Changing
        // the order of those steps could alter a last bit and fail here even if the new value were
        // closer to the decimal text.
        EXPECT_EQ(Result, C.Expected) << C.Text;
    }
    const char *NoNumber[] = {"", "   ", "-", "+ 1", ".5", "-.5", "e3", "inf", "nan"};
    for (const char *Text : NoNumber) {
        double Result = 99;
        EXPECT_EQ(ParseDouble(&Result, Text), 0) << Text;
        EXPECT_EQ(Result, 99.0) << Text; // untouched
    }
    double Result = 99;
    EXPECT_EQ(ParseDouble(nullptr, "5"), 0);
    EXPECT_EQ(ParseDouble(&Result, nullptr), 0);
    EXPECT_EQ(Result, 99.0);
}

// Two products would give NaN if computed directly: 0 * 10^400 is zero times infinity, and an
// overflowed mantissa times 10^-400 is infinity times zero. Both need handling before the
// multiplication. Exponents with more digits than an int holds must also saturate and not wrap.
TEST(ParseDouble, ExtremeMagnitudesGiveZeroOrInfinityNeverNaN)
{
    // This is 10^400, above the largest double of about 1.8 * 10^308, so adding up the digits
    // already reaches infinity.
    const std::string Digits400 = "1" + std::string(400, '0');
    struct Case {
        std::string Text;
        double Expected;
    };
    const Case Cases[] = {
        {"0e400", 0.0},
        {"0." + std::string(400, '0') + "e99999", 0.0},
        {"1e999999999999999999999999", INFINITY},
        {"1e-999999999999999999999999", 0.0},
        {Digits400, INFINITY},
        {Digits400 + "e-400", INFINITY}, // the mantissa overflowed before the exponent was seen
        {"-" + Digits400, -INFINITY},
    };
    for (const Case &C : Cases) {
        double Result = 99;
        // The full length is used up even when the value overflows or vanishes; stopping early
        // would make the remaining digits look like stray text.
        EXPECT_EQ(ParseDouble(&Result, C.Text.c_str()), (int)C.Text.size()) << C.Text;
        // Also rules out NaN, which is equal to nothing.
        EXPECT_EQ(Result, C.Expected) << C.Text;
    }
}

/* ---- Text matrix files ---- */

struct MatrixCase {
    const char *Label;
    std::string Text;
    int Width, Height;
    // Row by row from the top: the value in column x of row y is at y * Width + x.
    std::vector<float> Values;
};

TEST(ReadMatrixFromTextFile, ReadsRowsAsWritten)
{
    // The first row with values sets the width, and lines without values add no row. The largest
    // accepted number here, 3.4028234e38, rounds to FLT_MAX; the refusal test takes 3.5e38, just
    // beyond it.
    const MatrixCase Cases[] = {
        {"comment lines and comments after values", "# a box blur\n1 1 1\n1 1 1 # middle\n1 1 1\n",
         3, 3, std::vector<float>(9, 1.0f)},
        {"blank lines, no final line end", "1 2 3\n\n# c\n\t \n4 5 6", 3, 2, {1, 2, 3, 4, 5, 6}},
        {"CRLF line ends", "1 2\r\n3 4\r\n", 2, 2, {1, 2, 3, 4}},
        {"CR line ends", "1 2\r3 4\r", 2, 2, {1, 2, 3, 4}},
        {"comment ended by CR", "1 2 # c\r3 4", 2, 2, {1, 2, 3, 4}},
        {"comment straight after a value", "1 2 3#comment", 3, 1, {1, 2, 3}},
        {"all separators", " 1\t2\v3\f4 ", 4, 1, {1, 2, 3, 4}},
        // ParseDouble's forms, each value the correctly rounded double of its text, then a float.
        {"decimal number forms", "-1.5e-3 +2 0.5 1E2 007 7. 2e 3e+", 8, 1,
         {-1.5e-3f, 2, 0.5f, 100, 7, 7, 2, 3}},
        {"many digits", "0.1000000000000000055511151231257827 3.4028234e38", 2, 1, {0.1f, FLT_MAX}},
        {"a sign starts the next number", "1-2 3", 3, 1, {1, -2, 3}},
        {"even sides, any sum", "0.25 -1\n3e1 0\n", 2, 2, {0.25f, -1, 30, 0}},
    };
    TempDir Dir;
    for (const MatrixCase &C : Cases) {
        const std::string Name = Dir.Write("matrix.txt", C.Text);
        ImageObj Matrix = Stale();
        CaptureStderr();
        ASSERT_EQ(ReadMatrixFromTextFile(&Matrix, Name.c_str()), 1) << C.Label;
        EXPECT_EQ(GetCapturedStderr(), "") << C.Label;
        EXPECT_EQ(Matrix.Width, C.Width) << C.Label;
        EXPECT_EQ(Matrix.Height, C.Height) << C.Label;
        EXPECT_EQ(Matrix.NumChannels, 1) << C.Label;
        ASSERT_NE(Matrix.Data, nullptr);
        EXPECT_EQ(std::vector<float>(Matrix.Data, Matrix.Data + C.Width * C.Height), C.Values) << C.Label;
        FreeImageObj(Matrix);
    }
}

// A file without values is read successfully. The one channel is what separates this 0 x 0 matrix
// from the all-zero object that a failed read leaves.
TEST(ReadMatrixFromTextFile, FileWithoutValuesIsAZeroByZeroMatrix)
{
    TempDir Dir;
    for (const char *Text : {"", "# only a comment", "\n\n  \t\n# c\r\n"}) {
        const std::string Name = Dir.Write("empty.txt", Text);
        ImageObj Matrix = Stale();
        ASSERT_EQ(ReadMatrixFromTextFile(&Matrix, Name.c_str()), 1);
        EXPECT_EQ(Matrix.Width, 0);
        EXPECT_EQ(Matrix.Height, 0);
        EXPECT_EQ(Matrix.NumChannels, 1);
        FreeImageObj(Matrix);
    }
}

TEST(ReadMatrixFromTextFile, GrowsItsBufferAndKeepsTheOrder)
{
    // 64 values fit the first buffer; 65 need one growth; 1000 need many.
    const int Shapes[][2] = {{64, 1}, {65, 1}, {13, 5}, {40, 25}};
    TempDir Dir;
    for (const auto &Shape : Shapes) {
        const int Width = Shape[0], Height = Shape[1];
        std::string Text;
        for (int y = 0; y < Height; y++) {
            // Each value is its own index: with width 13, column 2 of row 1 holds 15. A value
            // lost, doubled or moved while the buffer grows shows up at its position. Numbers up
            // to 999 are exact in a float.
            for (int x = 0; x < Width; x++)
                Text += std::to_string(y * Width + x) + (x + 1 < Width ? " " : "\n");
        }
        const std::string Name = Dir.Write("big.txt", Text);
        ImageObj Matrix = NullImage;
        ASSERT_EQ(ReadMatrixFromTextFile(&Matrix, Name.c_str()), 1);
        // ASSERT, because the loop below indexes with the expected size and must not run on a
        // smaller matrix.
        ASSERT_EQ(Matrix.Width, Width);
        ASSERT_EQ(Matrix.Height, Height);
        for (int i = 0; i < Width * Height; i++)
            ASSERT_EQ(Matrix.Data[i], (float)i) << Width << "x" << Height << " at " << i;
        FreeImageObj(Matrix);
    }
}

TEST(ReadMatrixFromTextFile, RefusesBadFilesNamingTheLine)
{
    const std::string Ragged = ":\nRows must have a consistent number of elements.\n";
    const std::string Invalid = ":\nInvalid number.\n";
    struct Case {
        const char *Label;
        // A std::string and not a C string, because one case has a zero byte inside. That case
        // also passes its length of 6, or the text would end at the zero.
        std::string Text;
        int Line;
        std::string Tail;
    };
    const Case Cases[] = {
        {"third row short", "1 2 3\n4 5 6\n7 8\n", 3, Ragged},
        {"blank and comment lines count", "1 2 3\n\n# c\n4 5\n", 4, Ragged},
        {"CRLF counts two line ends", "1 2\r\n3\r\n", 3, Ragged},
        {"second row long, no final line end", "1 2\n3 4 5", 2, Ragged},
        {"second row shorter", "1\n2 3", 2, Ragged},
        {"commas", "1,2,3\n", 1, Invalid},
        {"comma on a later line", "1 2\n\n3,4\n", 3, Invalid},
        {"a word", "1 2 abc\n", 1, Invalid},
        {"a bare sign", "1 - 2\n", 1, Invalid},
        {"a letter after a number", "1 2a\n", 1, Invalid},
        {"a zero byte", std::string("1 \0 2\n", 6), 1, Invalid},
        // Only decimal numbers, as on the command line.
        {"hexadecimal", "1 0x1p4\n", 1, Invalid},
        {"a leading point", "1\n.5\n", 2, Invalid},
        {"a second point", "1.5.5\n", 1, Invalid},
        {"nan", "1 nan\n", 1, Invalid},
        {"infinity", "1\n\n-inf\n", 3, Invalid},
        {"beyond single precision", "1 2\n3.5e38 1\n", 2, ":\nNumber too large for single precision.\n"},
        {"beyond single precision, negative", "-1e39\n", 1, ":\nNumber too large for single precision.\n"},
    };
    TempDir Dir;
    for (const Case &C : Cases) {
        const std::string Name = Dir.Write("bad.txt", C.Text);
        ImageObj Matrix = Stale();
        CaptureStderr();
        EXPECT_EQ(ReadMatrixFromTextFile(&Matrix, Name.c_str()), 0) << C.Label;
        EXPECT_EQ(GetCapturedStderr(),
                  "Error reading \"" + Name + "\" on line " + std::to_string(C.Line) + C.Tail)
            << C.Label;
        // The rows read before the bad one must not be handed out, so the object is empty even
        // when the error comes on a later line.
        EXPECT_TRUE(IsEmpty(Matrix)) << C.Label;
    }
}

TEST(ReadMatrixFromTextFile, OpenAndReadFailures)
{
    TempDir Dir;
    const std::string Missing = Dir.File("missing.txt");
    ImageObj Matrix = Stale();
    CaptureStderr();
    EXPECT_EQ(ReadMatrixFromTextFile(&Matrix, Missing.c_str()), 0);
    // A file that cannot be opened gets a reason after a colon, while the failed read below has
    // neither a reason nor a line number.
    EXPECT_EQ(GetCapturedStderr(), "Error reading \"" + Missing + "\":\nUnable to open file.\n");
    EXPECT_TRUE(IsEmpty(Matrix));

    // A directory opens, but every read fails: that is an error, not an empty matrix.
    Matrix = Stale();
    CaptureStderr();
    EXPECT_EQ(ReadMatrixFromTextFile(&Matrix, Dir.Path().c_str()), 0);
    EXPECT_EQ(GetCapturedStderr(), "Error reading \"" + Dir.Path() + "\".\n");
    EXPECT_TRUE(IsEmpty(Matrix));

    EXPECT_EQ(ReadMatrixFromTextFile(nullptr, Missing.c_str()), 0);
}

/* ---- Image files (through the image reader and writer) ---- */

// Luma in single precision: weights 0.299, 0.587 and 0.114, each divided by 255 and rounded to
// single precision, summed red and green first.
float Luma(const Rgb &P)
{
    // The division is done in double and only the quotient is rounded to float. Dividing in single
    // precision could give weights that differ in the last bit, and the tests compare exactly.
    const float WeightR = (float)(0.299 / 255), WeightG = (float)(0.587 / 255), WeightB = (float)(0.114 / 255);
    // Float addition depends on its grouping, so the parentheses matter: the reader has to add in
    // the same order for exact equality to hold.
    return (P.R * WeightR + P.G * WeightG) + P.B * WeightB;
}

// 3 x 2, every pixel gray.
const std::vector<Rgb> GrayPixels = {{0, 0, 0}, {51, 51, 51}, {255, 255, 255},
                                     {1, 1, 1}, {128, 128, 128}, {254, 254, 254}};

TEST(ReadImageObj, GrayFileIsOneChannelColourFileThree)
{
    TempDir Dir;
    const std::string Gray = Dir.Write("gray.bmp", BmpBytes(3, 2, GrayPixels));
    ImageObj Image = Stale();
    ASSERT_EQ(ReadImageObj(&Image, Gray.c_str()), 1);
    EXPECT_EQ(Image.Width, 3);
    EXPECT_EQ(Image.Height, 2);
    EXPECT_EQ(Image.NumChannels, 1);
    // A gray file gives its samples divided by 255 directly, not luma. The two can differ by
    // rounding, so a reader using luma here could fail the exact comparison.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(Image.Data[i], GrayPixels[i].R / 255.0f) << i;
    FreeImageObj(Image);

    // One channel of one pixel differs: colour.
    for (int Channel = 0; Channel < 3; Channel++) {
        std::vector<Rgb> Pixels = GrayPixels;
        // Pixel 5 is the last one and goes from 254 to 253 in a single channel, the smallest step
        // in 8 bits. The check for gray has to reach the end of the image and look at each
        // channel.
        uint8_t *Sample[3] = {&Pixels[5].R, &Pixels[5].G, &Pixels[5].B};
        *Sample[Channel] = 253;
        const std::string Colour = Dir.Write("colour.bmp", BmpBytes(3, 2, Pixels));
        ASSERT_EQ(ReadImageObj(&Image, Colour.c_str()), 1);
        EXPECT_EQ(Image.NumChannels, 3) << Channel;
        // Planar index with 6 pixels per plane: for blue this is 5 + 6 * 2 = 17, the last sample.
        EXPECT_EQ(Image.Data[5 + 6 * Channel], 253 / 255.0f);
        EXPECT_EQ(Image.Data[0 + 6 * 2], 0.0f); // blue plane of pixel (0, 0)
        FreeImageObj(Image);
    }
}

TEST(ReadImageObj, GrayscaleReadGivesLuma)
{
    TempDir Dir;
    const std::vector<Rgb> Pixels = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const std::string Name = Dir.Write("rgbw.bmp", BmpBytes(2, 2, Pixels));
    ImageObj Image = Stale();
    ASSERT_EQ(ReadImageObjGrayscale(&Image, Name.c_str()), 1);
    EXPECT_EQ(Image.NumChannels, 1);
    ASSERT_EQ(Image.Width, 2);
    ASSERT_EQ(Image.Height, 2);
    // The three rounded weights times 255 have to add up to exactly 1 for white, with no rounding
    // left over.
    EXPECT_EQ(Image.Data[0], 1.0f);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Image.Data[i], Luma(Pixels[i])) << i;
    FreeImageObj(Image);
}

TEST(ReadImageObj, MissingFileLeavesTheObjectEmpty)
{
    TempDir Dir;
    const std::string Missing = Dir.File("missing.bmp");
    // Both readers have the same signature and have to fail alike, so one loop covers them.
    for (int (*Read)(ImageObj *, const char *) : {ReadImageObj, ReadImageObjGrayscale}) {
        ImageObj Image = Stale();
        CaptureStderr();
        EXPECT_EQ(Read(&Image, Missing.c_str()), 0);
        EXPECT_EQ(GetCapturedStderr(), "Unable to open file \"" + Missing + "\".\n");
        EXPECT_TRUE(IsEmpty(Image));
        EXPECT_EQ(Read(nullptr, Missing.c_str()), 0);
    }
}

TEST(ReadImageObjWithLimit, RefusesMorePixelsThanTheCap)
{
    TempDir Dir;
    const std::string Name = Dir.Write("gray.bmp", BmpBytes(3, 2, GrayPixels));
    struct Case {
        int64_t Cap;
        bool Reads;
    };
    // The image has 3 * 2 = 6 pixels. A cap equal to that count is still allowed, 5 is refused,
    // and zero or a negative cap means no limit.
    const Case Cases[] = {{6, true}, {5, false}, {0, true}, {-1, true}};
    for (const Case &C : Cases) {
        ImageObj Image = Stale();
        CaptureStderr();
        EXPECT_EQ(ReadImageObjWithLimit(&Image, Name.c_str(), C.Cap), C.Reads ? 1 : 0) << C.Cap;
        const std::string Err = GetCapturedStderr();
        if (C.Reads) {
            EXPECT_EQ(Err, "") << C.Cap;
            EXPECT_EQ(Image.Width, 3);
            EXPECT_EQ(Image.Height, 2);
            EXPECT_EQ(Image.NumChannels, 1);
            FreeImageObj(Image);
        } else {
            // The 5 is written out because the table has just one refused cap; another refused
            // case would need the message built from C.Cap.
            EXPECT_EQ(Err, "Image of 3 x 2 pixels exceeds the limit of 5 pixels.\nFailed to read \"" + Name + "\".\n");
            EXPECT_TRUE(IsEmpty(Image));
        }
    }
}

TEST(WriteImageObj, RoundTripsOneThreeAndFourChannels)
{
    TempDir Dir;
    const int Width = 3, Height = 2, n = Width * Height;
    for (int Channels : {1, 3, 4}) {
        // Samples are multiples of 1/255, so storing them in 8 bits loses nothing, and PNG is
        // lossless, which permits exact comparison. The planes must differ or three channels would
        // be read back as gray: the first red sample is 0, while the first green one, i = 6, is
        // 222/255.
        std::vector<float> Planes((size_t)(n * Channels));
        for (size_t i = 0; i < Planes.size(); i++)
            Planes[i] = (float)((i * 37) % 256) / 255.0f;
        if (Channels == 4)
            std::fill(Planes.begin() + 3 * n, Planes.end(), 1.0f); // opaque
        const std::string Name = Dir.File("out" + std::to_string(Channels) + ".png");
        ASSERT_EQ(WriteImageObj({Planes.data(), Width, Height, Channels}, Name.c_str(), 85), 1) << Channels;

        ImageObj Back = NullImage;
        ASSERT_EQ(ReadImageObj(&Back, Name.c_str()), 1) << Channels;
        // Four channels come back as three, since the alpha plane is not returned.
        EXPECT_EQ(Back.NumChannels, Channels == 1 ? 1 : 3) << Channels;
        // Compares only what was read back: for four channels the first 18 of the 24 samples
        // written, which leaves out alpha.
        const int Compared = n * Back.NumChannels;
        EXPECT_EQ(std::vector<float>(Back.Data, Back.Data + Compared),
                  std::vector<float>(Planes.begin(), Planes.begin() + Compared))
            << Channels;
        FreeImageObj(Back);
    }
}

// Global because the callback is a plain function pointer that receives only the matrix. The count
// keeps its value between tests, so each use sets it to zero first.
int PostReadCalls = 0;
// Image samples lie between 0 and 1, so -1 shows that no matrix has been seen yet.
float PostReadFirstValue = -1;
// Accepts the matrix by returning 1. It reads the first sample without a check, so it may only be
// given a matrix that has at least one.
int CountingPostRead(ImageObj *Matrix)
{
    PostReadCalls++;
    PostReadFirstValue = Matrix->Data[0];
    return 1;
}
// Returning 0 tells ReadMatrixFromFile to give up the matrix it has just read.
int RejectingPostRead(ImageObj *)
{
    PostReadCalls++;
    return 0;
}

TEST(ReadMatrixFromFile, ImageGivesGrayValuesThroughThePostReadStep)
{
    TempDir Dir;
    const std::string Image = Dir.Write("kernel.bmp", BmpBytes(3, 2, GrayPixels));
    ImageObj Matrix = Stale();
    PostReadCalls = 0;
    ASSERT_EQ(ReadMatrixFromFile(&Matrix, Image.c_str(), CountingPostRead), 1);
    EXPECT_EQ(PostReadCalls, 1);
    EXPECT_EQ(PostReadFirstValue, 0.0f);
    EXPECT_EQ(Matrix.Width, 3);
    EXPECT_EQ(Matrix.Height, 2);
    EXPECT_EQ(Matrix.NumChannels, 1);
    // The image path yields luma even for a gray file, unlike ReadImageObj, which returns the
    // sample divided by 255.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(Matrix.Data[i], Luma(GrayPixels[i])) << i;
    FreeImageObj(Matrix);

    // A null callback is allowed and simply skips the step.
    ASSERT_EQ(ReadMatrixFromFile(&Matrix, Image.c_str(), nullptr), 1);
    FreeImageObj(Matrix);

    Matrix = Stale();
    PostReadCalls = 0;
    // The image itself is readable, so the 0 comes from the callback alone. The reader then has to
    // release the samples and empty the object, as it does for a failed read.
    EXPECT_EQ(ReadMatrixFromFile(&Matrix, Image.c_str(), RejectingPostRead), 0);
    EXPECT_EQ(PostReadCalls, 1);
    EXPECT_TRUE(IsEmpty(Matrix)); // and the buffer released (leak check)
}

TEST(ReadMatrixFromFile, TextIsTakenAsWrittenAndNeverPostRead)
{
    TempDir Dir;
    const std::string Text = Dir.Write("kernel.txt", "1 2\n3 4\n");
    ImageObj Matrix = NullImage;
    PostReadCalls = 0;
    // The rejecting callback makes the check twofold: if it were called for a text file, the count
    // would rise and the read itself would fail.
    ASSERT_EQ(ReadMatrixFromFile(&Matrix, Text.c_str(), RejectingPostRead), 1);
    EXPECT_EQ(PostReadCalls, 0);
    EXPECT_EQ(std::vector<float>(Matrix.Data, Matrix.Data + 4), (std::vector<float>{1, 2, 3, 4}));
    FreeImageObj(Matrix);
}

// A FIFO gives its bytes once: telling text from an image must not use them up.
TEST(ReadMatrixFromFile, FifoIsOpenedOnce)
{
    // The expected samples are computed here, since ReadMatrixFromFile turns an image into luma.
    std::vector<float> Lumas;
    for (const Rgb &P : GrayPixels)
        Lumas.push_back(Luma(P));
    struct Case {
        const char *Label;
        std::string Bytes;
        int Width, Height;
        std::vector<float> Values;
    };
    const Case Cases[] = {
        {"text", "1 2\n3 4\n", 2, 2, {1, 2, 3, 4}},
        {"image", BmpBytes(3, 2, GrayPixels), 3, 2, Lumas},
    };
    TempDir Dir;
    const std::string Path = Dir.File("kernel.fifo");
    for (const Case &C : Cases) {
        // Made anew in each round, because the bytes of a FIFO are gone once read and the second
        // case needs its own.
        FifoFeeder Feeder(Path, C.Bytes);
        ASSERT_TRUE(Feeder.Made()) << Path;
        ImageObj Matrix = Stale();
        CaptureStderr();
        ASSERT_EQ(ReadMatrixFromFile(&Matrix, Path.c_str(), nullptr), 1) << C.Label;
        EXPECT_EQ(GetCapturedStderr(), "") << C.Label;
        ASSERT_EQ(Matrix.Width, C.Width) << C.Label;
        ASSERT_EQ(Matrix.Height, C.Height) << C.Label;
        EXPECT_EQ(std::vector<float>(Matrix.Data, Matrix.Data + C.Width * C.Height), C.Values) << C.Label;
        FreeImageObj(Matrix);
    }
}

// A failed image read reports twice: the image reader's own message comes first, then the line
// naming the file as a matrix that could not be read. A missing file gets the same message as from
// the text reader.
TEST(ReadMatrixFromFile, FailuresCarryTheReadersMessages)
{
    TempDir Dir;
    const std::string Missing = Dir.File("missing");
    ImageObj Matrix = Stale();
    CaptureStderr();
    EXPECT_EQ(ReadMatrixFromFile(&Matrix, Missing.c_str(), CountingPostRead), 0);
    EXPECT_EQ(GetCapturedStderr(), "Error reading \"" + Missing + "\":\nUnable to open file.\n");
    EXPECT_TRUE(IsEmpty(Matrix));

    // An image type the readers do not handle, and a BMP cut short after its signature.
    const std::string Gif = Dir.Write("kernel.gif", "GIF89a\1\0\1\0");
    Matrix = Stale();
    CaptureStderr();
    EXPECT_EQ(ReadMatrixFromFile(&Matrix, Gif.c_str(), CountingPostRead), 0);
    EXPECT_EQ(GetCapturedStderr(), "File \"" + Gif + "\" is a GIF image.\nSorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS reading is supported.\n"
                                   "Error reading \"" + Gif + "\".\n");
    EXPECT_TRUE(IsEmpty(Matrix));

    // Twenty bytes hold the 14-byte file header and only the start of the header after it, so the
    // file is recognised as a BMP by its signature and fails later, while being read.
    const std::string Cut = Dir.Write("cut.bmp", BmpBytes(3, 2, GrayPixels).substr(0, 20));
    Matrix = Stale();
    CaptureStderr();
    EXPECT_EQ(ReadMatrixFromFile(&Matrix, Cut.c_str(), CountingPostRead), 0);
    const std::string Err = GetCapturedStderr();
    // Only the closing lines are compared, so the wording of the BMP reader's own detail before
    // them can change without breaking this test.
    const std::string Tail = "Failed to read \"" + Cut + "\".\nError reading \"" + Cut + "\".\n";
    // Has to come before the subtraction below: the sizes are unsigned, so a shorter text would
    // wrap to a huge offset and substr would throw.
    ASSERT_GE(Err.size(), Tail.size());
    EXPECT_EQ(Err.substr(Err.size() - Tail.size()), Tail);
    EXPECT_TRUE(IsEmpty(Matrix));
    EXPECT_EQ(ReadMatrixFromFile(nullptr, Missing.c_str(), nullptr), 0);
}

} // namespace
