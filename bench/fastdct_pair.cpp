// Fast mode's DCT pair (FastDctForward + FastDctInverse) beside FFTW's REDFT10 + REDFT01 pair,
// which it replaces, and beside the bare r2c + c2r pair of the same size: batched over the
// planes, planned with FFTW_ESTIMATE, on 1 and 4 threads (the pool's for FastDct, FFTW's for the
// others). The three take turns in every repetition, so that a shared machine's load falls on all
// of them alike; the minimum is the figure to compare. Usage: fastdct_pair [repetitions]
#include "bench_common.h"
#include "vesk_fastdct.h"
#include "vesk_fftw.h"
#include "vesk_parallel.h"

#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct FftwFree {
    void operator()(void *p) const { fftwf_free(p); }
};

struct FastDctDeleter {
    void operator()(FastDct *T) const { FastDctRelease(T); }
};

const unsigned Flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;

struct Figures {
    double Min, Median;
};

Figures Summary(std::vector<double> Ms)
{
    std::sort(Ms.begin(), Ms.end());
    return {Ms.front(), Ms[Ms.size() / 2]};
}

// 0 when something could not be set up.
int Measure(int W, int H, int NC, int Threads, int Repetitions)
{
    const size_t Real = (size_t)W * H * NC, Hat = (size_t)H * (W / 2 + 1) * NC;
    const std::vector<float> Picture = BenchPicture(W, H, NC);
    std::unique_ptr<float[], FftwFree> A(fftwf_alloc_real(Real)), B(fftwf_alloc_real(2 * Hat));
    std::unique_ptr<WorkerPool> Pool = Threads > 1 ? WorkerPool::Create(Threads) : nullptr;
    if (!A || !B || (Threads > 1 && (!Pool || !FftwThreadsReady())))
        return 0;
    std::unique_ptr<FastDct, FastDctDeleter> T(FastDctCreate(W, H, NC, Flags, Pool.get()));

    int n[2] = {H, W};
    const int RealDist = W * H, HatDist = H * (W / 2 + 1);
    fftwf_complex *Spectrum = reinterpret_cast<fftwf_complex *>(B.get());
    const fftwf_r2r_kind F[2] = {FFTW_REDFT10, FFTW_REDFT10}, I[2] = {FFTW_REDFT01, FFTW_REDFT01};
    PlanPtr R2c(MakePlan(Threads, [&] {
        return fftwf_plan_many_dft_r2c(2, n, NC, A.get(), nullptr, 1, RealDist, Spectrum, nullptr,
                                       1, HatDist, Flags);
    }));
    PlanPtr C2r(MakePlan(Threads, [&] {
        return fftwf_plan_many_dft_c2r(2, n, NC, Spectrum, nullptr, 1, HatDist, A.get(), nullptr, 1,
                                       RealDist, Flags);
    }));
    PlanPtr Redft10(MakePlan(Threads, [&] {
        return fftwf_plan_many_r2r(2, n, NC, A.get(), nullptr, 1, RealDist, B.get(), nullptr, 1,
                                   RealDist, F, Flags);
    }));
    PlanPtr Redft01(MakePlan(Threads, [&] {
        return fftwf_plan_many_r2r(2, n, NC, B.get(), nullptr, 1, RealDist, A.get(), nullptr, 1,
                                   RealDist, I, Flags);
    }));
    if (!T || !R2c || !C2r || !Redft10 || !Redft01)
        return 0;

    const std::function<void()> Pairs[3] = {
        [&] {
            FastDctForward(T.get(), A.get(), B.get());
            FastDctInverse(T.get(), B.get(), A.get());
        },
        [&] {
            fftwf_execute(R2c.get());
            fftwf_execute(C2r.get());
        },
        [&] {
            fftwf_execute(Redft10.get());
            fftwf_execute(Redft01.get());
        },
    };
    std::vector<double> Ms[3];
    for (int r = 0; r < Repetitions; r++)
        for (int p = 0; p < 3; p++) {
            // The transforms destroy their input and the pair scales by 4 W H.
            std::memcpy(A.get(), Picture.data(), sizeof(float) * Real);
            const auto Start = std::chrono::steady_clock::now();
            Pairs[p]();
            const std::chrono::duration<double, std::milli> Took =
                std::chrono::steady_clock::now() - Start;
            Ms[p].push_back(Took.count());
        }
    const Figures Fast = Summary(Ms[0]), Fft = Summary(Ms[1]), Redft = Summary(Ms[2]);
    printf("| %d x %d x %d | %d | %.1f (%.1f) | %.1f (%.1f) | %.1f (%.1f) | %.2f | %.1f |\n", W, H,
           NC, Threads, Fast.Min, Fast.Median, Fft.Min, Fft.Median, Redft.Min, Redft.Median,
           Fast.Min / Fft.Min, Redft.Min / Fast.Min);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const int Repetitions = argc > 1 ? std::max(1, atoi(argv[1])) : 15;
    printf("milliseconds per forward + inverse pair, minimum (median) of %d\n\n", Repetitions);
    printf("| size | threads | FastDct | r2c + c2r | REDFT10 + REDFT01 | FastDct / r2c + c2r |"
           " REDFT / FastDct |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|\n");
    const int Sizes[2][3] = {{2048, 1536, 3}, {512, 512, 3}};
    for (const auto &S : Sizes)
        for (int Threads : {1, 4})
            if (!Measure(S[0], S[1], S[2], Threads, Repetitions)) {
                fprintf(stderr, "fastdct_pair: could not set up %d x %d x %d on %d threads\n", S[0],
                        S[1], S[2], Threads);
                return 1;
            }
    return 0;
}
