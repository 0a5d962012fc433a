// How close VeskEstimateNoise comes to the noise that was added to blurred photographs.
//
//   noise_estimate [DIR]          the table: every noise model and level, the PCA estimate beside
//                                 two simpler estimators (Immerkaer's, and the median absolute
//                                 diagonal Haar coefficient), per blur, per picture, the farthest
//                                 estimates, the time on a 2048 x 1536 colour picture, and the
//                                 estimates of the pictures as read
//   noise_estimate -v [DIR]       the same, after one line per picture, kernel, noise and channel
//   noise_estimate --sweep [DIR]  the PCA estimate for patch sides 5 to 8 with 10000 to 80000
//                                 patches a channel (and 4 and 9 with 40000), with the time of each
//   noise_estimate --small [DIR]  centre crops of 16 to 256 pixels a side, patch sides 3 to 7
//
// DIR holds Debian's python3-skimage pictures (default /usr/lib/python3/dist-packages/skimage/data);
// the public-domain and CC0 ones are used, and examples/astronaut.png, which is the same file as
// skimage's astronaut.png. Every picture is blurred (mirrored borders) by a disk of radius 3, a
// Gaussian of sigma 1.5 and a 7 x 5 motion streak, given noise and rounded to 8 bits with values
// clipped to 0..255:
//   gaussian  s = 1, 2, 5, 10, 20 grey levels
//   laplace   the same standard deviations
//   poisson   value = Poisson(peak * v) / peak for peaks 30, 100, 300, 1000
//   jpeg      the Gaussian pictures, then JPEG quality 90
//   rounding  none: only the 8-bit rounding
// The true sigma of a channel is the standard deviation of (observed picture - clean blurred
// picture), 8-bit rounding included; for Poisson noise that is the root of the mean variance.
// Clipped pixels lower it, while the estimate leaves their patches out, so a second reference
// takes only the pixels whose clean value lies 4 sigma inside 0..1 (Gaussian and Laplace noise).
// For JPEG the ratio is to the noise before compression, and a second table gives it to what the
// decoded picture holds.
#include "cliio.h"
#include "codecs.h"
#include "imageio.h"
#include "kernels.h"
#include "vesk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef KELVO_SOURCE_DIR
#define KELVO_SOURCE_DIR "."
#endif

namespace {

using Image = std::vector<float>;

// Data is planar: the value at (x, y) of channel k sits at x + W * (y + H * k), so it holds W * H
// * NC floats. Values run on a 0..1 scale, and reports multiply by 255 to give grey levels.
struct Picture {
    std::string Name;
    int W = 0, H = 0, NC = 0;
    Image Data;
};

// K is stored row by row, W weights to a row, with its origin at (W / 2, H / 2). Blur applies the
// weights as they stand, so they have to sum to 1 for the brightness to survive.
struct Kernel {
    std::string Name;
    int W = 0, H = 0;
    std::vector<float> K;
};

// An estimator of the per-channel sigma; false when it gives none.
using Estimator = std::function<bool(const float *, int, int, int, float *)>;

// Name becomes the column heading in the tables. Run writes one sigma per channel through its last
// argument, on the same 0..1 scale as the picture.
struct Method {
    std::string Name;
    Estimator Run;
};

// Reflects an index into 0..N-1 with the edge pixel repeated, a pattern of period 2 * N. For N =
// 5, t = -1 gives 0, t = 5 gives 4 and t = 6 gives 3. Reducing by the period first lets a kernel
// reach farther than the picture is wide.
int Mirror(int t, int N)
{
    t %= 2 * N;
    // The C++ remainder keeps the sign of t, so a negative one is moved up by a period: for N = 5,
    // t = -2 stays -2, becomes 8, and returns 10 - 1 - 8 = 1.
    if (t < 0)
        t += 2 * N;
    return t < N ? t : 2 * N - 1 - t;
}

// Direct convolution, channel by channel, at a cost of K.W * K.H products per value. The result is
// neither rounded nor clipped, because it serves as the clean reference that the noise is measured
// against.
Image Blur(const Picture &P, const Kernel &K)
{
    Image Out(P.Data.size());
    const int W = P.W, H = P.H;
    for (int k = 0; k < P.NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double Sum = 0;
                // Subtracting the kernel offset makes this a convolution rather than a
                // correlation. The disk and the Gaussian look the same either way, but the streak
                // would point the other way if the sign changed.
                for (int j = 0; j < K.H; j++)
                    for (int i = 0; i < K.W; i++)
                        Sum += K.K[i + K.W * j] *
                               (double)P.Data[Mirror(x - (i - K.W / 2), W) +
                                              (size_t)W * (Mirror(y - (j - K.H / 2), H) + (size_t)H * k)];
                Out[x + (size_t)W * (y + (size_t)H * k)] = (float)Sum;
            }
    return Out;
}

float To8Bit(double v)
{
    return (float)(std::lround(std::min(255.0, std::max(0.0, v * 255.0))) / 255.0);
}

// The order matters: tests of the form Model <= POISSON select the three pure noise models, and
// ModelNames is indexed by these values. A new model has to respect both, and needs a branch in
// Observe.
enum Model { GAUSSIAN, LAPLACE, POISSON, JPEG, ROUNDING, MODEL_COUNT };
const char *ModelNames[] = {"gaussian", "laplace", "poisson", "jpeg", "rounding only"};

// The level is sigma in grey levels, or the Poisson peak.
Image Observe(const Image &Clean, int M, double Level, unsigned Seed)
{
    // One generator serves the whole picture, so the same arguments repeat the same noise, and the
    // channels draw successive parts of a single stream instead of sharing one pattern.
    std::mt19937_64 Rng(Seed);
    Image Out(Clean.size());
    std::normal_distribution<double> Normal(0.0, Level / 255.0);
    // Laplace of scale b has variance 2 b^2.
    std::exponential_distribution<double> Exponential(std::sqrt(2.0) * 255.0 / Level);
    for (size_t i = 0; i < Out.size(); i++) {
        const double v = Clean[i];
        double o = v;
        if (M == ROUNDING) {
            o = v;
        } else if (M == GAUSSIAN || M == JPEG) {
            // JPEG starts from the same Gaussian noise; the compression itself is applied later by
            // JpegRoundTrip, on the rounded picture.
            o = v + Normal(Rng);
        } else if (M == LAPLACE) {
            // An exponential magnitude with a separate random sign gives a Laplace value. At level
            // 10 the mean magnitude is 10 / sqrt(2) = 7.07 grey levels, and the variance 2 *
            // 7.07^2 = 100 gives back the deviation of 10.
            const double e = Exponential(Rng);
            o = v + (Rng() & 1 ? e : -e);
        } else {
            // The mean changes with the pixel, hence a distribution built for each one. The
            // variance of the result is v / Level: at v = 0.5 and peak 100 the count has mean 50
            // and deviation 7.07, which is 0.0707 or about 18 grey levels. The blurred value is
            // held at zero or above because a Poisson mean cannot be negative.
            o = std::poisson_distribution<long>(std::max(0.0, v) * Level)(Rng) / Level;
        }
        // Every model passes through the rounding and clipping, which is why the true sigma
        // measured later includes both.
        Out[i] = To8Bit(o);
    }
    return Out;
}

// Through the JPEG codec at quality 90 and back; gray pictures are written as three equal planes
// and read back from the first.
Image JpegRoundTrip(const Image &In, int W, int H, int NC)
{
    // The codec works on interleaved RGBA bytes while the pictures are planar, so the samples are
    // rearranged on the way in and again on the way out.
    std::vector<uint8_t> Rgba((size_t)W * H * 4);
    for (size_t i = 0; i < (size_t)W * H; i++) {
        // The input comes from Observe and already holds whole multiples of 1 / 255, so rounding
        // recovers the exact grey level and the cast to a byte cannot overflow.
        for (int c = 0; c < 3; c++)
            Rgba[4 * i + c] = (uint8_t)std::lround(255.0 * In[i + (size_t)W * H * (NC == 3 ? c : 0)]);
        Rgba[4 * i + 3] = 255;
    }
    // Stays empty unless each step below succeeds. Measure takes an empty result as a failed round
    // trip and ends the program.
    Image Out;
    FILE *File = tmpfile();
    uint8_t *Decoded = nullptr;
    int W2 = 0, H2 = 0;
    // The steps depend on one another from left to right: the file must exist before writing, and
    // must be rewound before reading because writing leaves the position at its end. The size
    // comparison protects the copy below, which indexes Decoded by the original W and H.
    if (File && WriteJpeg(Rgba.data(), W, H, File, 90) && fseek(File, 0, SEEK_SET) == 0 &&
        ReadJpeg(&Decoded, &W2, &H2, File) && W2 == W && H2 == H) {
        Out.resize(In.size());
        for (size_t i = 0; i < (size_t)W * H; i++)
            for (int c = 0; c < NC; c++)
                Out[i + (size_t)W * H * c] = Decoded[4 * i + c] / 255.0f;
    }
    // Decoded is still null when an earlier step failed, and free accepts that. Closing the
    // temporary file also deletes it.
    free(Decoded);
    if (File)
        fclose(File);
    return Out;
}

// The standard deviation of A - B over n values from Offset; with planar data, Offset = n * k
// selects channel k. The mean difference is removed, so a constant shift between the pictures does
// not count as noise. n must not be zero.
double ChannelStd(const Image &A, const Image &B, size_t Offset, size_t n)
{
    double Sum = 0, Sum2 = 0;
    for (size_t i = Offset; i < Offset + n; i++) {
        const double d = (double)A[i] - B[i];
        Sum += d;
        Sum2 += d * d;
    }
    const double Mean = Sum / n;
    // Rounding can leave the difference a hair below zero when the two pictures are nearly equal,
    // and the root would then be NaN.
    return std::sqrt(std::max(0.0, Sum2 / n - Mean * Mean));
}

// The standard deviation over the pixels whose clean value lies 4 noise deviations (of that
// pixel) inside 0..1 and half a grey level more: the noise where clipping cannot have cut it.
double InnerStd(const Image &Observed, const Image &Clean, size_t Offset, size_t n, int M, double Level)
{
    double Sum = 0, Sum2 = 0;
    size_t Count = 0;
    for (size_t i = Offset; i < Offset + n; i++) {
        const double v = Clean[i];
        // Poisson noise has variance v / Level, so its margin depends on the pixel; for the other
        // models it is constant. At 20 grey levels 4 * s is 0.314, and clean values from about
        // 0.316 to 0.684 remain. For rounding only, Level is 0 and just the half grey level is
        // left as margin.
        const double s = M == POISSON ? std::sqrt(std::max(0.0, v) / Level) : Level / 255.0;
        if (v - 4 * s < 0.5 / 255 || v + 4 * s > 1 - 0.5 / 255)
            continue;
        const double d = (double)Observed[i] - v;
        Sum += d;
        Sum2 += d * d;
        Count++;
    }
    // Too few pixels away from the limits give no usable reference. The NaN marks that, and Ratios
    // drops such samples when it divides by Inner.
    if (Count < 100)
        return NAN;
    const double Mean = Sum / Count;
    return std::sqrt(std::max(0.0, Sum2 / Count - Mean * Mean));
}

// Immerkaer: the picture filtered by the difference of two Laplacians, which cancels a locally
// planar signal; for Gaussian noise E|filtered| = 6 sigma sqrt(2 / pi).
bool Immerkaer(const float *f, int W, int H, int NC, float *Sigma)
{
    // Each channel is handled alone. The mask needs a neighbour on every side, so the outermost
    // rows and columns are skipped and W and H have to be at least 3.
    for (int k = 0; k < NC; k++) {
        const float *g = f + (size_t)W * H * k;
        double Sum = 0;
        for (int y = 1; y < H - 1; y++)
            for (int x = 1; x < W - 1; x++) {
                auto v = [&](int dx, int dy) { return (double)g[x + dx + (size_t)W * (y + dy)]; };
                // The weights are 1, -2, 1 / -2, 4, -2 / 1, -2, 1. Their squares sum to 36, so
                // independent noise of deviation sigma leaves r with deviation 6 * sigma, the
                // source of the 6 in the final division.
                const double r = v(-1, -1) - 2 * v(0, -1) + v(1, -1) - 2 * v(-1, 0) + 4 * v(0, 0) -
                                 2 * v(1, 0) + v(-1, 1) - 2 * v(0, 1) + v(1, 1);
                Sum += std::fabs(r);
            }
        // Inverts the expected value over the (W - 2) * (H - 2) positions visited. Noise of 5 grey
        // levels is sigma = 0.0196, which gives a mean |r| of about 0.0939, and 0.0939 * 1.2533 /
        // 6 returns 0.0196.
        Sigma[k] = (float)(std::sqrt(M_PI / 2) * Sum / (6.0 * (W - 2) * (H - 2)));
    }
    return true;
}

// Median absolute value of the finest diagonal Haar wavelet coefficients over 0.6745, the
// median of |N(0, 1)|.
bool HaarMad(const float *f, int W, int H, int NC, float *Sigma)
{
    std::vector<double> d;
    for (int k = 0; k < NC; k++) {
        const float *g = f + (size_t)W * H * k;
        d.clear();
        // Takes separate 2 x 2 blocks, so no pixel enters two coefficients. An odd last row or
        // column is left out by the + 1 in the loop conditions.
        for (int y = 0; y + 1 < H; y += 2)
            for (int x = 0; x + 1 < W; x += 2) {
                const size_t i = x + (size_t)W * y;
                // The factor 0.5 gives the four weights of +-0.5 a sum of squares of 1, so the
                // coefficient has the same deviation as the pixel noise.
                d.push_back(std::fabs(0.5 * ((double)g[i] - g[i + 1] - g[i + W] + g[i + W + 1])));
            }
        // A partial ordering is enough to put the middle element in place. With an even count this
        // is the upper of the two middle values, unlike the averaged median in Summarise.
        std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
        Sigma[k] = (float)(d[d.size() / 2] / 0.6744897501960817);
    }
    return true;
}

// Wraps the library's estimator as a Method. PatchSize 0 selects VeskEstimateNoise, which takes no
// settings, and MaxPatches is then ignored; any other size goes to VeskEstimateNoisePatches with
// both values. A return value other than 1 is reported as a failure.
Method PcaMethod(const std::string &Name, int PatchSize, int MaxPatches)
{
    return {Name, [PatchSize, MaxPatches](const float *f, int W, int H, int NC, float *Sigma) {
                if (PatchSize == 0)
                    return VeskEstimateNoise(f, W, H, NC, Sigma, nullptr) == 1;
                return VeskEstimateNoisePatches(f, W, H, NC, PatchSize, MaxPatches, Sigma, nullptr,
                                                nullptr) == 1;
            }};
}

// One channel of one noisy picture: the truth and each method's estimate (NaN when it failed).
struct Sample {
    // Picture and Kernel are positions in the lists given to Measure, not copies, so a report has
    // to look names up in the same lists.
    int Picture, Kernel, Model, Channel;
    // Truth, Inner and Decoded are deviations on the 0..1 scale. Truth is taken before JPEG
    // compression; Decoded is NaN for the other models. Used is the share of patches that a run
    // with the default patch settings reports, whichever methods are being compared.
    double Level, Truth, Inner, Decoded, Used;
    // Indexed like the list of methods given to Measure.
    std::vector<double> Estimate;
};

// Count includes the failures. Median, Min and Max describe the finite values and stay NaN when
// there are none.
struct Stats {
    double Median = NAN, Min = NAN, Max = NAN;
    size_t Count = 0, Failed = 0;
};

// Takes the values by copy because it removes and reorders them. For 0.98, 1.01, NaN, 1.05 and
// 0.90 it gives Count 5, Failed 1, the range 0.90 to 1.05 and the median (0.98 + 1.01) / 2 =
// 0.995.
Stats Summarise(std::vector<double> v)
{
    Stats S;
    S.Count = v.size();
    // Failed estimates arrive as NaN. They have to go before sorting, since NaN has no place in
    // the order that std::sort relies on.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !std::isfinite(x); }), v.end());
    S.Failed = S.Count - v.size();
    if (v.empty())
        return S;
    std::sort(v.begin(), v.end());
    S.Median = v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
    S.Min = v.front();
    S.Max = v.back();
    return S;
}

// Gives a table cell such as "0.995 [0.900, 1.050] *". An empty selection has Failed and Count
// both 0 and therefore also reads "failed".
std::string Format(const Stats &S)
{
    char Text[64];
    if (S.Failed == S.Count)
        snprintf(Text, sizeof Text, "failed");
    else
        snprintf(Text, sizeof Text, "%.3f [%.3f, %.3f]%s", S.Median, S.Min, S.Max,
                 S.Failed ? " *" : "");
    return Text;
}

std::vector<Picture> LoadPictures(const std::string &Dir)
{
    // Licences as the skimage.data docstrings give them.
    const char *Names[][2] = {
        {KELVO_SOURCE_DIR "/examples/astronaut.png", "astronaut (public domain, NASA)"},
        {"camera.png", "camera (CC0, Lav Varshney)"},
        {"chelsea.png", "chelsea (CC0, Stefan van der Walt)"},
        {"coffee.png", "coffee (CC0, Rachel Michetti)"},
        {"clock_motion.png", "clock (public domain, Stefan van der Walt)"},
        {"text.png", "text (public domain)"},
        {"cell.png", "cell (CC0)"},
        {"brick.png", "brick (CC0 texture)"},
        {"grass.png", "grass (CC0 texture)"},
        {"gravel.png", "gravel (CC0 texture)"},
    };
    std::vector<Picture> Out;
    for (auto &N : Names) {
        // A name that starts with a slash is used as it stands; others are looked up in Dir.
        const std::string File = N[0][0] == '/' ? N[0] : Dir + "/" + N[0];
        ImageObj I = NullImage;
        // An unreadable picture costs a warning and its rows, not the run. The pictures after it
        // move up one position, which is why main checks the name of the first one.
        if (!ReadImageObj(&I, File.c_str())) {
            fprintf(stderr, "%s could not be read; left out.\n", File.c_str());
            continue;
        }
        Picture P;
        P.Name = N[1];
        P.W = I.Width;
        P.H = I.Height;
        P.NC = I.NumChannels;
        // The samples are copied into the vector, so the image object can be released straight
        // away and the Picture owns its data.
        P.Data.assign(I.Data, I.Data + (size_t)P.W * P.H * P.NC);
        FreeImageObj(I);
        Out.push_back(std::move(P));
    }
    return Out;
}

// The positions are relied on elsewhere: the first kernel, disk:3, blurs the timing picture, and
// the last, the streak, is split off by PrintTable, PrintSweep and PrintSmall. A new symmetric
// kernel belongs between them.
std::vector<Kernel> MakeKernels()
{
    std::vector<Kernel> Out;
    for (const char *Name : {"disk:3", "gaussian:1.5"}) {
        ImageObj K = NullImage;
        if (!ReadKernel(&K, Name))
            exit(1);
        Out.push_back({Name, K.Width, K.Height, std::vector<float>(K.Data, K.Data + K.Width * K.Height)});
        FreeImageObj(K);
    }
    // A short decelerating stroke down and to the right; not mirror-symmetric.
    Kernel S{"streak 7x5", 7, 5, std::vector<float>(35, 0.0f)};
    // The weights sum to 1, so the streak keeps the mean brightness as Blur requires.
    const float Stroke[7] = {0.25f, 0.2f, 0.16f, 0.13f, 0.11f, 0.09f, 0.06f};
    // Integer division steps the stroke down through the five rows: columns 0 to 6 fall in rows 0,
    // 0, 1, 2, 2, 3 and 4.
    for (int x = 0; x < 7; x++)
        S.K[x + 7 * (x * 4 / 6)] = Stroke[x];
    Out.push_back(S);
    return Out;
}

// Level is sigma in grey levels, the peak for POISSON, and 0 for ROUNDING, which has no level.
struct Variant {
    int Model;
    double Level;
};

// Gives 20 combinations. PrintTable calls this again to name its rows and compares levels with ==,
// which works because the values are carried through Measure unchanged.
std::vector<Variant> Variants()
{
    std::vector<Variant> V;
    for (double s : {1, 2, 5, 10, 20})
        V.push_back({GAUSSIAN, s});
    for (double s : {1, 2, 5, 10, 20})
        V.push_back({LAPLACE, s});
    for (double Peak : {30, 100, 300, 1000})
        V.push_back({POISSON, Peak});
    for (double s : {1, 2, 5, 10, 20})
        V.push_back({JPEG, s});
    V.push_back({ROUNDING, 0});
    return V;
}

// Runs every method on every picture, kernel and variant (Crop > 0: on the centre Crop x Crop
// of the observed picture), in parallel over pictures and kernels.
std::vector<Sample> Measure(const std::vector<Picture> &Pictures, const std::vector<Kernel> &Kernels,
                            const std::vector<Variant> &Vars, const std::vector<Method> &Methods,
                            int Crop)
{
    // One slot per pair of picture and kernel. A worker writes just to the slot of the job it
    // took, so no lock is needed, and the order of the results does not depend on which thread
    // finishes first.
    std::vector<std::vector<Sample>> PerJob(Pictures.size() * Kernels.size());
    std::atomic<size_t> Next(0);
    auto Work = [&]() {
        // The atomic increment hands each job to a single thread. A thread stops when the number
        // it draws is past the last job.
        for (size_t Job; (Job = Next++) < PerJob.size();) {
            // Jobs run through the kernels within a picture: with 3 kernels, job 7 is picture 2
            // and kernel 1.
            const int p = (int)(Job / Kernels.size()), kn = (int)(Job % Kernels.size());
            const Picture &P = Pictures[p];
            // Blurring is done once per job and shared by the variants, which differ just in the
            // noise.
            const Image Clean = Blur(P, Kernels[kn]);
            for (size_t v = 0; v < Vars.size(); v++) {
                // The seed depends on the job and variant, not on the thread, so a run can be
                // repeated: job 7 with LAPLACE at level 5 gives 7000 + 10 + 5 = 7015. Crop takes
                // no part, so different crop sizes cut from the same noisy picture. Adding or
                // losing a picture shifts the job numbers after it and with them the noise.
                const unsigned Seed = (unsigned)(1000 * Job + 10 * Vars[v].Model + Vars[v].Level);
                Image Noisy = Observe(Clean, Vars[v].Model, Vars[v].Level, Seed);
                Image Decoded;
                if (Vars[v].Model == JPEG) {
                    Decoded = JpegRoundTrip(Noisy, P.W, P.H, P.NC);
                    if (Decoded.empty()) {
                        fprintf(stderr, "JPEG round trip failed.\n");
                        exit(1);
                    }
                }
                int W = P.W, H = P.H;
                // A is the clean picture, B the noisy one and C the decoded one, empty unless the
                // model is JPEG. Working on copies lets the code below treat whole pictures and
                // crops alike.
                Image A = Clean, B = Noisy, C = Decoded;
                if (Crop > 0) {
                    // A picture smaller than the crop yields no samples, so the count that
                    // PrintSmall prints can fall as the side grows.
                    if (Crop > P.W || Crop > P.H)
                        continue;
                    // An empty picture stays empty, because the emptiness of C is what tells the
                    // code below that there was no JPEG step. An odd surplus leaves the extra
                    // pixel on the right or at the bottom.
                    auto Cut = [&](const Image &I) {
                        if (I.empty())
                            return I;
                        Image Out((size_t)Crop * Crop * P.NC);
                        const int x0 = (P.W - Crop) / 2, y0 = (P.H - Crop) / 2;
                        for (int k = 0; k < P.NC; k++)
                            for (int y = 0; y < Crop; y++)
                                for (int x = 0; x < Crop; x++)
                                    Out[x + (size_t)Crop * (y + (size_t)Crop * k)] =
                                        I[x0 + x + (size_t)P.W * (y0 + y + (size_t)P.H * k)];
                        return Out;
                    };
                    A = Cut(Clean), B = Cut(Noisy), C = Cut(Decoded);
                    W = H = Crop;
                }
                // For JPEG the methods see the decoded picture, while Truth below is still
                // measured on the noisy picture before compression.
                const Image &Observed = C.empty() ? B : C;
                // Starts as NaN and is reset to NaN on failure, so channels that a method wrote
                // before giving up do not pass for estimates.
                std::vector<std::vector<float>> Est(Methods.size(), std::vector<float>(P.NC, NAN));
                for (size_t m = 0; m < Methods.size(); m++)
                    if (!Methods[m].Run(Observed.data(), W, H, P.NC, Est[m].data()))
                        std::fill(Est[m].begin(), Est[m].end(), NAN);
                std::vector<float> Used(P.NC, NAN);
                {
                    // The sigmas of this extra run are thrown away; it is made for the share of
                    // patches used. Its return value is not examined, so Used keeps its NaN where
                    // the call writes nothing.
                    std::vector<float> Dummy(P.NC);
                    VeskEstimateNoisePatches(Observed.data(), W, H, P.NC, VESK_NOISE_PATCH_SIZE,
                                             VESK_NOISE_MAX_PATCHES, Dummy.data(), Used.data(), nullptr);
                }
                const size_t n = (size_t)W * H;
                for (int k = 0; k < P.NC; k++) {
                    // Positional initialisation: the order has to follow the fields of Sample.
                    // Truth and Inner are placeholders filled in just below, and Decoded remains
                    // NaN without a JPEG step.
                    Sample S{p, kn, Vars[v].Model, k, Vars[v].Level, 0, 0, NAN, Used[k], {}};
                    S.Truth = ChannelStd(B, A, n * k, n);
                    S.Inner = InnerStd(B, A, n * k, n, Vars[v].Model, Vars[v].Level);
                    if (!C.empty())
                        S.Decoded = ChannelStd(C, A, n * k, n);
                    for (size_t m = 0; m < Methods.size(); m++)
                        S.Estimate.push_back(Est[m][k]);
                    PerJob[Job].push_back(S);
                }
            }
        }
    };
    // hardware_concurrency may return 0 when the number is unknown, so at least one thread is
    // asked for; 16 is the upper limit.
    const unsigned Threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
    std::vector<std::thread> Pool;
    for (unsigned t = 0; t < Threads; t++)
        Pool.emplace_back(Work);
    for (auto &T : Pool)
        T.join();
    // Joining the slots in job order sorts the samples by picture, then kernel, then variant, then
    // channel.
    std::vector<Sample> All;
    for (auto &J : PerJob)
        All.insert(All.end(), J.begin(), J.end());
    return All;
}

// Chooses the deviation that Ratios divides by: before compression, away from clipping, or what is
// left after JPEG decoding.
enum Reference { TRUTH, INNER, DECODED };

// Collects estimate / reference of method m for the samples that Keep accepts. Failed estimates
// stay in as NaN, so that Summarise can count them. INNER leaves out samples without that
// reference, and Poisson noise too: its strength follows brightness, so selecting pixels by
// brightness would change the mean variance itself. DECODED makes sense for JPEG samples alone.
std::vector<double> Ratios(const std::vector<Sample> &All, size_t m,
                           const std::function<bool(const Sample &)> &Keep, Reference To = TRUTH)
{
    std::vector<double> r;
    for (const Sample &S : All)
        if (Keep(S) && (To != INNER || (std::isfinite(S.Inner) && S.Model != POISSON)))
            r.push_back(S.Estimate[m] / (To == DECODED ? S.Decoded : To == INNER ? S.Inner : S.Truth));
    return r;
}

// 2048 x 1536 colour: astronaut stretched (bilinear), blurred by disk:3, Gaussian noise of 5
// grey levels, 8 bits. Milliseconds per call, median and least of Runs single-threaded calls
// (the least is what the sweep compares: it is the one least disturbed by other work).
struct Timing {
    // The times are in milliseconds. Ratio is estimate / true sigma of the channel farthest from
    // 1.
    double Median, Least, Ratio;
};

Timing TimeLarge(const Picture &Astronaut, const Kernel &Disk, const Estimator &Run, int Runs)
{
    // Built on the first call and kept, so that the methods are timed on the same picture. Later
    // calls therefore ignore Astronaut and Disk. Nothing guards the first fill; the callers run on
    // the main thread, after Measure has joined its workers.
    static Image Clean, Noisy;
    const int W = 2048, H = 1536, NC = 3;
    if (Clean.empty()) {
        Picture Big;
        Big.W = W, Big.H = H, Big.NC = NC;
        Big.Data.resize((size_t)W * H * NC);
        const Picture &A = Astronaut;
        for (int k = 0; k < NC; k++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    // Maps pixel centres to pixel centres. From a source 512 wide, x = 0 gives 0.5
                    // * 512 / 2048 - 0.5 = -0.375, just outside the picture; the clamps below turn
                    // that into x0 = 0 and ax = 0, the first pixel itself.
                    const double sx = (x + 0.5) * A.W / W - 0.5, sy = (y + 0.5) * A.H / H - 0.5;
                    // Stopping at A.W - 2 keeps the right-hand neighbour x0 + 1 inside the
                    // picture, and the next line does the same for rows. The source must be at
                    // least 2 x 2.
                    const int x0 = std::max(0, std::min(A.W - 2, (int)std::floor(sx)));
                    const int y0 = std::max(0, std::min(A.H - 2, (int)std::floor(sy)));
                    const double ax = std::min(1.0, std::max(0.0, sx - x0));
                    const double ay = std::min(1.0, std::max(0.0, sy - y0));
                    auto g = [&](int i, int j) {
                        // The remainder repeats the planes of a source with fewer than three
                        // channels.
                        return (double)A.Data[x0 + i + (size_t)A.W * (y0 + j + (size_t)A.H * (k % A.NC))];
                    };
                    Big.Data[x + (size_t)W * (y + (size_t)H * k)] =
                        (float)((1 - ay) * ((1 - ax) * g(0, 0) + ax * g(1, 0)) +
                                ay * ((1 - ax) * g(0, 1) + ax * g(1, 1)));
                }
        Clean = Blur(Big, Disk);
        Noisy = Observe(Clean, GAUSSIAN, 5, 7);
    }
    std::vector<double> Ms;
    // Run's result is not examined here. A method that fails without writing leaves zeros after
    // its first call, which show up as a ratio of 0.
    float Sigma[3] = {0, 0, 0};
    for (int i = 0; i < Runs; i++) {
        // A steady clock cannot be set back during a measurement. The building of the picture and
        // the check of the estimates lie outside the timed span.
        const auto t0 = std::chrono::steady_clock::now();
        Run(Noisy.data(), W, H, NC, Sigma);
        const auto t1 = std::chrono::steady_clock::now();
        Ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(Ms.begin(), Ms.end());
    // Keeps the ratio with the greatest distance from 1 on either side: of 0.97, 1.01 and 1.02 it
    // returns 0.97.
    double Worst = 1;
    for (int k = 0; k < NC; k++) {
        const double r = Sigma[k] / ChannelStd(Noisy, Clean, (size_t)W * H * k, (size_t)W * H);
        if (std::fabs(r - 1) > std::fabs(Worst - 1))
            Worst = r;
    }
    // Ms is sorted, so the first entry is the least. The callers pass 21 and 9 runs, odd counts
    // for which the middle entry is the exact median. Runs must be at least 1.
    return {Ms[Ms.size() / 2], Ms[0], Worst};
}

// The pictures as the files hold them, unblurred: their own noise, which nobody knows.
void PrintAsRead(const std::vector<Picture> &Pictures, const std::vector<Method> &Methods)
{
    printf("\nThe pictures as read, neither blurred nor given noise: estimates in grey levels, per channel:\n\n| picture |");
    for (const Method &M : Methods)
        printf(" %s |", M.Name.c_str());
    printf("\n|---|");
    for (size_t m = 0; m < Methods.size(); m++)
        printf("---|");
    printf("\n");
    for (const Picture &P : Pictures) {
        printf("| %s |", P.Name.c_str());
        for (const Method &M : Methods) {
            std::vector<float> Sigma(P.NC, NAN);
            // A failed method prints as NaN in each channel rather than as whatever it had written
            // so far.
            if (!M.Run(P.Data.data(), P.W, P.H, P.NC, Sigma.data()))
                std::fill(Sigma.begin(), Sigma.end(), NAN);
            std::string Text;
            for (int k = 0; k < P.NC; k++) {
                char Number[32];
                snprintf(Number, sizeof Number, "%s%.2f", k ? " " : "", 255 * Sigma[k]);
                Text += Number;
            }
            printf(" %s |", Text.c_str());
        }
        printf("\n");
    }
}

// Measures once and derives the ratio tables by filtering that one list of samples. The sections
// headed PCA read method 0, so the PCA estimate has to come first in Methods, and the timing takes
// Pictures[0] to be the astronaut.
void PrintTable(const std::vector<Picture> &Pictures, const std::vector<Kernel> &Kernels,
                const std::vector<Method> &Methods, bool Verbose)
{
    const std::vector<Sample> All = Measure(Pictures, Kernels, Variants(), Methods, 0);
    if (Verbose) {
        printf("picture\tkernel\tnoise\tlevel\tchannel\ttrue\tunclipped\tused");
        for (const Method &M : Methods)
            printf("\t%s", M.Name.c_str());
        printf("\n");
        for (const Sample &S : All) {
            // The true, unclipped and decoded-independent columns are in grey levels, while the
            // methods' columns that follow are ratios to the true sigma.
            printf("%s\t%s\t%s\t%g\t%d\t%.4f\t%.4f\t%.3f", Pictures[S.Picture].Name.c_str(),
                   Kernels[S.Kernel].Name.c_str(), ModelNames[S.Model], S.Level, S.Channel,
                   255 * S.Truth, 255 * S.Inner, S.Used);
            for (double e : S.Estimate)
                printf("\t%.4f", e / S.Truth);
            printf("\n");
        }
        printf("\n");
    }
    const int Streak = (int)Kernels.size() - 1;
    printf("estimate / true sigma: median [min, max] over %zu pictures, each channel of a colour\n"
           "picture counted on its own; '*' marks failed estimates.\n",
           Pictures.size());
    for (int Group = 0; Group < 2; Group++) {
        // Group 1 accepts the streak and group 0 the other kernels. The streak is reported apart
        // so that its figures do not blend into those of the symmetric blurs.
        auto InGroup = [&](const Sample &S) { return (S.Kernel == Streak) == (Group == 1); };
        printf("\n%s:\n\n", Group == 0 ? "Blurred by disk:3 and by gaussian:1.5" : "Blurred by the 7 x 5 streak");
        printf("| noise | level | n |");
        for (const Method &M : Methods)
            printf(" %s |", M.Name.c_str());
        printf(" %s / true away from clipping | least share of patches used |\n|---|---:|---:|",
               Methods[0].Name.c_str());
        for (size_t m = 0; m < Methods.size(); m++)
            printf("---|");
        printf("---|---:|\n");
        for (int Model = 0; Model < MODEL_COUNT; Model++) {
            // Rows come from Variants so that they match what was measured. Rounding has no levels
            // and gets just the closing row.
            std::vector<double> Levels;
            for (const Variant &V : Variants())
                if (V.Model == Model && Model != ROUNDING)
                    Levels.push_back(V.Level);
            Levels.push_back(-1); // all levels
            for (double L : Levels) {
                // A negative L stands for all levels of the model.
                auto Keep = [&](const Sample &S) {
                    return InGroup(S) && S.Model == Model && (L < 0 || S.Level == L);
                };
                double LeastUsed = 1;
                size_t n = 0;
                for (const Sample &S : All)
                    if (Keep(S)) {
                        // The argument order matters: std::min returns its first argument when the
                        // comparison with NaN is false, so a sample without a share does not spoil
                        // the minimum.
                        LeastUsed = std::min(LeastUsed, S.Used);
                        n++;
                    }
                char LevelText[32];
                if (L < 0)
                    snprintf(LevelText, sizeof LevelText, Model == ROUNDING ? "" : "**all**");
                else
                    snprintf(LevelText, sizeof LevelText, Model == POISSON ? "peak %g" : "%g", L);
                printf("| %s | %s | %zu |", ModelNames[Model], LevelText, n);
                for (size_t m = 0; m < Methods.size(); m++)
                    printf(" %s |", Format(Summarise(Ratios(All, m, Keep))).c_str());
                // The cell stays blank for Poisson noise, for which Ratios yields nothing with
                // INNER, and for JPEG, which has its own table further down.
                printf(" %s |", Model == JPEG || Model == POISSON ? ""
                                                                 : Format(Summarise(Ratios(All, 0, Keep, INNER))).c_str());
                printf(" %.3f |\n", LeastUsed);
            }
        }
    }
    printf("\nJPEG quality 90, disk and Gaussian blur, estimate / the noise the decoded picture holds\n"
           "(decoded - clean):\n\n");
    printf("| level |");
    for (const Method &M : Methods)
        printf(" %s |", M.Name.c_str());
    printf("\n|---:|");
    for (size_t m = 0; m < Methods.size(); m++)
        printf("---|");
    printf("\n");
    // These levels have to agree with the JPEG ones in Variants. A level that was not measured
    // would select no samples and leave the average below as 0 / 0.
    for (double L : {1.0, 2.0, 5.0, 10.0, 20.0}) {
        auto Keep = [&](const Sample &S) { return S.Model == JPEG && S.Level == L && S.Kernel != Streak; };
        double Kept = 0;
        size_t n = 0;
        for (const Sample &S : All)
            if (Keep(S)) {
                // The mean share of the added noise that is still there after decoding: 0.80 would
                // mean that the decoded picture deviates from the clean one by 80 % of the
                // original sigma.
                Kept += S.Decoded / S.Truth;
                n++;
            }
        printf("| %g (decoded noise %.2f of it) |", L, Kept / n);
        for (size_t m = 0; m < Methods.size(); m++)
            printf(" %s |", Format(Summarise(Ratios(All, m, Keep, DECODED))).c_str());
        printf("\n");
    }

    printf("\nPCA estimate / true per kernel (Gaussian, Laplace and Poisson noise):\n\n");
    printf("| kernel | %s |\n|---|---|\n", Methods[0].Name.c_str());
    for (size_t kn = 0; kn < Kernels.size(); kn++) {
        // Model <= POISSON relies on the order of the enum and leaves out JPEG and rounding.
        auto Keep = [&](const Sample &S) { return S.Kernel == (int)kn && S.Model <= POISSON; };
        printf("| %s | %s |\n", Kernels[kn].Name.c_str(), Format(Summarise(Ratios(All, 0, Keep))).c_str());
    }
    printf("\nPCA estimate / true per picture (Gaussian, Laplace and Poisson noise), disk and Gaussian\n"
           "blur, and the streak:\n\n");
    printf("| picture | size | disk, Gaussian | streak |\n|---|---|---|---|\n");
    for (size_t p = 0; p < Pictures.size(); p++) {
        auto Keep = [&](const Sample &S) {
            return S.Picture == (int)p && S.Model <= POISSON && S.Kernel != Streak;
        };
        auto KeepStreak = [&](const Sample &S) {
            return S.Picture == (int)p && S.Model <= POISSON && S.Kernel == Streak;
        };
        printf("| %s | %d x %d x %d | %s | %s |\n", Pictures[p].Name.c_str(), Pictures[p].W, Pictures[p].H,
               Pictures[p].NC, Format(Summarise(Ratios(All, 0, Keep))).c_str(),
               Format(Summarise(Ratios(All, 0, KeepStreak))).c_str());
    }

    // Holds pointers into All, which is const and outlives this list, so sorting moves pointers
    // instead of whole samples.
    std::vector<const Sample *> Worst;
    for (const Sample &S : All)
        if (S.Model <= POISSON && S.Kernel != Streak)
            Worst.push_back(&S);
    // The logarithm treats factors evenly: ratios of 0.5 and 2 both score 0.693, whereas the plain
    // distance from 1 would rank 2 as twice as far off.
    std::sort(Worst.begin(), Worst.end(), [](const Sample *a, const Sample *b) {
        return std::fabs(std::log(a->Estimate[0] / a->Truth)) > std::fabs(std::log(b->Estimate[0] / b->Truth));
    });
    printf("\nFarthest PCA estimates, disk and Gaussian blur, Gaussian, Laplace and Poisson noise:\n\n| picture | kernel | noise | level | channel | true (grey levels) | estimate / true |\n|---|---|---|---:|---:|---:|---:|\n");
    for (size_t i = 0; i < std::min<size_t>(10, Worst.size()); i++) {
        const Sample &S = *Worst[i];
        printf("| %s | %s | %s | %g | %d | %.3f | %.3f |\n", Pictures[S.Picture].Name.c_str(),
               Kernels[S.Kernel].Name.c_str(), ModelNames[S.Model], S.Level, S.Channel, 255 * S.Truth,
               S.Estimate[0] / S.Truth);
    }

    printf("\n2048 x 1536 colour picture (astronaut stretched, disk:3, Gaussian 5 grey levels), one "
           "thread, 21 calls:\n\n| method | median ms | least ms | worst channel estimate / true |\n|---|---:|---:|---:|\n");
    for (const Method &M : Methods) {
        // Measure has joined its threads by now, so the timed calls do not compete with the
        // benchmark's own workers.
        const Timing T = TimeLarge(Pictures[0], Kernels[0], M.Run, 21);
        printf("| %s | %.1f | %.1f | %.3f |\n", M.Name.c_str(), T.Median, T.Least, T.Ratio);
    }
    PrintAsRead(Pictures, Methods);
}

// Tries 18 settings: patch sides 5 to 8 with four patch limits, and sides 4 and 9 with one. The
// ratios and the time of a setting end up in the same row, so accuracy can be weighed against
// cost.
void PrintSweep(const std::vector<Picture> &Pictures, const std::vector<Kernel> &Kernels)
{
    std::vector<Method> Methods;
    for (int r = 4; r <= 9; r++)
        for (int c : {10000, 20000, 40000, 80000}) {
            if ((r == 4 || r == 9) && c != 40000)
                continue;
            char Name[64];
            snprintf(Name, sizeof Name, "r %d, %d", r, c);
            Methods.push_back(PcaMethod(Name, r, c));
        }
    // JPEG and rounding are left out, which leaves 14 variants for each picture and kernel.
    std::vector<Variant> Vars;
    for (const Variant &V : Variants())
        if (V.Model <= POISSON)
            Vars.push_back(V);
    const std::vector<Sample> All = Measure(Pictures, Kernels, Vars, Methods, 0);
    const int Streak = (int)Kernels.size() - 1;
    printf("PCA estimate / true sigma, median [min, max], by patch side and most patches per channel,\n"
           "Gaussian, Laplace and Poisson noise; 'unclipped': to the true sigma away from clipping\n"
           "(Gaussian and Laplace noise only);\n"
           "within 4 %%: share of the disk and Gaussian blur estimates within 0.96 to 1.04 of the\n"
           "unclipped true sigma; ms: 2048 x 1536 colour, least of 9 calls.\n\n");
    printf("| setting | disk, Gaussian blur | the same, unclipped | within 4 %% | streak, unclipped | ms |\n"
           "|---|---|---|---:|---|---:|\n");
    auto Symmetric = [&](const Sample &S) { return S.Kernel != Streak; };
    for (size_t m = 0; m < Methods.size(); m++) {
        printf("| %s | %s | %s |", Methods[m].Name.c_str(), Format(Summarise(Ratios(All, m, Symmetric))).c_str(),
               Format(Summarise(Ratios(All, m, Symmetric, INNER))).c_str());
        // Failed estimates are in this list as NaN. Both comparisons below are false for them, so
        // they count in the total but not as within 4 %.
        const std::vector<double> r = Ratios(All, m, Symmetric, INNER);
        size_t In = 0;
        for (double x : r)
            In += x >= 0.96 && x <= 1.04;
        printf(" %.3f | %s |", (double)In / r.size(),
               Format(Summarise(Ratios(All, m, [&](const Sample &S) { return S.Kernel == Streak; }, INNER))).c_str());
        // TimeLarge keeps its picture between calls, so the settings are timed on identical data.
        const Timing T = TimeLarge(Pictures[0], Kernels[0], Methods[m].Run, 9);
        printf(" %.1f |\n", T.Least);
        // A row takes a while to time; flushing shows it at once even when the output goes to a
        // file or a pipe.
        fflush(stdout);
    }
}

// Shows how the estimate degrades as the picture shrinks. For each side the whole measurement is
// repeated, blur and noise included, because the crop is cut from the finished picture.
void PrintSmall(const std::vector<Picture> &Pictures, const std::vector<Kernel> &Kernels,
                const std::vector<Method> &Methods)
{
    std::vector<Variant> Vars = {{GAUSSIAN, 2}, {GAUSSIAN, 5}, {GAUSSIAN, 10}, {POISSON, 100}};
    // Drops the last kernel, the streak. The remaining positions do not change, so the kernel
    // indices in the samples still hold.
    std::vector<Kernel> Symmetric(Kernels.begin(), Kernels.end() - 1);
    printf("Centre crops, disk and Gaussian blur, Gaussian noise of 2, 5 and 10 grey levels and\n"
           "Poisson peak 100:\n"
           "estimate / true, median [min, max]; '*' marks failed estimates.\n\n| side | n |");
    for (const Method &M : Methods)
        printf(" %s |", M.Name.c_str());
    printf("\n|---:|---:|");
    for (size_t m = 0; m < Methods.size(); m++)
        printf("---|");
    printf("\n");
    for (int Side : {16, 24, 32, 48, 64, 128, 256}) {
        const std::vector<Sample> All = Measure(Pictures, Symmetric, Vars, Methods, Side);
        // The count is of channel samples, not pictures: a three-channel picture gives 3 channels
        // * 2 kernels * 4 variants = 24.
        printf("| %d | %zu |", Side, All.size());
        for (size_t m = 0; m < Methods.size(); m++)
            printf(" %s |", Format(Summarise(Ratios(All, m, [](const Sample &) { return true; }))).c_str());
        printf("\n");
        fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    std::string Dir = "/usr/lib/python3/dist-packages/skimage/data";
    enum { TABLE, SWEEP, SMALL } Mode = TABLE;
    bool Verbose = false;
    // Options and DIR may come in any order. The last mode and the last directory given win, and
    // -v has an effect just in the table mode.
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-v"))
            Verbose = true;
        else if (!strcmp(argv[i], "--sweep"))
            Mode = SWEEP;
        else if (!strcmp(argv[i], "--small"))
            Mode = SMALL;
        else if (argv[i][0] == '-') {
            fprintf(stderr, "Usage: noise_estimate [--sweep | --small | -v] [DIR]\n");
            return 1;
        } else
            Dir = argv[i];
    }
    const std::vector<Picture> Pictures = LoadPictures(Dir);
    // The timing needs the astronaut at position 0. If it could not be read, another picture has
    // moved into its place, which the test of the name's beginning detects.
    if (Pictures.empty() || Pictures[0].Name.rfind("astronaut", 0) != 0) {
        fprintf(stderr, "examples/astronaut.png is needed.\n");
        return 1;
    }
    const std::vector<Kernel> Kernels = MakeKernels();
    // The positions matter: PrintTable takes entry 0 for the PCA estimate, and the --small mode
    // picks entries 0 and 1.
    const std::vector<Method> Methods = {PcaMethod("PCA", 0, 0), {"Immerkaer", Immerkaer},
                                         {"Haar MAD", HaarMad}};
    if (Mode == SWEEP) {
        PrintSweep(Pictures, Kernels);
    } else if (Mode == SMALL) {
        // Sets the default PCA estimate beside fixed patch sides 3 to 7 with the default patch
        // limit, and closes with Immerkaer's estimator; Haar MAD is not part of this table.
        std::vector<Method> Small = {Methods[0]};
        for (int r = 3; r <= 7; r++)
            Small.push_back(PcaMethod("r " + std::to_string(r), r, VESK_NOISE_MAX_PATCHES));
        Small.push_back(Methods[1]);
        PrintSmall(Pictures, Kernels, Small);
    }
    else
        PrintTable(Pictures, Kernels, Methods, Verbose);
    return 0;
}
