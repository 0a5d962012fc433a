// Test pictures and kernels shared by the benchmark programs.
#ifndef KELVO_BENCH_COMMON_H
#define KELVO_BENCH_COMMON_H

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

// A smooth picture with edges and a little deterministic noise, values in [0, 1].
inline std::vector<float> BenchPicture(int W, int H, int NC)
{
    std::vector<float> f((size_t)W * H * NC);
    uint32_t State = 12345;
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                State = State * 1664525u + 1013904223u;
                const float Noise = ((State >> 8) / 16777216.0f - 0.5f) * 0.05f;
                const bool Box = (x / 64 + y / 64 + k) % 2 == 0;
                f[x + (size_t)W * (y + (size_t)H * k)] =
                    (Box ? 0.7f : 0.3f) + 0.1f * std::sin(0.01f * (x + 2 * y)) + Noise;
            }
    return f;
}

// Filled disk of radius 3 (7 x 7, mirror-symmetric: the DCT path), unit sum.
inline std::vector<float> BenchDisk()
{
    std::vector<float> K(49);
    double Sum = 0;
    for (int y = -3; y <= 3; y++)
        for (int x = -3; x <= 3; x++) {
            const float v = x * x + y * y <= 9 ? 1.0f : 0.0f;
            K[(x + 3) + 7 * (y + 3)] = v;
            Sum += v;
        }
    for (float &v : K)
        v = (float)(v / Sum);
    return K;
}

// A 7 x 5 motion streak, not symmetric (the Fourier path), unit sum.
inline std::vector<float> BenchStreak()
{
    std::vector<float> K(35, 0.0f);
    const float Row[7] = {0.02f, 0.05f, 0.1f, 0.2f, 0.3f, 0.2f, 0.13f};
    for (int x = 0; x < 7; x++) {
        K[x + 7 * 2] = 0.8f * Row[x];
        K[x + 7 * 1] = 0.2f * Row[6 - x];
    }
    return K;
}

// Timestamps the reports of iteration 1 and of the last iteration, so that the set-up (planning,
// kernel transform, precomputation) stays out of the time per iteration.
using Clock = std::chrono::steady_clock;

struct IterationClock {
    Clock::time_point First, Last;
    int FirstIter = -1, LastIter = -1;
};

inline int ClockPlot(int State, int Iter, float, const float *, int, int, int, void *Context)
{
    IterationClock *C = static_cast<IterationClock *>(Context);
    if (State == 0 && Iter == 1) {
        C->First = Clock::now();
        C->FirstIter = 1;
    } else if (State == 0 && Iter > 1) {
        C->Last = Clock::now();
        C->LastIter = Iter;
    }
    return 1;
}

// The transforms of one exact-mode iteration alone (two without z, four with z, of the size the
// path works on), FFTW_ESTIMATE, one thread; the fastest of Repeats timings.
inline double FloorSecondsPerIteration(int W, int H, int NC, bool Dct, bool SplitZ, int Iterations,
                                       int Repeats = 1)
{
    const unsigned Flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
    const int PW = Dct ? W : 2 * W, PH = Dct ? H : 2 * H;
    const size_t Real = (size_t)PW * PH, Hat = Dct ? Real : (size_t)PH * (W + 1);
    float *Buf = fftwf_alloc_real(Real * NC);
    void *HatBuf = Dct ? (void *)fftwf_alloc_real(Hat * NC) : (void *)fftwf_alloc_complex(Hat * NC);
    int n[2] = {PH, PW};
    fftwf_plan Forward, Inverse;
    if (Dct) {
        const fftwf_r2r_kind F[2] = {FFTW_REDFT10, FFTW_REDFT10}, I[2] = {FFTW_REDFT01, FFTW_REDFT01};
        Forward = fftwf_plan_many_r2r(2, n, NC, Buf, nullptr, 1, (int)Real, (float *)HatBuf, nullptr,
                                      1, (int)Hat, F, Flags);
        Inverse = fftwf_plan_many_r2r(2, n, NC, (float *)HatBuf, nullptr, 1, (int)Hat, Buf, nullptr,
                                      1, (int)Real, I, Flags);
    } else {
        Forward = fftwf_plan_many_dft_r2c(2, n, NC, Buf, nullptr, 1, (int)Real,
                                          (fftwf_complex *)HatBuf, nullptr, 1, (int)Hat, Flags);
        Inverse = fftwf_plan_many_dft_c2r(2, n, NC, (fftwf_complex *)HatBuf, nullptr, 1, (int)Hat,
                                          Buf, nullptr, 1, (int)Real, Flags);
    }
    for (size_t i = 0; i < Real * NC; i++)
        Buf[i] = 0.5f;
    double Best = 1e30;
    for (int r = 0; r < Repeats; r++) {
        const Clock::time_point Start = Clock::now();
        for (int i = 0; i < Iterations; i++)
            for (int p = 0; p < (SplitZ ? 2 : 1); p++) {
                fftwf_execute(Forward);
                fftwf_execute(Inverse);
            }
        Best = std::min(Best, std::chrono::duration<double>(Clock::now() - Start).count() / Iterations);
    }
    fftwf_destroy_plan(Forward);
    fftwf_destroy_plan(Inverse);
    fftwf_free(Buf);
    fftwf_free(HatBuf);
    fftwf_cleanup();
    return Best;
}

#endif
