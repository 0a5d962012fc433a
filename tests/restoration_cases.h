// Short restorations through each entry point and path of the engine, for the tests of what every
// run must do alike (what it leaves of FFTW, how it fails when memory runs out).
#ifndef KELVO_TESTS_RESTORATION_CASES_H
#define KELVO_TESTS_RESTORATION_CASES_H

#include "vesk.h"

#include <cstddef>
#include <vector>

struct RestorationCase {
    const char *Name;
    int Auto;             // TvRestoreAuto, else TvRestore
    const char *Boundary; // "mirror" or "free"
    int FastThreads;      // -1: exact mode
    bool Symmetric;       // a kernel for the DCT path, else one for the Fourier path
};

// A gray Width x Height picture with some structure, values on the 0..1 scale.
inline std::vector<float> CasePicture(int Width, int Height)
{
    std::vector<float> f((size_t)Width * Height);
    for (size_t i = 0; i < f.size(); i++)
        f[i] = (float)((i * 29) % 17) / 16.0f;
    return f;
}

// Three iterations of the case on f into u (both Width x Height, u's content is replaced), without
// progress lines; the engine's result. Allocates nothing itself.
inline int RunCase(const RestorationCase &C, float *u, const std::vector<float> &f, int Width,
                   int Height, int FftwCleanup)
{
    static const float Symmetric[9] = {0, 0.125f, 0, 0.125f, 0.5f, 0.125f, 0, 0.125f, 0};
    static const float Skewed[4] = {0.5f, 0.25f, 0.25f, 0};
    for (size_t i = 0; i < f.size(); i++)
        u[i] = f[i];
    VeskOpt Opt = VeskDefaultOpt;
    if (C.Symmetric)
        VeskSetKernel(&Opt, Symmetric, 3, 3);
    else
        VeskSetKernel(&Opt, Skewed, 2, 2);
    VeskSetMaxIter(&Opt, 3);
    VeskSetPlotFun(&Opt, nullptr, nullptr);
    VeskSetBoundary(&Opt, C.Boundary);
    VeskSetFast(&Opt, C.FastThreads);
    VeskSetFftwCleanup(&Opt, FftwCleanup);
    return C.Auto ? TvRestoreAuto(u, f.data(), Width, Height, 1, &Opt, nullptr)
                  : TvRestore(u, f.data(), Width, Height, 1, &Opt);
}

#endif
