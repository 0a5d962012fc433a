// Makes the sample picture and measures restorations.
//   make_example blur SHARP KERNEL SIGMA SEED OUTPUT   blur SHARP by KERNEL (a K: specification)
//                                                      with mirrored borders, add Gaussian noise
//                                                      of standard deviation SIGMA (0 to 1 scale)
//   make_example psnr REFERENCE IMAGE                  PSNR of IMAGE against REFERENCE, in dB
//   make_example tile SHARP OUTPUT                     SHARP beside its mirror images, 2 x 2 (a
//                                                      larger photograph for benchmarks)
#include "cliio.h"
#include "kernels.h"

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

static int Blur(const char *SharpFile, const char *KernelSpec, double Sigma, unsigned Seed,
                const char *OutFile)
{
    ImageObj Sharp = NullImage, Kernel = NullImage, Out = NullImage;
    int Status = 1;
    // The order matters: Out takes its size from Sharp, so it is allocated last.
    if (ReadImageObj(&Sharp, SharpFile) && ReadKernel(&Kernel, KernelSpec) &&
        AllocImageObj(&Out, Sharp.Width, Sharp.Height, Sharp.NumChannels)) {
        const int W = Sharp.Width, H = Sharp.Height, w = Kernel.Width, h = Kernel.Height;
        std::mt19937 Rng(Seed);
        std::normal_distribution<double> Noise(0.0, Sigma);
        for (int k = 0; k < Sharp.NumChannels; k++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    // A true convolution, with the kernel flipped around its centre (w / 2, h /
                    // 2): for w = 3, i = 0, 1, 2 read x + 1, x, x - 1.
                    double Sum = 0;
                    for (int j = 0; j < h; j++)
                        for (int i = 0; i < w; i++)
                            Sum += Kernel.Data[i + w * j] *
                                   (double)Sharp.Data[Mirror(x - (i - w / 2), W) +
                                                      (size_t)W * (Mirror(y - (j - h / 2), H) + (size_t)H * k)];
                    // One noise value is drawn per sample, in plane, row, column order, so
                    // changing the loop order changes the picture a given seed produces.
                    Out.Data[x + (size_t)W * (y + (size_t)H * k)] = (float)(Sum + Noise(Rng));
                }
        Status = WriteImageObj(Out, OutFile, 95) ? 0 : 1;
    }
    // Reached after failures too, which is why all three objects start as NullImage.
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
    // argc includes the program name and the mode; a wrong count falls through to the usage text.
    if (argc == 7 && !strcmp(argv[1], "blur"))
        return Blur(argv[2], argv[3], atof(argv[4]), (unsigned)atoi(argv[5]), argv[6]);
    if (argc == 4 && !strcmp(argv[1], "psnr"))
        return Psnr(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "tile"))
        return Tile(argv[2], argv[3]);
    fprintf(stderr, "usage: make_example blur SHARP KERNEL SIGMA SEED OUTPUT\n"
                    "       make_example psnr REFERENCE IMAGE\n"
                    "       make_example tile SHARP OUTPUT\n");
    return 1;
}
