// The second-order (TGV) prior: its linear step against a direct dense solve of the same normal
// equations, restorations of a ramp against TV's, and the prior across the engine's options.
#include "mirror_blur.h"
#include "vesk.h"
#include "vesk_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using Matrix = std::vector<std::vector<double>>;

Matrix Zeros(size_t Rows, size_t Cols)
{
    return Matrix(Rows, std::vector<double>(Cols, 0.0));
}

Matrix Transpose(const Matrix &A)
{
    Matrix T = Zeros(A[0].size(), A.size());
    for (size_t i = 0; i < A.size(); i++)
        for (size_t j = 0; j < A[0].size(); j++)
            T[j][i] = A[i][j];
    return T;
}

Matrix Product(const Matrix &A, const Matrix &B)
{
    Matrix P = Zeros(A.size(), B[0].size());
    for (size_t i = 0; i < A.size(); i++)
        for (size_t k = 0; k < B.size(); k++)
            if (A[i][k] != 0.0)
                for (size_t j = 0; j < B[0].size(); j++)
                    P[i][j] += A[i][k] * B[k][j];
    return P;
}

std::vector<double> Apply(const Matrix &A, const std::vector<double> &x)
{
    std::vector<double> y(A.size(), 0.0);
    for (size_t i = 0; i < A.size(); i++)
        for (size_t j = 0; j < x.size(); j++)
            y[i] += A[i][j] * x[j];
    return y;
}

// Gaussian elimination with partial pivoting.
std::vector<double> Solve(Matrix A, std::vector<double> b)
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
            const double f = A[r][c] / A[c][c];
            for (size_t j = c; j < n; j++)
                A[r][j] -= f * A[c][j];
            b[r] -= f * b[c];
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

// The operators of one W x H plane as dense matrices. v_x has (W - 1) H unknowns (x < W - 1),
// v_y W (H - 1), e12 (W - 1)(H - 1).
struct Operators {
    int W, H;
    Matrix K, Dx, Dy, E; // E: rows e11 (W H), e22 (W H), e12; columns v_x then v_y
    std::vector<double> Weight; // 1 for e11 and e22, 2 for e12
    size_t P() const { return (size_t)W * H; }
    size_t NX() const { return (size_t)(W - 1) * H; }
    size_t NY() const { return (size_t)W * (H - 1); }
    size_t NXY() const { return (size_t)(W - 1) * (H - 1); }
    size_t IX(int x, int y) const { return (size_t)x + (size_t)(W - 1) * y; }
    size_t IY(int x, int y) const { return NX() + (size_t)x + (size_t)W * y; }
};

Operators Build(int W, int H, const std::vector<float> &Kernel, int w, int h)
{
    Operators O;
    O.W = W;
    O.H = H;
    O.K = Zeros(O.P(), O.P());
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            for (int j = 0; j < h; j++)
                for (int i = 0; i < w; i++)
                    O.K[x + (size_t)W * y][MirrorIndex(x - (i - w / 2), W) +
                                           (size_t)W * MirrorIndex(y - (j - h / 2), H)] +=
                        Kernel[i + (size_t)w * j];
    O.Dx = Zeros(O.NX(), O.P());
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W - 1; x++) {
            O.Dx[O.IX(x, y)][x + 1 + (size_t)W * y] = 1.0;
            O.Dx[O.IX(x, y)][x + (size_t)W * y] = -1.0;
        }
    O.Dy = Zeros(O.NY(), O.P());
    for (int y = 0; y < H - 1; y++)
        for (int x = 0; x < W; x++) {
            O.Dy[(size_t)x + (size_t)W * y][x + (size_t)W * (y + 1)] = 1.0;
            O.Dy[(size_t)x + (size_t)W * y][x + (size_t)W * y] = -1.0;
        }
    O.E = Zeros(2 * O.P() + O.NXY(), O.NX() + O.NY());
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const size_t p = x + (size_t)W * y;
            if (x < W - 1)
                O.E[p][O.IX(x, y)] += 1.0;
            if (x > 0)
                O.E[p][O.IX(x - 1, y)] -= 1.0;
            if (y < H - 1)
                O.E[O.P() + p][O.IY(x, y)] += 1.0;
            if (y > 0)
                O.E[O.P() + p][O.IY(x, y - 1)] -= 1.0;
        }
    for (int y = 0; y < H - 1; y++)
        for (int x = 0; x < W - 1; x++) {
            const size_t r = 2 * O.P() + x + (size_t)(W - 1) * y;
            O.E[r][O.IX(x, y + 1)] += 0.5;
            O.E[r][O.IX(x, y)] -= 0.5;
            O.E[r][O.IY(x + 1, y)] += 0.5;
            O.E[r][O.IY(x, y)] -= 0.5;
        }
    O.Weight.assign(O.E.size(), 1.0);
    for (size_t r = 2 * O.P(); r < O.E.size(); r++)
        O.Weight[r] = 2.0;
    return O;
}

struct LinearCase {
    bool Dct;
    int Noise;
    bool Range;
    int NC;
    int W = 5, H = 4;
    int Threads = -1; // fast mode's threads; -1 exact mode
};

std::string Name(const LinearCase &C)
{
    static const char *Noises[] = {"gaussian", "laplace", "poisson"};
    return std::string(C.Dct ? "DCT " : "Fourier ") + Noises[C.Noise] + (C.Range ? " range" : "") +
           " NC " + std::to_string(C.NC) + " " + std::to_string(C.W) + "x" + std::to_string(C.H) +
           (C.Threads < 0 ? "" : " fast");
}

// One linear step of the engine from random splits, against the dense solve of
//   [Alpha K^T K + D^T D + Beta I    -D^T           ] [u]   [Alpha K^T g + D^T (d - b) + Beta (w - b_w)]
//   [-D                     I + Mu E^T Wt E ] [v] = [-(d - b) + Mu E^T Wt (e - b_e)           ]
// with g = f, or z - b_z where z is split (Alpha then gamma2 / gamma1).
TEST(TgvLinearStep, MatchesDirectSolve)
{
    // A symmetric 3 x 3 blur takes the DCT path; the same blur written as a 4 x 3 kernel with a
    // leading zero column (its centre stays at the same tap) is not odd-sized, so it takes the
    // Fourier path, where the mirrored extension gives the same equations.
    const std::vector<float> K3 = {0.05f, 0.1f, 0.05f, 0.1f, 0.4f, 0.1f, 0.05f, 0.1f, 0.05f};
    std::vector<float> K4;
    for (int j = 0; j < 3; j++) {
        K4.push_back(0.0f);
        for (int i = 0; i < 3; i++)
            K4.push_back(K3[i + 3 * j]);
    }
    const LinearCase Cases[] = {
        {true, NOISE_L2, false, 1},     {false, NOISE_L2, false, 1},
        {true, NOISE_POISSON, false, 1}, {false, NOISE_L1, false, 1},
        {true, NOISE_L2, true, 2},      {false, NOISE_POISSON, true, 2},
        // The smallest pictures: a single column of v_x, a single row of v_y.
        {true, NOISE_L2, false, 1, 2, 3}, {false, NOISE_L2, false, 1, 3, 2},
        {true, NOISE_L1, false, 2, 2, 2},
        // Fast mode's own transforms of the same equations.
        {true, NOISE_L2, true, 2, 7, 6, 2}, {false, NOISE_POISSON, false, 3, 6, 5, 2},
        {true, NOISE_POISSON, false, 1, 2, 2, 2},
    };
    for (const LinearCase &C : Cases) {
        const int NC = C.NC, W = C.W, H = C.H;
        const size_t Plane = (size_t)W * H, N = Plane * NC;
        std::mt19937 Random(7);
        std::uniform_real_distribution<float> Uniform(-1.0f, 1.0f);
        std::vector<float> f(N), u(N);
        for (float &v : f)
            v = 0.5f + 0.4f * Uniform(Random);
        u = f;
        VeskOpt Opt = VeskDefaultOpt;
        Opt.PlotFun = nullptr;
        Opt.NoiseModel = C.Noise;
        Opt.Lambda = 40.0f;
        Opt.Gamma1 = 5.0f;
        Opt.Gamma2 = 8.0f;
        if (C.Dct)
            VeskSetKernel(&Opt, K3.data(), 3, 3);
        else
            VeskSetKernel(&Opt, K4.data(), 4, 3);
        ASSERT_EQ(VeskSetPrior(&Opt, "tgv"), 1);
        VeskSetFast(&Opt, C.Threads);
        if (C.Range) {
            VeskSetRange(&Opt, 0.0f, 1.0f);
            VeskSetGamma3(&Opt, 3.0f);
        }
        SolverState S;
        USolverFun USolver;
        ZSolverFun ZSolver;
        ASSERT_EQ(SolverSetup(&S, &USolver, &ZSolver, u.data(), f.data(), W, H, NC, &Opt), 1)
            << Name(C);
        ASSERT_EQ(S.ExtWidth == W, C.Dct) << Name(C);
        S.NormF = 1.0f;
        TgvFields F = TgvFieldsOf(&S);
        // Random splits on their grids: nothing crosses the border.
        for (size_t i = 0; i < N; i++) {
            const int x = (int)(i % W), y = (int)(i / W % H);
            S.dMinusB[i].x = x < W - 1 ? Uniform(Random) : 0.0f;
            S.dMinusB[i].y = y < H - 1 ? Uniform(Random) : 0.0f;
            F.eMinusB[i] = Uniform(Random);
            F.eMinusB[N + i] = Uniform(Random);
            F.eMinusB[2 * N + i] = (x < W - 1 && y < H - 1) ? Uniform(Random) : 0.0f;
            if (S.SplitZ)
                S.zMinusB[i] = f[i] + 0.1f * Uniform(Random);
            if (C.Range)
                S.wMinusB[i] = 0.5f + 0.5f * Uniform(Random);
        }
        USolver(&S);

        const Operators O = Build(W, H, C.Dct ? K3 : K4, C.Dct ? 3 : 4, 3);
        const double Alpha = (S.SplitZ ? Opt.Gamma2 : Opt.Lambda) / Opt.Gamma1;
        const double Beta = C.Range ? 3.0 / Opt.Gamma1 : 0.0;
        const double Mu = F.Mu;
        const Matrix Kt = Transpose(O.K), KtK = Product(Kt, O.K);
        const Matrix DxT = Transpose(O.Dx), DyT = Transpose(O.Dy), Et = Transpose(O.E);
        const Matrix DxTDx = Product(DxT, O.Dx), DyTDy = Product(DyT, O.Dy);
        Matrix WE = O.E;
        for (size_t r = 0; r < WE.size(); r++)
            for (double &v : WE[r])
                v *= O.Weight[r];
        const Matrix EtWE = Product(Et, WE);
        const size_t P = O.P(), NV = O.NX() + O.NY(), Unknowns = P + NV;
        Matrix M = Zeros(Unknowns, Unknowns);
        for (size_t i = 0; i < P; i++)
            for (size_t j = 0; j < P; j++)
                M[i][j] = Alpha * KtK[i][j] + DxTDx[i][j] + DyTDy[i][j] + (i == j ? Beta : 0.0);
        for (size_t i = 0; i < P; i++)
            for (size_t j = 0; j < O.NX(); j++) {
                M[i][P + j] = -DxT[i][j];
                M[P + j][i] = -O.Dx[j][i];
            }
        for (size_t i = 0; i < P; i++)
            for (size_t j = 0; j < O.NY(); j++) {
                M[i][P + O.NX() + j] = -DyT[i][j];
                M[P + O.NX() + j][i] = -O.Dy[j][i];
            }
        for (size_t i = 0; i < NV; i++)
            for (size_t j = 0; j < NV; j++)
                M[P + i][P + j] = (i == j ? 1.0 : 0.0) + Mu * EtWE[i][j];

        for (int k = 0; k < NC; k++) {
            const size_t Off = Plane * k;
            std::vector<double> g(P), bx(O.NX()), by(O.NY()), ge(O.E.size()), wb(P);
            for (size_t p = 0; p < P; p++) {
                g[p] = S.SplitZ ? S.zMinusB[Off + p] : f[Off + p];
                wb[p] = C.Range ? S.wMinusB[Off + p] : 0.0;
                ge[p] = F.eMinusB[Off + p];
                ge[P + p] = F.eMinusB[N + Off + p];
            }
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const size_t p = Off + x + (size_t)W * y;
                    if (x < W - 1)
                        bx[O.IX(x, y)] = S.dMinusB[p].x;
                    if (y < H - 1)
                        by[O.IY(x, y) - O.NX()] = S.dMinusB[p].y;
                    if (x < W - 1 && y < H - 1)
                        ge[2 * P + x + (size_t)(W - 1) * y] = F.eMinusB[2 * N + p];
                }
            const std::vector<double> Ktg = Apply(Kt, g), DxTb = Apply(DxT, bx), DyTb = Apply(DyT, by);
            for (size_t r = 0; r < ge.size(); r++)
                ge[r] *= O.Weight[r];
            const std::vector<double> EtWg = Apply(Et, ge);
            std::vector<double> Rhs(Unknowns);
            for (size_t p = 0; p < P; p++)
                Rhs[p] = Alpha * Ktg[p] + DxTb[p] + DyTb[p] + Beta * wb[p];
            for (size_t j = 0; j < O.NX(); j++)
                Rhs[P + j] = -bx[j] + Mu * EtWg[j];
            for (size_t j = 0; j < O.NY(); j++)
                Rhs[P + O.NX() + j] = -by[j] + Mu * EtWg[O.NX() + j];
            const std::vector<double> Sol = Solve(M, Rhs);

            double Largest = 0.0;
            for (double v : Sol)
                Largest = std::max(Largest, std::fabs(v));
            const double Tol = 2e-5 * Largest;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const size_t p = x + (size_t)W * y;
                    EXPECT_NEAR(u[Off + p], Sol[p], Tol) << Name(C) << " u at " << x << "," << y;
                    const size_t v = (size_t)F.Plane * k + (size_t)F.Stride * y + x;
                    if (x < W - 1) {
                        EXPECT_NEAR(F.vx[v], Sol[P + O.IX(x, y)], Tol) << Name(C) << " v_x at " << x << "," << y;
                    }
                    if (y < H - 1) {
                        EXPECT_NEAR(F.vy[v], Sol[P + O.IY(x, y)], Tol) << Name(C) << " v_y at " << x << "," << y;
                    }
                }
            if (S.SplitZ) {
                // The blur of the new estimate, for the z-step.
                std::vector<double> Us(Sol.begin(), Sol.begin() + (long)P);
                const std::vector<double> Ku = Apply(O.K, Us);
                for (int y = 0; y < H; y++)
                    for (int x = 0; x < W; x++)
                        EXPECT_NEAR(S.Ku[(size_t)S.ExtWidth * (y + (size_t)S.ExtHeight * k) + x],
                                    Ku[x + (size_t)W * y], Tol)
                            << Name(C) << " Ku at " << x << "," << y;
            }
        }
        SolverRelease(&S);
    }
}

// A linear ramp in each channel (its own slope per channel), blurred by a Gaussian, with a little
// noise.
struct Ramp {
    int W = 64, H = 48, NC;
    std::vector<float> Clean, Observed, Kernel;
    int w, h;
    Ramp(int NumChannels, bool Dct) : NC(NumChannels)
    {
        const size_t Plane = (size_t)W * H;
        Clean.resize(Plane * NC);
        for (int k = 0; k < NC; k++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++)
                    Clean[x + (size_t)W * (y + (size_t)H * k)] =
                        0.2f + 0.6f * (x + (0.5f + 0.3f * k) * y) / (W + (0.5f + 0.3f * k) * H);
        // A Gaussian of sigma 1.5 on 9 x 9; for the Fourier path a leading zero column.
        w = Dct ? 9 : 10;
        h = 9;
        Kernel.assign((size_t)w * h, 0.0f);
        double Sum = 0.0;
        for (int j = 0; j < 9; j++)
            for (int i = 0; i < 9; i++)
                Sum += Kernel[(size_t)(i + w - 9) + (size_t)w * j] =
                    (float)std::exp(-((i - 4) * (i - 4) + (j - 4) * (j - 4)) / (2 * 1.5 * 1.5));
        for (float &v : Kernel)
            v = (float)(v / Sum);
        Observed = BlurMirrored(Clean, W, H, NC, Kernel, w, h);
        std::mt19937 Random(3);
        std::normal_distribution<float> Noise(0.0f, 0.005f);
        for (float &v : Observed)
            v += Noise(Random);
    }
    // Root mean square error away from the borders, where both priors meet the same boundary rule.
    double Error(const std::vector<float> &u) const
    {
        double Sum = 0.0;
        int Count = 0;
        for (int k = 0; k < NC; k++)
            for (int y = 8; y < H - 8; y++)
                for (int x = 8; x < W - 8; x++) {
                    const size_t i = x + (size_t)W * (y + (size_t)H * k);
                    Sum += (u[i] - Clean[i]) * (u[i] - Clean[i]);
                    Count++;
                }
        return std::sqrt(Sum / Count);
    }
};

struct RunCase {
    bool Dct;
    int Noise, NC, Threads; // Threads < 0: exact mode
};

std::string Name(const RunCase &C)
{
    static const char *Noises[] = {"gaussian", "laplace", "poisson"};
    return std::string(C.Dct ? "DCT " : "Fourier ") + Noises[C.Noise] + " NC " +
           std::to_string(C.NC) + (C.Threads < 0 ? " exact" : " fast");
}

std::vector<float> Restore(const Ramp &R, const RunCase &C, const char *Prior, int MaxIter = 200,
                           bool Range = false)
{
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, R.Kernel.data(), R.w, R.h);
    Opt->NoiseModel = C.Noise;
    VeskSetLambda(Opt, 2000.0f);
    VeskSetMaxIter(Opt, MaxIter);
    VeskSetTol(Opt, 1e-5f);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    VeskSetFast(Opt, C.Threads);
    EXPECT_EQ(VeskSetPrior(Opt, Prior), 1);
    if (Range)
        VeskSetRange(Opt, 0.3f, 0.7f);
    std::vector<float> u = R.Observed;
    EXPECT_NE(TvRestore(u.data(), R.Observed.data(), R.W, R.H, R.NC, Opt), 0) << Name(C);
    VeskFreeOpt(Opt);
    return u;
}

// TV turns the ramp into terraces; TGV, whose cost of a constant slope is nothing, does not.
TEST(Tgv, RestoresARampWithoutStaircases)
{
    const RunCase Cases[] = {
        {true, NOISE_L2, 1, -1}, {false, NOISE_L2, 1, -1}, {true, NOISE_L2, 3, 2}, {false, NOISE_L2, 3, 2}};
    for (const RunCase &C : Cases) {
        const Ramp R(C.NC, C.Dct);
        const std::vector<float> uTv = Restore(R, C, "tv"), uTgv = Restore(R, C, "tgv");
        const double Tv = R.Error(uTv), Tgv = R.Error(uTgv);
        EXPECT_LT(Tgv, 0.6 * Tv) << Name(C) << ": TV " << Tv << ", TGV " << Tgv;
        // The terraces: TV's flat steps between jumps, counted as the steps along the rows (away
        // from the borders) that climb less than a fifth of the true slope.
        const auto FlatShare = [&R](const std::vector<float> &u) {
            const float Slope = 0.6f / (R.W + 0.5f * R.H);
            int Flat = 0, Count = 0;
            for (int y = 8; y < R.H - 8; y++)
                for (int x = 8; x < R.W - 9; x++, Count++)
                    Flat += u[x + 1 + (size_t)R.W * y] - u[x + (size_t)R.W * y] < 0.2f * Slope;
            return (double)Flat / Count;
        };
        const double TvFlat = FlatShare(uTv), TgvFlat = FlatShare(uTgv);
        EXPECT_LT(TgvFlat, 0.3 * TvFlat) << Name(C) << ": TV " << TvFlat << ", TGV " << TgvFlat;
    }
}

// Every noise model on both paths, exact and fast, gray and colour: the restoration comes
// closer to the ramp than the observation, fast mode agrees with exact mode, and with a range
// the result lies in it.
TEST(Tgv, EveryModelPathAndMode)
{
    for (bool Dct : {true, false})
        for (int Noise : {NOISE_L2, NOISE_L1, NOISE_POISSON})
            for (int NC : {1, 3}) {
                const RunCase Exact = {Dct, Noise, NC, -1}, Fast = {Dct, Noise, NC, 3};
                const Ramp R(NC, Dct);
                const std::vector<float> u = Restore(R, Exact, "tgv", 60);
                EXPECT_LT(R.Error(u), 0.6 * R.Error(R.Observed)) << Name(Exact);
                const std::vector<float> v = Restore(R, Fast, "tgv", 60);
                float Diff = 0.0f;
                for (size_t i = 0; i < u.size(); i++)
                    Diff = std::max(Diff, std::fabs(u[i] - v[i]));
                EXPECT_LT(Diff, 1e-3f) << Name(Fast);
                const std::vector<float> b = Restore(R, Exact, "tgv", 60, true);
                EXPECT_EQ(*std::min_element(b.begin(), b.end()), 0.3f) << Name(Exact);
                EXPECT_EQ(*std::max_element(b.begin(), b.end()), 0.7f) << Name(Exact);
            }
}

TEST(Tgv, AutomaticLambda)
{
    const Ramp R(1, true);
    VeskOpt *Opt = VeskNewOpt();
    VeskSetKernel(Opt, R.Kernel.data(), R.w, R.h);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    VeskSetPrior(Opt, "tgv");
    std::vector<float> u = R.Observed;
    VeskAutoResult Result;
    EXPECT_NE(TvRestoreAuto(u.data(), R.Observed.data(), R.W, R.H, 1, Opt, &Result), 0);
    EXPECT_GT(Result.Evaluations, 1);
    EXPECT_LT(R.Error(u), 0.6 * R.Error(R.Observed));
    VeskFreeOpt(Opt);
}

TEST(Tgv, SettersAndChecks)
{
    VeskOpt *Opt = VeskNewOpt();
    EXPECT_EQ(Opt->Prior, VESK_PRIOR_TV);
    EXPECT_EQ(Opt->TgvAlpha0, 2.0f);
    EXPECT_EQ(Opt->TgvAlpha1, 1.0f);
    const struct {
        const char *Name;
        int Result, Prior;
    } Names[] = {{"tgv", 1, VESK_PRIOR_TGV}, {"tv", 1, VESK_PRIOR_TV}, {"TGV", 0, VESK_PRIOR_TV},
                 {"", 0, VESK_PRIOR_TV},     {"tgv ", 0, VESK_PRIOR_TV}, {nullptr, 1, VESK_PRIOR_TV}};
    for (const auto &N : Names) {
        Opt->Prior = VESK_PRIOR_TV;
        EXPECT_EQ(VeskSetPrior(Opt, N.Name), N.Result) << (N.Name ? N.Name : "null");
        EXPECT_EQ(Opt->Prior, N.Prior) << (N.Name ? N.Name : "null");
    }
    EXPECT_EQ(VeskSetPrior(nullptr, "tgv"), 0);
    const float Bad[] = {0.0f, -1.0f, NAN, INFINITY};
    for (float b : Bad) {
        EXPECT_EQ(VeskSetTgvWeights(Opt, b, 1.0f), 0) << b;
        EXPECT_EQ(VeskSetTgvWeights(Opt, 1.0f, b), 0) << b;
    }
    EXPECT_EQ(Opt->TgvAlpha0, 2.0f);
    EXPECT_EQ(VeskSetTgvWeights(Opt, 3.0f, 0.5f), 1);
    Opt->Prior = VESK_PRIOR_TGV;
    Opt->NoiseModel = NOISE_POISSON;
    EXPECT_STREQ(VeskGetAlgorithm(Opt), "split Bregman (d = grad u - v, e = E v, z = Ku) Gauss-Seidel u,v-solver");
    Opt->Prior = VESK_PRIOR_TV;
    Opt->NoiseModel = NOISE_L2;
    EXPECT_EQ(Opt->TgvAlpha0, 3.0f);
    EXPECT_EQ(Opt->TgvAlpha1, 0.5f);

    // Refused by the restoration itself: weights set around the setter, and free boundaries.
    const Ramp R(1, true);
    VeskSetKernel(Opt, R.Kernel.data(), R.w, R.h);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    VeskSetPrior(Opt, "tgv");
    std::vector<float> u = R.Observed;
    Opt->TgvAlpha0 = 0.0f;
    EXPECT_EQ(TvRestore(u.data(), R.Observed.data(), R.W, R.H, 1, Opt), 0);
    Opt->TgvAlpha0 = 2.0f;
    VeskSetBoundary(Opt, "free");
    EXPECT_EQ(TvRestore(u.data(), R.Observed.data(), R.W, R.H, 1, Opt), 0);
    // Memory is counted: v, its transform, its previous value and e with its Bregman term, twelve
    // floats per pixel and channel on the DCT path.
    VeskSetBoundary(Opt, "mirror");
    double Tv, Tgv;
    Opt->Prior = VESK_PRIOR_TV;
    ASSERT_EQ(VeskRestoreBytes(R.W, R.H, 1, Opt, &Tv), 1);
    Opt->Prior = VESK_PRIOR_TGV;
    ASSERT_EQ(VeskRestoreBytes(R.W, R.H, 1, Opt, &Tgv), 1);
    EXPECT_EQ(Tgv - Tv, 12.0 * sizeof(float) * R.W * R.H);
    VeskFreeOpt(Opt);
}

} // namespace
