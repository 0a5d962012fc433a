// Exact mode against the FFTW transforms it needs, and fast mode against exact mode, side by side:
//
//   fast_mode [--quick | --large] [--dct | --fourier] [--tgv]
//
// For 512 x 512 gray, 512 x 512 colour and 2048 x 1536 colour, on the DCT path (a disk) and the
// Fourier path (a streak), without z (Gaussian noise) and with z (Laplace noise):
// - exact mode's time per iteration beside the floor: the batched FFTW_ESTIMATE transforms one
//   iteration runs (two without z, four with), timed alone;
// - whole runs of a fixed number of iterations, planning included, in exact mode and in fast mode
//   on 1, 2 and 4 threads, and their speed-ups; and fast mode's time per iteration on 4 threads
//   beside exact mode's;
// - the peak resident memory of a process doing one whole run, fast mode (4 threads) over exact.
// Each run is the fastest of three; every measurement of memory runs in a child process of its
// own. --quick leaves out the 2048 x 1536 picture, --large the others; --dct and --fourier keep
// one path. --tgv instead sets the second-order prior (prior:tgv) beside TV: the time per
// iteration of each in exact mode and in fast mode on 4 threads, their ratios, and the peak
// memory of exact-mode runs.
#include "bench_common.h"
#include "vesk.h"

#include <fftw3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Shape {
    int W, H, NC, Iterations;
};

struct Timing {
    double Whole = 0;        // seconds, planning included
    double PerIteration = 0; // seconds, between the reports of iteration 1 and the last
};

// One run of Iterations iterations (tolerance 0); Threads < 0 is exact mode.
Timing RunOnce(const Shape &S, bool Dct, int Noise, int Threads, bool Tgv = false)
{
    const std::vector<float> f = BenchPicture(S.W, S.H, S.NC);
    const std::vector<float> K = Dct ? BenchDisk() : BenchStreak();
    std::vector<float> u = f;
    IterationClock C;
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, K.data(), 7, Dct ? 7 : 5);
    Opt->NoiseModel = Noise;
    VeskSetLambda(Opt, 20.0f);
    VeskSetTol(Opt, 0.0f);
    VeskSetMaxIter(Opt, S.Iterations);
    VeskSetPlotFun(Opt, ClockPlot, &C);
    VeskSetFast(Opt, Threads);
    VeskSetPrior(Opt, Tgv ? "tgv" : "tv");
    const Clock::time_point Start = Clock::now();
    TvRestore(u.data(), f.data(), S.W, S.H, S.NC, Opt);
    Timing T;
    T.Whole = std::chrono::duration<double>(Clock::now() - Start).count();
    VeskFreeOpt(Opt);
    if (C.LastIter > C.FirstIter)
        T.PerIteration = std::chrono::duration<double>(C.Last - C.First).count() / (C.LastIter - C.FirstIter);
    return T;
}

Timing Best(const Shape &S, bool Dct, int Noise, int Threads, bool Tgv = false)
{
    Timing B = RunOnce(S, Dct, Noise, Threads, Tgv);
    for (int r = 1; r < 3; r++) {
        const Timing T = RunOnce(S, Dct, Noise, Threads, Tgv);
        B.Whole = std::min(B.Whole, T.Whole);
        B.PerIteration = std::min(B.PerIteration, T.PerIteration);
    }
    return B;
}

// Peak resident set of a child process that does one whole run, in MiB.
double PeakMiB(const Shape &S, bool Dct, int Noise, int Threads, bool Tgv = false)
{
    fflush(stdout);
    const pid_t Child = fork();
    if (Child == 0) {
        RunOnce(S, Dct, Noise, Threads, Tgv);
        _exit(0);
    }
    int Status = 0;
    struct rusage Usage;
    memset(&Usage, 0, sizeof(Usage));
    if (Child < 0 || wait4(Child, &Status, 0, &Usage) != Child)
        return -1;
    return Usage.ru_maxrss / 1024.0;
}

// The rows the options keep: Fun(Shape, Dct, Noise) for each picture, path and noise model.
struct RowFilter {
    bool Quick = false, Large = false, OnlyDct = false, OnlyFourier = false;
};

template <typename F> void ForEachRow(const Shape *Shapes, size_t Count, const RowFilter &R, F &&Fun)
{
    for (size_t i = 0; i < Count; i++) {
        const Shape &S = Shapes[i];
        if ((R.Quick && S.W > 512) || (R.Large && S.W <= 512))
            continue;
        for (bool Dct : {true, false})
            for (int Noise : {NOISE_L2, NOISE_L1})
                if (!((R.OnlyDct && !Dct) || (R.OnlyFourier && Dct)))
                    Fun(S, Dct, Noise);
    }
}

void PriorTable(const Shape *Shapes, size_t Count, const RowFilter &Filter)
{
    printf("| picture | path | z | TV exact ms/iter | TGV exact ms/iter | TGV / TV exact | TV fast 4 ms/iter | "
           "TGV fast 4 ms/iter | TGV / TV fast 4 | TGV exact / fast 4 | peak MiB TV | peak MiB TGV | TGV / TV |\n");
    printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    ForEachRow(Shapes, Count, Filter, [](const Shape &S, bool Dct, int Noise) {
        const double TvExact = Best(S, Dct, Noise, -1).PerIteration;
        const double TgvExact = Best(S, Dct, Noise, -1, true).PerIteration;
        const double TvFast = Best(S, Dct, Noise, 4).PerIteration;
        const double TgvFast = Best(S, Dct, Noise, 4, true).PerIteration;
        const double MemTv = PeakMiB(S, Dct, Noise, -1), MemTgv = PeakMiB(S, Dct, Noise, -1, true);
        printf("| %dx%dx%d (%d iter) | %s | %s | %.1f | %.1f | %.2f | %.1f | %.1f | %.2f | %.1f | "
               "%.0f | %.0f | %.2f |\n",
               S.W, S.H, S.NC, S.Iterations, Dct ? "DCT" : "Fourier", Noise != NOISE_L2 ? "yes" : "no",
               TvExact * 1e3, TgvExact * 1e3, TgvExact / TvExact, TvFast * 1e3, TgvFast * 1e3,
               TgvFast / TvFast, TgvExact / TgvFast, MemTv, MemTgv, MemTgv / MemTv);
        fflush(stdout);
    });
}

} // namespace

int main(int argc, char **argv)
{
    RowFilter Filter;
    bool Tgv = false;
    for (int i = 1; i < argc; i++) {
        Filter.Quick |= !strcmp(argv[i], "--quick");
        Filter.Large |= !strcmp(argv[i], "--large");
        Filter.OnlyDct |= !strcmp(argv[i], "--dct");
        Filter.OnlyFourier |= !strcmp(argv[i], "--fourier");
        Tgv |= !strcmp(argv[i], "--tgv");
    }
    const Shape Shapes[] = {{512, 512, 1, 20}, {512, 512, 3, 12}, {2048, 1536, 3, 10}};
    const size_t Count = sizeof Shapes / sizeof Shapes[0];
    if (Tgv) {
        PriorTable(Shapes, Count, Filter);
        return 0;
    }
    printf("| picture | path | z | exact ms/iter | FFTW floor ms/iter | exact / floor | exact run s | "
           "fast 1 s | fast 2 s | fast 4 s | speed-up 1 | speed-up 2 | speed-up 4 | fast 4 ms/iter | "
           "per-iteration speed-up 4 | peak MiB exact | peak MiB fast 4 | fast 4 / exact |\n");
    printf("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    ForEachRow(Shapes, Count, Filter, [](const Shape &S, bool Dct, int Noise) {
        const bool SplitZ = Noise != NOISE_L2;
        const Timing Exact = Best(S, Dct, Noise, -1);
        const double Floor = FloorSecondsPerIteration(S.W, S.H, S.NC, Dct, SplitZ, S.Iterations, 3);
        double Fast[3], FastIter4 = 0;
        const int Threads[3] = {1, 2, 4};
        for (int t = 0; t < 3; t++) {
            const Timing T = Best(S, Dct, Noise, Threads[t]);
            Fast[t] = T.Whole;
            FastIter4 = T.PerIteration;
        }
        const double MemExact = PeakMiB(S, Dct, Noise, -1), MemFast = PeakMiB(S, Dct, Noise, 4);
        printf("| %dx%dx%d (%d iter) | %s | %s | %.1f | %.1f | %.2f | %.2f | %.2f | %.2f | %.2f | "
               "%.1f | %.1f | %.1f | %.1f | %.1f | %.0f | %.0f | %.2f |\n",
               S.W, S.H, S.NC, S.Iterations, Dct ? "DCT" : "Fourier", SplitZ ? "yes" : "no",
               Exact.PerIteration * 1e3, Floor * 1e3, Exact.PerIteration / Floor, Exact.Whole,
               Fast[0], Fast[1], Fast[2], Exact.Whole / Fast[0], Exact.Whole / Fast[1],
               Exact.Whole / Fast[2], FastIter4 * 1e3, Exact.PerIteration / FastIter4, MemExact,
               MemFast, MemFast / MemExact);
        fflush(stdout);
    });
    return 0;
}
