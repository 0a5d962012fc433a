// Test pictures and kernels shared by the benchmark programs.
#ifndef KELVO_BENCH_COMMON_H
#define KELVO_BENCH_COMMON_H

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

#endif
