// The analytic kernels: the disk, the Gaussian, the motion streak, the Airy pattern and the
// Moffat profile. ReadKernel (kernels.cpp) has checked their numbers; here they are drawn.
#include "kernel_shapes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

// Half the diagonal of a pixel: a pixel whose centre lies within r - h of the disk's centre is
// wholly inside the disk, one farther than r + h wholly outside.
constexpr double HALF_DIAGONAL = 0.7071067811865476;
// Partly covered pixels are weighed by sampling an 8 x 8 grid of points inside them.
constexpr int SAMPLES_PER_SIDE = 8;
constexpr float FULL_WEIGHT = SAMPLES_PER_SIDE * SAMPLES_PER_SIDE;

// The largest half-width whose side 2R + 1 is an int. A larger one, or a NaN, cannot be
// allocated at all and goes the way of a failed allocation.
constexpr double MAX_HALF_WIDTH = (INT_MAX - 1) / 2;

} // namespace

bool AllocKernel(ImageObj *Kernel, double HalfWidth, int64_t *R)
{
    if (!(HalfWidth >= 0 && HalfWidth <= MAX_HALF_WIDTH))
        return false;
    *R = (int64_t)HalfWidth;
    const int Side = (int)(2 * *R + 1);
    return AllocImageObj(Kernel, Side, Side, 1) != 0;
}

void NormaliseKernel(ImageObj *Kernel, double Sum)
{
    const int64_t n = (int64_t)Kernel->Width * Kernel->Height;
    for (int64_t i = 0; i < n; i++)
        Kernel->Data[i] = (float)((double)Kernel->Data[i] / Sum);
}

namespace {

// The number of the 64 sample points of the pixel at offset (x, y) that lie in the disk.
float DiskWeight(int64_t x, int64_t y, double r)
{
    const double d2 = (double)(x * x + y * y);
    const double Inner = r - HALF_DIAGONAL;
    const double Outer = r + HALF_DIAGONAL;
    if (d2 <= Inner * Inner)
        return FULL_WEIGHT;
    if (d2 > Outer * Outer)
        return 0;
    int Count = 0;
    for (int j = 0; j < SAMPLES_PER_SIDE; j++) {
        const double dy = (double)y + (-0.4375 + 0.125 * j);
        for (int i = 0; i < SAMPLES_PER_SIDE; i++) {
            const double dx = (double)x + (-0.4375 + 0.125 * i);
            if (dx * dx + dy * dy <= r * r)
                Count++;
        }
    }
    return (float)Count;
}

} // namespace

bool MakeDisk(ImageObj *Kernel, float Radius)
{
    const double r = Radius;
    int64_t R;
    if (!AllocKernel(Kernel, std::ceil(r - 0.5), &R))
        return false;
    if (Radius <= 0.5f) {
        Kernel->Data[0] = 1.0f;
        return true;
    }
    FillAndNormalise(Kernel, R, [r](int64_t x, int64_t y) { return DiskWeight(x, y, r); });
    return true;
}

bool MakeGaussian(ImageObj *Kernel, float Sigma)
{
    int64_t R;
    if (!AllocKernel(Kernel, std::ceil(4.0f * Sigma), &R))
        return false;
    if (Sigma == 0) {
        Kernel->Data[0] = 1.0f;
        return true;
    }
    const double s = ((double)Sigma + Sigma) * Sigma;
    FillAndNormalise(Kernel, R, [s](int64_t x, int64_t y) {
        return (float)std::exp((double)(-(x * x + y * y)) / s);
    });
    return true;
}

namespace {

constexpr double RADIANS_PER_DEGREE = 3.14159265358979323846 / 180;

// cos and sin of an angle in degrees, exact at the multiples of 90 degrees: a horizontal or
// vertical streak then lies on one row or column exactly, and its kernel is mirror-symmetric
// (which the engine solves with DCTs). A streak and its reverse are one streak, so only the
// angle modulo 180 counts; the reductions are exact (fmod always, the differences with 180 and
// 90 by Sterbenz's lemma), so that 30 and -150 degrees give the same bits.
void DegreesCosSin(double Degrees, double *Cos, double *Sin)
{
    double a = std::fmod(Degrees, 180.0);
    if (a > 90)
        a -= 180;
    else if (a < -90)
        a += 180;
    if (a > 45) {
        const double Rest = (90 - a) * RADIANS_PER_DEGREE;
        *Cos = std::sin(Rest);
        *Sin = std::cos(Rest);
    } else if (a < -45) {
        const double Rest = (a + 90) * RADIANS_PER_DEGREE;
        *Cos = std::sin(Rest);
        *Sin = -std::cos(Rest);
    } else {
        *Cos = std::cos(a * RADIANS_PER_DEGREE);
        *Sin = std::sin(a * RADIANS_PER_DEGREE);
    }
}

// The tent filter's share of the light of a point at coordinate t * u that goes to the pixel
// after Floor, the point's floor (the pixel at Floor gets the rest), held to 0..1 against
// rounding at the ends of a piece.
double Share(double t, double u, int64_t Floor)
{
    return std::clamp(t * u - (double)Floor, 0.0, 1.0);
}

// Adds the light of the streak's piece from T0 to T1 (distances from the centre along the unit
// direction Ux, Uy) to the four pixels around it, the tent filter's shares integrated exactly:
// no coordinate crosses an integer within the piece, so each share is linear in t there, each
// pixel's product of two shares quadratic, and Simpson's rule exact.
void AddPiece(float *Data, int64_t R, double T0, double T1, double Ux, double Uy)
{
    const double Tm = 0.5 * (T0 + T1);
    const int64_t Ix = (int64_t)std::floor(Tm * Ux), Iy = (int64_t)std::floor(Tm * Uy);
    const double T[3] = {T0, Tm, T1}, Weight[3] = {1, 4, 1};
    double Light[2][2] = {{0, 0}, {0, 0}}; // [row Iy + j][column Ix + i]
    for (int k = 0; k < 3; k++) {
        const double Fx = Share(T[k], Ux, Ix), Fy = Share(T[k], Uy, Iy);
        Light[0][0] += Weight[k] * (1 - Fx) * (1 - Fy);
        Light[0][1] += Weight[k] * Fx * (1 - Fy);
        Light[1][0] += Weight[k] * (1 - Fx) * Fy;
        Light[1][1] += Weight[k] * Fx * Fy;
    }
    const int64_t Side = 2 * R + 1;
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 2; i++) {
            const int64_t x = Ix + i, y = Iy + j;
            // A pixel past the kernel's edge gets a share of zero (a piece ending exactly on
            // the integer before it).
            if (x >= -R && x <= R && y >= -R && y <= R)
                Data[(x + R) + Side * (y + R)] += (float)(Light[j][i] * (T1 - T0) / 6);
        }
}

} // namespace

// The streak is the segment of uniform light filtered by the separable tent (the bilinear
// splat: a point's light goes to the four pixels around it, each share falling linearly with the
// distance), integrated exactly along the segment. The tent moves no light off a point's
// position, so the kernel's centroid is the segment's centre, and it adds a known spread: a
// point at fraction f between two pixels is spread by f (1 - f) in squared pixels along that
// axis, 1/6 on average along a coordinate that runs over whole pixels. The kernel is also
// continuous in the length and the angle, where one drawn from the pixels a thin line crosses
// would jump. Only the half from the centre is integrated; the other is its point reflection,
// added so that the kernel is exactly point-symmetric.
bool MakeMotion(ImageObj *Kernel, double Length, double Degrees)
{
    double Cos, Sin;
    DegreesCosSin(Degrees, &Cos, &Sin);
    // Rows run downwards: a positive angle goes up to the right.
    const double Ux = Cos, Uy = -Sin;
    const double Half = 0.5 * Length;
    int64_t R;
    if (!AllocKernel(Kernel, std::ceil(Half * std::max(std::fabs(Ux), std::fabs(Uy))), &R))
        return false;
    const int64_t n = (2 * R + 1) * (2 * R + 1);
    std::fill(Kernel->Data, Kernel->Data + n, 0.0f);
    if (R == 0) { // length 0
        Kernel->Data[0] = 1.0f;
        return true;
    }
    // The pieces end where a coordinate crosses an integer, or at the end of the half.
    const double Ax = std::fabs(Ux), Ay = std::fabs(Uy);
    int64_t Kx = 1, Ky = 1;
    double NextX = Ax > 0 ? 1 / Ax : INFINITY, NextY = Ay > 0 ? 1 / Ay : INFINITY;
    for (double T0 = 0; T0 < Half;) {
        const double T1 = std::min({NextX, NextY, Half});
        if (T1 > T0)
            AddPiece(Kernel->Data, R, T0, T1, Ux, Uy);
        if (T1 == NextX)
            NextX = (double)++Kx / Ax;
        if (T1 == NextY)
            NextY = (double)++Ky / Ay;
        T0 = T1;
    }
    // The reflection through the centre maps value i to n - 1 - i; the centre is its own.
    double Sum = 0;
    for (int64_t i = 0; i < n / 2; i++) {
        const float Both = Kernel->Data[i] + Kernel->Data[n - 1 - i];
        Kernel->Data[i] = Kernel->Data[n - 1 - i] = Both;
        Sum += 2.0 * Both;
    }
    Kernel->Data[n / 2] *= 2;
    Sum += Kernel->Data[n / 2];
    NormaliseKernel(Kernel, Sum);
    return true;
}

namespace {

// Each pixel's value is the mean of the profile over a grid of S x S points of the pixel, S
// chosen so that the mean's error, about 1/(24 S^2) of the profile's Laplacian, stays near
// 1e-4 of the peak: what a small radius needs to come out right. Fewer than 2 would be no mean
// at all; more than 128 is spent only on patterns within a few pixels.
constexpr double MEAN_TOLERANCE = 1e-4;
constexpr int MIN_SAMPLES_PER_SIDE = 2;
constexpr int MAX_SAMPLES_PER_SIDE = 128;

int SamplesPerSide(double Laplacian)
{
    const double S = std::ceil(std::sqrt(std::fabs(Laplacian) / (24 * MEAN_TOLERANCE)));
    return (int)std::clamp(S, (double)MIN_SAMPLES_PER_SIDE, (double)MAX_SAMPLES_PER_SIDE);
}

// The mean of Profile(rho^2) over S x S points of the pixel at offset (a, b), each point beyond
// the cut (rho^2 > CutSquared) counting as zero.
template <typename ProfileFun>
double PixelMean(int64_t a, int64_t b, int S, double CutSquared, ProfileFun Profile)
{
    double Total = 0;
    for (int j = 0; j < S; j++) {
        const double y = (double)b + ((j + 0.5) / S - 0.5);
        for (int i = 0; i < S; i++) {
            const double x = (double)a + ((i + 0.5) / S - 0.5);
            const double Rho2 = x * x + y * y;
            if (Rho2 <= CutSquared)
                Total += Profile(Rho2);
        }
    }
    return Total / ((double)S * S);
}

// The square of the distance from the centre to the nearest point of the pixel at (a, b).
double NearestSquared(int64_t a, int64_t b)
{
    const double Da = std::max(0.0, (double)a - 0.5), Db = std::max(0.0, (double)b - 0.5);
    return Da * Da + Db * Db;
}

// A kernel that depends on the distance from the centre alone, cut at Cut pixels from it. Each
// value is Mean(a, b) for the pixel's offsets folded to a >= b >= 0, computed once for the
// (up to) eight pixels that share it: an eighth of the work, and a kernel exactly symmetric
// under both mirrors and the transpose (which the engine solves with DCTs). A cut within the
// centre pixel gives the identity.
template <typename MeanFun> bool MakeRadial(ImageObj *Kernel, double Cut, MeanFun Mean)
{
    int64_t R;
    if (!AllocKernel(Kernel, std::ceil(Cut - 0.5), &R))
        return false;
    if (R == 0) {
        Kernel->Data[0] = 1.0f;
        return true;
    }
    float *Octant = static_cast<float *>(malloc(sizeof(float) * (size_t)((R + 1) * (R + 2) / 2)));
    if (!Octant) {
        FreeImageObj(*Kernel);
        *Kernel = NullImage;
        return false;
    }
    const double CutSquared = Cut * Cut;
    for (int64_t a = 0; a <= R; a++)
        for (int64_t b = 0; b <= a; b++)
            Octant[a * (a + 1) / 2 + b] =
                NearestSquared(a, b) > CutSquared ? 0.0f : (float)Mean(a, b, CutSquared);
    FillAndNormalise(Kernel, R, [Octant](int64_t x, int64_t y) {
        const int64_t Ax = std::llabs(x), Ay = std::llabs(y);
        const int64_t a = std::max(Ax, Ay), b = std::min(Ax, Ay);
        return Octant[a * (a + 1) / 2 + b];
    });
    free(Octant);
    return true;
}

// The first and the tenth zero of J1: the first dark ring and the cut.
constexpr double FIRST_DARK_RING = 3.8317059702075125;
constexpr double TENTH_DARK_RING = 32.189679910974404;

// The Moffat profile is cut where it falls below this fraction of its peak.
constexpr double MOFFAT_CUT_FRACTION = 1e-4;

} // namespace

// (2 J1(x) / x)^2 with x = k rho, the first dark ring at Radius. Cut at the tenth dark ring, where
// the pattern and its slope are zero (no edge), and within which it holds 98% of its light
// (1 - J0(x)^2 there): the tail falls only as rho^-3, and more rings would widen the kernel for
// little. The Laplacian is largest at the centre, -k^2: one count of sub-samples for all pixels.
bool MakeAiry(ImageObj *Kernel, double Radius)
{
    if (Radius == 0)
        return MakeRadial(Kernel, 0, [](int64_t, int64_t, double) { return 1.0; });
    const double k = FIRST_DARK_RING / Radius;
    const int S = SamplesPerSide(k * k);
    auto Airy = [k](double Rho2) {
        const double x = k * std::sqrt(Rho2);
        if (x == 0)
            return 1.0;
        const double Amplitude = 2 * std::cyl_bessel_j(1.0, x) / x;
        return Amplitude * Amplitude;
    };
    return MakeRadial(Kernel, Radius * (TENTH_DARK_RING / FIRST_DARK_RING),
                      [S, Airy](int64_t a, int64_t b, double CutSquared) {
                          return PixelMean(a, b, S, CutSquared, Airy);
                      });
}

// (1 + (rho / alpha)^2)^-beta, alpha = FWHM / (2 sqrt(2^(1/beta) - 1)), cut where it falls below
// MOFFAT_CUT_FRACTION of its peak, rho = alpha sqrt(fraction^(-1/beta) - 1), or at the largest
// half-width when that is nearer. The light beyond the cut is fraction^(1 - 1/beta) of the
// whole: 0.4% for beta 2.5, 4.6% for 1.5; as beta nears 1 most of it lies in a tail no kernel
// holds. Its Laplacian is at most (4 beta^2 / alpha^2) (1 + (rho / alpha)^2)^-(beta + 1), so the
// pixels of the tail, which are most of them, take few sub-samples.
bool MakeMoffat(ImageObj *Kernel, double Fwhm, double Beta)
{
    if (Fwhm == 0)
        return MakeRadial(Kernel, 0, [](int64_t, int64_t, double) { return 1.0; });
    const double Alpha = Fwhm / (2 * std::sqrt(std::expm1(std::log(2.0) / Beta)));
    const double OwnCut = Alpha * std::sqrt(std::expm1(-std::log(MOFFAT_CUT_FRACTION) / Beta));
    const double InvAlpha2 = 1 / (Alpha * Alpha);
    // (1 + u)^-p as exp(-p log1p(u)), accurate for the small u near the centre.
    auto Power = [InvAlpha2](double Rho2, double p) {
        return std::exp(-p * std::log1p(Rho2 * InvAlpha2));
    };
    auto Moffat = [Beta, Power](double Rho2) { return Power(Rho2, Beta); };
    auto Mean = [Beta, InvAlpha2, Power, Moffat](int64_t a, int64_t b, double CutSquared) {
        const double Laplacian = 4 * Beta * Beta * InvAlpha2 * Power(NearestSquared(a, b), Beta + 1);
        return PixelMean(a, b, SamplesPerSide(Laplacian), CutSquared, Moffat);
    };
    return MakeRadial(Kernel, std::min(OwnCut, MAX_KERNEL_HALF_WIDTH + 0.5), Mean);
}
