#include "kernels.h"
#include "status.h"

#include "bmp_fixture.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

bool IsEmpty(const ImageObj &Image)
{
    return Image.Data == nullptr && Image.Width == 0 && Image.Height == 0 && Image.NumChannels == 0;
}

double Sum(const ImageObj &Kernel)
{
    double Total = 0;
    for (int i = 0; i < Kernel.Width * Kernel.Height; i++)
        Total += Kernel.Data[i];
    return Total;
}

// Single-precision rounding of each of n values, summed: how far a normalised kernel's sum may
// stray from one.
double SumTolerance(int n)
{
    return n * 0.5 * 1.1920928955078125e-7;
}

TEST(ReadKernel, IdentitySpecifications)
{
    for (const char *Spec : {"disk:0", "disk:0.5", "disk:-0", "Disk:0.2", "gaussian:0",
                             "gaussian:1e-300"}) {
        ImageObj Kernel = NullImage;
        ASSERT_EQ(ReadKernel(&Kernel, Spec), 1) << Spec;
        EXPECT_EQ(Kernel.Width, 1) << Spec;
        EXPECT_EQ(Kernel.Height, 1) << Spec;
        EXPECT_EQ(Kernel.NumChannels, 1) << Spec;
        EXPECT_EQ(Kernel.Data[0], 1.0f) << Spec;
        FreeImageObj(Kernel);
    }
}

TEST(ReadKernel, DiskWeightsCountSubSamplesInTheDisk)
{
    struct Case {
        const char *Spec;
        int Side;
        std::vector<int> Raw; // sub-samples inside the disk, out of 64, row by row
        int RawSum;
    };
    const Case Cases[] = {
        {"disk:1", 3, {6, 30, 6, 30, 64, 30, 6, 30, 6}, 208},
        {"Disk:1", 3, {6, 30, 6, 30, 64, 30, 6, 30, 6}, 208},
        {"disk:1.5", 3, {34, 62, 34, 62, 64, 62, 34, 62, 34}, 448},
        {"disk:0.6", 3, {0, 4, 0, 4, 64, 4, 0, 4, 0}, 80},
        {"disk:2", 5,
         {0, 14, 32, 14, 0, 14, 63, 64, 63, 14, 32, 64, 64, 64, 32, 14, 63, 64, 63, 14, 0, 14, 32, 14, 0},
         812},
    };
    for (const Case &C : Cases) {
        int RawSum = 0;
        for (int w : C.Raw)
            RawSum += w;
        ASSERT_EQ(RawSum, C.RawSum) << C.Spec; // the table itself

        ImageObj Kernel = NullImage;
        ASSERT_EQ(ReadKernel(&Kernel, C.Spec), 1) << C.Spec;
        ASSERT_EQ(Kernel.Width, C.Side) << C.Spec;
        ASSERT_EQ(Kernel.Height, C.Side) << C.Spec;
        EXPECT_EQ(Kernel.NumChannels, 1);
        for (int i = 0; i < C.Side * C.Side; i++)
            EXPECT_EQ(Kernel.Data[i], (float)(C.Raw[i] / (double)C.RawSum)) << C.Spec << " at " << i;
        FreeImageObj(Kernel);
    }
}

TEST(ReadKernel, SidesFollowRadiusAndSigma)
{
    struct Case {
        const char *Spec;
        int Side;
    };
    const Case Cases[] = {
        {"disk:0.51", 3}, {"disk:1.5", 3}, {"disk:1.51", 5}, {"disk:2.5", 5}, {"disk:2.6", 7},
        {"gaussian:1", 9}, {"Gaussian:1", 9}, {"gaussian:0.3", 5}, {"gaussian:0.25", 3},
        {"gaussian:1e-6", 3},
        // The number is the longest decimal prefix; what follows it is ignored.
        {"disk:2xyz", 5}, {"disk: 2", 5}, {"disk:2e0:junk", 5}, {"disk:2e", 5},
    };
    for (const Case &C : Cases) {
        ImageObj Kernel = NullImage;
        ASSERT_EQ(ReadKernel(&Kernel, C.Spec), 1) << C.Spec;
        EXPECT_EQ(Kernel.Width, C.Side) << C.Spec;
        EXPECT_EQ(Kernel.Height, C.Side) << C.Spec;
        EXPECT_NEAR(Sum(Kernel), 1.0, SumTolerance(C.Side * C.Side)) << C.Spec;
        FreeImageObj(Kernel);
    }
}

TEST(ReadKernel, GaussianMatchesAnIndependentSampling)
{
    // A Gaussian sampled at integer offsets, normalised in double precision; the kernel differs
    // from it only by rounding each value to single precision (and the sum being rounded values).
    const double RelativeTolerance = 4 * 1.1920928955078125e-7;
    for (const char *Number : {"0.3", "1", "1.7", "2.5"}) {
        const std::string Spec = std::string("gaussian:") + Number;
        const double Sigma = (float)atof(Number); // the number after the colon, narrowed to float
        ImageObj Kernel = NullImage;
        ASSERT_EQ(ReadKernel(&Kernel, Spec.c_str()), 1) << Spec;
        const int R = (int)std::ceil(4 * Sigma);
        ASSERT_EQ(Kernel.Width, 2 * R + 1) << Spec;
        ASSERT_EQ(Kernel.Height, 2 * R + 1) << Spec;
        const int Side = 2 * R + 1;

        std::vector<double> Reference;
        double Total = 0;
        for (int y = -R; y <= R; y++)
            for (int x = -R; x <= R; x++) {
                Reference.push_back(std::exp(-(x * x + y * y) / (2 * Sigma * Sigma)));
                Total += Reference.back();
            }
        for (int i = 0; i < Side * Side; i++)
            EXPECT_NEAR(Kernel.Data[i], Reference[i] / Total, RelativeTolerance * Reference[i] / Total)
                << Spec << " at " << i;

        // Exactly symmetric under both reflections and the transpose.
        auto At = [&](int x, int y) { return Kernel.Data[x + Side * y]; };
        for (int y = 0; y < Side; y++)
            for (int x = 0; x < Side; x++) {
                EXPECT_EQ(At(x, y), At(Side - 1 - x, y)) << Spec;
                EXPECT_EQ(At(x, y), At(x, Side - 1 - y)) << Spec;
                EXPECT_EQ(At(x, y), At(y, x)) << Spec;
            }
        EXPECT_NEAR(Sum(Kernel), 1.0, SumTolerance(Side * Side)) << Spec;
        FreeImageObj(Kernel);
    }
}

TEST(ReadKernel, LargeDiskIsSymmetricAndSumsToOne)
{
    ImageObj Kernel = NullImage;
    ASSERT_EQ(ReadKernel(&Kernel, "disk:7.3"), 1);
    const int Side = 15;
    ASSERT_EQ(Kernel.Width, Side);
    auto At = [&](int x, int y) { return Kernel.Data[x + Side * y]; };
    for (int y = 0; y < Side; y++)
        for (int x = 0; x < Side; x++) {
            EXPECT_EQ(At(x, y), At(Side - 1 - x, y));
            EXPECT_EQ(At(x, y), At(y, x));
        }
    EXPECT_EQ(At(7, 7), At(7, 8)); // well inside: full weight
    EXPECT_EQ(At(0, 0), 0.0f);     // corner well outside
    EXPECT_NEAR(Sum(Kernel), 1.0, SumTolerance(Side * Side));
    FreeImageObj(Kernel);
}

// Specifications that are not analytic kernels are file names, relative to the working directory.
class ReadKernelFromFile : public InTempDir {};

TEST_F(ReadKernelFromFile, OtherNamesAreFileNames)
{
    // Unknown spellings, no colon, a long name before the colon.
    const char *Names[] = {"DISK:3", "gauss:1", "Gaussian", "kernel.txt", "abcdefghij:1", ":2"};
    for (const char *Name : Names) {
        ImageObj Kernel = NullImage;
        CaptureStderr();
        EXPECT_EQ(ReadKernel(&Kernel, Name), 0) << Name;
        EXPECT_EQ(GetCapturedStderr(), "Error reading \"" + std::string(Name) + "\":\nUnable to open file.\n")
            << Name;
        EXPECT_TRUE(IsEmpty(Kernel)) << Name;
    }
    // With the file there, its text matrix is the kernel exactly as written (no rescaling, even
    // sides allowed); also where the name reads as an analytic kernel with a bad number.
    const char *BadNumbers[] = {"disk:-2", "disk:nan", "gaussian:inf", "disk:1e30", "gaussian:-1e-9", "disk:abc"};
    std::vector<const char *> All(std::begin(Names), std::end(Names));
    All.insert(All.end(), std::begin(BadNumbers), std::end(BadNumbers));
    for (const char *Name : All) {
        Dir.Write(Name, "1 2\n3 4.5\n");
        ImageObj Kernel = NullImage;
        ASSERT_EQ(ReadKernel(&Kernel, Name), 1) << Name;
        ASSERT_EQ(Kernel.Width, 2) << Name;
        ASSERT_EQ(Kernel.Height, 2) << Name;
        EXPECT_EQ(Kernel.NumChannels, 1) << Name;
        EXPECT_EQ(std::vector<float>(Kernel.Data, Kernel.Data + 4), (std::vector<float>{1, 2, 3, 4.5f}))
            << Name;
        FreeImageObj(Kernel);
    }
}

// Without such a file, a radius or sigma that is no number, or one out of range, is an error that
// names the kernel text and the range: never silently the identity, never a missing file.
TEST_F(ReadKernelFromFile, BadNumbersAreRefused)
{
    const std::string Disk = "must be between 0 and 1000.\n", Sigma = "must be between 0 and 250.\n";
    struct Case {
        const char *Spec;
        std::string Err;
    };
    const Case Cases[] = {
        {"disk:", "the radius must be a number.\n"},
        {"disk:abc", "the radius must be a number.\n"},
        {"Gaussian:", "the sigma must be a number.\n"},
        // Decimal numbers only, as everywhere on the command line.
        {"disk:0x2", "the radius must be a number.\n"},
        {"disk:.5", "the radius must be a number.\n"},
        {"disk:nan", "the radius must be a number.\n"},
        {"gaussian:inf", "the sigma must be a number.\n"},
        {"disk:-3", "the radius " + Disk},
        {"disk:-1e-9", "the radius " + Disk},
        {"disk:1000.5", "the radius " + Disk},
        {"Disk:1e9", "the radius " + Disk},
        {"disk:1e400", "the radius " + Disk},
        {"gaussian:1e9", "the sigma " + Sigma},
        {"gaussian:250.01", "the sigma " + Sigma},
    };
    for (const Case &C : Cases) {
        ImageObj Kernel = NullImage;
        CaptureStderr();
        EXPECT_EQ(ReadKernel(&Kernel, C.Spec), 0) << C.Spec;
        EXPECT_EQ(GetCapturedStderr(), "Kernel \"" + std::string(C.Spec) + "\": " + C.Err) << C.Spec;
        EXPECT_TRUE(IsEmpty(Kernel)) << C.Spec;
    }
    // The largest allowed ones are built: both 2001 x 2001.
    for (const char *Spec : {"disk:1000", "gaussian:250"}) {
        ImageObj Kernel = NullImage;
        ASSERT_EQ(ReadKernel(&Kernel, Spec), 1) << Spec;
        EXPECT_EQ(Kernel.Width, 2001) << Spec;
        EXPECT_EQ(Kernel.Height, 2001) << Spec;
        FreeImageObj(Kernel);
    }
}

// A text kernel is used as written; one that no restoration could use is refused as the file is
// read, so that the command line refuses it before it reads the picture.
TEST_F(ReadKernelFromFile, TextKernelsNoRestorationCanUseAreRefused)
{
    struct Case {
        const char *Name;
        std::string Text;
        std::string Err;
    };
    const std::string NoValues = "the file holds no values.\n";
    const Case Cases[] = {
        {"empty.txt", "", NoValues},
        {"comments.txt", "# a kernel\n\n  # to come\n", NoValues},
        // Sums of the values as written: -4 + 1, 1 - 1, 2 x 3e38 (beyond FLT_MAX, about 3.4e38).
        {"negative.txt", "0 -1 0\n-1 1 -1\n0 -1 0\n", "the values sum to -3; the sum must be positive.\n"},
        {"zero.txt", "1 -1\n", "the values sum to 0; the sum must be positive.\n"},
        {"wide.txt", "3e38 3e38\n", "the values sum to 6e+38, beyond single precision.\n"},
    };
    for (const Case &C : Cases) {
        Dir.Write(C.Name, C.Text);
        ImageObj Kernel = NullImage;
        ASSERT_EQ(ReadKernel(&Kernel, "disk:1"), 1);
        CaptureStderr();
        EXPECT_EQ(ReadKernel(&Kernel, C.Name), 0) << C.Name;
        EXPECT_EQ(GetCapturedStderr(), "Kernel \"" + std::string(C.Name) + "\": " + C.Err) << C.Name;
        EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_UNREADABLE_FILE) << C.Name;
        EXPECT_TRUE(IsEmpty(Kernel)) << C.Name;
    }
    // Values that are no decimal numbers, or beyond single precision, fail in the reader, which
    // names the line.
    const Case Unreadable[] = {
        {"nan.txt", "0.5 nan\n", "on line 1:\nInvalid number.\n"},
        {"inf.txt", "1\n-inf\n", "on line 2:\nInvalid number.\n"},
        {"hex.txt", "0x1p-1 0.5\n", "on line 1:\nInvalid number.\n"},
        {"huge.txt", "1\n1e39\n", "on line 2:\nNumber too large for single precision.\n"},
    };
    for (const Case &C : Unreadable) {
        Dir.Write(C.Name, C.Text);
        ImageObj Kernel = NullImage;
        CaptureStderr();
        EXPECT_EQ(ReadKernel(&Kernel, C.Name), 0) << C.Name;
        EXPECT_EQ(GetCapturedStderr(), "Error reading \"" + std::string(C.Name) + "\" " + C.Err) << C.Name;
        EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_UNREADABLE_FILE) << C.Name;
        EXPECT_TRUE(IsEmpty(Kernel)) << C.Name;
    }
    // A positive sum, however small, is a kernel, taken as written.
    Dir.Write("small.txt", "1 -0.96875\n");
    ImageObj Kernel = NullImage;
    ASSERT_EQ(ReadKernel(&Kernel, "small.txt"), 1);
    EXPECT_EQ(Kernel.Data[0] + Kernel.Data[1], 0.03125f);
    FreeImageObj(Kernel);
}

TEST_F(ReadKernelFromFile, ANewKernelReplacesTheOld)
{
    ImageObj Kernel = NullImage;
    ASSERT_EQ(ReadKernel(&Kernel, "disk:2"), 1);
    ASSERT_EQ(ReadKernel(&Kernel, "gaussian:0.3"), 1); // the 5 x 5 disk is released (leak check)
    EXPECT_EQ(Kernel.Width, 5);
    CaptureStderr();
    EXPECT_EQ(ReadKernel(&Kernel, "no-such-kernel"), 0);
    GetCapturedStderr();
    EXPECT_TRUE(IsEmpty(Kernel)); // not half-built, and the Gaussian is gone
    EXPECT_EQ(ReadKernel(nullptr, "disk:1"), 0);
}

TEST(KernelRescale, DividesBySumOrRefusesAZeroSum)
{
    float Values[4] = {1, 1, 2, 0};
    ImageObj Image = {Values, 2, 2, 1};
    ASSERT_EQ(KernelRescale(&Image), 1);
    EXPECT_EQ(Values[0], 0.25f);
    EXPECT_EQ(Values[1], 0.25f);
    EXPECT_EQ(Values[2], 0.5f);
    EXPECT_EQ(Values[3], 0.0f);

    float Cancelling[3] = {0.5f, -0.25f, -0.25f};
    float Zeros[2] = {0, 0};
    const ImageObj Refused[] = {{Cancelling, 3, 1, 1}, {Zeros, 2, 1, 1}, {Zeros, 0, 1, 1}, {Zeros, -1, -2, 1}};
    for (ImageObj Bad : Refused) {
        CaptureStderr();
        EXPECT_EQ(KernelRescale(&Bad), 0) << Bad.Width << "x" << Bad.Height;
        EXPECT_EQ(GetCapturedStderr(), "Kernel must have nonzero sum.\n");
    }
    EXPECT_EQ(Cancelling[0], 0.5f); // untouched when refused
}

TEST_F(ReadKernelFromFile, ImageKernelIsRescaledToSumOne)
{
    const std::vector<Rgb> Pixels = {{0, 0, 0}, {255, 255, 255}, {0, 0, 0},
                                     {255, 255, 255}, {255, 255, 255}, {255, 255, 255}};
    Dir.Write("plus.bmp", BmpBytes(3, 2, Pixels));
    ImageObj Kernel = NullImage;
    ASSERT_EQ(ReadKernel(&Kernel, "plus.bmp"), 1);
    ASSERT_EQ(Kernel.Width, 3);
    ASSERT_EQ(Kernel.Height, 2);
    EXPECT_EQ(Kernel.NumChannels, 1);
    const float Expected[6] = {0, 0.25f, 0, 0.25f, 0.25f, 0.25f};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(Kernel.Data[i], Expected[i]) << i;
    FreeImageObj(Kernel);
}

TEST_F(ReadKernelFromFile, BlackImageKernelIsRefused)
{
    Dir.Write("black.bmp", BmpBytes(2, 2, std::vector<Rgb>(4, Rgb{0, 0, 0})));
    ImageObj Kernel = NullImage;
    ASSERT_EQ(ReadKernel(&Kernel, "disk:1"), 1);
    CaptureStderr();
    EXPECT_EQ(ReadKernel(&Kernel, "black.bmp"), 0);
    EXPECT_EQ(GetCapturedStderr(), "Kernel must have nonzero sum.\n");
    EXPECT_TRUE(IsEmpty(Kernel)); // both the disk and the rejected image are released
}

} // namespace
