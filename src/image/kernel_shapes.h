// The analytic kernels: the disk, the Gaussian, a motion streak, the Airy pattern and the Moffat
// profile, and the pieces that every one of them is built with (kernel_shapes.cpp). ReadKernel (kernels.h) reads their texts and checks their numbers against
// the ranges below before it calls the Make functions. Private to the library.
#ifndef KELVO_KERNEL_SHAPES_H
#define KELVO_KERNEL_SHAPES_H

#include "cliio.h"

#include <cstdint>

// The ranges of the numbers. Each kernel stays within 2001 x 2001 values, the disk's and the
// Gaussian's largest: a motion streak of 2000 pixels spans 2001, the Airy pattern of radius 100
// 1681 (ten dark rings, kernel_shapes.cpp), and the Moffat profile is cut at 1000 pixels from its
// centre at the most, whatever its numbers.
constexpr double MAX_MOTION_LENGTH = 2000;
constexpr double MAX_AIRY_RADIUS = 100;
constexpr double MAX_MOFFAT_FWHM = 500;
// Beta must be above 1, or the profile's light is infinite; at 100 the profile differs from the
// Gaussian of the same FWHM (which gaussian: gives) by 0.2% of its peak at most.
constexpr double MIN_MOFFAT_BETA = 1;
constexpr double MAX_MOFFAT_BETA = 100;
// The half-width at which the Moffat profile is cut when its own cut lies farther out.
constexpr double MAX_KERNEL_HALF_WIDTH = 1000;

// Allocates the (2R+1) x (2R+1) kernel for a half-width computed in floating point; false when
// the half-width is negative, NaN or too large for an int side, or the allocation fails.
bool AllocKernel(ImageObj *Kernel, double HalfWidth, int64_t *R);

// Divides every value of the kernel by Sum, in double precision, rounding each to float.
void NormaliseKernel(ImageObj *Kernel, double Sum);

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
    NormaliseKernel(Kernel, Sum);
}

// Each builds its kernel into the empty *Kernel, one channel, square with an odd side, centred,
// summing to one; the numbers are within their ranges. False when memory runs out, with
// *Kernel empty.
bool MakeDisk(ImageObj *Kernel, float Radius);
bool MakeGaussian(ImageObj *Kernel, float Sigma);
bool MakeMotion(ImageObj *Kernel, double Length, double Degrees);
bool MakeAiry(ImageObj *Kernel, double Radius);
bool MakeMoffat(ImageObj *Kernel, double Fwhm, double Beta);

#endif
