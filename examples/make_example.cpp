// Makes the sample picture and measures restorations.
//   make_example blur SHARP KERNEL SIGMA SEED OUTPUT   blur SHARP by KERNEL (as kelvo's K:
//                                                      takes it) with mirrored borders, add
//                                                      Gaussian noise of standard deviation SIGMA
//                                                      (0 to 1 scale)
//   make_example blur-linear SHARP KERNEL WELL READ SEED OUTPUT
//                                                      as a camera blurs: decode SHARP's values
//                                                      with the sRGB curve, blur in that linear
//                                                      light, count WELL electrons for white with
//                                                      their Poisson shot noise, add Gaussian read
//                                                      noise of READ electrons, encode with the
//                                                      sRGB curve
//   make_example psnr REFERENCE IMAGE                  PSNR of IMAGE against REFERENCE, in dB
//   make_example tile SHARP OUTPUT                     SHARP beside its mirror images, 2 x 2 (a
//                                                      larger photograph for benchmarks)
#include "cliio.h"
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

// Each mode is one function that loads its pictures, works on float samples stored plane after
// plane, and returns the exit status that main passes on. Blur and Tile write a new picture and
// share Mirror, which folds coordinates outside the picture back into it; Psnr only prints a
// number. Status starts at 1 and becomes 0 only once the result has been written or printed.
static int Mirror(int t, int N)
{
    // The reflected signal repeats every 2 * N samples. C++ remainders keep the sign of t, hence
    // the correction below for negative values.
    t %= 2 * N;
    if (t < 0)
        t += 2 * N;
    // The edge sample is repeated: with N = 4, t = 4 gives 3, and t = -1 becomes 7 and then 0.
    return t < N ? t : 2 * N - 1 - t;
}

// The sRGB transfer curve (IEC 61966-2-1), written out here rather than taken from kelvo's own, so
// that the test data for light:linear does not share a mistake with what it tests.
static double SrgbDecode(double v)
{
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

static double SrgbEncode(double y)
{
    return y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
}

// Kernel applied to plane k of Plane (W x H) at (x, y), beyond the borders the mirror image.
static double Convolve(const std::vector<double> &Plane, int W, int H, int k, const ImageObj &Kernel,
                       int x, int y)
{
    const int w = Kernel.Width, h = Kernel.Height;
    double Sum = 0;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            Sum += Kernel.Data[i + w * j] *
                   Plane[Mirror(x - (i - w / 2), W) + (size_t)W * (Mirror(y - (j - h / 2), H) + (size_t)H * k)];
    return Sum;
}

// Linear: blur-linear's camera (Well, Read in electrons); else the stored values blurred, with
// Gaussian noise of standard deviation Sigma.
static int Blur(const char *SharpFile, const char *KernelName, bool Linear, double Sigma, double Well,
                double Read, unsigned Seed, const char *OutFile)
{
    ImageObj Sharp = NullImage, Kernel = NullImage, Out = NullImage;
    int Status = 1;
    if (ReadImageObj(&Sharp, SharpFile) && ReadKernel(&Kernel, KernelName) &&
        AllocImageObj(&Out, Sharp.Width, Sharp.Height, Sharp.NumChannels)) {
        const int W = Sharp.Width, H = Sharp.Height;
        const size_t n = (size_t)W * H * Sharp.NumChannels;
        std::vector<double> Plane(Sharp.Data, Sharp.Data + n);
        if (Linear)
            for (double &v : Plane)
                v = SrgbDecode(v);
        std::mt19937 Rng(Seed);
        // Standard normal values scaled, rather than a distribution of that spread: a spread of 0
        // (no noise) is outside what the distribution accepts.
        std::normal_distribution<double> Normal(0.0, 1.0);
        for (int k = 0; k < Sharp.NumChannels; k++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const double Sum = Convolve(Plane, W, H, k, Kernel, x, y);
                    float &Value = Out.Data[x + (size_t)W * (y + (size_t)H * k)];
                    if (!Linear) {
                        Value = (float)(Sum + Sigma * Normal(Rng));
                        continue;
                    }
                    // The sensor counts photons: their number is Poisson, its spread the square
                    // root of the light, so shot noise grows with the light; the read noise of
                    // the electronics is the same everywhere and rules the shadows. The camera
                    // then clips to black and white and encodes.
                    const double Mean = Well * Sum;
                    double Electrons = 0;
                    if (Mean > 0)
                        Electrons = (double)std::poisson_distribution<long>(Mean)(Rng);
                    Electrons += Read * Normal(Rng);
                    Value = (float)SrgbEncode(std::min(1.0, std::max(0.0, Electrons / Well)));
                }
        Status = WriteImageObj(Out, OutFile, 95) ? 0 : 1;
    }
    FreeImageObj(Out);
    FreeImageObj(Kernel);
    FreeImageObj(Sharp);
    return Status;
}

static int Tile(const char *SharpFile, const char *OutFile)
{
    ImageObj Sharp = NullImage, Out = NullImage;
    int Status = 1;
    if (ReadImageObj(&Sharp, SharpFile) &&
        AllocImageObj(&Out, 2 * Sharp.Width, 2 * Sharp.Height, Sharp.NumChannels)) {
        const int W = Sharp.Width, H = Sharp.Height;
        // With W = 3 the output columns read 0 1 2 2 1 0, so neighbouring copies meet on equal
        // samples.
        for (int k = 0; k < Sharp.NumChannels; k++)
            for (int y = 0; y < 2 * H; y++)
                for (int x = 0; x < 2 * W; x++)
                    Out.Data[x + (size_t)2 * W * (y + (size_t)2 * H * k)] =
                        Sharp.Data[Mirror(x, W) + (size_t)W * (Mirror(y, H) + (size_t)H * k)];
        Status = WriteImageObj(Out, OutFile, 95) ? 0 : 1;
    }
    FreeImageObj(Out);
    FreeImageObj(Sharp);
    return Status;
}

static int Psnr(const char *RefFile, const char *File)
{
    ImageObj A = NullImage, B = NullImage;
    int Status = 1;
    if (ReadImageObj(&A, RefFile) && ReadImageObj(&B, File)) {
        if (A.Width != B.Width || A.Height != B.Height) {
            fprintf(stderr, "The pictures differ in size.\n");
        } else {
            // Compare all three planes: a gray result still holds them.
            const size_t n = (size_t)A.Width * A.Height * 3;
            double Sum = 0;
            for (size_t i = 0; i < n; i++)
                Sum += ((double)A.Data[i] - B.Data[i]) * ((double)A.Data[i] - B.Data[i]);
            // The peak is 1, so this is 10 log10(1 / MSE): a difference of 0.1 everywhere gives
            // 20.00. Identical pictures have Sum = 0 and print inf.
            printf("%.2f\n", 10 * std::log10(n / Sum));
            Status = 0;
        }
    }
    FreeImageObj(A);
    FreeImageObj(B);
    return Status;
}

int main(int argc, char **argv)
{
    if (argc == 7 && !strcmp(argv[1], "blur"))
        return Blur(argv[2], argv[3], false, atof(argv[4]), 0, 0, (unsigned)atoi(argv[5]), argv[6]);
    if (argc == 8 && !strcmp(argv[1], "blur-linear") && atof(argv[4]) > 0 && atof(argv[5]) >= 0)
        return Blur(argv[2], argv[3], true, 0, atof(argv[4]), atof(argv[5]), (unsigned)atoi(argv[6]),
                    argv[7]);
    if (argc == 4 && !strcmp(argv[1], "psnr"))
        return Psnr(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "tile"))
        return Tile(argv[2], argv[3]);
    fprintf(stderr, "usage: make_example blur SHARP KERNEL SIGMA SEED OUTPUT\n"
                    "       make_example blur-linear SHARP KERNEL WELL READ SEED OUTPUT\n"
                    "       make_example psnr REFERENCE IMAGE\n"
                    "       make_example tile SHARP OUTPUT\n");
    return 1;
}
