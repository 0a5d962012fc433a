#include "kernels.h"

#include "basic.h"
#include "numbers.h"

#include <sys/stat.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Names before the colon are looked at only up to this length; longer ones are file names.
constexpr int MAX_NAME_LENGTH = 9;

// Half the diagonal of a pixel: a pixel whose centre lies within r - h of the disk's centre is
// wholly inside the disk, one farther than r + h wholly outside.
constexpr double HALF_DIAGONAL = 0.7071067811865476;
// Partly covered pixels are weighed by sampling an 8 x 8 grid of points inside them.
constexpr int SAMPLES_PER_SIDE = 8;
constexpr float FULL_WEIGHT = SAMPLES_PER_SIDE * SAMPLES_PER_SIDE;

// The largest half-width whose side 2R + 1 is an int. A larger one, or a NaN, cannot be
// allocated at all and goes the way of a failed allocation.
constexpr double MAX_HALF_WIDTH = (INT_MAX - 1) / 2;

enum class Shape { Disk, Gaussian };

// Allocates the (2R+1) x (2R+1) kernel for a half-width computed in floating point.
bool AllocKernel(ImageObj *Kernel, double HalfWidth, int64_t *R)
{
    if (!(HalfWidth >= 0 && HalfWidth <= MAX_HALF_WIDTH))
        return false;
    *R = (int64_t)HalfWidth;
    const int Side = (int)(2 * *R + 1);
    return AllocImageObj(Kernel, Side, Side, 1) != 0;
}

void Normalise(ImageObj *Kernel, double Sum)
{
    const int64_t n = (int64_t)Kernel->Width * Kernel->Height;
    for (int64_t i = 0; i < n; i++)
        Kernel->Data[i] = (float)((double)Kernel->Data[i] / Sum);
}

// Stores Weight(x, y) for the offsets -R..R, rows first, summing the stored values in double,
// then divides by the sum.
template <typename WeightFun> void FillAndNormalise(ImageObj *Kernel, int64_t R, WeightFun Weight)
{
    double Sum = 0;
    float *Value = Kernel->Data;
    for (int64_t y = -R; y <= R; y++)
        for (int64_t x = -R; x <= R; x++) {
            *Value = Weight(x, y);
            Sum += *Value++;
        }
    Normalise(Kernel, Sum);
}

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

// The analytic kernels' largest radius and sigma: both give kernels of up to 2001 x 2001 values.
// A blur wider than that is beyond what deconvolution can undo, and the kernel alone would take
// gigabytes long before the allocation fails.
constexpr double MAX_RADIUS = 1000;
constexpr double MAX_SIGMA = 250;

enum class SpecKind { File, Analytic, Refused };

bool FileExists(const char *Name)
{
    struct stat St;
    return stat(Name, &St) == 0;
}

// Recognises "name:number" for the analytic kernels. A name that is not one of theirs makes the
// whole string a file name; so does a bad number when a file of exactly that name exists (the
// only way such a string used to be usable). Otherwise a bad number is refused with a message
// naming the string.
SpecKind ParseAnalyticSpec(const char *String, Shape *Kind, float *Value)
{
    const char *Colon = strchr(String, ':');
    if (!Colon || Colon - String > MAX_NAME_LENGTH)
        return SpecKind::File;
    char Name[MAX_NAME_LENGTH + 1];
    memcpy(Name, String, (size_t)(Colon - String));
    Name[Colon - String] = '\0';
    if (!strcmp(Name, "Gaussian") || !strcmp(Name, "gaussian"))
        *Kind = Shape::Gaussian;
    else if (!strcmp(Name, "Disk") || !strcmp(Name, "disk"))
        *Kind = Shape::Disk;
    else
        return SpecKind::File;

    const char *What = *Kind == Shape::Disk ? "radius" : "sigma";
    const double Max = *Kind == Shape::Disk ? MAX_RADIUS : MAX_SIGMA;
    // Decimal, as every number of the command line: strtod would also take "0x2", "inf" or
    // ".5". Text after the number is ignored, as it always was; no number at all is the error.
    const bool IsNumber = DecimalLength(Colon + 1) > 0;
    const double Number = IsNumber ? strtod(Colon + 1, nullptr) : 0;
    if (IsNumber && Number >= 0 && Number <= Max) {
        *Value = (float)Number;
        return SpecKind::Analytic;
    }
    if (FileExists(String))
        return SpecKind::File;
    if (!IsNumber)
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel \"%s\": the %s must be a number.\n", String, What);
    else
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel \"%s\": the %s must be between 0 and %g.\n", String,
             What, Max);
    return SpecKind::Refused;
}

} // namespace

int KernelRescale(ImageObj *Image)
{
    StatusCall Call;
    const bool HasValues = Image && Image->Data && Image->Width > 0 && Image->Height > 0;
    const int64_t n = HasValues ? (int64_t)Image->Width * Image->Height : 0;
    float Sum = 0;
    for (int64_t i = 0; i < n; i++)
        Sum += Image->Data[i];
    if (n <= 0 || Sum == 0) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel must have nonzero sum.\n");
        return Call.End(0);
    }
    for (int64_t i = 0; i < n; i++)
        Image->Data[i] /= Sum;
    return Call.End(1);
}

namespace {

// An image file whose values cannot be made a kernel is a file that holds none.
int RescaleFileKernel(ImageObj *Image)
{
    if (KernelRescale(Image))
        return 1;
    ReplaceStatus(KELVO_ERROR_UNREADABLE_FILE);
    return 0;
}

// A text matrix is used as written, so it may give no kernel the engine could restore with:
// refused here, when the kernel is named, rather than after the picture is read. An image's
// rescaled values always pass.
int CheckFileKernel(const ImageObj &Kernel, const char *String)
{
    const int64_t n = (int64_t)Kernel.Width * Kernel.Height;
    if (n <= 0) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Kernel \"%s\": the file holds no values.\n", String);
        return 0;
    }
    // Summed as the engine sums it. A negative sum would restore a negated picture, a zero one
    // none at all.
    double Sum = 0;
    for (int64_t i = 0; i < n; i++)
        Sum += Kernel.Data[i];
    if (!(Sum > 0)) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Kernel \"%s\": the values sum to %g; the sum must be positive.\n",
             String, Sum);
        return 0;
    }
    if (Sum > FLT_MAX) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Kernel \"%s\": the values sum to %g, beyond single precision.\n",
             String, Sum);
        return 0;
    }
    return 1;
}

} // namespace

int ReadKernel(ImageObj *Kernel, const char *String)
{
    // Every failure past the arguments records its own cause.
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    if (!Kernel)
        return Call.End(0);
    FreeImageObj(*Kernel);
    *Kernel = NullImage;
    if (!String)
        return Call.End(0);

    Shape Kind;
    float Value = 0;
    switch (ParseAnalyticSpec(String, &Kind, &Value)) {
    case SpecKind::Refused: return Call.End(0);
    case SpecKind::File:
        if (!ReadMatrixFromFile(Kernel, String, RescaleFileKernel))
            return Call.End(0);
        if (CheckFileKernel(*Kernel, String))
            return Call.End(1);
        FreeImageObj(*Kernel);
        *Kernel = NullImage;
        return Call.End(0);
    case SpecKind::Analytic: break;
    }
    if (Kind == Shape::Disk ? MakeDisk(Kernel, Value) : MakeGaussian(Kernel, Value))
        return Call.End(1);
    // The radius and sigma are within range here, so only the allocation can have failed.
    Fail(KELVO_ERROR_OUT_OF_MEMORY, "Kernel \"%s\" could not be allocated.\n", String);
    return Call.End(0);
}
