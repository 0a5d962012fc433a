// Peak memory of one restoration of a 2048 x 1536 colour picture, beside the buffers that the
// engine's workspace needs on that path. Usage: bench_memory [dct|fourier] [l2|l1]
#include "bench_common.h"
#include "vesk.h"

#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <vector>

static long PeakKiB()
{
    struct rusage Usage;
    getrusage(RUSAGE_SELF, &Usage);
    return Usage.ru_maxrss;
}

int main(int argc, char **argv)
{
    const bool Dct = argc < 2 || strcmp(argv[1], "fourier") != 0;
    const bool SplitZ = argc >= 3 && strcmp(argv[2], "l1") == 0;
    const int W = 2048, H = 1536, NC = 3;
    const long Before = PeakKiB();
    const std::vector<float> f = BenchPicture(W, H, NC);
    std::vector<float> u = f;
    const std::vector<float> K = Dct ? BenchDisk() : BenchStreak();
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, K.data(), 7, Dct ? 7 : 5);
    Opt->NoiseModel = SplitZ ? NOISE_L1 : NOISE_L2;
    VeskSetMaxIter(Opt, 3);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    TvRestore(u.data(), f.data(), W, H, NC, Opt);
    VeskFreeOpt(Opt);

    const double NumEl = (double)W * H * NC;
    const double PW = Dct ? W : 2.0 * W, PH = Dct ? H : 2.0 * H;
    double Bytes = 2 * NumEl * 4;  // the caller's u and f
    Bytes += 2 * NumEl * 8;        // d and dMinusB
    if (SplitZ)
        Bytes += 2 * NumEl * 4;    // z and zMinusB
    if (Dct) {
        Bytes += 3 * NumEl * 4 + (W + 1.0) * (H + 1) * NC * 4; // DataHat, SolveHat, DataBuf; SolveBuf
        Bytes += (W + 1.0) * (H + 1) * 4 + W * (double)H * 4;   // KernelHat, DenomHat
    } else {
        const double Hat = PH * (W + 1.0);
        Bytes += 2 * Hat * NC * 8 + 2 * PW * PH * NC * 4; // DataHat, SolveHat; DataBuf, SolveBuf
        Bytes += Hat * 8 + Hat * 4;                      // KernelHat, DenomHat
    }
    printf("%s %s: peak %.1f MiB (before the run %.1f MiB); required buffers %.1f MiB\n",
           Dct ? "DCT" : "Fourier", SplitZ ? "with z" : "without z", PeakKiB() / 1024.0,
           Before / 1024.0, Bytes / 1048576.0);
    return 0;
}
