// The range of lambda in which restorations of pictures on the 0..1 scale come out sound, per
// noise model. Usage: lambda_range [gaussian|laplace|poisson ...] [-v]
//
// Every picture is restored with MaxIter 140, as the program does, for a grid of lambdas: powers
// of ten from 1e-40 (a denormal) to 1e38, then, around each end of the sound stretch, the steps
// 1, 1.5, 2, 3, 5, 7 of the decades that hold the edges. A result is sound when TvRestore
// succeeds, every value is finite, its mean is within 0.02 (5 grey levels) of the observation's,
// and it has not collapsed to black or white: after clamping to 0..1 and rounding to 8 bits, the
// share of its pixels that sit at 0 or 255 exceeds the observation's by less than one half.
// PSNR is measured against the sharp picture, on the clamped 8-bit result, as the program would
// write it.
//
// Prints, per model, a table of one row per lambda over all pictures (with -v also one line per
// picture and lambda as the runs go), the bounds of VeskLambdaRange included, and a summary line:
// the lowest and highest lambda of the grid between which every lambda is sound for every
// picture, beside the range VeskLambdaRange gives.
#include "cliio.h"
#include "kernels.h"
#include "vesk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#ifndef KELVO_SOURCE_DIR
#define KELVO_SOURCE_DIR "."
#endif

namespace {

using Image = std::vector<float>;

struct Picture {
    std::string Name;
    int W, H, NC;
    Image Sharp;    // empty when there is no sharp picture
    Image Observed; // per noise model for the synthetic ones
    std::vector<float> Kernel;
    int KW, KH;
};

int Mirror(int t, int N)
{
    t %= 2 * N;
    if (t < 0)
        t += 2 * N;
    return t < N ? t : 2 * N - 1 - t;
}

Image BlurMirrored(const Image &In, int W, int H, int NC, const std::vector<float> &K, int w, int h)
{
    Image Out(In.size());
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double Sum = 0;
                for (int j = 0; j < h; j++)
                    for (int i = 0; i < w; i++)
                        Sum += K[i + w * j] * (double)In[Mirror(x - (i - w / 2), W) +
                                                        (size_t)W * (Mirror(y - (j - h / 2), H) + (size_t)H * k)];
                Out[x + (size_t)W * (y + (size_t)H * k)] = (float)Sum;
            }
    return Out;
}

// Background level, feature levels: rectangles, a disk and fine stripes, per channel offsets.
Image Synthetic(int W, int H, int NC, double Background, double A, double B, double C)
{
    Image Out((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double v = Background;
                if (x > W / 6 && x < W / 3 && y > H / 5 && y < H / 2)
                    v = A - 0.05 * k;
                const double dx = x - 0.7 * W, dy = y - 0.4 * H;
                if (dx * dx + dy * dy < (0.12 * W) * (0.12 * W))
                    v = B + 0.05 * k;
                if ((x / 3) % 2 == 0 && y > 5 * H / 6 && x > W / 2)
                    v = C;
                Out[x + (size_t)W * (y + (size_t)H * k)] = (float)std::min(1.0, std::max(0.0, v));
            }
    return Out;
}

// Noise of the model (none for -1), then 8-bit quantisation, as a picture file would hold the observation.
Image Observe(const Image &Blurred, int Model, unsigned Seed)
{
    std::mt19937 Rng(Seed);
    Image Out(Blurred.size());
    for (size_t i = 0; i < Out.size(); i++) {
        double v = Blurred[i];
        if (Model == NOISE_L2) {
            v += std::normal_distribution<double>(0.0, 0.01)(Rng);
        } else if (Model == NOISE_L1) {
            const double e = std::exponential_distribution<double>(100.0)(Rng);
            v += std::bernoulli_distribution(0.5)(Rng) ? e : -e;
        } else if (Model == NOISE_POISSON) {
            v = std::poisson_distribution<int>(std::max(0.0, v) * 255.0)(Rng) / 255.0;
        }
        Out[i] = (float)(std::lround(std::min(1.0, std::max(0.0, v)) * 255.0) / 255.0);
    }
    return Out;
}

std::vector<float> KernelFrom(const char *Name, int *w, int *h)
{
    ImageObj K = NullImage;
    if (!ReadKernel(&K, Name))
        return {};
    std::vector<float> Out(K.Data, K.Data + (size_t)K.Width * K.Height);
    *w = K.Width;
    *h = K.Height;
    FreeImageObj(K);
    return Out;
}

// A motion-like streak: not mirror-symmetric, so the Fourier path.
std::vector<float> Streak(int *w, int *h)
{
    *w = 5;
    *h = 3;
    return {0.0f, 0.0f, 0.0f, 0.0f, 0.05f, 0.1f, 0.2f, 0.3f, 0.2f, 0.05f, 0.05f, 0.05f, 0.0f, 0.0f, 0.0f};
}

std::vector<Picture> MakePictures(int Model)
{
    std::vector<Picture> Out;
    {
        ImageObj Blurry = NullImage, Sharp = NullImage;
        if (ReadImageObj(&Blurry, KELVO_SOURCE_DIR "/examples/astronaut-blurry.png") &&
            ReadImageObj(&Sharp, KELVO_SOURCE_DIR "/examples/astronaut.png")) {
            Picture P;
            P.Name = "astronaut disk:3";
            P.W = Blurry.Width;
            P.H = Blurry.Height;
            P.NC = Blurry.NumChannels;
            const size_t n = (size_t)P.W * P.H * P.NC;
            P.Observed.assign(Blurry.Data, Blurry.Data + n);
            P.Sharp.assign(Sharp.Data, Sharp.Data + n);
            P.Kernel = KernelFrom("disk:3", &P.KW, &P.KH);
            Out.push_back(P);
            // The same blur without noise: only the 8-bit rounding of a picture file.
            P.Name = "astronaut clean disk:3";
            P.Observed = BlurMirrored(P.Sharp, P.W, P.H, P.NC, P.Kernel, P.KW, P.KH);
            for (float &v : P.Observed)
                v = (float)(std::lround(std::min(1.0f, std::max(0.0f, v)) * 255.0) / 255.0);
            Out.push_back(P);
        } else {
            fprintf(stderr, "The sample picture could not be read; it is left out.\n");
        }
        FreeImageObj(Blurry);
        FreeImageObj(Sharp);
    }
    struct Synth {
        const char *Name;
        int NC;
        double Background, A, B, C;
        const char *Kernel; // null: the streak
        bool Clean;         // no noise, only the 8-bit rounding
    };
    const Synth Cases[] = {
        {"regions gray disk:0", 1, 0.2, 0.85, 0.6, 0.95, "disk:0", false},
        {"regions gray disk:2", 1, 0.2, 0.85, 0.6, 0.95, "disk:2", false},
        {"regions gray clean disk:2", 1, 0.2, 0.85, 0.6, 0.95, "disk:2", true},
        {"regions colour gaussian:1.5", 3, 0.2, 0.85, 0.6, 0.95, "gaussian:1.5", false},
        {"regions colour streak", 3, 0.2, 0.85, 0.6, 0.95, nullptr, false},
        {"dark gray disk:2", 1, 0.03, 0.3, 0.9, 0.6, "disk:2", false},
        {"dark colour streak", 3, 0.03, 0.3, 0.9, 0.6, nullptr, false},
        {"bright colour gaussian:1.5", 3, 0.97, 0.1, 0.6, 0.4, "gaussian:1.5", false},
        {"bright gray streak", 1, 0.97, 0.1, 0.6, 0.4, nullptr, false},
    };
    unsigned Seed = 1;
    for (const Synth &S : Cases) {
        Picture P;
        P.Name = S.Name;
        P.W = 96;
        P.H = 72;
        P.NC = S.NC;
        P.Sharp = Synthetic(P.W, P.H, P.NC, S.Background, S.A, S.B, S.C);
        P.Kernel = S.Kernel ? KernelFrom(S.Kernel, &P.KW, &P.KH) : Streak(&P.KW, &P.KH);
        P.Observed = Observe(BlurMirrored(P.Sharp, P.W, P.H, P.NC, P.Kernel, P.KW, P.KH),
                             S.Clean ? -1 : Model, Seed++);
        Out.push_back(P);
    }
    return Out;
}

double Mean(const Image &A)
{
    double Sum = 0;
    for (float v : A)
        Sum += v;
    return Sum / A.size();
}

int Byte(float v)
{
    return (int)std::lround(std::min(1.0, std::max(0.0, (double)v)) * 255.0);
}

double ExtremeFraction(const Image &A)
{
    size_t n = 0;
    for (float v : A) {
        const int b = Byte(v);
        n += b == 0 || b == 255;
    }
    return (double)n / A.size();
}

double Psnr8(const Image &Result, const Image &Sharp)
{
    double Sum = 0;
    for (size_t i = 0; i < Result.size(); i++) {
        const double e = Byte(Result[i]) / 255.0 - Sharp[i];
        Sum += e * e;
    }
    return Sum > 0 ? 10 * std::log10(Result.size() / Sum) : INFINITY;
}

struct Outcome {
    bool Sound;
    int Result;
    double Mean, ObservedMean, Extreme, Psnr;
    bool Finite;
};

Outcome Restore(const Picture &P, int Model, float Lambda)
{
    Image u = P.Observed;
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, P.Kernel.data(), P.KW, P.KH);
    Opt->NoiseModel = Model;
    VeskSetLambda(Opt, Lambda);
    VeskSetMaxIter(Opt, 140);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    Outcome O{};
    // Messages of refused or failed runs would interleave with the table.
    fflush(stderr);
    const int SavedErr = dup(2);
    const int Null = open("/dev/null", O_WRONLY);
    if (Null >= 0)
        dup2(Null, 2);
    O.Result = TvRestore(u.data(), P.Observed.data(), P.W, P.H, P.NC, Opt);
    fflush(stderr);
    if (Null >= 0) {
        dup2(SavedErr, 2);
        close(Null);
    }
    close(SavedErr);
    VeskFreeOpt(Opt);
    O.Finite = std::all_of(u.begin(), u.end(), [](float v) { return std::isfinite(v); });
    O.Mean = Mean(u);
    O.ObservedMean = Mean(P.Observed);
    O.Extreme = ExtremeFraction(u);
    O.Psnr = P.Sharp.empty() ? NAN : Psnr8(u, P.Sharp);
    O.Sound = O.Result != 0 && O.Finite && std::fabs(O.Mean - O.ObservedMean) <= 0.02 &&
              O.Extreme < ExtremeFraction(P.Observed) + 0.5;
    return O;
}

struct Row {
    float Lambda;
    int NumSound, NumPictures;
    double WorstMeanShift, AstronautPsnr, CleanAstronautPsnr, LeastPsnrGain;
    std::string Failed;
    bool AllSound() const { return NumSound == NumPictures; }
};

const char *const ModelNames[] = {"gaussian", "laplace", "poisson"};

// Runs every picture at Lambda; with Verbose prints one line per picture as it goes.
Row RunLambda(const std::vector<Picture> &Pictures, int Model, float Lambda, bool Verbose)
{
    Row R{Lambda, 0, (int)Pictures.size(), 0.0, NAN, NAN, INFINITY, ""};
    for (const Picture &P : Pictures) {
        const Outcome O = Restore(P, Model, Lambda);
        R.NumSound += O.Sound;
        if (!O.Sound)
            R.Failed += (R.Failed.empty() ? "" : ", ") + P.Name;
        const double Shift = O.Finite ? std::fabs(O.Mean - O.ObservedMean) : INFINITY;
        R.WorstMeanShift = std::max(R.WorstMeanShift, Shift);
        if (P.Name == "astronaut disk:3")
            R.AstronautPsnr = O.Psnr;
        if (P.Name == "astronaut clean disk:3")
            R.CleanAstronautPsnr = O.Psnr;
        const double Gain = O.Psnr - Psnr8(P.Observed, P.Sharp);
        if (!(Gain >= R.LeastPsnrGain))
            R.LeastPsnrGain = Gain;
        if (Verbose) {
            printf("%-8s %9.3g  %-28s %-5s result %d  mean %8.4f (observed %.4f)  at 0/255 %5.3f  PSNR %6.2f\n",
                   ModelNames[Model], (double)Lambda, P.Name.c_str(), O.Sound ? "sound" : "NO",
                   O.Result, O.Mean, O.ObservedMean, O.Extreme, O.Psnr);
            fflush(stdout);
        }
    }
    return R;
}

void MeasureModel(int Model, bool Verbose)
{
    const std::vector<Picture> Pictures = MakePictures(Model);
    std::vector<float> Coarse = {1e-40f, 1e-30f, 1e-20f, 1e-15f};
    for (int e = -10; e <= 38; e++)
        Coarse.push_back(std::stof("1e" + std::to_string(e)));
    std::vector<Row> Rows;
    for (float Lambda : Coarse)
        Rows.push_back(RunLambda(Pictures, Model, Lambda, Verbose));

    // The longest stretch of the coarse grid that is sound throughout.
    size_t BestStart = 0, BestLength = 0;
    for (size_t i = 0; i < Rows.size();) {
        size_t j = i;
        while (j < Rows.size() && Rows[j].AllSound())
            j++;
        if (j - i > BestLength) {
            BestStart = i;
            BestLength = j - i;
        }
        i = j + 1;
    }
    float Low = NAN, High = NAN;
    if (BestLength) {
        Low = Rows[BestStart].Lambda;
        High = Rows[BestStart + BestLength - 1].Lambda;
        // Finer steps in the decade below the lowest sound power and in the one above the
        // highest, as far as they stay sound.
        const float Steps[] = {1.5f, 2.0f, 3.0f, 5.0f, 7.0f};
        const size_t NumSteps = sizeof Steps / sizeof *Steps;
        const bool LowEdge = BestStart > 0, HighEdge = BestStart + BestLength < Coarse.size();
        const float Decade = Low / 10.0f, Top = High;
        for (size_t i = 0; LowEdge && i < NumSteps; i++) {
            Rows.push_back(RunLambda(Pictures, Model, Decade * Steps[NumSteps - 1 - i], Verbose));
            if (!Rows.back().AllSound())
                break;
            Low = Rows.back().Lambda;
        }
        for (size_t i = 0; HighEdge && i < NumSteps; i++) {
            Rows.push_back(RunLambda(Pictures, Model, Top * Steps[i], Verbose));
            if (!Rows.back().AllSound())
                break;
            High = Rows.back().Lambda;
        }
    }
    float RangeLow = NAN, RangeHigh = NAN;
    VeskLambdaRange(Model, &RangeLow, &RangeHigh);
    for (float Bound : {RangeLow, RangeHigh})
        if (std::none_of(Rows.begin(), Rows.end(), [&](const Row &R) { return R.Lambda == Bound; }))
            Rows.push_back(RunLambda(Pictures, Model, Bound, Verbose));

    std::sort(Rows.begin(), Rows.end(), [](const Row &A, const Row &B) { return A.Lambda < B.Lambda; });
    printf("\n| model | lambda | sound | worst mean shift | astronaut PSNR | clean astronaut PSNR | least PSNR gain | not sound |\n");
    printf("|---|---:|---:|---:|---:|---:|---:|---|\n");
    for (const Row &R : Rows)
        printf("| %s | %.3g%s | %d/%d | %.3g | %.2f | %.2f | %.2f | %s |\n", ModelNames[Model],
               (double)R.Lambda, R.Lambda == RangeLow || R.Lambda == RangeHigh ? " (bound)" : "",
               R.NumSound, R.NumPictures, R.WorstMeanShift, R.AstronautPsnr, R.CleanAstronautPsnr,
               R.LeastPsnrGain, R.Failed.c_str());
    if (BestLength)
        printf("%s: sound for every picture from %g to %g; VeskLambdaRange gives %g to %g\n\n",
               ModelNames[Model], (double)Low, (double)High, (double)RangeLow, (double)RangeHigh);
    else
        printf("%s: no lambda of the grid is sound for every picture\n\n", ModelNames[Model]);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    bool Verbose = false;
    std::vector<int> Models;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-v")) {
            Verbose = true;
            continue;
        }
        int Model = -1;
        for (int m = 0; m < 3; m++)
            if (!strcmp(argv[i], ModelNames[m]))
                Model = m;
        if (Model < 0) {
            fprintf(stderr, "Usage: lambda_range [gaussian|laplace|poisson ...] [-v]\n");
            return 1;
        }
        Models.push_back(Model);
    }
    if (Models.empty())
        Models = {NOISE_L2, NOISE_L1, NOISE_POISSON};
    for (int Model : Models)
        MeasureModel(Model, Verbose);
    return 0;
}
