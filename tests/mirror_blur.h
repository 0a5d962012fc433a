// Convolution with mirrored borders, computed directly in double precision: the reference the
// engine's transforms are held against, and the blur test pictures are made with.
#ifndef KELVO_TESTS_MIRROR_BLUR_H
#define KELVO_TESTS_MIRROR_BLUR_H

#include <cstddef>
#include <vector>

// Half-sample reflection of t into 0..N-1 (the pixel beyond the border is the border pixel).
inline int MirrorIndex(int t, int N)
{
    t %= 2 * N;
    if (t < 0)
        t += 2 * N;
    return t < N ? t : 2 * N - 1 - t;
}

// In (planar, NC planes of W x H) convolved with the w x h kernel K (row-major, centre at
// (w / 2, h / 2)).
inline std::vector<float> BlurMirrored(const std::vector<float> &In, int W, int H, int NC,
                                       const std::vector<float> &K, int w, int h)
{
    std::vector<float> Out(In.size());
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double Sum = 0;
                for (int j = 0; j < h; j++)
                    for (int i = 0; i < w; i++)
                        Sum += (double)K[i + (size_t)w * j] *
                               In[MirrorIndex(x - (i - w / 2), W) +
                                  (size_t)W * (MirrorIndex(y - (j - h / 2), H) + (size_t)H * k)];
                Out[x + (size_t)W * (y + (size_t)H * k)] = (float)Sum;
            }
    return Out;
}

#endif
