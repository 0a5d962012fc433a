// Huber-TV (prior:huber): its d-step against a brute-force minimisation of the proximal problem,
// its two limits (TV as epsilon goes to 0, the quadratic prior's closed-form solution when
// epsilon exceeds every gradient), runs on every path, and the refusal of bad thresholds.
#include "messages.h"
#include "mirror_blur.h"
#include "options.h"
#include "vesk.h"
#include "vesk_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

// min over r >= 0 of H(r) + Gamma1 / 2 (r - |x|)^2, by ternary search (the function is convex):
// for any d of norm r, |d - x| is least at d = r x / |x| and H depends on |d| alone, so the
// minimiser over all d lies on the ray through x, at this r.
double BruteForceRadius(double Norm, double Eps, double Gamma1)
{
    const auto Cost = [&](double r) {
        const double H = r <= Eps ? r * r / (2 * Eps) : r - Eps / 2;
        return H + Gamma1 / 2 * (r - Norm) * (r - Norm);
    };
    double Lo = 0, Hi = Norm;
    for (int i = 0; i < 200; i++) {
        const double a = Lo + (Hi - Lo) / 3, b = Hi - (Hi - Lo) / 3;
        if (Cost(a) < Cost(b))
            Hi = b;
        else
            Lo = a;
    }
    return (Lo + Hi) / 2;
}

// The engine's d-step over a picture whose pixels' |x| = |grad u + b| spread over both pieces of
// the map and around its knee (Eps + 1/Gamma1), with x = 0 at one pixel; 7 columns, so that the
// four-wide and the one-by-one loops both run, and two channels coupled.
TEST(HuberDStep, MatchesTheBruteForceProximalMap)
{
    const int W = 7, H = 5, NC = 2;
    const size_t N = (size_t)W * H * NC, Plane = (size_t)W * H;
    for (float Eps : {0.03f, 0.5f}) {
        std::mt19937 Rng(7);
        std::uniform_real_distribution<float> U(0.0f, 1.0f), B(-0.05f, 0.05f);
        std::vector<float> f(N), u(N);
        for (size_t i = 0; i < N; i++)
            f[i] = u[i] = U(Rng);
        const float Kernel[1] = {1};
        VeskOpt Opt = VeskDefaultOpt;
        VeskSetKernel(&Opt, Kernel, 1, 1);
        ASSERT_EQ(VeskSetPrior(&Opt, "huber"), 1);
        ASSERT_EQ(VeskSetHuber(&Opt, Eps), 1);
        SolverState S;
        USolverFun US;
        ZSolverFun ZS;
        ASSERT_EQ(SolverSetup(&S, &US, &ZS, u.data(), f.data(), W, H, NC, &Opt), 1);
        // u's differences times a scale per pixel, from 0 (x = 0 where b cancels them) to 3.
        for (size_t i = 0; i < Plane; i++) {
            const float Scale = i == 3 ? 0.0f : 3.0f * (float)(i * i) / (float)(Plane * Plane);
            for (int k = 0; k < NC; k++) {
                S.u[i + Plane * k] *= Scale;
                S.d[i + Plane * k] = {B(Rng), B(Rng)};
                S.dMinusB[i + Plane * k] = i == 3 ? S.d[i + Plane * k] : NumVec2{B(Rng), B(Rng)};
            }
        }
        std::vector<NumVec2> d0(S.d, S.d + N), b0(S.dMinusB, S.dMinusB + N);
        // Pixel 3 (x = 3, y = 0): b = 0 and a flat neighbourhood, so x = 0 there.
        for (int k = 0; k < NC; k++)
            S.u[4 + Plane * k] = S.u[3 + Plane * k] = 0.5f, S.u[3 + W + Plane * k] = 0.5f;
        DUpdate(&S);
        int Inner = 0, Outer = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const size_t p = (size_t)W * y + x;
                std::vector<double> t(2 * NC);
                double Norm2 = 0;
                for (int k = 0; k < NC; k++) {
                    const size_t i = p + Plane * k;
                    t[2 * k] = x < W - 1 ? ((S.u[i + 1] - S.u[i]) - b0[i].x) + d0[i].x : 0.0;
                    t[2 * k + 1] = y < H - 1 ? ((S.u[i + W] - S.u[i]) - b0[i].y) + d0[i].y : 0.0;
                    Norm2 += t[2 * k] * t[2 * k] + t[2 * k + 1] * t[2 * k + 1];
                }
                const double Norm = std::sqrt(Norm2);
                const double r = BruteForceRadius(Norm, Eps, Opt.Gamma1);
                (Norm <= Eps + 1 / Opt.Gamma1 ? Inner : Outer)++;
                for (int k = 0; k < NC; k++) {
                    const size_t i = p + Plane * k;
                    const double dx = Norm > 0 ? r * t[2 * k] / Norm : 0.0;
                    const double dy = Norm > 0 ? r * t[2 * k + 1] / Norm : 0.0;
                    EXPECT_NEAR(S.d[i].x, dx, 2e-6) << x << "," << y << " eps " << Eps;
                    EXPECT_NEAR(S.d[i].y, dy, 2e-6) << x << "," << y << " eps " << Eps;
                    // The new Bregman term b + x - d, kept as d - b = 2 d - x.
                    EXPECT_NEAR(S.dMinusB[i].x, 2 * dx - t[2 * k], 4e-6) << x << "," << y;
                    EXPECT_NEAR(S.dMinusB[i].y, 2 * dy - t[2 * k + 1], 4e-6) << x << "," << y;
                }
                if (Norm == 0) {
                    EXPECT_EQ(S.d[p].x, 0.0f);
                }
            }
        EXPECT_GE(Inner, 4);
        EXPECT_GE(Outer, 4);
        SolverRelease(&S);
    }
}

// A small test picture: smooth shading with one edge, blurred with mirrored borders, with noise.
struct Scene {
    int W = 24, H = 20, NC;
    std::vector<float> Clean, Observed, Kernel;
    int KW, KH;
    Scene(int Channels, bool Symmetric, float Sigma, unsigned Seed = 3) : NC(Channels)
    {
        Kernel = Symmetric ? std::vector<float>{1, 2, 1, 2, 4, 2, 1, 2, 1}
                           : std::vector<float>{1, 3, 2, 2, 4, 0};
        KW = 3;
        KH = Symmetric ? 3 : 2;
        const float Sum = Symmetric ? 16.0f : 12.0f;
        for (float &k : Kernel)
            k /= Sum;
        Clean.resize((size_t)W * H * NC);
        for (int k = 0; k < NC; k++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    Clean[x + (size_t)W * (y + (size_t)H * k)] =
                        0.3f + 0.2f * std::sin(0.2f * x + 0.1f * y + k) + (x > 15 ? 0.25f : 0.0f);
        Observed = BlurMirrored(Clean, W, H, NC, Kernel, KW, KH);
        std::mt19937 Rng(Seed);
        std::normal_distribution<float> Noise(0.0f, Sigma);
        for (float &v : Observed)
            v += Noise(Rng);
    }
    // The RMS error three pixels away from the borders, where the blur made with mirrored
    // borders is what a free-boundary run takes for unknown content.
    double Error(const std::vector<float> &u) const
    {
        double Sum = 0;
        int Count = 0;
        for (int k = 0; k < NC; k++)
            for (int y = 3; y < H - 3; y++)
                for (int x = 3; x < W - 3; x++, Count++) {
                    const size_t i = x + (size_t)W * (y + (size_t)H * k);
                    Sum += (u[i] - Clean[i]) * (u[i] - Clean[i]);
                }
        return std::sqrt(Sum / Count);
    }
};

struct Path {
    const char *Prior;
    float Eps;
    bool Symmetric, Free;
    int Noise, Threads; // Threads < 0: exact mode
    bool Range, Missing, Auto;
};

std::string Name(const Path &R)
{
    static const char *Noises[] = {"gaussian", "laplace", "poisson"};
    return std::string(R.Prior) + " eps " + std::to_string(R.Eps) + (R.Symmetric ? " DCT" : " Fourier") +
           (R.Free ? " free" : " mirror") + " " + Noises[R.Noise] + (R.Threads < 0 ? " exact" : " fast") +
           (R.Range ? " range" : "") + (R.Missing ? " missing" : "") + (R.Auto ? " auto" : "");
}

// Restores the scene; Status gets TvRestore's result.
std::vector<float> Restore(const Scene &Sc, const Path &R, float Lambda, int MaxIter, float Tol,
                           int *Status)
{
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, Sc.Kernel.data(), Sc.KW, Sc.KH);
    Opt->NoiseModel = R.Noise;
    VeskSetLambda(Opt, Lambda);
    VeskSetMaxIter(Opt, MaxIter);
    VeskSetTol(Opt, Tol);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    VeskSetFast(Opt, R.Threads);
    EXPECT_EQ(VeskSetPrior(Opt, R.Prior), 1);
    EXPECT_EQ(VeskSetHuber(Opt, R.Eps), 1);
    EXPECT_EQ(VeskSetBoundary(Opt, R.Free ? "free" : "mirror"), 1);
    if (R.Range)
        VeskSetRange(Opt, 0.1f, 0.75f);
    std::vector<float> f = Sc.Observed;
    if (R.Missing)
        for (int k = 0; k < Sc.NC; k++)
            for (int i = 0; i < 12; i++)
                f[(size_t)Sc.W * (5 + i % 3) + 4 + i / 3 + (size_t)Sc.W * Sc.H * k] = NAN;
    std::vector<float> u = f;
    *Status = R.Auto ? TvRestoreAuto(u.data(), f.data(), Sc.W, Sc.H, Sc.NC, Opt, nullptr)
                     : TvRestore(u.data(), f.data(), Sc.W, Sc.H, Sc.NC, Opt);
    VeskFreeOpt(Opt);
    return u;
}

double MaxDiff(const std::vector<float> &a, const std::vector<float> &b)
{
    double M = 0;
    for (size_t i = 0; i < a.size(); i++)
        M = std::max(M, (double)std::fabs(a[i] - b[i]));
    return M;
}

// As epsilon goes to 0 the Huber function becomes |d| and its proximal map TV's shrinkage: a
// tiny epsilon restores as TV does, on the paths whose d-steps differ (mirrored rows, the free
// boundaries' periodic one, fast mode's threads).
TEST(Huber, TinyEpsilonRestoresAsTv)
{
    const Path Runs[] = {
        {"huber", 1e-7f, true, false, NOISE_L2, -1, false, false, false},
        {"huber", 1e-7f, false, false, NOISE_L1, -1, false, false, false},
        {"huber", 1e-7f, true, true, NOISE_L2, -1, false, false, false},
        {"huber", 1e-7f, false, false, NOISE_POISSON, 3, false, false, false},
    };
    for (const Path &R : Runs) {
        const Scene Sc(2, R.Symmetric, 0.01f);
        Path Tv = R;
        Tv.Prior = "tv";
        int S1, S2;
        const std::vector<float> uH = Restore(Sc, R, 300.0f, 60, 0.0f, &S1);
        const std::vector<float> uT = Restore(Sc, Tv, 300.0f, 60, 0.0f, &S2);
        EXPECT_EQ(S1, 2) << Name(R);
        EXPECT_EQ(S2, 2) << Name(R);
        EXPECT_LT(MaxDiff(uH, uT), 1e-4) << Name(R);
    }
}

// Gaussian elimination with partial pivoting.
std::vector<double> Solve(std::vector<std::vector<double>> A, std::vector<double> b)
{
    const size_t n = b.size();
    for (size_t c = 0; c < n; c++) {
        size_t p = c;
        for (size_t r = c + 1; r < n; r++)
            if (std::fabs(A[r][c]) > std::fabs(A[p][c]))
                p = r;
        std::swap(A[c], A[p]);
        std::swap(b[c], b[p]);
        for (size_t r = c + 1; r < n; r++) {
            const double m = A[r][c] / A[c][c];
            for (size_t j = c; j < n; j++)
                A[r][j] -= m * A[c][j];
            b[r] -= m * b[c];
        }
    }
    std::vector<double> x(n);
    for (size_t i = n; i-- > 0;) {
        double s = b[i];
        for (size_t j = i + 1; j < n; j++)
            s -= A[i][j] * x[j];
        x[i] = s / A[i][i];
    }
    return x;
}

// With epsilon above every gradient the prior is |grad u|^2 / (2 eps): the restoration minimises
// lambda / 2 |Ku - f|^2 + |grad u|^2 / (2 eps), (lambda K^T K + G^T G / eps) u = lambda K^T f,
// G the forward differences that stop at the borders (the mirrored model's), K the mirrored blur,
// built here as dense matrices and the system solved directly. The engine's linear step takes
// the divergence D with the differences into the last column and row left out (the convention
// test_vesk's Divergence.BoundaryTable holds), which is -G^T but there; its fixed point, d = G u
// and the d-step's b = d / (gamma1 eps), solves (lambda K^T K + gamma1 G^T G + gamma1 c D G) u =
// lambda K^T f with c = 1 - 1 / (gamma1 eps): the quadratic prior's system where D = -G^T.
// The DCT path.
TEST(Huber, LargeEpsilonIsTheQuadraticPrior)
{
    const int W = 8, H = 6, n = W * H;
    const float Lambda = 4.0f, Eps = 2.0f;
    {
        const bool Symmetric = true;
        Scene Sc(1, Symmetric, 0.02f);
        Sc.W = W, Sc.H = H;
        Sc.Observed.resize(n);
        for (int i = 0; i < n; i++)
            Sc.Observed[i] = 0.4f + 0.3f * std::sin(0.7f * i) * std::cos(0.3f * i);
        std::vector<std::vector<double>> K(n, std::vector<double>(n)), A(n, std::vector<double>(n));
        for (int j = 0; j < n; j++) {
            std::vector<float> e(n, 0.0f);
            e[j] = 1.0f;
            const std::vector<float> Ke = BlurMirrored(e, W, H, 1, Sc.Kernel, Sc.KW, Sc.KH);
            for (int i = 0; i < n; i++)
                K[i][j] = Ke[i];
        }
        std::vector<double> Rhs(n, 0.0);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++) {
                double KtK = 0;
                for (int m = 0; m < n; m++)
                    KtK += K[m][i] * K[m][j];
                A[i][j] = Lambda * KtK;
                Rhs[i] += Lambda * K[j][i] * Sc.Observed[j];
            }
        // G (rows: the x difference of every pixel, then the y difference) and D.
        std::vector<std::vector<double>> G(2 * n, std::vector<double>(n)), D(n, std::vector<double>(2 * n));
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const int p = x + W * y;
                if (x < W - 1)
                    G[p][p + 1] = 1, G[p][p] = -1, D[p][p] = 1;
                if (x > 0 && x < W - 1)
                    D[p][p - 1] = -1;
                if (y < H - 1)
                    G[n + p][p + W] = 1, G[n + p][p] = -1, D[p][n + p] = 1;
                if (y > 0 && y < H - 1)
                    D[p][n + p - W] = -1;
            }
        const double Gamma1 = VeskDefaultOpt.Gamma1, c = 1 - 1 / (Gamma1 * Eps);
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j++)
                for (int m = 0; m < 2 * n; m++)
                    A[i][j] += Gamma1 * (G[m][i] * G[m][j] + c * D[i][m] * G[m][j]);
        const std::vector<double> Expected = Solve(A, Rhs);
        const Path R = {"huber", Eps, Symmetric, false, NOISE_L2, -1, false, false, false};
        int Status;
        const std::vector<float> u = Restore(Sc, R, Lambda, 3000, 0.0f, &Status);
        double Diff = 0, GradMax = 0;
        for (int i = 0; i < n; i++) {
            Diff = std::max(Diff, std::fabs(u[i] - Expected[i]));
            const double gx = i % W < W - 1 ? Expected[i + 1] - Expected[i] : 0.0;
            const double gy = i + W < n ? Expected[i + W] - Expected[i] : 0.0;
            GradMax = std::max(GradMax, std::sqrt(gx * gx + gy * gy));
        }
        EXPECT_LT(GradMax, 0.5 * Eps); // the premise: no gradient reaches TV's piece
        EXPECT_LT(Diff, 1e-4);
        // TV at that lambda is another restoration: the comparison can tell them apart.
        const Path Tv = {"tv", Eps, Symmetric, false, NOISE_L2, -1, false, false, false};
        EXPECT_GT(MaxDiff(Restore(Sc, Tv, Lambda, 3000, 0.0f, &Status),
                          std::vector<float>(Expected.begin(), Expected.end())), 1e-2);
    }
}

// Every path runs and converges (TvRestore's 1) to a restoration closer to the scene than the
// observation; fast mode gives exact mode's to within rounding; a range holds the result.
TEST(Huber, EveryPathConverges)
{
    const Path Runs[] = {
        {"huber", 0.03f, true, false, NOISE_L2, -1, false, false, false},
        {"huber", 0.03f, false, false, NOISE_L2, -1, false, false, false},
        {"huber", 0.03f, true, false, NOISE_L1, -1, false, false, false},
        {"huber", 0.03f, false, false, NOISE_POISSON, -1, false, false, false},
        {"huber", 0.03f, true, true, NOISE_L2, -1, false, false, false},
        {"huber", 0.03f, true, true, NOISE_POISSON, 2, false, false, false},
        {"huber", 0.03f, true, false, NOISE_L2, -1, true, false, false},
        {"huber", 0.03f, false, false, NOISE_POISSON, -1, true, false, false},
        {"huber", 0.03f, true, false, NOISE_L2, -1, false, true, false},
        {"huber", 0.03f, true, true, NOISE_L2, -1, false, true, false},
        {"huber", 0.03f, true, false, NOISE_L2, -1, false, false, true},
        {"tv", 0.03f, true, false, NOISE_L2, -1, false, false, false},
        {"tv", 0.03f, true, true, NOISE_L2, -1, false, false, false},
    };
    for (const Path &R : Runs)
        for (int NC : {1, 3}) {
            const Scene Sc(NC, R.Symmetric, 0.01f);
            int Status;
            // Laplace's fidelity weighs residuals of 0.01 less than the Gaussian's: a lambda of its own.
            const float Lambda = R.Noise == NOISE_L1 ? 30.0f : 300.0f;
            const std::vector<float> u = Restore(Sc, R, Lambda, 500, 1e-3f, &Status);
            EXPECT_EQ(Status, 1) << Name(R) << " NC " << NC;
            EXPECT_LT(Sc.Error(u), 0.8 * Sc.Error(Sc.Observed)) << Name(R) << " NC " << NC;
            if (R.Range) {
                EXPECT_GE(*std::min_element(u.begin(), u.end()), 0.1f) << Name(R);
                EXPECT_LE(*std::max_element(u.begin(), u.end()), 0.75f) << Name(R);
            }
            if (R.Threads < 0 && !R.Auto) {
                Path Fast = R;
                Fast.Threads = 3;
                EXPECT_LT(MaxDiff(Restore(Sc, Fast, Lambda, 500, 1e-3f, &Status), u), 1e-3)
                    << Name(Fast) << " NC " << NC;
            }
        }
}

// The library's messages during the life of the object.
struct Captured {
    Captured()
    {
        KelvoGetMessageHandler(&Saved, &SavedContext);
        KelvoSetMessageHandler([](const char *M, void *C) { *static_cast<std::string *>(C) += M; }, &Text);
    }
    ~Captured() { KelvoSetMessageHandler(Saved, SavedContext); }
    std::string Text;
    KelvoMessageHandler Saved;
    void *SavedContext;
};

// Thresholds that are not positive, finite and at most VESK_HUBER_MAX: refused by the setter
// (record unchanged), by TvRestore when set in the record directly, and by the command line.
TEST(Huber, BadThresholdsAreRefused)
{
    const float Bad[] = {0.0f, -1.0f, NAN, INFINITY, 2 * VESK_HUBER_MAX};
    const std::vector<float> f(16, 0.5f);
    const float Kernel[1] = {1};
    for (float Eps : Bad) {
        VeskOpt Opt = VeskDefaultOpt;
        EXPECT_EQ(VeskSetHuber(&Opt, Eps), 0) << Eps;
        EXPECT_EQ(Opt.HuberEpsilon, VESK_HUBER_DEFAULT);
        VeskSetKernel(&Opt, Kernel, 1, 1);
        VeskSetPlotFun(&Opt, nullptr, nullptr);
        ASSERT_EQ(VeskSetPrior(&Opt, "huber"), 1);
        Opt.HuberEpsilon = Eps;
        for (const char *Boundary : {"mirror", "free"}) {
            VeskSetBoundary(&Opt, Boundary);
            std::vector<float> u = f;
            Captured Messages;
            EXPECT_EQ(TvRestore(u.data(), f.data(), 4, 4, 1, &Opt), 0) << Eps << " " << Boundary;
            EXPECT_EQ(Messages.Text, "Parameter huber must be a positive epsilon, at most 1e4.\n");
        }
        // TV takes no threshold: the record's is not looked at.
        VeskSetPrior(&Opt, "tv");
        std::vector<float> u = f;
        EXPECT_EQ(TvRestore(u.data(), f.data(), 4, 4, 1, &Opt), 1);
    }
    VeskOpt Opt = VeskDefaultOpt;
    EXPECT_EQ(VeskSetHuber(&Opt, VESK_HUBER_MAX), 1);
    EXPECT_EQ(Opt.HuberEpsilon, VESK_HUBER_MAX);
    EXPECT_EQ(VeskSetHuber(nullptr, 0.1f), 0);

    struct Case {
        const char *Arg;
        int Result;
    };
    const Case Cases[] = {{"huber:0", 0},    {"huber:-1", 0},   {"huber:nan", 0}, {"huber:inf", 0},
                          {"huber:1e5", 0},  {"huber:0x1", 0},  {"huber:", 0},    {"huber:0.1x", 0},
                          {"huber:1e-50", 0}, {"huber:0.05", 1}, {"huber:1e4", 1}};
    for (const Case &C : Cases) {
        const char *Argv[] = {"kelvo", "prior:huber", C.Arg, "in.png", "out.png"};
        RunSettings Settings;
        Captured Messages;
        EXPECT_EQ(ParseParams(&Settings, 5, Argv), C.Result) << C.Arg;
        EXPECT_EQ(Messages.Text, C.Result ? ""
                                          : "Parameter huber must be a positive epsilon, at most 1e4 "
                                            "(for example huber:0.01).\n")
            << C.Arg;
        if (C.Result) {
            EXPECT_EQ(Settings.Engine.Prior, VESK_PRIOR_HUBER);
            EXPECT_EQ(Settings.Engine.HuberEpsilon, strtof(C.Arg + 6, nullptr));
        }
        free(Settings.Files);
        FreeImageObj(Settings.Kernel);
    }
}

} // namespace
