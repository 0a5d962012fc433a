#include "kernels.h"
#include "status.h"
#include "vesk.h"

#include "bmp_fixture.h"
#include "mirror_blur.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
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

// ---------------------------------------------------------------------------------------------
// The motion streak, the Airy pattern and the Moffat profile, each held against formulas of its
// own computed here.

// A kernel read for a test, released when it goes out of scope.
struct ReadShape {
    ImageObj K = NullImage;
    int R = 0;
    explicit ReadShape(const char *Text)
    {
        if (ReadKernel(&K, Text) == 1)
            R = K.Width / 2;
    }
    ~ReadShape() { FreeImageObj(K); }
    ReadShape(const ReadShape &) = delete;
    ReadShape &operator=(const ReadShape &) = delete;
    // The value at offset (x, y) from the centre, y counted down the rows.
    double At(int x, int y) const { return K.Data[(x + R) + K.Width * (y + R)]; }
};

// The kernel's sum, first moments and second moments about the centre pixel, y down the rows.
struct Moments {
    double Sum = 0, X = 0, Y = 0, XX = 0, XY = 0, YY = 0;
};

Moments MomentsOf(const ReadShape &S)
{
    Moments M;
    for (int y = -S.R; y <= S.R; y++)
        for (int x = -S.R; x <= S.R; x++) {
            const double v = S.At(x, y);
            M.Sum += v;
            M.X += v * x;
            M.Y += v * y;
            M.XX += v * x * x;
            M.XY += v * x * y;
            M.YY += v * y * y;
        }
    return M;
}

constexpr double PI = 3.14159265358979323846;

TEST(ReadKernel, NewShapesOfNoExtentAreTheIdentity)
{
    // Airy radius 0.05: the tenth dark ring, 8.4 times the radius out, lies within the centre
    // pixel; so does the Moffat profile's cut for FWHM 0.01 (6.2 alpha, alpha about the FWHM).
    for (const char *Text : {"motion:0,0", "Motion:0,-77.5", "motion:-0,1e300", "airy:0", "Airy:0.05",
                             "moffat:0,2.5", "Moffat:0.01,2.5", "moffat:0,100"}) {
        ReadShape S(Text);
        ASSERT_NE(S.K.Data, nullptr) << Text;
        EXPECT_EQ(S.K.Width, 1) << Text;
        EXPECT_EQ(S.K.Height, 1) << Text;
        EXPECT_EQ(S.K.NumChannels, 1) << Text;
        EXPECT_EQ(S.K.Data[0], 1.0f) << Text;
    }
}

// What every analytic kernel is: one channel, square with an odd side, nonnegative, of unit sum
// and centroid at the centre; the streak exactly point-symmetric, and mirror-symmetric when it is
// horizontal or vertical (which the engine solves with DCTs); the Airy pattern and the Moffat
// profile exactly symmetric under both mirrors and the transpose.
TEST(ReadKernel, NewShapesAreNormalisedCentredAndSymmetric)
{
    struct Case {
        const char *Text;
        bool Mirrors, Transpose;
    };
    const Case Cases[] = {
        {"motion:9,30", false, false},    {"Motion:15.5,-30", false, false}, {"motion:0.5,10", false, false},
        {"motion:40,123", false, false},  {"motion:2000,33", false, false},  {"motion:1,0", true, false},
        {"motion:12.3,90", true, false},  {"motion:7,-180", true, false},    {"airy:0.3", true, true},
        {"airy:1", true, true},           {"Airy:3.7", true, true},          {"moffat:0.1,1.5", true, true},
        {"moffat:4,2.5", true, true},     {"Moffat:1,1.01", true, true},     {"moffat:7,100", true, true},
    };
    for (const Case &C : Cases) {
        ReadShape S(C.Text);
        ASSERT_NE(S.K.Data, nullptr) << C.Text;
        ASSERT_EQ(S.K.Width, S.K.Height) << C.Text;
        ASSERT_EQ(S.K.Width % 2, 1) << C.Text;
        ASSERT_GT(S.K.Width, 1) << C.Text;
        EXPECT_EQ(S.K.NumChannels, 1) << C.Text;
        const int n = S.K.Width * S.K.Height;
        EXPECT_EQ(std::count_if(S.K.Data, S.K.Data + n, [](float v) { return !(v >= 0); }), 0) << C.Text;
        const Moments M = MomentsOf(S);
        EXPECT_NEAR(M.Sum, 1.0, SumTolerance(n)) << C.Text;
        EXPECT_NEAR(M.X, 0, 1e-12 * n) << C.Text;
        EXPECT_NEAR(M.Y, 0, 1e-12 * n) << C.Text;
        EXPECT_EQ(VeskKernelIsDctSuitable(S.K.Data, S.K.Width, S.K.Height), C.Mirrors ? 1 : 0) << C.Text;
        for (int y = -S.R; y <= S.R; y++)
            for (int x = -S.R; x <= S.R; x++) {
                ASSERT_EQ(S.At(x, y), S.At(-x, -y)) << C.Text << " at " << x << "," << y;
                if (C.Mirrors) {
                    ASSERT_EQ(S.At(x, y), S.At(-x, y)) << C.Text << " at " << x << "," << y;
                }
                if (C.Transpose) {
                    ASSERT_EQ(S.At(x, y), S.At(y, x)) << C.Text << " at " << x << "," << y;
                }
            }
    }
}

// The tent filter shares a point's light at coordinate x between the pixels floor(x) and
// floor(x) + 1 as 1 - f and f, f = x - floor(x): the mean stays x, and the second moment becomes
// (1 - f) floor(x)^2 + f (floor(x) + 1)^2 = x^2 + f (1 - f). The shares along x and along y are
// independent, so the streak's kernel has the covariance of the uniform segment of length L,
// (L^2 / 12) u u^T, plus diag(Sx, Sy), the means of f (1 - f) along the segment's x and y
// coordinates: 1/6 over whole pixels, 0 along a coordinate that stays on a pixel's centre.
double MeanTentSpread(double Length, double u)
{
    const int n = 200000; // midpoint rule
    double Total = 0;
    for (int i = 0; i < n; i++) {
        const double x = ((i + 0.5) / n - 0.5) * Length * u;
        const double f = x - std::floor(x);
        Total += f * (1 - f);
    }
    return Total / n;
}

TEST(ReadKernel, MotionStreakHasTheSegmentsLengthCentreAndDirection)
{
    struct Case {
        double Length, Degrees;
    };
    const Case Cases[] = {{9, 0},  {9, 90},  {9, 45},   {9, 30},    {9, -30},     {9, 180},
                          {12, 0}, {15.5, 30}, {40, 120}, {25, -100}, {31.4, 1e6}, {60, 7.5}};
    for (const Case &C : Cases) {
        const std::string Text = "motion:" + std::to_string(C.Length) + "," + std::to_string(C.Degrees);
        ReadShape S(Text.c_str());
        ASSERT_NE(S.K.Data, nullptr) << Text;
        const double Radians = C.Degrees * PI / 180;
        // Rows run downwards, and a positive angle goes up to the right.
        const double Ux = std::cos(Radians), Uy = -std::sin(Radians);
        // The streak reaches max(|Ux|, |Uy|) L/2 from the centre along an axis, and the tent on to
        // the next whole pixel (less a hair, for the last bits of cos and sin).
        const double Reach = std::max(std::fabs(Ux), std::fabs(Uy)) * C.Length / 2;
        EXPECT_EQ(S.R, (int)std::ceil(Reach - 1e-9)) << Text;

        const Moments M = MomentsOf(S);
        const double Var = C.Length * C.Length / 12;
        const double Sx = MeanTentSpread(C.Length, Ux), Sy = MeanTentSpread(C.Length, Uy);
        const double Tolerance = 1e-6 * (1 + Var);
        EXPECT_NEAR(M.XX, Var * Ux * Ux + Sx, Tolerance) << Text;
        EXPECT_NEAR(M.XY, Var * Ux * Uy, Tolerance) << Text;
        EXPECT_NEAR(M.YY, Var * Uy * Uy + Sy, Tolerance) << Text;
        // The length, from the variance along the streak: L^2 / 12 and the tent's spread, 1/6 but
        // for the part of a pixel at the ends. Along a coordinate that spans 2A, f (1 - f) - 1/6
        // integrates to 0 over each whole pixel and to at most 0.016 in magnitude over a part, so
        // the mean spread strays from 1/6 by at most 0.032 / (2A): by 0.032 (|Ux| + |Uy|) / L
        // along the streak, and the length by 6 / L times that.
        const double Along = M.XX * Ux * Ux + 2 * M.XY * Ux * Uy + M.YY * Uy * Uy;
        EXPECT_NEAR(std::sqrt(12 * (Along - 1.0 / 6)), C.Length, 0.28 / (C.Length * C.Length)) << Text;
        // The principal axis of the second moments is the streak's direction. The difference of
        // the two spreads turns it, by (Sx - Sy) |Ux Uy| / (L^2 / 12) radians at most: with the
        // bound above, 0.55 / L^3.
        const double Axis = 0.5 * std::atan2(2 * M.XY, M.XX - M.YY) * 180 / PI;
        EXPECT_NEAR(std::remainder(Axis + C.Degrees, 180.0), 0, 0.55 / std::pow(C.Length, 3) * 180 / PI)
            << Text;
    }
    // A streak and its reverse are one streak, to the bit.
    const std::pair<const char *, const char *> Same[] = {
        {"motion:9,0", "motion:9,180"}, {"motion:9,30", "motion:9,-150"}, {"motion:7,90", "motion:7,-90"},
        {"motion:5,45", "motion:5,405"}};
    for (const auto &Pair : Same) {
        ReadShape A(Pair.first), B(Pair.second);
        ASSERT_EQ(A.K.Width, B.K.Width) << Pair.second;
        EXPECT_EQ(std::vector<float>(A.K.Data, A.K.Data + A.K.Width * A.K.Width),
                  std::vector<float>(B.K.Data, B.K.Data + B.K.Width * B.K.Width))
            << Pair.second;
    }
}

// J1 by its integral (1/pi) Int_0^pi cos(t - x sin t) dt; the integrand is smooth and periodic
// (its continuation to 2 pi mirrors it), so the midpoint rule converges at once.
double BesselJ1(double x)
{
    const int n = 200;
    double Total = 0;
    for (int i = 0; i < n; i++) {
        const double t = (i + 0.5) * PI / n;
        Total += std::cos(t - x * std::sin(t));
    }
    return Total / n;
}

// The zero of J1 between Low and High, by bisection.
double BesselJ1Zero(double Low, double High)
{
    const bool Rising = BesselJ1(Low) < 0;
    for (int i = 0; i < 60; i++) {
        const double Mid = 0.5 * (Low + High);
        (BesselJ1(Mid) < 0) == Rising ? Low = Mid : High = Mid;
    }
    return 0.5 * (Low + High);
}

// The mean of Profile(rho) over an n x n grid of points of the pixel at (x, y).
template <typename Fun> double PixelAverage(int x, int y, int n, Fun Profile)
{
    double Total = 0;
    for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++)
            Total += Profile(std::hypot(x + (i + 0.5) / n - 0.5, y + (j + 0.5) / n - 0.5));
    return Total / ((double)n * n);
}

TEST(ReadKernel, AiryPatternFollowsBesselsJ1)
{
    const double FirstZero = BesselJ1Zero(3, 4.5), TenthZero = BesselJ1Zero(31.5, 32.5);
    ASSERT_NEAR(FirstZero, 3.8317, 1e-4); // the quadrature's zeros, against the textbook's
    ASSERT_NEAR(TenthZero, 32.1897, 1e-4);
    struct Case {
        const char *Text;
        double Radius;
        int Samples; // the reference's own sub-samples per side
        std::vector<std::pair<int, int>> Pixels;
    };
    const Case Cases[] = {
        // Large enough that the pixel means barely differ from the pattern's values.
        {"airy:20", 20, 6, {{5, 0}, {10, 3}, {14, 14}, {20, 0}, {26, 1}, {30, 0}, {60, 45}}},
        // Small: each pixel's mean matters.
        {"Airy:1.5", 1.5, 64, {{1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 2}, {5, 0}}},
    };
    for (const Case &C : Cases) {
        ReadShape S(C.Text);
        ASSERT_NE(S.K.Data, nullptr) << C.Text;
        // Cut at the tenth dark ring: the pixels out to it along the axes, and none beyond.
        EXPECT_EQ(S.R, (int)std::ceil(C.Radius * TenthZero / FirstZero - 0.5)) << C.Text;
        EXPECT_EQ(S.At(S.R, S.R), 0.0) << C.Text;
        const double k = FirstZero / C.Radius;
        auto Airy = [k](double Rho) {
            const double x = k * Rho;
            return x == 0 ? 1.0 : std::pow(2 * BesselJ1(x) / x, 2);
        };
        const double Centre = PixelAverage(0, 0, C.Samples, Airy);
        for (const auto &P : C.Pixels)
            EXPECT_NEAR(S.At(P.first, P.second) / S.At(0, 0),
                        PixelAverage(P.first, P.second, C.Samples, Airy) / Centre, 3e-4)
                << C.Text << " at " << P.first << "," << P.second;
    }
    // The first dark ring at the radius: along a row, the darkest pixel between the centre and
    // the first bright ring is the one at the radius. Its mean is what the ring leaves there:
    // near the ring 2 J1(x) / x is A' (x - x1), and x - x1 = k (rho - 6) spreads over the pixel
    // with a mean square of k^2 / 12.
    ReadShape S("airy:6");
    int Darkest = 1;
    for (int x = 1; x <= 8; x++)
        if (S.At(x, 0) < S.At(Darkest, 0))
            Darkest = x;
    EXPECT_EQ(Darkest, 6);
    const double k = FirstZero / 6, h = 1e-5;
    auto Amplitude = [](double x) { return x == 0 ? 1.0 : 2 * BesselJ1(x) / x; };
    const double Slope = (Amplitude(FirstZero + h) - Amplitude(FirstZero - h)) / (2 * h);
    const double Dark = Slope * Slope * k * k / 12;
    auto Airy = [k, Amplitude](double Rho) { return std::pow(Amplitude(k * Rho), 2); };
    EXPECT_NEAR(S.At(6, 0) / S.At(0, 0), Dark / PixelAverage(0, 0, 16, Airy), 0.05 * Dark);
}

TEST(ReadKernel, MoffatProfileHasItsHalfMaximumAtHalfTheFwhm)
{
    struct Case {
        const char *Text;
        double Fwhm, Beta;
        int Samples; // the reference's own sub-samples per side
        std::vector<std::pair<int, int>> Pixels;
    };
    const Case Cases[] = {
        // Large: the half maximum where the FWHM says, within what pixel means change.
        {"moffat:40,2.5", 40, 2.5, 6, {{3, 2}, {12, 5}, {40, 0}, {70, 70}}},
        {"Moffat:30,4.765", 30, 4.765, 6, {{3, 2}, {12, 5}, {30, 10}, {50, 0}}},
        {"moffat:24,1.5", 24, 1.5, 6, {{3, 2}, {12, 5}, {50, 50}, {150, 0}}},
        // Small: each pixel's mean matters.
        {"moffat:2,3", 2, 3, 64, {{1, 0}, {1, 1}, {2, 0}, {3, 2}, {7, 0}}},
        {"moffat:1.3,1.2", 1.3, 1.2, 64, {{1, 0}, {1, 1}, {3, 2}, {12, 5}, {25, 0}}},
    };
    for (const Case &C : Cases) {
        ReadShape S(C.Text);
        ASSERT_NE(S.K.Data, nullptr) << C.Text;
        const double Alpha = C.Fwhm / (2 * std::sqrt(std::pow(2, 1 / C.Beta) - 1));
        auto Moffat = [&](double Rho) { return std::pow(1 + Rho * Rho / (Alpha * Alpha), -C.Beta); };
        // Cut where the profile falls below 1e-4 of its peak.
        const double Cut = Alpha * std::sqrt(std::pow(1e-4, -1 / C.Beta) - 1);
        EXPECT_EQ(S.R, (int)std::ceil(Cut - 0.5)) << C.Text;
        EXPECT_EQ(S.At(S.R, S.R), 0.0) << C.Text;
        if (C.Fwhm >= 20) {
            // A pixel's mean differs from the profile's value at its centre by about 1/24 of the
            // Laplacian, at most 4 beta / alpha^2 in magnitude: so may the half maximum's pixel,
            // and the centre's.
            const int Half = (int)(C.Fwhm / 2);
            const double Averaging = 2 * 4 * C.Beta / (24 * Alpha * Alpha);
            EXPECT_NEAR(S.At(Half, 0) / S.At(0, 0), 0.5, Averaging) << C.Text;
            EXPECT_NEAR(S.At(0, -Half) / S.At(0, 0), 0.5, Averaging) << C.Text;
        }
        const double Centre = PixelAverage(0, 0, C.Samples, Moffat);
        for (const auto &P : C.Pixels)
            EXPECT_NEAR(S.At(P.first, P.second) / S.At(0, 0),
                        PixelAverage(P.first, P.second, C.Samples, Moffat) / Centre, 3e-4)
                << C.Text << " at " << P.first << "," << P.second;
    }
}

// The largest numbers build kernels of at most 2001 x 2001 values: the streak over its length
// and the tent's pixel, the Airy pattern to its tenth dark ring, the Moffat profile to its cut or
// to 1000 pixels.
TEST(ReadKernel, NewShapesAtTheirLimits)
{
    const double Ring10 = 32.189679910974404 / 3.8317059702075125;
    struct Case {
        const char *Text;
        int Side;
    };
    const Case Cases[] = {
        {"motion:2000,0", 2001},
        {"motion:2000,-45", 2 * (int)std::ceil(1000 * std::sqrt(0.5)) + 1},
        {"airy:100", 2 * (int)std::ceil(100 * Ring10 - 0.5) + 1},
        {"moffat:30,1.01", 2001},
        {"moffat:500,100", 2 * (int)std::ceil(500 / (2 * std::sqrt(std::pow(2, 0.01) - 1)) *
                                               std::sqrt(std::pow(1e4, 0.01) - 1) - 0.5) + 1},
    };
    for (const Case &C : Cases) {
        ReadShape S(C.Text);
        ASSERT_NE(S.K.Data, nullptr) << C.Text;
        EXPECT_EQ(S.K.Width, C.Side) << C.Text;
        EXPECT_EQ(S.K.Height, C.Side) << C.Text;
        EXPECT_NEAR(MomentsOf(S).Sum, 1.0, SumTolerance(C.Side * C.Side)) << C.Text;
    }
}

// Edges, flat regions and a disk on 0.1 .. 0.9.
std::vector<float> SharpPicture(int W, int H)
{
    std::vector<float> Out((size_t)W * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            float v = 0.2f + 0.3f * x / W;
            if (x > W / 6 && x < W / 2 && y > H / 5 && y < 3 * H / 4)
                v = 0.8f;
            const float dx = x - 0.7f * W, dy = y - 0.6f * H;
            if (dx * dx + dy * dy < 0.04f * W * W)
                v = 0.1f;
            if (y > 0.8f * H && (x / 4) % 2)
                v = 0.9f;
            Out[x + (size_t)W * y] = v;
        }
    return Out;
}

double Psnr(const std::vector<float> &A, const std::vector<float> &B)
{
    double Sum = 0;
    for (size_t i = 0; i < A.size(); i++)
        Sum += ((double)A[i] - B[i]) * ((double)A[i] - B[i]);
    return 10 * std::log10(A.size() / Sum);
}

// Restores the picture f with the kernel of Text; the PSNR of the result against Sharp.
double RestoredPsnr(const char *Text, const std::vector<float> &f, const std::vector<float> &Sharp, int W,
                    int H)
{
    ReadShape S(Text);
    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, S.K.Data, S.K.Width, S.K.Height);
    VeskSetLambda(&Opt, 1000);
    VeskSetPlotFun(&Opt, nullptr, nullptr);
    std::vector<float> u = f;
    EXPECT_GE(TvRestore(u.data(), f.data(), W, H, 1, &Opt), 1) << Text;
    return Psnr(u, Sharp);
}

// A picture smeared by a streak of the test's own drawing (1000 points along the segment, each
// split bilinearly among its four pixels) and rounded to 8 bits, as a file would hold it, comes
// back much sharper restored with motion:9,30; with the streak's mirror image, -30 degrees, it
// does not.
TEST(ReadKernel, MotionKernelRestoresAStreakedPicture)
{
    const double Length = 9, Radians = 30 * PI / 180;
    const int w = 11, Points = 1000;
    std::vector<float> Streak(w * w, 0.0f);
    for (int i = 0; i < Points; i++) {
        const double t = ((i + 0.5) / Points - 0.5) * Length;
        const double px = t * std::cos(Radians), py = -t * std::sin(Radians); // rows run down
        const int x = (int)std::floor(px), y = (int)std::floor(py);
        const double fx = px - x, fy = py - y;
        for (int dy = 0; dy < 2; dy++)
            for (int dx = 0; dx < 2; dx++)
                Streak[(x + dx + w / 2) + w * (y + dy + w / 2)] +=
                    (float)((dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) / Points);
    }
    const int W = 64, H = 64;
    const std::vector<float> Sharp = SharpPicture(W, H);
    std::vector<float> Blurred = BlurMirrored(Sharp, W, H, 1, Streak, w, w);
    for (float &v : Blurred)
        v = std::round(v * 255) / 255;

    const double Before = Psnr(Blurred, Sharp);
    const double After = RestoredPsnr("motion:9,30", Blurred, Sharp, W, H);
    const double Mirrored = RestoredPsnr("motion:9,-30", Blurred, Sharp, W, H);
    // Observed: 17.5 dB blurred, 22.3 dB restored (a gain of 4.8 dB), 15.7 dB with the mirror
    // image.
    EXPECT_GT(After - Before, 3) << Before << " dB blurred, " << After << " dB restored";
    EXPECT_GT(After - Mirrored, 3) << Mirrored << " dB restored with the mirror image";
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

// Without a file of that name, a motion, Airy or Moffat text whose numbers are no numbers or out
// of range, or which is not written as its form says, is refused with a message that names it.
TEST_F(ReadKernelFromFile, BadShapeTextsAreRefused)
{
    const std::string Motion = "give the length and the angle, as motion:<length>,<angle>.\n",
                      Airy = "give the radius alone, as airy:<radius>.\n",
                      Moffat = "give the FWHM and the beta, as moffat:<fwhm>,<beta>.\n",
                      Length = "the length must be between 0 and 2000.\n",
                      Radius = "the radius must be between 0 and 100.\n",
                      Fwhm = "the FWHM must be between 0 and 500.\n",
                      Beta = "the beta must be greater than 1 and at most 100.\n";
    auto NotNumber = [](const char *What) { return "the " + std::string(What) + " must be a number.\n"; };
    struct Case {
        const char *Text;
        std::string Err;
    };
    const Case Cases[] = {
        // Missing or extra numbers, other separators, units.
        {"motion:9", Motion}, {"Motion:9;30", Motion}, {"motion:9 30", Motion},
        {"motion:9,30,2", Motion}, {"motion:9,30deg", Motion}, {"motion:9,30 ", Motion},
        {"airy:3,1", Airy}, {"airy:3px", Airy},
        {"moffat:4", Moffat}, {"Moffat:4;2.5", Moffat}, {"moffat:4,2.5,1", Moffat},
        // Not numbers: empty, words, inf and nan, hexadecimal, a leading '.'.
        {"motion:", NotNumber("length")}, {"motion:,30", NotNumber("length")},
        {"motion:abc,30", NotNumber("length")}, {"motion:inf,0", NotNumber("length")},
        {"motion:9,", NotNumber("angle")}, {"motion:9,nan", NotNumber("angle")},
        {"motion:9,-inf", NotNumber("angle")}, {"motion:9,0x10", NotNumber("angle")},
        {"airy:", NotNumber("radius")}, {"Airy:nan", NotNumber("radius")}, {"airy:.5", NotNumber("radius")},
        {"moffat:,2.5", NotNumber("FWHM")}, {"moffat:inf,2.5", NotNumber("FWHM")},
        {"moffat:4,", NotNumber("beta")}, {"moffat:4,nan", NotNumber("beta")},
        // Out of range, negatives among them; numbers too large for a double are infinite.
        {"motion:-1,0", Length}, {"motion:-1e-9,0", Length}, {"motion:2000.5,0", Length},
        {"motion:1e400,0", Length}, {"motion:9,1e400", "the angle must be finite.\n"},
        {"motion:9,-1e309", "the angle must be finite.\n"}, {"Airy:-1", Radius}, {"airy:100.01", Radius},
        {"airy:1e400", Radius}, {"moffat:-4,2.5", Fwhm}, {"moffat:501,2.5", Fwhm}, {"moffat:4,1", Beta},
        {"moffat:4,0.5", Beta}, {"moffat:4,-3", Beta}, {"Moffat:4,100.5", Beta}, {"moffat:4,1e400", Beta},
    };
    for (const Case &C : Cases) {
        ImageObj Kernel = NullImage;
        CaptureStderr();
        EXPECT_EQ(ReadKernel(&Kernel, C.Text), 0) << C.Text;
        EXPECT_EQ(GetCapturedStderr(), "Kernel \"" + std::string(C.Text) + "\": " + C.Err) << C.Text;
        EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT) << C.Text;
        EXPECT_TRUE(IsEmpty(Kernel)) << C.Text;
    }
}

// A text that does not read as a kernel names the file of exactly that name where there is one;
// one that reads as a kernel is the kernel, whatever file there is.
TEST_F(ReadKernelFromFile, BadShapeTextsNameFilesThatExist)
{
    for (const char *Name : {"motion:bad", "motion:9", "Motion:9,30,1", "airy:-1", "airy:nan", "moffat:4,1",
                             "moffat:4"}) {
        Dir.Write(Name, "1 2\n3 4.5\n");
        ReadShape S(Name);
        ASSERT_EQ(S.K.Width, 2) << Name;
        ASSERT_EQ(S.K.Height, 2) << Name;
        EXPECT_EQ(std::vector<float>(S.K.Data, S.K.Data + 4), (std::vector<float>{1, 2, 3, 4.5f})) << Name;
    }
    Dir.Write("airy:2", "1 2\n3 4.5\n");
    ReadShape S("airy:2");
    EXPECT_EQ(S.K.Width, 2 * (int)std::ceil(2 * 32.189679910974404 / 3.8317059702075125 - 0.5) + 1);
}

} // namespace
