#include "vesk_fastdct.h"
#include "vesk_fftw.h"
#include "vesk_parallel.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct FftwFree {
    void operator()(float *p) const { fftwf_free(p); }
};
using Array = std::unique_ptr<float[], FftwFree>;

// Max |error| over max |expected|. Both sides are single-precision FFTs of planes of up to 50k
// points, whose rounding stays well below this (under 1e-6 seen, round trips included), while a
// wrong twiddle, a misplaced row or a lost factor is of the order of the values themselves.
const double Tolerance = 1e-5;

struct Case {
    int W, H, NC;
    int Threads; // > 1: also run on a pool of that many threads
    unsigned Flags = FFTW_ESTIMATE;
};

class FastDctTest : public ::testing::TestWithParam<Case> {};

Array Random(size_t n, unsigned Seed)
{
    Array a(fftwf_alloc_real(n));
    std::mt19937 Rng(Seed);
    std::uniform_real_distribution<float> U(-1.0f, 1.0f);
    for (size_t i = 0; i < n; i++)
        a[i] = U(Rng);
    return a;
}

Array Copy(const Array &a, size_t n)
{
    Array b(fftwf_alloc_real(n));
    std::memcpy(b.get(), a.get(), sizeof(float) * n);
    return b;
}

// FFTW's own REDFT of every plane (both axes), the independent reference.
Array Redft(const Array &In, const Case &C, fftwf_r2r_kind Kind)
{
    const size_t n = (size_t)C.W * C.H * C.NC;
    Array Src = Copy(In, n), Dst(fftwf_alloc_real(n));
    int Size[2] = {C.H, C.W};
    const fftwf_r2r_kind Kinds[2] = {Kind, Kind};
    PlanPtr Plan(MakePlan(1, [&] {
        return fftwf_plan_many_r2r(2, Size, C.NC, Src.get(), nullptr, 1, C.W * C.H, Dst.get(),
                                   nullptr, 1, C.W * C.H, Kinds, FFTW_ESTIMATE);
    }));
    EXPECT_TRUE(Plan);
    if (Plan)
        fftwf_execute(Plan.get());
    return Dst;
}

// Forward or inverse through FastDct on a copy of In (the call destroys its input).
Array Fast(FastDct *T, const Array &In, size_t n, bool Forward)
{
    Array Src = Copy(In, n), Dst(fftwf_alloc_real(n));
    if (Forward)
        FastDctForward(T, Src.get(), Dst.get());
    else
        FastDctInverse(T, Src.get(), Dst.get());
    return Dst;
}

// max |a - Scale b| over max |Scale b|.
double RelativeError(const Array &a, const Array &b, size_t n, double Scale = 1.0)
{
    double MaxDiff = 0, MaxRef = 0;
    for (size_t i = 0; i < n; i++) {
        MaxDiff = std::max(MaxDiff, std::fabs((double)a[i] - Scale * b[i]));
        MaxRef = std::max(MaxRef, std::fabs(Scale * b[i]));
    }
    return MaxDiff / MaxRef;
}

struct FastDctDeleter {
    void operator()(FastDct *T) const { FastDctRelease(T); }
};
using FastDctPtr = std::unique_ptr<FastDct, FastDctDeleter>;

TEST_P(FastDctTest, MatchesFftwRedft)
{
    const Case C = GetParam();
    const size_t n = (size_t)C.W * C.H * C.NC;
    const Array x = Random(n, 1000u * C.W + C.H), X = Random(n, 7u + C.W * C.NC);
    FastDctPtr T(FastDctCreate(C.W, C.H, C.NC, C.Flags, nullptr));
    ASSERT_TRUE(T);

    const Array Y = Fast(T.get(), x, n, true), y = Fast(T.get(), X, n, false);
    EXPECT_LE(RelativeError(Y, Redft(x, C, FFTW_REDFT10), n), Tolerance);
    EXPECT_LE(RelativeError(y, Redft(X, C, FFTW_REDFT01), n), Tolerance);
    // The round trip scales by 4 W H, as FFTW's pair does.
    EXPECT_LE(RelativeError(Fast(T.get(), Y, n, false), x, n, 4.0 * C.W * C.H), Tolerance);

    if (C.Threads > 1) {
        std::unique_ptr<WorkerPool> Pool = WorkerPool::Create(C.Threads);
        ASSERT_TRUE(Pool);
        FastDctPtr P(FastDctCreate(C.W, C.H, C.NC, FFTW_ESTIMATE | FFTW_DESTROY_INPUT, Pool.get()));
        ASSERT_TRUE(P);
        // The same plans on a pool: it changes who computes a block, never how, so the results
        // are the same bits.
        const Array PY = Fast(P.get(), x, n, true), Py = Fast(P.get(), X, n, false);
        EXPECT_EQ(std::memcmp(PY.get(), Y.get(), sizeof(float) * n), 0);
        EXPECT_EQ(std::memcmp(Py.get(), y.get(), sizeof(float) * n), 0);
    }
}

// Sizes odd and even on either axis, planes of one and three channels, and plans measured
// rather than estimated (FFTW_MEASURE runs them on their planning arrays). The large ones have
// several blocks of rows and of columns with a shorter last one (and blocks of rows across
// planes for 255 x 193), split over chunks of the pool when threaded.
const Case Cases[] = {
    {2, 2, 1, 1},  {3, 5, 1, 1},  {4, 7, 3, 1},   {7, 2, 1, 1},     {5, 3, 3, 1},
    {16, 9, 3, 1}, {2, 9, 1, 1},  {33, 17, 1, 1}, {33, 17, 3, 1, FFTW_MEASURE},
    {256, 192, 3, 4}, {255, 193, 3, 4},
};

INSTANTIATE_TEST_SUITE_P(Sizes, FastDctTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case> &I) {
                             const Case &C = I.param;
                             return std::to_string(C.W) + "x" + std::to_string(C.H) + "x" +
                                    std::to_string(C.NC) + "_threads" + std::to_string(C.Threads) +
                                    (C.Flags & FFTW_ESTIMATE ? "" : "_measure");
                         });

TEST(FastDct, RefusesDegenerateSizes)
{
    EXPECT_EQ(FastDctCreate(1, 8, 1, FFTW_ESTIMATE, nullptr), nullptr);
    EXPECT_EQ(FastDctCreate(8, 1, 1, FFTW_ESTIMATE, nullptr), nullptr);
    EXPECT_EQ(FastDctCreate(8, 8, 0, FFTW_ESTIMATE, nullptr), nullptr);
}

// Fast mode's memory budget: the one complex buffer of the r2c's size and little else.
TEST(FastDct, KeepsOneComplexBuffer)
{
    const double Complex = 8.0 * 1536 * (2048 / 2 + 1) * 3;
    EXPECT_GE(FastDctBytes(2048, 1536, 3), Complex);
    EXPECT_LE(FastDctBytes(2048, 1536, 3), 1.01 * Complex);
}

} // namespace
