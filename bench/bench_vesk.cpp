// Time per iteration of TvRestore, beside the bare FFTW transforms one iteration needs (the
// floor: two batched transforms without z, four with z, of the size the path works on).
#include "bench_common.h"
#include "vesk.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fftw3.h>
#include <vector>

namespace {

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
