// Time per iteration of TvRestore, beside the bare FFTW transforms one iteration needs (the
// floor: two batched transforms without z, four with z, of the size the path works on).
#include "bench_common.h"
#include "vesk.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fftw3.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct IterationClock {
    Clock::time_point First, Last;
    int FirstIter = -1, LastIter = -1;
};

// Timestamps the reports of iteration 1 and of the last iteration, so that the set-up (planning,
// kernel transform, precomputation) stays out of the time per iteration.
int ClockPlot(int State, int Iter, float, const float *, int, int, int, void *Context)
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

double SecondsPerIteration(int W, int H, int NC, bool Dct, int Noise, int Iterations)
{
    const std::vector<float> f = BenchPicture(W, H, NC);
    const std::vector<float> K = Dct ? BenchDisk() : BenchStreak();
    std::vector<float> u = f;
    IterationClock C;
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, K.data(), 7, Dct ? 7 : 5);
    Opt->NoiseModel = Noise;
    VeskSetLambda(Opt, 20.0f);
    VeskSetTol(Opt, 0.0f);
    VeskSetMaxIter(Opt, Iterations + 1);
    VeskSetPlotFun(Opt, ClockPlot, &C);
    TvRestore(u.data(), f.data(), W, H, NC, Opt);
    VeskFreeOpt(Opt);
    return std::chrono::duration<double>(C.Last - C.First).count() / (C.LastIter - C.FirstIter);
}

double FloorSecondsPerIteration(int W, int H, int NC, bool Dct, bool SplitZ, int Iterations)
{
    const unsigned Flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
    const int PW = Dct ? W : 2 * W, PH = Dct ? H : 2 * H;
    const size_t Real = (size_t)PW * PH, Hat = Dct ? Real : (size_t)PH * (W + 1);
    float *Buf = fftwf_alloc_real(Real * NC);
    void *HatBuf = Dct ? (void *)fftwf_alloc_real(Hat * NC) : (void *)fftwf_alloc_complex(Hat * NC);
    for (size_t i = 0; i < Real * NC; i++)
        Buf[i] = 0.5f;
    int n[2] = {PH, PW};
    fftwf_plan Forward, Inverse;
    if (Dct) {
        const fftwf_r2r_kind F[2] = {FFTW_REDFT10, FFTW_REDFT10}, I[2] = {FFTW_REDFT01, FFTW_REDFT01};
        Forward = fftwf_plan_many_r2r(2, n, NC, Buf, nullptr, 1, (int)Real, (float *)HatBuf, nullptr, 1,
                                      (int)Hat, F, Flags);
        Inverse = fftwf_plan_many_r2r(2, n, NC, (float *)HatBuf, nullptr, 1, (int)Hat, Buf, nullptr, 1,
                                      (int)Real, I, Flags);
    } else {
        Forward = fftwf_plan_many_dft_r2c(2, n, NC, Buf, nullptr, 1, (int)Real,
                                          (fftwf_complex *)HatBuf, nullptr, 1, (int)Hat, Flags);
        Inverse = fftwf_plan_many_dft_c2r(2, n, NC, (fftwf_complex *)HatBuf, nullptr, 1, (int)Hat,
                                          Buf, nullptr, 1, (int)Real, Flags);
    }
    const int Pairs = SplitZ ? 2 : 1;
    const Clock::time_point Start = Clock::now();
    for (int i = 0; i < Iterations; i++)
        for (int p = 0; p < Pairs; p++) {
            fftwf_execute(Forward);
            fftwf_execute(Inverse);
        }
    const double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
    fftwf_destroy_plan(Forward);
    fftwf_destroy_plan(Inverse);
    fftwf_free(Buf);
    fftwf_free(HatBuf);
    fftwf_cleanup();
    return Seconds / Iterations;
}

// Arguments: width, height, channels, DCT path (1) or Fourier (0), noise model, iterations.
void BM_TvRestore(benchmark::State &State)
{
    const int W = (int)State.range(0), H = (int)State.range(1), NC = (int)State.range(2);
    const bool Dct = State.range(3) != 0;
    const int Noise = (int)State.range(4), Iterations = (int)State.range(5);
    double Engine = 0, Floor = 0;
    for (auto _ : State) {
        Engine = SecondsPerIteration(W, H, NC, Dct, Noise, Iterations);
        Floor = FloorSecondsPerIteration(W, H, NC, Dct, Noise != NOISE_L2, Iterations);
        State.SetIterationTime(Engine);
    }
    State.counters["ms_per_iter"] = Engine * 1e3;
    State.counters["fftw_ms_per_iter"] = Floor * 1e3;
    State.counters["ratio"] = Engine / Floor;
    State.SetLabel(std::string(Dct ? "DCT" : "Fourier") + (Noise == NOISE_L2 ? " L2" : " L1"));
}

void Sizes(benchmark::internal::Benchmark *B)
{
    const int Shapes[3][4] = {{512, 512, 1, 40}, {512, 512, 3, 20}, {2048, 1536, 3, 4}};
    for (const auto &S : Shapes)
        for (int Dct : {1, 0})
            for (int Noise : {NOISE_L2, NOISE_L1})
                B->Args({S[0], S[1], S[2], Dct, Noise, S[3]});
}

BENCHMARK(BM_TvRestore)->Apply(Sizes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
