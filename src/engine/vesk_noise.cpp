// Noise level estimate from the eigenvalues of the covariance of image patches, after Chen, Zhu
// and Heng, "An efficient statistical method for image noise level estimation" (ICCV 2015).
//
// A patch of r x r pixels is a vector x = s + n of p = r^2 values: signal plus white noise of
// variance sigma^2. Natural pictures, blurred ones all the more, put their patches close to a
// subspace of low dimension, so that the covariance of s has many eigenvalues near zero and the
// covariance of x = cov(s) + sigma^2 I has those eigenvalues near sigma^2. Estimated from many
// patches, the eigenvalues of that noise-only part scatter narrowly about sigma^2, their mean
// close to their median; eigenvalues that hold signal lie above them, far from the median, and
// pull the mean up. The estimate is the mean of the largest set of smallest eigenvalues whose
// mean does not exceed its median.
#include "vesk.h"

#include "basic.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

const char TooSmallText[] = "the picture is smaller than 16 x 16 pixels";
const char TooFewText[] = "the picture has too few unclipped, non-constant patches";
const char BadArgumentText[] = "no picture, no output, or a patch size or patch count out of range";
const char NoMemoryText[] = "not enough memory for the patch covariance";

constexpr int MIN_SIDE = 16;
constexpr int MIN_PATCH_SIZE = 3;
constexpr int MAX_PATCH_SIZE = 10;

// A usable patch is one without clipped pixels (0 or 1 exactly, or not a number between them)
// that is not constant. Fewer of them than this many times the patch dimension cannot give a
// covariance whose small eigenvalues mean anything.
constexpr int MIN_USABLE_PER_DIMENSION = 2;

// Values are shifted by this before they are accumulated: patch values then lie within 0.5 of
// zero and the sums of products lose less to the subtraction of the mean's square.
constexpr double CENTRE = 0.5;

// Eigenvalues of the symmetric n x n matrix A (row-major, destroyed) by cyclic Jacobi rotations,
// into Eig (unsorted). Each rotation zeroes one off-diagonal element; a pair is skipped when its
// element is negligible beside the geometric mean of the two diagonal elements, which keeps the
// small eigenvalues of a positive semidefinite matrix accurate relative to themselves and not
// only to the largest one. Stops after a sweep that rotated nothing (or after 100 sweeps; a
// handful are enough).
void JacobiEigenvalues(double *A, int n, double *Eig)
{
    const double Negligible = 1e-15;
    // Elements this far below the trace (which rotations keep) change no eigenvalue that could
    // be a noise variance: noise of a hundredth of a grey level is 1e-10 of the largest trace.
    double Trace = 0;
    for (int i = 0; i < n; i++)
        Trace += std::fabs(A[i * n + i]);
    const double Floor = 1e-24 * Trace;
    for (int Sweep = 0; Sweep < 100; Sweep++) {
        int Rotations = 0;
        for (int p = 0; p < n - 1; p++)
            for (int q = p + 1; q < n; q++) {
                const double Apq = A[p * n + q];
                const double App = A[p * n + p], Aqq = A[q * n + q];
                if (std::fabs(Apq) <= Floor || std::fabs(Apq) <= Negligible * std::sqrt(std::fabs(App * Aqq)))
                    continue;
                Rotations++;
                // t = tan(phi) of the rotation that zeroes A[p][q], the smaller root of
                // t^2 + 2 Theta t - 1 = 0 (|phi| <= pi / 4), computed without cancellation.
                const double Theta = (Aqq - App) / (2 * Apq);
                const double t = (Theta >= 0 ? 1.0 : -1.0) / (std::fabs(Theta) + std::sqrt(Theta * Theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < n; k++) {
                    const double Akp = A[k * n + p], Akq = A[k * n + q];
                    A[k * n + p] = c * Akp - s * Akq;
                    A[k * n + q] = s * Akp + c * Akq;
                }
                for (int k = 0; k < n; k++) {
                    const double Apk = A[p * n + k], Aqk = A[q * n + k];
                    A[p * n + k] = c * Apk - s * Aqk;
                    A[q * n + k] = s * Apk + c * Aqk;
                }
                // The rotation zeroes the pair exactly in exact arithmetic; storing the zero keeps
                // rounding residue from being rotated again.
                A[p * n + q] = A[q * n + p] = 0;
            }
        if (!Rotations)
            break;
    }
    for (int i = 0; i < n; i++)
        Eig[i] = A[i * n + i];
}

// The noise variance from eigenvalues sorted ascending: the mean of the largest leading set whose
// mean is at most its median. A set of one always qualifies.
double NoiseVarianceFromEigenvalues(const double *Eig, int n)
{
    double Sum = 0;
    for (int i = 0; i < n; i++)
        Sum += Eig[i];
    for (int m = n; m > 1; m--) {
        const double Mean = Sum / m;
        const double Median = m % 2 ? Eig[m / 2] : 0.5 * (Eig[m / 2 - 1] + Eig[m / 2]);
        if (Mean <= Median)
            return Mean;
        Sum -= Eig[m - 1];
    }
    return Eig[0];
}

// Patches are added to the sums of products four at a time: each element of the triangle is
// loaded and stored once per four patches. A block that is not full is padded with zero vectors,
// which add nothing.
constexpr int BLOCK = 4;

void AddBlock(double *__restrict S, double *__restrict Sum, const double *__restrict x, int p)
{
    const double *x0 = x, *x1 = x + p, *x2 = x + 2 * p, *x3 = x + 3 * p;
    for (int i = 0; i < p; i++) {
        const double a0 = x0[i], a1 = x1[i], a2 = x2[i], a3 = x3[i];
        double *__restrict Row = S + (size_t)i * p;
        for (int k = 0; k <= i; k++)
            Row[k] += (a0 * x0[k] + a1 * x1[k]) + (a2 * x2[k] + a3 * x3[k]);
        Sum[i] += (a0 + a1) + (a2 + a3);
    }
}

// Whether the 3 x 3 pixels at the centre of the patch x (r >= 3) are all equal. Noise of half a
// grey level leaves nine equal values of an 8-bit picture in at most 3 % of the patches (0.683^9,
// where the clean value sits exactly on a grey level); the pieces of a noiseless picture hold
// them wherever they are wider than 3 pixels.
bool CentreIsConstant(const double *x, int r)
{
    const int c = (r - 3) / 2;
    const double v = x[c + r * c];
    for (int j = c; j < c + 3; j++)
        for (int i = c; i < c + 3; i++)
            if (x[i + r * j] != v)
                return false;
    return true;
}

struct PlaneResult {
    double Sigma;
    double UsedShare; // patches without clipped pixels over the patches examined
    bool Ok;
};

// One plane. Work holds p^2 + (BLOCK + 2) p doubles: the sums of products (then the covariance,
// which the eigen-solver destroys), the sums, a block of patches and the eigenvalues.
PlaneResult EstimatePlane(const float *f, int Width, int Height, int r, long MaxPatches, double *Work)
{
    const int p = r * r;
    double *S = Work;
    double *Sum = S + (size_t)p * p;
    double *Block = Sum + p;
    double *Eig = Block + BLOCK * p;
    std::fill(S, S + (size_t)p * p, 0.0);
    std::fill(Sum, Sum + p, 0.0);

    const long Nx = Width - r + 1, Ny = Height - r + 1;
    // The same step both ways, the smallest that keeps the patch count within MaxPatches.
    long Step = 1;
    while ((Nx + Step - 1) / Step * ((Ny + Step - 1) / Step) > MaxPatches)
        Step++;

    long Examined = 0, Taken = 0, Varying = 0, Flat = 0;
    int Filled = 0;
    for (long y0 = 0; y0 < Ny; y0 += Step)
        for (long x0 = 0; x0 < Nx; x0 += Step) {
            Examined++;
            double *x = Block + Filled * p;
            bool Clipped = false, Constant = true;
            const float First = f[x0 + (size_t)Width * y0];
            for (int j = 0; j < r && !Clipped; j++) {
                const float *Row = f + x0 + (size_t)Width * (y0 + j);
                for (int i = 0; i < r; i++) {
                    const float v = Row[i];
                    if (!(v > 0.0f && v < 1.0f)) {
                        Clipped = true;
                        break;
                    }
                    Constant = Constant && v == First;
                    x[i + r * j] = v - CENTRE;
                }
            }
            if (Clipped)
                continue;
            Taken++;
            // A constant patch says that the noise there was nil, so it stays in the covariance,
            // but it does not count towards enough patches for an estimate.
            Varying += !Constant;
            Flat += CentreIsConstant(x, r);
            if (++Filled == BLOCK) {
                AddBlock(S, Sum, Block, p);
                Filled = 0;
            }
        }
    if (Filled) {
        std::fill(Block + Filled * p, Block + BLOCK * p, 0.0);
        AddBlock(S, Sum, Block, p);
    }

    PlaneResult Result = {0, Examined ? (double)Taken / Examined : 0, false};
    if (Varying < (long)MIN_USABLE_PER_DIMENSION * p)
        return Result;

    // Most of the picture is noiseless. The covariance would not show it: the edges and corners of
    // a picture made of exactly constant pieces reach into every eigenvalue.
    if (2 * Flat >= Taken) {
        Result.Ok = true;
        return Result;
    }

    const double n = (double)Taken;
    for (int i = 0; i < p; i++)
        for (int k = 0; k <= i; k++) {
            const double c = S[i * p + k] / n - (Sum[i] / n) * (Sum[k] / n);
            S[i * p + k] = S[k * p + i] = c;
        }
    JacobiEigenvalues(S, p, Eig);
    std::sort(Eig, Eig + p);
    const double Variance = NoiseVarianceFromEigenvalues(Eig, p);
    // Rounding can leave the eigenvalues of a noiseless picture a little below zero.
    Result.Sigma = Variance > 0 ? std::sqrt(Variance) : 0;
    Result.Ok = true;
    return Result;
}

} // namespace

static int EstimatePatches(const float *f, int Width, int Height, int NumChannels, int PatchSize,
                           int MaxPatches, float *Sigma, float *UsedShare, const char **Reason)
{
    const char *Unused;
    if (!Reason)
        Reason = &Unused;
    if (!f || !Sigma || NumChannels < 1 || PatchSize < MIN_PATCH_SIZE || PatchSize > MAX_PATCH_SIZE ||
        MaxPatches < 1) {
        *Reason = BadArgumentText;
        return 0;
    }
    if (Width < MIN_SIDE || Height < MIN_SIDE) {
        *Reason = TooSmallText;
        return 0;
    }
    const int p = PatchSize * PatchSize;
    double *Work = static_cast<double *>(malloc(sizeof(double) * ((size_t)p * p + (BLOCK + 2) * (size_t)p)));
    float *Found = static_cast<float *>(malloc(sizeof(float) * 2 * (size_t)NumChannels));
    if (!Work || !Found) {
        free(Work);
        free(Found);
        *Reason = NoMemoryText;
        return 0;
    }
    int Ok = 1;
    for (int k = 0; k < NumChannels && Ok; k++) {
        const PlaneResult R = EstimatePlane(f + (size_t)Width * Height * k, Width, Height, PatchSize,
                                            MaxPatches, Work);
        Found[k] = (float)R.Sigma;
        Found[NumChannels + k] = (float)R.UsedShare;
        Ok = R.Ok;
    }
    free(Work);
    if (!Ok) {
        free(Found);
        *Reason = TooFewText;
        return 0;
    }
    for (int k = 0; k < NumChannels; k++) {
        Sigma[k] = Found[k];
        if (UsedShare)
            UsedShare[k] = Found[NumChannels + k];
    }
    free(Found);
    return 1;
}

int VeskEstimateNoisePatches(const float *f, int Width, int Height, int NumChannels, int PatchSize,
                             int MaxPatches, float *Sigma, float *UsedShare, const char **Reason)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    return Call.End(
        EstimatePatches(f, Width, Height, NumChannels, PatchSize, MaxPatches, Sigma, UsedShare, Reason));
}

int VeskNoisePatchSize(int Width, int Height)
{
    int r = VESK_NOISE_PATCH_SIZE;
    // Fewer patches than 40 per dimension bias the estimate low, because the sample eigenvalues
    // of the noise spread the more the fewer patches there are, and the smallest ones are taken:
    // by 1 % at 40 (measured), 5 % at 10.
    auto Patches = [&](int r) { return (double)std::max(0, Width - r + 1) * std::max(0, Height - r + 1); };
    while (r > VESK_NOISE_MIN_PATCH_SIZE && Patches(r) < VESK_NOISE_PATCHES_PER_DIMENSION * r * r)
        r--;
    return r;
}

int VeskEstimateNoise(const float *f, int Width, int Height, int NumChannels, float *Sigma,
                      const char **Reason)
{
    return VeskEstimateNoisePatches(f, Width, Height, NumChannels, VeskNoisePatchSize(Width, Height),
                                    VESK_NOISE_MAX_PATCHES, Sigma, nullptr, Reason);
}
