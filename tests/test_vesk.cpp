/*
 * Checks a total-variation image restoration library with Google Test, from its option records up
 * to whole restorations. The driver is observed through a progress callback that copies each
 * report, so the order of states, the iteration numbers and the changes of u can be compared with
 * what a run should produce. The single steps (d-update, z-solvers, u-solvers, divergence,
 * padding) run on a SolverState that is either filled by hand or built by SolverSetup and given
 * back with SolverRelease, and their results are compared with independent references computed in
 * double. The last part covers the usable lambda bounds, the memory a run needs, and the refusal
 * of a run that does not fit, which is tried in a forked child.
 */
#include "vesk.h"
#include "vesk_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sanitizer.h"

namespace {

using Image = std::vector<float>;

// ---------------------------------------------------------------------------------------------
// Options

TEST(VeskOptions, NewRecordHoldsTheDefaults)
{
    VeskOpt *Opt = VeskNewOpt();
    ASSERT_NE(Opt, nullptr);
    EXPECT_EQ(Opt->Lambda, 25.0f);
    EXPECT_EQ(Opt->VaryingLambda, nullptr);
    EXPECT_EQ(Opt->LambdaWidth, 0);
    EXPECT_EQ(Opt->LambdaHeight, 0);
    EXPECT_EQ(Opt->Kernel, nullptr);
    EXPECT_EQ(Opt->KernelWidth, 0);
    EXPECT_EQ(Opt->KernelHeight, 0);
    EXPECT_EQ(Opt->Tol, 0.001f);
    EXPECT_EQ(Opt->Gamma1, 5.0f);
    EXPECT_EQ(Opt->Gamma2, 8.0f);
    EXPECT_EQ(Opt->MaxIter, 100);
    EXPECT_EQ(Opt->NoiseModel, NOISE_L2);
    EXPECT_EQ(Opt->PlotFun, &TvRestoreSimplePlot);
    EXPECT_EQ(Opt->PlotContext, nullptr);
    ASSERT_NE(Opt->AlgorithmText, nullptr);
    // The fill leaves no terminating zero in the buffer, so the string comparison below holds only
    // if VeskGetAlgorithm writes the complete text together with its terminator.
    memset(Opt->AlgorithmText, 'x', 128); // the whole 128-byte buffer is ours to use
    EXPECT_STREQ(VeskGetAlgorithm(Opt), "split Bregman (d = grad u) Gauss-Seidel u-solver");
    // The shared default record carries no text buffer, unlike a record from VeskNewOpt. Tests
    // that copy VeskDefaultOpt onto the stack therefore have nothing to free.
    EXPECT_EQ(VeskDefaultOpt.AlgorithmText, nullptr);
    VeskFreeOpt(Opt);
    // Freeing a null record has to be accepted, as the C library's free does, so that callers need
    // no check of their own.
    VeskFreeOpt(nullptr);
}

// The setters keep what they are given, even negative sizes and tolerances; the range checks
// happen when TvRestore is called, which ArgumentAndOptionChecks covers. The kernel and the
// weights are stored as pointers, not copied, so the caller's arrays must outlive the record.
TEST(VeskOptions, SettersStoreValuesUncheckedAndIgnoreNull)
{
    VeskOpt *Opt = VeskNewOpt();
    ASSERT_NE(Opt, nullptr);
    const float Weights[1] = {1}, Kernel[1] = {1};
    // Left uninitialised on purpose of the comparison: its address is what gets stored and
    // compared, and the value is not read.
    int Context;
    VeskSetLambda(Opt, -3.0f);
    VeskSetVaryingLambda(Opt, Weights, -1, 0);
    VeskSetKernel(Opt, Kernel, 0, -2);
    VeskSetTol(Opt, -1.0f);
    VeskSetGamma1(Opt, 0.0f);
    VeskSetGamma2(Opt, -8.0f);
    VeskSetMaxIter(Opt, -5);
    VeskSetPlotFun(Opt, nullptr, &Context);
    EXPECT_EQ(Opt->Lambda, -3.0f);
    EXPECT_EQ(Opt->VaryingLambda, Weights);
    EXPECT_EQ(Opt->LambdaWidth, -1);
    EXPECT_EQ(Opt->LambdaHeight, 0);
    EXPECT_EQ(Opt->Kernel, Kernel);
    EXPECT_EQ(Opt->KernelWidth, 0);
    EXPECT_EQ(Opt->KernelHeight, -2);
    EXPECT_EQ(Opt->Tol, -1.0f);
    EXPECT_EQ(Opt->Gamma1, 0.0f);
    EXPECT_EQ(Opt->Gamma2, -8.0f);
    EXPECT_EQ(Opt->MaxIter, -5);
    EXPECT_EQ(Opt->PlotFun, nullptr);
    EXPECT_EQ(Opt->PlotContext, &Context);

    // With a null record there is no state to compare, so these calls pass simply by returning
    // without a crash.
    VeskSetLambda(nullptr, 1.0f);
    VeskSetVaryingLambda(nullptr, Weights, 1, 1);
    VeskSetKernel(nullptr, Kernel, 1, 1);
    VeskSetTol(nullptr, 1.0f);
    VeskSetGamma1(nullptr, 1.0f);
    VeskSetGamma2(nullptr, 1.0f);
    VeskSetMaxIter(nullptr, 1);
    VeskSetPlotFun(nullptr, nullptr, nullptr);
    VeskFreeOpt(Opt);
}

// Names are matched exactly: both the capitalised and the lower-case spelling count, but
// "GAUSSIAN", the shortened "gauss" and "poisson " with a trailing blank do not. A null name
// selects the L2 model and counts as success, whereas an empty name is refused.
TEST(VeskOptions, NoiseModelNames)
{
    struct Case {
        const char *Name;
        int Result;
        int Model; // model afterwards, starting from NOISE_POISSON
    };
    // The starting model is Poisson, so a refused name is recognised by the model staying Poisson.
    // For the two accepted Poisson spellings the model looks the same as after a refusal, and the
    // return value alone tells them apart.
    const Case Cases[] = {
        {nullptr, 1, NOISE_L2},         {"L2", 1, NOISE_L2},
        {"l2", 1, NOISE_L2},            {"Gaussian", 1, NOISE_L2},
        {"gaussian", 1, NOISE_L2},      {"L1", 1, NOISE_L1},
        {"l1", 1, NOISE_L1},            {"Laplace", 1, NOISE_L1},
        {"laplace", 1, NOISE_L1},       {"Laplacian", 1, NOISE_L1},
        {"laplacian", 1, NOISE_L1},     {"Poisson", 1, NOISE_POISSON},
        {"poisson", 1, NOISE_POISSON},  {"GAUSSIAN", 0, NOISE_POISSON},
        {"gauss", 0, NOISE_POISSON},    {"gaussian:5", 0, NOISE_POISSON},
        {"", 0, NOISE_POISSON},         {"poisson ", 0, NOISE_POISSON},
    };
    VeskOpt *Opt = VeskNewOpt();
    ASSERT_NE(Opt, nullptr);
    for (const Case &C : Cases) {
        Opt->NoiseModel = NOISE_POISSON;
        // Google Test allows one open capture per stream, so each round must collect both captures
        // before the next one begins. Both streams are checked because a refused name must not
        // print a message anywhere.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(VeskSetNoiseModel(Opt, C.Name), C.Result) << (C.Name ? C.Name : "(null)");
        EXPECT_EQ(Opt->NoiseModel, C.Model) << (C.Name ? C.Name : "(null)");
        EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_EQ(VeskSetNoiseModel(nullptr, "gaussian"), 0);
    VeskFreeOpt(Opt);
}

// The text names the solver path the options lead to. A kernel gives the DCT path when both its
// sides are odd and it equals its left-right and top-bottom mirror image, and otherwise the
// Fourier path; no kernel gives Gauss-Seidel. "z = Ku" appears for L1 and Poisson noise, and for
// L2 when a varying lambda meets a kernel.
TEST(VeskOptions, AlgorithmNames)
{
    const float Box3[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
    const float Corner3[9] = {2, 1, 1, 1, 1, 1, 1, 1, 1};
    // Mirror symmetric, yet its sides are even, so it has no centre element to mirror about and
    // belongs on the Fourier path.
    const float Box2[4] = {1, 1, 1, 1};
    // 3 wide, 5 high, symmetric left-right and top-bottom, not about the diagonal.
    const float Sym3x5[15] = {1, 2, 1, 3, 4, 3, 5, 6, 5, 3, 4, 3, 1, 2, 1};
    // Symmetric about the diagonal, which is not enough: its first row 1 2 3 differs from its own
    // reversal 3 2 1, so the Fourier path is expected.
    const float Diagonal3[9] = {1, 2, 3, 2, 4, 5, 3, 5, 6};
    // The NaN sits at the centre, the element that is its own mirror image. NaN compares unequal
    // even to itself, so an equality test of mirrored elements fails and the kernel counts as not
    // symmetric.
    const float WithNan[9] = {1, 1, 1, 1, NAN, 1, 1, 1, 1};
    const float One[1] = {1};
    const float Weights[4] = {1, 1, 1, 1};
    struct Case {
        const float *Kernel;
        int W, H;
        int Noise;
        bool Varying;
        const char *Text;
    };
    const Case Cases[] = {
        {Box3, 3, 3, NOISE_L2, false, "split Bregman (d = grad u) DCT u-solver"},
        {Box3, 3, 3, NOISE_L1, false, "split Bregman (d = grad u, z = Ku) DCT u-solver"},
        {Box3, 3, 3, NOISE_POISSON, false, "split Bregman (d = grad u, z = Ku) DCT u-solver"},
        {Box2, 2, 2, NOISE_L2, false, "split Bregman (d = grad u) Fourier u-solver"},
        {Corner3, 3, 3, NOISE_L2, false, "split Bregman (d = grad u) Fourier u-solver"},
        {Sym3x5, 3, 5, NOISE_L2, false, "split Bregman (d = grad u) DCT u-solver"},
        {Diagonal3, 3, 3, NOISE_L2, false, "split Bregman (d = grad u) Fourier u-solver"},
        {WithNan, 3, 3, NOISE_L2, false, "split Bregman (d = grad u) Fourier u-solver"},
        {One, 1, 1, NOISE_L2, false, "split Bregman (d = grad u) DCT u-solver"},
        {Box3, 3, 3, NOISE_L2, true, "split Bregman (d = grad u, z = Ku) DCT u-solver"},
        {nullptr, 0, 0, NOISE_L2, true, "split Bregman (d = grad u) Gauss-Seidel u-solver"},
        {nullptr, 0, 0, NOISE_L1, false, "split Bregman (d = grad u, z = Ku) Gauss-Seidel u-solver"},
        {Box3, 3, 3, 3, false, "(invalid)"},
        {Box3, 3, 3, -1, false, "(invalid)"},
    };
    VeskOpt *Opt = VeskNewOpt();
    ASSERT_NE(Opt, nullptr);
    for (const Case &C : Cases) {
        VeskSetKernel(Opt, C.Kernel, C.W, C.H);
        // The 2 x 2 size is stored in the rows without weights too. A non-null pointer is what
        // makes lambda varying, not the size.
        VeskSetVaryingLambda(Opt, C.Varying ? Weights : nullptr, 2, 2);
        Opt->NoiseModel = C.Noise;
        EXPECT_STREQ(VeskGetAlgorithm(Opt), C.Text) << C.W << "x" << C.H << " noise " << C.Noise;
    }
    // A null record is described as the defaults would be: L2 noise and no kernel.
    EXPECT_STREQ(VeskGetAlgorithm(nullptr), "split Bregman (d = grad u) Gauss-Seidel u-solver");
    VeskFreeOpt(Opt);
}

// A progress callback that lets the run go on by returning 1. The printing test installs it with a
// null context, which works because printing has to tell a custom callback by its address without
// calling it.
int CountingPlot(int, int, float, const float *, int, int, int, void *Context)
{
    ++*static_cast<int *>(Context);
    return 1;
}

// Each row changes a fresh record and compares the complete printed text. The numbers come out in
// the shortest general form, so 1e6 appears as 1e+06 and 1e-5 as 1e-05.
TEST(VeskOptions, PrintedRecord)
{
    VeskOpt *Opt = VeskNewOpt();
    ASSERT_NE(Opt, nullptr);
    const float Kernel[15] = {};
    const float Weights[6] = {};
    struct Case {
        std::function<void(VeskOpt *)> Change;
        // When set, a null pointer is printed in place of the changed record, and the output must
        // show the defaults.
        bool NullRecord;
        const char *Expected;
    };
    const Case Cases[] = {
        {[](VeskOpt *) {}, true,
         "lambda    : 25\nK         : (identity)\ntol       : 0.001\nmax iter  : 100\n"
         "gamma1    : 5\ngamma2    : 8\nnoise     : L2\nplotting  : default\n"
         "algorithm : split Bregman (d = grad u) Gauss-Seidel u-solver\n"},
        {[&](VeskOpt *O) {
             VeskSetKernel(O, Kernel, 5, 3);
             VeskSetVaryingLambda(O, Weights, 3, 2);
             // This value must not show up in the output: as long as a varying lambda is set, the
             // lambda line gives the size of the weights, [3 x 2].
             VeskSetLambda(O, 7.5f);
             VeskSetTol(O, 1e-5f);
             VeskSetMaxIter(O, 140);
             VeskSetGamma1(O, 0.25f);
             VeskSetGamma2(O, 1e6f);
             VeskSetNoiseModel(O, "poisson");
             VeskSetPlotFun(O, nullptr, nullptr);
         },
         false,
         "lambda    : [3 x 2]\nK         : [5 x 3]\ntol       : 1e-05\nmax iter  : 140\n"
         "gamma1    : 0.25\ngamma2    : 1e+06\nnoise     : Poisson\nplotting  : none\n"
         "algorithm : split Bregman (d = grad u, z = Ku) DCT u-solver\n"},
        {[&](VeskOpt *O) {
             VeskSetLambda(O, 0.1f);
             // Written straight into the field, because VeskSetNoiseModel takes names and refuses
             // unknown ones, so it cannot produce an invalid model.
             O->NoiseModel = 3;
             VeskSetPlotFun(O, CountingPlot, nullptr);
         },
         false,
         "lambda    : 0.1\nK         : (identity)\ntol       : 0.001\nmax iter  : 100\n"
         "gamma1    : 5\ngamma2    : 8\nnoise     : (invalid)\nplotting  : custom\n"
         "algorithm : (invalid)\n"},
        {[&](VeskOpt *O) { VeskSetNoiseModel(O, "laplace"); }, false,
         "lambda    : 25\nK         : (identity)\ntol       : 0.001\nmax iter  : 100\n"
         "gamma1    : 5\ngamma2    : 8\nnoise     : L1\nplotting  : default\n"
         "algorithm : split Bregman (d = grad u, z = Ku) Gauss-Seidel u-solver\n"},
    };
    for (const Case &C : Cases) {
        VeskOpt *Fresh = VeskNewOpt();
        ASSERT_NE(Fresh, nullptr);
        C.Change(Fresh);
        testing::internal::CaptureStdout();
        VeskPrintOpt(C.NullRecord ? nullptr : Fresh);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), C.Expected);
        VeskFreeOpt(Fresh);
    }
    VeskFreeOpt(Opt);
}

// State 0 ends in a carriage return, so successive iterations overwrite one line on the terminal.
// The padding blanks in the "Converged" line cover what such a line would leave behind. Iteration
// numbers are padded to four places and widen beyond that, and Delta is rounded to four decimals,
// so 0.0123456 prints as 0.0123.
TEST(VeskOptions, SimplePlotLines)
{
    struct Case {
        int State, Iter;
        float Delta;
        const char *Expected;
    };
    const Case Cases[] = {
        {0, 7, 0.0123456f, "   Iteration    7     Delta  0.0123\r"},
        {0, 12345, 1000.0f, "   Iteration 12345     Delta 1000.0000\r"},
        {1, 42, 0.0f, "Converged in 42 iterations.           \n"},
        {2, 140, 0.5f, "Maximum number of iterations exceeded.\n"},
        {5, 1, 0.5f, ""},
        {-1, 1, 0.5f, ""},
    };
    for (const Case &C : Cases) {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // The null picture with zero sizes shows that the default callback works from the state,
        // the iteration and Delta alone. It returns 1 for unknown states as well, so it does not
        // stop a run.
        EXPECT_EQ(TvRestoreSimplePlot(C.State, C.Iter, C.Delta, nullptr, 0, 0, 0, nullptr), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), C.Expected) << "state " << C.State;
    }
}

// ---------------------------------------------------------------------------------------------
// Driver contract, seen through a recording progress callback

struct Report {
    int State, Iter;
    float Delta;
    Image u;
};

struct Recorder {
    std::vector<Report> Reports;
    int StopAfter = -1; // return 0 on this call (0-based); -1 never
};

// The index of the report just stored is compared with StopAfter, so StopAfter 2 stops on the
// third call, which is the report of iteration 2. The index is 0 or more, so the default -1
// matches no call and the run continues.
int RecordingPlot(int State, int Iter, float Delta, const float *u, int W, int H, int NC, void *Ctx)
{
    Recorder *R = static_cast<Recorder *>(Ctx);
    R->Reports.push_back({State, Iter, Delta, Image(u, u + (size_t)W * H * NC)});
    return (int)R->Reports.size() - 1 == R->StopAfter ? 0 : 1;
}

// A bright disk on a dark ground with uniform noise of up to 0.05, stored channel after channel.
// The lowest possible value is about 0.15, so the picture is positive and also suits the Poisson
// model. A fixed seed gives the same picture in every call with the same size.
Image MakeTestPicture(int W, int H, int NC, unsigned Seed)
{
    std::mt19937 Rng(Seed);
    std::uniform_real_distribution<float> Noise(-0.05f, 0.05f);
    Image f((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // Integer arithmetic throughout: for 13 x 10 the bound is 130 / 8 = 16, so an
                // offset of (3, 2) with 13 lies inside while (4, 0) with 16 lies outside.
                const bool Inside = (x - W / 2) * (x - W / 2) + (y - H / 2) * (y - H / 2) < W * H / 8;
                f[x + (size_t)W * (y + (size_t)H * k)] = (Inside ? 0.8f : 0.2f) + 0.1f * k + Noise(Rng);
            }
    return f;
}

using Pairs = std::vector<std::pair<int, int>>;

Pairs StatesAndIterations(const Recorder &R)
{
    Pairs Out;
    for (const Report &Rep : R.Reports)
        Out.push_back({Rep.State, Rep.Iter});
    return Out;
}

// The change is measured against the norm of the observation f, not of u, and over the channels
// together, which is the measure the driver reports as Delta. If one value moves by 0.1 and f is
// (3, 4), the result is sqrt(0.01 / 25) = 0.02. The caller must pass an f that is not entirely
// zero.
double RelativeChange(const Image &New, const Image &Old, const Image &f)
{
    double Change = 0, Norm = 0;
    for (size_t i = 0; i < f.size(); i++) {
        Change += ((double)New[i] - Old[i]) * ((double)New[i] - Old[i]);
        Norm += (double)f[i] * f[i];
    }
    return std::sqrt(Change / Norm);
}

struct RunCase {
    const char *Name;
    int Noise;
    int KernelW, KernelH;
    std::vector<float> Kernel;
};

class DriverRuns : public testing::TestWithParam<RunCase> {
protected:
    // Restores u from f with the case's kernel and noise model, recording every report.
    int Restore(Image &u, const Image &f, int W, int H, int NC, float Tol, int MaxIter, Recorder &R)
    {
        const RunCase &C = GetParam();
        VeskOpt *Opt = VeskNewOpt();
        // A value TvRestore does not return in these tests, so a failed allocation shows up as a
        // mismatch in the caller.
        if (!Opt)
            return -1;
        // The record keeps this pointer. It refers to the parameter object, which lives longer
        // than the run.
        VeskSetKernel(Opt, C.Kernel.data(), C.KernelW, C.KernelH);
        Opt->NoiseModel = C.Noise;
        VeskSetLambda(Opt, 10.0f);
        VeskSetTol(Opt, Tol);
        VeskSetMaxIter(Opt, MaxIter);
        VeskSetPlotFun(Opt, RecordingPlot, &R);
        // u is both the starting estimate and the result, so callers fill it before they get here.
        const int Result = TvRestore(u.data(), f.data(), W, H, NC, Opt);
        VeskFreeOpt(Opt);
        return Result;
    }
};

// A converging run reports (0, 0) ... (0, n-1) and then (1, n), each Delta being the relative
// change of u in that iteration; convergence is never declared in iteration 1, nor with z in 2.
TEST_P(DriverRuns, ConvergingRunReportsEveryIterationThenConverged)
{
    const RunCase &C = GetParam();
    const int W = 13, H = 10, NC = 2;
    const Image f = MakeTestPicture(W, H, NC, 7);
    Image u = f;
    Recorder R;
    ASSERT_EQ(Restore(u, f, W, H, NC, 2e-3f, 500, R), 1);
    const int SplitZ = C.Noise != NOISE_L2;
    // The reports are the state-0 ones numbered 0 to n - 1 and one final report, so their count
    // less one is the number of iterations done.
    const int n = (int)R.Reports.size() - 1;
    // The earliest possible convergence is in iteration 2, or in iteration 3 when z is split off.
    // This also guarantees that the loop below has an iteration to look at.
    ASSERT_GE(n, SplitZ + 2);
    Pairs Expected;
    for (int i = 0; i < n; i++)
        Expected.push_back({0, i});
    Expected.push_back({1, n});
    EXPECT_EQ(StatesAndIterations(R), Expected);
    // Before the first iteration there is no change to report, so Delta starts at 1000 times the
    // tolerance, here 2, a value that cannot be mistaken for convergence.
    EXPECT_FLOAT_EQ(R.Reports[0].Delta, 1000.0f * 2e-3f);
    EXPECT_EQ(R.Reports[0].u, f);
    // Each state-0 report after the start carries the change of u in its iteration; none of them
    // after the grace iterations was below the tolerance, the final one is.
    for (int i = 1; i < n; i++) {
        // The driver computes in single precision and this check in double, hence an absolute
        // allowance for tiny changes plus a tenth of a percent of the value itself.
        EXPECT_NEAR(R.Reports[i].Delta, RelativeChange(R.Reports[i].u, R.Reports[i - 1].u, f),
                    1e-5 + 1e-3 * R.Reports[i].Delta)
            << "iteration " << i;
        // An earlier iteration may fall below the tolerance without ending the run. After that, a
        // value below it would have had to come with state 1.
        if (i > SplitZ + 1) {
            EXPECT_GE(R.Reports[i].Delta, 2e-3f) << "iteration " << i;
        }
    }
    EXPECT_LT(R.Reports[n].Delta, 2e-3f);
    EXPECT_NEAR(R.Reports[n].Delta, RelativeChange(u, R.Reports[n - 1].u, f), 1e-5);
    EXPECT_EQ(R.Reports[n].u, u);
}

// With Tol 0 nothing converges: (0, 0) with Delta 1000 ... (0, MaxIter), then (2, MaxIter).
TEST_P(DriverRuns, RunAtTheLimitReportsTheLimit)
{
    const int W = 6, H = 5, NC = 1;
    const Image f = MakeTestPicture(W, H, NC, 3);
    Image u = f;
    Recorder R;
    EXPECT_EQ(Restore(u, f, W, H, NC, 0.0f, 4, R), 2);
    // At the limit, iteration 4 is reported twice, first as an ordinary iteration and then with
    // state 2. A converging run differs: there the state-1 report takes the place of the last
    // iteration report.
    EXPECT_EQ(StatesAndIterations(R), (Pairs{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {2, 4}}));
    // With a zero tolerance the usual start of 1000 times Tol would be 0, so the driver starts
    // from 1000 itself.
    EXPECT_EQ(R.Reports[0].Delta, 1000.0f);
    // No further work is done between the two reports, so Delta must be repeated exactly.
    EXPECT_EQ(R.Reports[5].Delta, R.Reports[4].Delta);
    EXPECT_EQ(R.Reports[5].u, u);
}

// The four rows pair both transform paths with and without the z variable. The kernels on the
// Fourier path get there by an even size (2 x 2) or by asymmetry (0.5, 0.3, 0.2). Each kernel sums
// to 1, so brightness is preserved.
const RunCase RunCases[] = {
    {"GaussianDct", NOISE_L2, 3, 3, {1 / 16.f, 2 / 16.f, 1 / 16.f, 2 / 16.f, 4 / 16.f, 2 / 16.f, 1 / 16.f, 2 / 16.f, 1 / 16.f}},
    {"LaplaceDct", NOISE_L1, 1, 1, {1}},
    {"PoissonFourier", NOISE_POISSON, 2, 2, {0.4f, 0.3f, 0.2f, 0.1f}},
    {"GaussianFourier", NOISE_L2, 3, 1, {0.5f, 0.3f, 0.2f}},
};
// Google Test accepts letters and digits in a generated test name but no blanks, so the names in
// such tables are run together.
INSTANTIATE_TEST_SUITE_P(Vesk, DriverRuns, testing::ValuesIn(RunCases),
                         [](const testing::TestParamInfo<RunCase> &I) { return I.param.Name; });

// On a constant picture the first iterations change nothing; the driver still waits for
// iteration 2 (3 with z) before it declares convergence.
TEST(TvRestore, ConvergenceNeverInTheGraceIterations)
{
    const int W = 4, H = 3;
    const Image f(W * H, 0.5f);
    const float One[1] = {1};
    for (int Noise : {NOISE_L2, NOISE_L1, NOISE_POISSON}) {
        Image u = f;
        Recorder R;
        VeskOpt *Opt = VeskNewOpt();
        ASSERT_NE(Opt, nullptr);
        VeskSetKernel(Opt, One, 1, 1);
        Opt->NoiseModel = Noise;
        // The tolerance stays at its default of 0.001, which a picture that does not change
        // undercuts at once. The number of reports then depends on the grace iterations alone.
        VeskSetPlotFun(Opt, RecordingPlot, &R);
        EXPECT_EQ(TvRestore(u.data(), f.data(), W, H, 1, Opt), 1);
        VeskFreeOpt(Opt);
        if (Noise == NOISE_L2)
            EXPECT_EQ(StatesAndIterations(R), (Pairs{{0, 0}, {0, 1}, {1, 2}}));
        else
            EXPECT_EQ(StatesAndIterations(R), (Pairs{{0, 0}, {0, 1}, {0, 2}, {1, 3}})) << Noise;
        // Both the total variation term and the data term are already at their minimum on a
        // constant picture, so the run must leave its value alone up to rounding.
        for (float v : u)
            EXPECT_NEAR(v, 0.5f, 1e-6f);
    }
}

// With a limit of 0 the run reports its start and then the limit without iterating, so u keeps its
// initial 0.25. The printed 1.0000 is the starting Delta, 1000 times the default tolerance of
// 0.001.
TEST(TvRestore, MaxIterZeroWithTheDefaultCallback)
{
    const Image f = MakeTestPicture(5, 4, 1, 1);
    Image u(f.size(), 0.25f);
    const Image Initial = u;
    const float One[1] = {1};
    VeskOpt *Opt = VeskNewOpt();
    ASSERT_NE(Opt, nullptr);
    VeskSetKernel(Opt, One, 1, 1);
    VeskSetMaxIter(Opt, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TvRestore(u.data(), f.data(), 5, 4, 1, Opt), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "   Iteration    0     Delta  1.0000\rMaximum number of iterations exceeded.\n");
    EXPECT_EQ(u, Initial);
    VeskFreeOpt(Opt);
}

// A stop requested by the callback returns 2, the same value as the iteration limit, but sends no
// closing report. A caller that must tell the two apart has to remember that its callback returned
// 0.
TEST(TvRestore, CallbackThatStopsAtOnceOrLater)
{
    const Image f = MakeTestPicture(5, 4, 3, 2);
    const float Kernel[4] = {0.25f, 0.25f, 0.25f, 0.25f};
    for (int StopAfter : {0, 2}) {
        Image u(f.size(), 0.5f);
        const Image Initial = u;
        Recorder R;
        R.StopAfter = StopAfter;
        VeskOpt *Opt = VeskNewOpt();
        ASSERT_NE(Opt, nullptr);
        VeskSetKernel(Opt, Kernel, 2, 2);
        VeskSetPlotFun(Opt, RecordingPlot, &R);
        EXPECT_EQ(TvRestore(u.data(), f.data(), 5, 4, 3, Opt), 2);
        VeskFreeOpt(Opt);
        ASSERT_EQ((int)R.Reports.size(), StopAfter + 1) << "no final report after a stop";
        // Stopping on the first call comes before any iteration, so the starting estimate must
        // still be there untouched.
        if (StopAfter == 0)
            EXPECT_EQ(u, Initial);
        else
            EXPECT_EQ(StatesAndIterations(R), (Pairs{{0, 0}, {0, 1}, {0, 2}}));
    }
}

// The relative change divides by the norm of f, which is 0 here. The driver handles this picture
// before iterating: the result is the zero picture itself, it counts as converged, and the
// callback is not called. The 0.7 in u shows that the copy really takes place.
TEST(TvRestore, ZeroObservationIsCopiedWithoutReports)
{
    const Image f(6 * 4 * 2, 0.0f);
    Image u(f.size(), 0.7f);
    Recorder R;
    const float Kernel[3] = {0.2f, 0.5f, 0.3f};
    VeskOpt *Opt = VeskNewOpt();
    ASSERT_NE(Opt, nullptr);
    VeskSetKernel(Opt, Kernel, 3, 1);
    VeskSetPlotFun(Opt, RecordingPlot, &R);
    EXPECT_EQ(TvRestore(u.data(), f.data(), 6, 4, 2, Opt), 1);
    EXPECT_EQ(u, f);
    EXPECT_TRUE(R.Reports.empty());
    VeskFreeOpt(Opt);
}

// Every refused call returns 0, leaves u as it was and prints exactly its message (or nothing).
TEST(TvRestore, ArgumentAndOptionChecks)
{
    const int W = 20, H = 10;
    const float One[1] = {1};
    // The elements are finite and nonzero but cancel to 0, so the check has to look at the sum and
    // not just at the elements.
    const float ZeroSum[3] = {1, -2, 1};
    const float NanKernel[3] = {0.5f, NAN, 0.5f};
    const float InfKernel[1] = {INFINITY};
    // Sums -3 (four -1 around a 1) and 6e38, each value finite but the sum beyond FLT_MAX (about
    // 3.4e38).
    const float NegativeKernel[9] = {0, -1, 0, -1, 1, -1, 0, -1, 0};
    const float WideKernel[2] = {3e38f, 3e38f};
    static const std::vector<float> Weights(10 * 10, 1.0f);
    static const std::vector<float> f(W * H * 3, 0.5f);
    // Full-size weights, each with one bad value among good ones (zero is a good one).
    auto WeightsWith = [&](float Bad) {
        // The array has 200 weights and the bad one is the last, index 199, so a check that stops
        // early or looks at the first channel row alone would miss it. The zero at index 3 must
        // not be the reason for a refusal.
        std::vector<float> V(W * H, 2.0f);
        V[3] = 0.0f;
        V[W * H - 1] = Bad;
        return V;
    };
    // Even -1e-30 counts as negative, so the check may not round small values to zero. GoodWeights
    // has a zero in the last place as well and is accepted, so rows using it reach the gamma
    // checks.
    static const std::vector<float> NanWeights = WeightsWith(NAN), InfWeights = WeightsWith(INFINITY),
                                    NegativeWeights = WeightsWith(-1e-30f), GoodWeights = WeightsWith(0.0f);
    // Gives the row a valid kernel first, because without one the call would be refused with the
    // kernel message before the parameter under test matters. Change is copied into the returned
    // closure; a reference to this parameter would dangle as soon as Set returns.
    auto Set = [&](std::function<void(VeskOpt *)> Change) {
        return [=](VeskOpt *O) { VeskSetKernel(O, One, 1, 1); Change(O); };
    };
    const char *LambdaMessage = "Parameter lambda must be positive and finite.\n";
    const char *Gamma1Message = "Parameter gamma1 must be positive and finite.\n";
    const char *Gamma2Message = "Parameter gamma2 must be positive and finite.\n";
    const char *TolMessage = "Parameter tol must be zero or positive.\n";
    const char *WeightMessage = "Varying lambda must be finite and not negative.\n";
    // One refused call. The sizes are passed to TvRestore as they stand, while the real buffers
    // stay at full size. An empty Message means that the call must fail silently.
    struct Case {
        const char *Name;
        std::function<void(VeskOpt *)> Change;
        int W, H, NC;
        bool NullU, NullF, SameBuffer;
        const char *Message;
    };
    auto Identity = [&](VeskOpt *O) { VeskSetKernel(O, One, 1, 1); };
    // Null or shared buffers, sizes below 2, a missing channel and an unknown noise model are
    // refused without a message; the other rows name the parameter at fault. Gamma2 is tested with
    // a model or weights that split off z, since its value is not checked otherwise.
    const Case Cases[] = {
        {"null u", Identity, W, H, 1, true, false, false, ""},
        {"null f", Identity, W, H, 1, false, true, false, ""},
        {"u is f", Identity, W, H, 1, false, false, true, ""},
        {"one column", Identity, 1, H, 1, false, false, false, ""},
        {"one row", Identity, W, 1, 1, false, false, false, ""},
        {"no channels", Identity, W, H, 0, false, false, false, ""},
        {"noise 7", [&](VeskOpt *O) { Identity(O); O->NoiseModel = 7; }, W, H, 1, false, false, false, ""},
        {"no kernel", [](VeskOpt *) {}, W, H, 1, false, false, false,
         "Please recompile with VESK_DENOISE for denoising problems.\n"},
        {"no kernel, poisson", [](VeskOpt *O) { VeskSetNoiseModel(O, "poisson"); }, W, H, 1, false,
         false, false, "Please recompile with VESK_DENOISE for denoising problems.\n"},
        {"no kernel, varying lambda",
         [&](VeskOpt *O) { VeskSetVaryingLambda(O, Weights.data(), W, H); }, W, H, 1, false, false,
         false, "Please recompile with VESK_INPAINT for inpainting problems.\n"},
        {"lambda size",
         [&](VeskOpt *O) { Identity(O); VeskSetVaryingLambda(O, Weights.data(), 10, 10); }, W, H,
         1, false, false, false, "Image is 20x10 but lambda is 10x10.\n"},
        {"empty kernel", [&](VeskOpt *O) { VeskSetKernel(O, One, 0, 1); }, W, H, 1, false, false,
         false, "Kernel has no elements.\n"},
        {"zero-sum kernel", [&](VeskOpt *O) { VeskSetKernel(O, ZeroSum, 3, 1); }, W, H, 1, false,
         false, false, "Kernel must have a finite, nonzero sum.\n"},
        {"NaN kernel", [&](VeskOpt *O) { VeskSetKernel(O, NanKernel, 3, 1); }, W, H, 1, false,
         false, false, "Kernel must have a finite, nonzero sum.\n"},
        {"infinite kernel", [&](VeskOpt *O) { VeskSetKernel(O, InfKernel, 1, 1); }, W, H, 1, false,
         false, false, "Kernel must have a finite, nonzero sum.\n"},
        {"kernel summing beyond float", [&](VeskOpt *O) { VeskSetKernel(O, WideKernel, 2, 1); }, W, H, 1,
         false, false, false, "Kernel must have a finite, nonzero sum.\n"},
        {"negative-sum kernel", [&](VeskOpt *O) { VeskSetKernel(O, NegativeKernel, 3, 3); }, W, H, 1,
         false, false, false, "Kernel must have a positive sum.\n"},
        {"negative-sum kernel, free boundaries",
         [&](VeskOpt *O) { VeskSetKernel(O, NegativeKernel, 3, 3); VeskSetBoundary(O, "free"); }, W, H, 1,
         false, false, false, "Kernel must have a positive sum.\n"},
        {"lambda 0", Set([](VeskOpt *O) { VeskSetLambda(O, 0.0f); }), W, H, 1, false, false, false, LambdaMessage},
        {"lambda -1", Set([](VeskOpt *O) { VeskSetLambda(O, -1.0f); }), W, H, 1, false, false, false, LambdaMessage},
        {"lambda inf", Set([](VeskOpt *O) { VeskSetLambda(O, INFINITY); }), W, H, 1, false, false, false, LambdaMessage},
        {"lambda NaN, poisson",
         Set([](VeskOpt *O) { VeskSetLambda(O, NAN); VeskSetNoiseModel(O, "poisson"); }), W, H, 1,
         false, false, false, LambdaMessage},
        {"gamma1 0", Set([](VeskOpt *O) { VeskSetGamma1(O, 0.0f); }), W, H, 3, false, false, false, Gamma1Message},
        {"gamma1 -5", Set([](VeskOpt *O) { VeskSetGamma1(O, -5.0f); }), W, H, 1, false, false, false, Gamma1Message},
        {"gamma1 inf", Set([](VeskOpt *O) { VeskSetGamma1(O, INFINITY); }), W, H, 1, false, false, false, Gamma1Message},
        {"gamma1 NaN, varying lambda",
         Set([&](VeskOpt *O) { VeskSetGamma1(O, NAN); VeskSetVaryingLambda(O, GoodWeights.data(), W, H); }),
         W, H, 1, false, false, false, Gamma1Message},
        {"gamma2 0, poisson",
         Set([](VeskOpt *O) { VeskSetGamma2(O, 0.0f); VeskSetNoiseModel(O, "poisson"); }), W, H, 1,
         false, false, false, Gamma2Message},
        {"gamma2 0, laplace",
         Set([](VeskOpt *O) { VeskSetGamma2(O, 0.0f); VeskSetNoiseModel(O, "laplace"); }), W, H, 1,
         false, false, false, Gamma2Message},
        {"gamma2 -8, laplace",
         Set([](VeskOpt *O) { VeskSetGamma2(O, -8.0f); VeskSetNoiseModel(O, "laplace"); }), W, H, 1,
         false, false, false, Gamma2Message},
        {"gamma2 inf, varying lambda",
         Set([&](VeskOpt *O) { VeskSetGamma2(O, INFINITY); VeskSetVaryingLambda(O, GoodWeights.data(), W, H); }),
         W, H, 1, false, false, false, Gamma2Message},
        {"gamma2 NaN, poisson",
         Set([](VeskOpt *O) { VeskSetGamma2(O, NAN); VeskSetNoiseModel(O, "poisson"); }), W, H, 1,
         false, false, false, Gamma2Message},
        {"tol NaN", Set([](VeskOpt *O) { VeskSetTol(O, NAN); }), W, H, 1, false, false, false, TolMessage},
        {"tol -1e-6", Set([](VeskOpt *O) { VeskSetTol(O, -1e-6f); }), W, H, 1, false, false, false, TolMessage},
        {"varying lambda NaN", Set([&](VeskOpt *O) { VeskSetVaryingLambda(O, NanWeights.data(), W, H); }),
         W, H, 1, false, false, false, WeightMessage},
        {"varying lambda inf", Set([&](VeskOpt *O) { VeskSetVaryingLambda(O, InfWeights.data(), W, H); }),
         W, H, 1, false, false, false, WeightMessage},
        {"varying lambda negative, laplace",
         Set([&](VeskOpt *O) { VeskSetVaryingLambda(O, NegativeWeights.data(), W, H); VeskSetNoiseModel(O, "laplace"); }),
         W, H, 1, false, false, false, WeightMessage},
    };
    for (const Case &C : Cases) {
        VeskOpt *Opt = VeskNewOpt();
        ASSERT_NE(Opt, nullptr);
        C.Change(Opt);
        Recorder R;
        // Installed after the row's change, so that no row can switch the recorder off. A refused
        // call must not produce a single report.
        VeskSetPlotFun(Opt, RecordingPlot, &R);
        // Large enough for three channels, the largest count in the table, whatever sizes the row
        // passes. Comparing the whole buffer also reveals a write outside the picture the row
        // describes.
        std::vector<float> u(W * H * 3, 0.25f);
        const std::vector<float> Initial = u;
        float *UPtr = C.NullU ? nullptr : u.data();
        // For the shared-buffer row f points at u itself. The run needs the original observation
        // while it overwrites u, so the two may not be the same array.
        const float *FPtr = C.NullF ? nullptr : C.SameBuffer ? u.data() : f.data();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(TvRestore(UPtr, FPtr, C.W, C.H, C.NC, Opt), 0) << C.Name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << C.Name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), C.Message) << C.Name;
        EXPECT_EQ(u, Initial) << C.Name;
        EXPECT_TRUE(R.Reports.empty()) << C.Name;
        VeskFreeOpt(Opt);
    }
    // A null record means the defaults, which have no kernel.
    std::vector<float> u(W * H, 0.25f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(TvRestore(u.data(), f.data(), W, H, 1, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Please recompile with VESK_DENOISE for denoising problems.\n");
}

// The values the checks let through: a lambda of any value while a varying one is set (it is
// not used then), Gamma2 of any value without z, zero weights, Tol 0. The ignored value changes
// nothing: each run equals the same run with the default in its place.
TEST(TvRestore, UnusedParametersAreNotChecked)
{
    const int W = 7, H = 6;
    const Image f = MakeTestPicture(W, H, 1, 4);
    std::vector<float> Weights(W * H, 5.0f);
    // Zero weights at (1, 1) and (6, 2) of the 7 x 6 picture. They are allowed, and the result
    // must still be finite there, where the data has no say.
    Weights[8] = Weights[20] = 0.0f;
    const float Kernel[3] = {0.25f, 0.5f, 0.25f};
    struct Case {
        // Common is applied to both runs and Ignored to the second one, so the two runs differ in
        // the value that is supposed not to matter.
        const char *Name;
        std::function<void(VeskOpt *)> Common, Ignored;
    };
    const Case Cases[] = {
        {"lambda 0 with varying lambda",
         [&](VeskOpt *O) { VeskSetVaryingLambda(O, Weights.data(), W, H); },
         [](VeskOpt *O) { VeskSetLambda(O, 0.0f); }},
        {"lambda NaN with varying lambda, poisson",
         [&](VeskOpt *O) { VeskSetVaryingLambda(O, Weights.data(), W, H); VeskSetNoiseModel(O, "poisson"); },
         [](VeskOpt *O) { VeskSetLambda(O, NAN); }},
        {"gamma2 0, gaussian", [](VeskOpt *) {}, [](VeskOpt *O) { VeskSetGamma2(O, 0.0f); }},
        {"gamma2 NaN, gaussian, tol 0", [](VeskOpt *O) { VeskSetTol(O, 0.0f); },
         [](VeskOpt *O) { VeskSetGamma2(O, NAN); }},
    };
    for (const Case &C : Cases) {
        Image Results[2];
        for (int Ignore = 0; Ignore < 2; Ignore++) {
            VeskOpt *Opt = VeskNewOpt();
            ASSERT_NE(Opt, nullptr);
            VeskSetKernel(Opt, Kernel, 3, 1);
            VeskSetMaxIter(Opt, 20);
            // The default callback would write its progress to stderr, where this test expects
            // nothing at all.
            VeskSetPlotFun(Opt, nullptr, nullptr);
            C.Common(Opt);
            if (Ignore)
                C.Ignored(Opt);
            Results[Ignore] = f;
            testing::internal::CaptureStderr();
            // Both 1 (converged) and 2 (limit reached) are fine here; just a refusal or a
            // divergence, which return 0, would be wrong.
            EXPECT_GE(TvRestore(Results[Ignore].data(), f.data(), W, H, 1, Opt), 1) << C.Name;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << C.Name;
            VeskFreeOpt(Opt);
        }
        // Compared bit for bit. If the ignored value entered the arithmetic anywhere, even
        // multiplied by zero, a NaN would spread and fail this comparison, since NaN differs from
        // itself.
        EXPECT_EQ(Results[1], Results[0]) << C.Name;
        for (float v : Results[1])
            ASSERT_TRUE(std::isfinite(v)) << C.Name;
    }
}

// Finite options whose arithmetic overflows: lambda / gamma1 (or gamma2 / gamma1) beyond the
// largest float makes the denominators infinite and an early estimate NaN. The run stops there
// with 0 and its message: every report it made was an iteration report with a finite Delta.
TEST(TvRestore, DivergedRunFails)
{
    const int W = 16, H = 12, NC = 2;
    const Image f = MakeTestPicture(W, H, NC, 9);
    const float Box[9] = {1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f};
    const float Streak[3] = {0.5f, 0.3f, 0.2f};
    struct Case {
        const char *Name;
        bool Dct;
        int Noise;
        float Lambda, Gamma1, Gamma2;
    };
    // The values pass the option checks because they are finite and positive; the overflow comes
    // later. In the first row 1e38 / 5 = 2e37 still fits a float, but the denominators also carry
    // the transform scale 4 * 16 * 12 = 768, which gives about 1.5e40. With gamma1 1e-40, the
    // ratio 8 / 1e-40 = 8e40 overflows by itself.
    const Case Cases[] = {
        {"lambda 1e38, gaussian, DCT", true, NOISE_L2, 1e38f, 5.0f, 8.0f},
        {"lambda 3e38, gaussian, Fourier", false, NOISE_L2, 3e38f, 5.0f, 8.0f},
        {"lambda 1e38, poisson, DCT", true, NOISE_POISSON, 1e38f, 5.0f, 8.0f},
        {"gamma1 1e-40, laplace, DCT", true, NOISE_L1, 25.0f, 1e-40f, 8.0f},
        {"gamma2 3e38, poisson, Fourier", false, NOISE_POISSON, 25.0f, 0.5f, 3e38f},
    };
    for (const Case &C : Cases) {
        Image u = f;
        Recorder R;
        VeskOpt *Opt = VeskNewOpt();
        ASSERT_NE(Opt, nullptr);
        if (C.Dct)
            VeskSetKernel(Opt, Box, 3, 3);
        else
            VeskSetKernel(Opt, Streak, 3, 1);
        Opt->NoiseModel = C.Noise;
        VeskSetLambda(Opt, C.Lambda);
        VeskSetGamma1(Opt, C.Gamma1);
        VeskSetGamma2(Opt, C.Gamma2);
        VeskSetPlotFun(Opt, RecordingPlot, &R);
        testing::internal::CaptureStderr();
        EXPECT_EQ(TvRestore(u.data(), f.data(), W, H, NC, Opt), 0) << C.Name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "The restoration diverged: the estimate is no longer finite.\n")
            << C.Name;
        // The report before the first iteration has gone out by the time the estimate fails, so an
        // empty list would mean that the options had been refused up front.
        ASSERT_FALSE(R.Reports.empty()) << C.Name;
        for (const Report &Rep : R.Reports) {
            EXPECT_EQ(Rep.State, 0) << C.Name;
            EXPECT_TRUE(std::isfinite(Rep.Delta)) << C.Name;
        }
        VeskFreeOpt(Opt);
    }
}

// SolverSetup chooses the u-solver from the kernel's symmetry and from whether z is needed, and
// the z-solver from the noise model. For L2 noise without weights it still names ZSolveL2, but
// SplitZ is 0. The all-ones 4 x 4 kernel is symmetric and lands on the Fourier path because its
// sides are even.
TEST(TvRestore, StepChoice)
{
    const float One[1] = {1};
    const float Kernel4[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const std::vector<float> Weights(5 * 4, 2.0f);
    const std::vector<float> f(5 * 4, 0.5f);
    std::vector<float> u = f;
    struct Case {
        const float *Kernel;
        int KW, KH;
        int Noise;
        bool Varying;
        USolverFun U;
        ZSolverFun Z;
        int SplitZ;
    };
    const Case Cases[] = {
        {One, 1, 1, NOISE_L2, false, UDeconvDct, ZSolveL2, 0},
        {Kernel4, 4, 4, NOISE_L2, false, UDeconvFourier, ZSolveL2, 0},
        {One, 1, 1, NOISE_L2, true, UDeconvDctZ, ZSolveL2, 1},
        {Kernel4, 4, 4, NOISE_L2, true, UDeconvFourierZ, ZSolveL2, 1},
        {One, 1, 1, NOISE_L1, false, UDeconvDctZ, ZSolveL1, 1},
        {Kernel4, 4, 4, NOISE_POISSON, false, UDeconvFourierZ, ZSolvePoisson, 1},
    };
    for (const Case &C : Cases) {
        // A stack copy of the defaults is enough, since SolverSetup takes its options by pointer
        // and the copy owns no memory to release.
        VeskOpt Opt = VeskDefaultOpt;
        VeskSetKernel(&Opt, C.Kernel, C.KW, C.KH);
        VeskSetVaryingLambda(&Opt, C.Varying ? Weights.data() : nullptr, 5, 4);
        Opt.NoiseModel = C.Noise;
        SolverState S;
        USolverFun U = nullptr;
        ZSolverFun Z = nullptr;
        ASSERT_EQ(SolverSetup(&S, &U, &Z, u.data(), f.data(), 5, 4, 1, &Opt), 1);
        EXPECT_EQ(U, C.U);
        EXPECT_EQ(Z, C.Z);
        EXPECT_EQ(S.SplitZ, C.SplitZ);
        const bool Dct = C.U == UDeconvDct || C.U == UDeconvDctZ;
        // The DCT has mirrored borders built in and works on the picture's own size. The Fourier
        // transform is periodic, so the picture is first extended by reflection to twice its width
        // and height.
        EXPECT_EQ(S.ExtWidth, Dct ? 5 : 10);
        EXPECT_EQ(S.ExtHeight, Dct ? 4 : 8);
        EXPECT_EQ(S.Ku, S.DataBuf);
        // Alpha weighs the blur term against the Laplacian in the u-step. With z it is gamma2 /
        // gamma1 = 8 / 5 = 1.6, and lambda then enters through the z-solver; without z it is
        // lambda / gamma1 = 25 / 5 = 5.
        EXPECT_FLOAT_EQ(S.Alpha, C.SplitZ ? 8.0f / 5.0f : 25.0f / 5.0f);
        // Must follow each successful setup, because the loop reuses S for the next row and the
        // buffers of this one would be lost.
        SolverRelease(&S);
    }
}

// ---------------------------------------------------------------------------------------------
// Transform set-up

TEST(TransformSetup, IdentityKernelDenominators)
{
    const int W = 5, H = 4;
    const float One[1] = {1};
    const std::vector<float> f(W * H, 0.5f);
    std::vector<float> u = f;
    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, One, 1, 1);
    const float Alpha = 25.0f / 5.0f;
    const double Pi = 3.141592653589793;

    SolverState S;
    USolverFun U;
    ZSolverFun Z;
    ASSERT_EQ(SolverSetup(&S, &U, &Z, u.data(), f.data(), W, H, 1, &Opt), 1);
    ASSERT_EQ(U, UDeconvDct);
    const float *KHat = static_cast<const float *>(S.KernelHat);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            EXPECT_EQ(KHat[x + W * y], 1.0f);
            // The denominator in frequency space: the eigenvalue of the negative Laplacian with
            // mirrored borders, 2 (2 - cos(pi x / W) - cos(pi y / H)), plus Alpha times the
            // squared kernel transform, which is 1 here. The factor 4 W H cancels the gain of an
            // unnormalised forward and inverse transform pair.
            const double Expected =
                4.0 * W * H * (2 * (2 - cos(Pi * x / W) - cos(Pi * y / H)) + Alpha);
            EXPECT_NEAR(S.DenomHat[x + W * y], Expected, 1e-6 * Expected);
        }
    // At zero frequency the Laplacian part vanishes exactly and leaves 4 * 5 * 4 * 5 = 400. Small
    // whole numbers are exact in float, so this is an equality.
    EXPECT_EQ(S.DenomHat[0], 4.0f * W * H * Alpha);
    SolverRelease(&S);

    // The same kernel on the Fourier path: transform 1 + 0i everywhere.
    ASSERT_EQ(SolverSetup(&S, &U, &Z, u.data(), f.data(), W, H, 1, &Opt), 1);
    SolverRelease(&S);
    const float Shifted[2] = {0, 1}; // 2 x 1, centre at index 1: the identity, Fourier path
    VeskSetKernel(&Opt, Shifted, 2, 1);
    ASSERT_EQ(SolverSetup(&S, &U, &Z, u.data(), f.data(), W, H, 1, &Opt), 1);
    ASSERT_EQ(U, UDeconvFourier);
    const fftwf_complex *FHat = static_cast<const fftwf_complex *>(S.KernelHat);
    // The spectrum of a real 2W x 2H picture is conjugate symmetric, so W + 1 of its 2W columns
    // are stored for each of the 2H rows. That is why the row stride is W + 1.
    for (int l = 0; l < 2 * H; l++)
        for (int m = 0; m <= W; m++) {
            EXPECT_NEAR(FHat[(W + 1) * l + m][0], 1.0f, 1e-6f);
            EXPECT_NEAR(FHat[(W + 1) * l + m][1], 0.0f, 1e-6f);
        }
    // The same 400 as on the DCT path: the extended grid has 2W * 2H = 4 W H points, which is the
    // gain of its transform pair.
    EXPECT_EQ(S.DenomHat[0], 4.0f * W * H * Alpha);
    SolverRelease(&S);
}

TEST(TransformSetup, SymmetricPaddingExamples)
{
    // 2 x 1 image (a b) -> rows a b b a / a b b a.
    {
        const float Src[2] = {1, 2};
        float Dest[8];
        SymmetricPadding(Dest, Src, 2, 1, 1);
        EXPECT_EQ(std::vector<float>(Dest, Dest + 8), (std::vector<float>{1, 2, 2, 1, 1, 2, 2, 1}));
    }
    // 1 x 2 column (a; b) -> rows a a / b b / b b / a a.
    {
        const float Src[2] = {1, 2};
        float Dest[8];
        SymmetricPadding(Dest, Src, 1, 2, 1);
        EXPECT_EQ(std::vector<float>(Dest, Dest + 8), (std::vector<float>{1, 1, 2, 2, 2, 2, 1, 1}));
    }
    // In place equals from a separate source, over several channels; P(x, y) = I(x', y').
    const int W = 3, H = 2, NC = 2;
    std::vector<float> Src(W * H * NC);
    for (size_t i = 0; i < Src.size(); i++)
        Src[i] = (float)(i + 1);
    // Filled with -1, a value the source does not contain, so an element the padding forgets is
    // noticed. For the in-place variant the picture is laid out with the row and plane strides of
    // the padded array, because source and destination are the same memory there.
    std::vector<float> Separate(4 * W * H * NC, -1.0f), InPlace(4 * W * H * NC, -1.0f);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                InPlace[x + 2 * W * (y + 2 * H * k)] = Src[x + W * (y + H * k)];
    SymmetricPadding(Separate.data(), Src.data(), W, H, NC);
    SymmetricPadding(InPlace.data(), InPlace.data(), W, H, NC);
    EXPECT_EQ(Separate, InPlace);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < 2 * H; y++)
            for (int x = 0; x < 2 * W; x++) {
                // The mirror repeats the border sample: for W = 3 the columns 0 to 5 read 0 1 2 2
                // 1 0.
                const int xs = x < W ? x : 2 * W - 1 - x, ys = y < H ? y : 2 * H - 1 - y;
                EXPECT_EQ(Separate[x + 2 * W * (y + 2 * H * k)], Src[xs + W * (ys + H * k)]);
            }
    // With no channels nothing may be written, not even for a picture of one pixel whose padded
    // form would need four.
    float Untouched = 5.0f;
    SymmetricPadding(&Untouched, &Untouched, 1, 1, 0);
    EXPECT_EQ(Untouched, 5.0f);
}

// ---------------------------------------------------------------------------------------------
// Divergence and UUpdate

TEST(Divergence, BoundaryTable)
{
    struct Case {
        float px, py;
        const char *Name;
    };
    const int W = 4, H = 3;
    for (const Case &C : {Case{1, 0, "px"}, Case{0, 1, "py"}}) {
        // In a constant field the backward differences cancel inside the picture. What is left is
        // the first column or row, where there is no predecessor to subtract, and the last one,
        // which is defined to contribute 0.
        std::vector<NumVec2> Field(W * H, NumVec2{C.px, C.py});
        // Prefilled with 9 so that the expected zeros must actually have been written.
        std::vector<float> Dest(W * H, 9.0f);
        Divergence(Dest.data(), W, H, Field.data(), W, H, 1);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const float Expected = C.px ? (x == 0 ? 1.0f : 0.0f) : (y == 0 ? 1.0f : 0.0f);
                EXPECT_EQ(Dest[x + W * y], Expected) << C.Name << " at " << x << "," << y;
            }
    }
    // 2 x 2: px + py, py / px, 0.
    const NumVec2 Small[4] = {{1, 10}, {2, 20}, {3, 30}, {4, 40}};
    // By position: (0, 0) gives 1 + 10; at (1, 0) the x part drops out and 20 remains; at (0, 1)
    // the y part drops out and 3 remains; at (1, 1) both drop out.
    float Out[4];
    Divergence(Out, 2, 2, Small, 2, 2, 1);
    EXPECT_EQ(std::vector<float>(Out, Out + 4), (std::vector<float>{11, 20, 3, 0}));
}

// Against the backward difference written out independently, on a padded destination whose
// other three quadrants must stay as they were.
TEST(Divergence, RandomFieldIntoPaddedDestination)
{
    const int W = 5, H = 4, NC = 2;
    std::mt19937 Rng(11);
    std::uniform_real_distribution<float> Value(-1, 1);
    std::vector<NumVec2> Field(W * H * NC);
    for (NumVec2 &V : Field)
        V = {Value(Rng), Value(Rng)};
    std::vector<float> Dest(4 * W * H * NC, 7.0f);
    // The destination has twice the row length and height of the field, as on the Fourier path, so
    // the two arrays advance with different strides and a mix-up would write into the 7s around
    // the picture.
    Divergence(Dest.data(), 2 * W, 2 * H, Field.data(), W, H, NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < 2 * H; y++)
            for (int x = 0; x < 2 * W; x++) {
                const float Got = Dest[x + 2 * W * (y + 2 * H * k)];
                if (x >= W || y >= H) {
                    EXPECT_EQ(Got, 7.0f);
                    continue;
                }
                auto F = [&](int xx, int yy) { return Field[xx + W * (yy + H * k)]; };
                // Last column first, then first column, then the plain difference. The order of
                // the tests settles what a column that is the last one gets: 0, whatever the field
                // holds there.
                double XPart = x == W - 1 ? 0 : x == 0 ? F(x, y).x : F(x, y).x - F(x - 1, y).x;
                double YPart = y == H - 1 ? 0 : y == 0 ? F(x, y).y : F(x, y).y - F(x, y - 1).y;
                EXPECT_NEAR(Got, XPart + YPart, 1e-6) << x << "," << y << "," << k;
            }
}

TEST(UUpdate, CopiesTheTopLeftQuadrantAndReturnsTheRelativeChange)
{
    const int W = 3, H = 2, NC = 2;
    std::vector<float> u(W * H * NC), Solve(4 * W * H * NC);
    for (size_t i = 0; i < u.size(); i++)
        u[i] = (float)i;
    for (size_t i = 0; i < Solve.size(); i++)
        Solve[i] = 100.0f + (float)i;
    // A zeroed state with just the members this step works with. Should UUpdate come to need
    // another one, it will find null or 0 here and the test has to supply it.
    SolverState S{};
    S.u = u.data();
    S.SolveBuf = Solve.data();
    // Delta is the root of the summed squared changes divided by this norm, so the expected value
    // further down is halved.
    S.NormF = 2.0f;
    S.Width = W;
    S.Height = H;
    S.ExtWidth = 2 * W;
    S.ExtHeight = 2 * H;
    S.NumChannels = NC;
    // The update overwrites u, so the old values have to be saved to work out the change.
    const std::vector<float> Old = u;
    const float Delta = UUpdate(&S);
    double Sum = 0;
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const float New = Solve[x + 2 * W * (y + 2 * H * k)];
                EXPECT_EQ(u[x + W * (y + H * k)], New);
                Sum += ((double)New - Old[x + W * (y + H * k)]) * (New - Old[x + W * (y + H * k)]);
            }
    EXPECT_NEAR(Delta, std::sqrt(Sum) / 2.0, 1e-6 * Delta);
    // Nothing changes the second time.
    EXPECT_EQ(UUpdate(&S), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// d-update against the vectorial soft threshold computed in double

TEST(DUpdate, VectorialSoftThreshold)
{
    const int W = 6, H = 5, NC = 3;
    std::mt19937 Rng(5);
    std::uniform_real_distribution<float> Value(-0.3f, 0.3f);
    std::vector<float> u(W * H * NC);
    std::vector<NumVec2> d(W * H * NC), dMinusB(W * H * NC);
    for (float &v : u)
        v = Value(Rng);
    for (size_t i = 0; i < d.size(); i++) {
        d[i] = {Value(Rng), Value(Rng)};
        dMinusB[i] = {Value(Rng), Value(Rng)};
    }
    // DUpdate replaces both fields in place, while the reference needs their values from before
    // the call.
    const std::vector<NumVec2> OldD = d, OldDMinusB = dMinusB;
    SolverState S{};
    S.u = u.data();
    S.d = d.data();
    S.dMinusB = dMinusB.data();
    S.Width = W;
    S.Height = H;
    S.NumChannels = NC;
    S.Opt = VeskDefaultOpt;
    S.Opt.Gamma1 = 2.0f; // threshold 0.5: some pixels shrink, some vanish
    DUpdate(&S);

    const double T = 0.5;
    int Shrunk = 0, Zeroed = 0;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // The vector to be shrunk is grad u + b, where b is the running Bregman variable. It
            // is not stored by itself: the state keeps d and d - b, so b is recovered as d -
            // dMinusB.
            std::vector<double> tx(NC, 0.0), ty(NC, 0.0);
            double Norm2 = 0;
            for (int k = 0; k < NC; k++) {
                const int i = x + W * (y + H * k);
                // A forward difference needs a right neighbour. In the last column the x component
                // is therefore 0, and the stored values there are ignored and must come out as 0.
                // The last row does the same for y.
                if (x < W - 1)
                    tx[k] = (double)u[i + 1] - u[i] + OldD[i].x - OldDMinusB[i].x;
                if (y < H - 1)
                    ty[k] = (double)u[i + W] - u[i] + OldD[i].y - OldDMinusB[i].y;
                Norm2 += tx[k] * tx[k] + ty[k] * ty[k];
            }
            // One norm over both directions and the three channels, so the channels shrink by a
            // common factor and a colour edge is kept or removed as a whole.
            const double Norm = std::sqrt(Norm2);
            const double Factor = Norm > T ? (Norm - T) / Norm : 0.0;
            (Norm > T ? Shrunk : Zeroed)++;
            for (int k = 0; k < NC; k++) {
                const int i = x + W * (y + H * k);
                EXPECT_NEAR(d[i].x, Factor * tx[k], 1e-6);
                EXPECT_NEAR(d[i].y, Factor * ty[k], 1e-6);
                // The new b is t - d, so the stored d - b becomes 2 d - t. For a norm of 1 and a
                // threshold of 0.5 the factor is 0.5, d is half of t, and this entry becomes 0.
                EXPECT_NEAR(dMinusB[i].x, 2 * Factor * tx[k] - tx[k], 1e-6);
                EXPECT_NEAR(dMinusB[i].y, 2 * Factor * ty[k] - ty[k], 1e-6);
                if (x == W - 1) {
                    EXPECT_TRUE(d[i].x == 0.0f && dMinusB[i].x == 0.0f);
                }
                if (y == H - 1) {
                    EXPECT_TRUE(d[i].y == 0.0f && dMinusB[i].y == 0.0f);
                }
            }
        }
    // Makes sure that the random data reached both branches; otherwise the comparisons above could
    // pass without the shrinking or the zeroing having been exercised.
    EXPECT_GT(Shrunk, 3);
    EXPECT_GT(Zeroed, 3);
}

TEST(DUpdate, NormEqualToTheThresholdIsZeroed)
{
    // Gamma1 0.5: T = 2 and T^2 = 4 exactly; the pixel (0, 0) has tx = 2, ty = 0.
    std::vector<float> u = {0, 2, 0, 0};
    // With d and dMinusB both zero, b is zero too and the shrunk vector is the plain gradient of
    // u, here (2, 0) at the first pixel.
    std::vector<NumVec2> d(4, NumVec2{0, 0}), dMinusB(4, NumVec2{0, 0});
    SolverState S{};
    S.u = u.data();
    S.d = d.data();
    S.dMinusB = dMinusB.data();
    S.Width = 2;
    S.Height = 2;
    S.NumChannels = 1;
    S.Opt = VeskDefaultOpt;
    S.Opt.Gamma1 = 0.5f;
    DUpdate(&S);
    EXPECT_EQ(d[0].x, 0.0f);
    // d is 0, so the stored value is 2 * 0 - 2 = -2: the entire vector passes into b.
    EXPECT_EQ(dMinusB[0].x, -2.0f);
    EXPECT_EQ(dMinusB[0].y, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// z-solvers: each result minimises o * Phi(z; F) + (z - v)^2 / 2, found here by golden-section
// search in double, and zMinusB becomes 2 z - v.

double GoldenMinimum(const std::function<double(double)> &J, double Lo, double Hi)
{
    const double R = 0.6180339887498949;
    double a = Lo, b = Hi;
    for (int i = 0; i < 200; i++) {
        const double c = b - R * (b - a), e = a + R * (b - a);
        if (J(c) < J(e))
            b = e;
        else
            a = c;
    }
    return 0.5 * (a + b);
}

// A z-solver together with the data term it is meant to handle, as a function of z and the
// observed F. The objective built from Phi is minimised numerically, so no closed formula of the
// solver is repeated here.
struct ZCase {
    const char *Name;
    ZSolverFun Solver;
    std::function<double(double z, double F)> Phi;
    bool Positive; // Poisson: the objective lives on z > 0
};

class ZSolvers : public testing::TestWithParam<ZCase> {};

TEST_P(ZSolvers, MinimiseTheirElementObjective)
{
    const ZCase &C = GetParam();
    const int W = 4, H = 3, NC = 2, PW = 2 * W, PH = 2 * H; // Ku read with the Fourier stride
    std::mt19937 Rng(21);
    std::uniform_real_distribution<float> Value(0.05f, 1.0f), Shift(-0.3f, 0.3f);
    // Ku starts as NaN and is filled in the top-left quarter alone. A solver that steps through it
    // with the picture's stride instead of the padded one picks up a NaN, and its result fails the
    // comparison.
    std::vector<float> Ku(PW * PH * NC, NAN), f(W * H * NC), z(W * H * NC), zMinusB(W * H * NC);
    // One weight per pixel, shared by the channels, so the solver has to start again at the first
    // weight for each channel.
    std::vector<float> Weights(W * H);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                Ku[x + PW * (y + PH * k)] = Value(Rng);
    for (size_t i = 0; i < f.size(); i++) {
        f[i] = Value(Rng);
        z[i] = Value(Rng);
        zMinusB[i] = z[i] + Shift(Rng);
    }
    for (float &w : Weights)
        w = 8.0f * Value(Rng);

    for (bool Varying : {false, true}) {
        // The solver updates z and zMinusB in place, so each of the two runs gets its own copy and
        // the originals remain for the reference.
        std::vector<float> zz = z, zm = zMinusB;
        SolverState S{};
        S.Ku = Ku.data();
        S.f = f.data();
        S.z = zz.data();
        S.zMinusB = zm.data();
        S.Width = W;
        S.Height = H;
        S.ExtWidth = PW;
        S.ExtHeight = PH;
        S.NumChannels = NC;
        S.Opt = VeskDefaultOpt;
        S.Opt.Lambda = 3.0f;
        S.Opt.Gamma2 = 8.0f;
        S.Opt.VaryingLambda = Varying ? Weights.data() : nullptr;
        C.Solver(&S);
        for (int k = 0; k < NC; k++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const int i = x + W * (y + H * k);
                    // v is Ku + b, with b recovered from the stored pair as z - zMinusB.
                    const double v = (double)Ku[x + PW * (y + PH * k)] + z[i] - zMinusB[i];
                    // o is the weight of the data term: 3 / 8 = 0.375 with the constant lambda.
                    // The varying weights are 8 times a value between 0.05 and 1, so o then covers
                    // that range.
                    const double o = (Varying ? Weights[x + W * y] : 3.0) / 8.0;
                    const double F = f[i];
                    auto J = [&](double t) { return o * C.Phi(t, F) + 0.5 * (t - v) * (t - v); };
                    // v lies roughly between -0.25 and 1.3, so the minimum is well inside -10 to
                    // 10. For Poisson the search starts just above 0, because the logarithm is
                    // undefined at 0 and below.
                    const double Best = GoldenMinimum(J, C.Positive ? 1e-9 : -10.0, 10.0);
                    EXPECT_NEAR(zz[i], Best, 2e-5) << C.Name << " at " << i << (Varying ? " varying" : "");
                    // The new b is v - z, so z - b is 2 z - v. The tolerance can be tighter than
                    // for z because the solver's own z is put in, which leaves out the error of
                    // the search.
                    EXPECT_NEAR(zm[i], 2 * zz[i] - v, 2e-6) << C.Name << " at " << i;
                }
    }
}

const ZCase ZCases[] = {
    {"L2", ZSolveL2, [](double z, double F) { return 0.5 * (z - F) * (z - F); }, false},
    {"L1", ZSolveL1, [](double z, double F) { return std::fabs(z - F); }, false},
    {"Poisson", ZSolvePoisson, [](double z, double F) { return z - F * std::log(z); }, true},
};
INSTANTIATE_TEST_SUITE_P(Vesk, ZSolvers, testing::ValuesIn(ZCases),
                         [](const testing::TestParamInfo<ZCase> &I) { return I.param.Name; });

// The L1 threshold is strict, and a zero weight leaves L1 at v and L2 at v.
TEST(ZSolvers, ThresholdAndZeroWeightEdges)
{
    struct Case {
        ZSolverFun Solver;
        // Single-pixel input: P is the blurred value Ku, Z the old z and T the old zMinusB, so v =
        // P + Z - T. In the L2 row this is 1.5 + 0.5 - 0.25 = 1.75.
        float P, F, Z, T, Lambda;
        float Expected;
    };
    // Gamma2 8 throughout; o = Lambda / 8.
    const Case Cases[] = {
        {ZSolveL1, 1.5f, 1.0f, 0.25f, 0.25f, 4.0f, 1.0f},  // r = 0.5 = o: no step
        {ZSolveL1, 0.5f, 1.0f, 0.25f, 0.25f, 4.0f, 1.0f},  // r = -0.5 = -o: no step
        {ZSolveL1, 1.75f, 1.0f, 0.25f, 0.25f, 4.0f, 1.25f}, // r = 0.75 > o
        {ZSolveL1, 1.5f, 1.0f, 0.25f, 0.25f, 0.0f, 1.5f},  // o = 0: z = v
        {ZSolveL1, 1.0f, 1.0f, 0.25f, 0.25f, 0.0f, 1.0f},  // o = 0, r = 0: z = F
        {ZSolveL2, 1.5f, 1.0f, 0.5f, 0.25f, 0.0f, 1.75f},  // o = 0: z = v
        {ZSolvePoisson, 1.5f, 0.0f, 0.5f, 0.25f, 4.0f, 1.25f}, // F = 0, v = 1.75 > o: 2c
        {ZSolvePoisson, 0.25f, 0.0f, 0.5f, 0.25f, 4.0f, 0.0f}, // F = 0, v = 0.5 <= o: 0
    };
    // For L1 with r = v - F the result is F when |r| is at most o, and otherwise v moved towards F
    // by o: 1.75 - 0.5 = 1.25. For Poisson it is the larger root of z^2 - (v - o) z - o F = 0, c +
    // sqrt(c^2 + o F) with c = (v - o) / 2. With F = 0 that is 2c for positive c, 1.75 - 0.5 =
    // 1.25, and 0 otherwise.
    for (const Case &C : Cases) {
        float Ku = C.P, F = C.F, Z = C.Z, T = C.T;
        SolverState S{};
        S.Ku = &Ku;
        S.f = &F;
        S.z = &Z;
        S.zMinusB = &T;
        S.Width = S.Height = S.ExtWidth = S.ExtHeight = S.NumChannels = 1;
        S.Opt = VeskDefaultOpt;
        S.Opt.Lambda = C.Lambda;
        S.Opt.Gamma2 = 8.0f;
        C.Solver(&S);
        EXPECT_NEAR(Z, C.Expected, 1e-6f) << C.P << " " << C.Lambda;
    }
}

// ---------------------------------------------------------------------------------------------
// One u-solver call against the linear system it solves, applied independently in double:
//   (Alpha K^T K - Laplacian) u = Alpha K^T g - div(dMinusB),  g = f or zMinusB.
// DCT path: on the W x H image with half-sample mirrored borders (kernels wider than the image
// reflect again and again). Fourier path: on the periodic 2W x 2H grid holding the mirrored
// extension, where the solver leaves the whole solution in SolveBuf.

// Single-precision transforms of a few hundred points; the residual is relative to the largest
// right-hand side value and grows with the operator's condition (at most (8 + Alpha) / Alpha).
const double kSolveTolerance = 2e-5;

// A picture in double precision that knows how to continue beyond its borders. The two maps carry
// the border rule, so Blur and Operator are written once and serve the mirrored DCT grid as well
// as the periodic Fourier grid.
struct Grid {
    int W, H, NC;
    std::function<int(int, int)> MapX, MapY; // any integer position onto the grid
    std::vector<double> V;
    // Unmapped and unchecked, meant for writing positions inside the grid. Reads that may leave
    // the grid go through Get.
    double &At(int x, int y, int k) { return V[x + (size_t)W * (y + (size_t)H * k)]; }
    double Get(int x, int y, int k) const
    {
        return V[MapX(x, W) + (size_t)W * (MapY(y, H) + (size_t)H * k)];
    }
};

// Reflection that repeats the border sample, with period 2N. For N = 3 the position -1 gives 0, 3
// gives 2, 5 gives 0, and 6 starts over at 0, so kernels much wider than the picture are covered
// too.
int Mirror(int t, int N)
{
    // In C++ the remainder of a negative number is negative or zero, so a period is added
    // afterwards: -1 becomes 5 for N = 3.
    t %= 2 * N;
    if (t < 0)
        t += 2 * N;
    return t < N ? t : 2 * N - 1 - t;
}

// Periodic continuation: for N = 4 the position -1 gives 3 and 4 gives 0. The remainder of a
// negative position needs the same correction as in Mirror.
int Wrap(int t, int N)
{
    t %= N;
    return t < 0 ? t + N : t;
}

// Convolution (Transpose false: sum K[j][i] v(p - o)) or correlation (true: v(p + o)), o the
// offset of the kernel element from its centre (w / 2, h / 2).
Grid Blur(const Grid &In, const std::vector<float> &K, int w, int h, bool Transpose)
{
    // The copy provides the size and the border maps; its values are all overwritten below. Sums
    // read from In, so results already written do not leak into later ones.
    Grid Out = In;
    // For an even side the centre is the element right of the middle, index 2 of 4. The solvers
    // must use the same convention, or their result would be shifted by a pixel against this
    // reference.
    const int cx = w / 2, cy = h / 2;
    for (int k = 0; k < In.NC; k++)
        for (int y = 0; y < In.H; y++)
            for (int x = 0; x < In.W; x++) {
                double Sum = 0;
                for (int j = 0; j < h; j++)
                    for (int i = 0; i < w; i++) {
                        const int ox = i - cx, oy = j - cy;
                        Sum += K[i + w * j] * (Transpose ? In.Get(x + ox, y + oy, k) : In.Get(x - ox, y - oy, k));
                    }
                Out.At(x, y, k) = Sum;
            }
    return Out;
}

Grid Operator(const Grid &U, const std::vector<float> &K, int w, int h, double Alpha)
{
    // K transpose times K, as a convolution followed by a correlation with the same kernel.
    Grid KtKu = Blur(Blur(U, K, w, h, false), K, w, h, true);
    Grid Out = U;
    for (int k = 0; k < U.NC; k++)
        for (int y = 0; y < U.H; y++)
            for (int x = 0; x < U.W; x++) {
                // The five-point Laplacian. Reading through Get applies the border rule of the
                // grid, so a mirrored neighbour equals the border pixel itself and adds nothing.
                const double Lap = U.Get(x + 1, y, k) + U.Get(x - 1, y, k) + U.Get(x, y + 1, k) +
                                   U.Get(x, y - 1, k) - 4 * U.Get(x, y, k);
                Out.At(x, y, k) = Alpha * KtKu.Get(x, y, k) - Lap;
            }
    return Out;
}

// The backward difference that goes with the forward-difference gradient, on the W x H image.
std::vector<double> DivergenceOf(const std::vector<NumVec2> &F, int W, int H, int NC)
{
    // A second formulation of the divergence, written apart from the library's, so that an error
    // in Divergence cannot cancel out of the right-hand side.
    std::vector<double> Out((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                auto At = [&](int xx, int yy) { return F[xx + W * (yy + H * k)]; };
                const double XPart = x == W - 1 ? 0 : x == 0 ? At(x, y).x : (double)At(x, y).x - At(x - 1, y).x;
                const double YPart = y == H - 1 ? 0 : y == 0 ? At(x, y).y : (double)At(x, y).y - At(x, y - 1).y;
                Out[x + W * (y + H * k)] = XPart + YPart;
            }
    return Out;
}

struct SolveCase {
    const char *Name;
    int W, H, NC;
    int KW, KH;
    bool Symmetric; // build a mirror-symmetric kernel (DCT path)
    int Noise;      // NOISE_L2 without z; anything else with z
};

// A random kernel of positive elements scaled to sum 1. The sum matters for the residual bound: at
// zero frequency the system then has the value Alpha, which keeps its condition at most (8 +
// Alpha) / Alpha.
std::vector<float> MakeKernel(int w, int h, bool Symmetric, unsigned Seed)
{
    std::mt19937 Rng(Seed);
    std::uniform_real_distribution<float> Value(0.1f, 1.0f);
    std::vector<float> K(w * h);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            K[i + w * j] = Value(Rng);
    // Folds the top-left quarter over the rest; for width 5 the columns 3 and 4 take the values of
    // 1 and 0. Working in place is fine because the elements of that quarter are copied onto
    // themselves.
    if (Symmetric)
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++)
                K[i + w * j] = K[std::min(i, w - 1 - i) + w * std::min(j, h - 1 - j)];
    double Sum = 0;
    for (float v : K)
        Sum += v;
    // Mirrored elements hold the same float and are divided by the same sum, so they stay equal to
    // the last bit and the kernel is still recognised as symmetric.
    for (float &v : K)
        v = (float)(v / Sum);
    return K;
}

class USolvers : public testing::TestWithParam<SolveCase> {};

// Runs one u-step on random data and puts the solution back into the equation instead of comparing
// it with a second solver. Random fields d - b and a random right-hand side are enough, because
// the step is linear and needs no plausible picture.
TEST_P(USolvers, SolveTheLinearSystem)
{
    const SolveCase &C = GetParam();
    const int W = C.W, H = C.H, NC = C.NC;
    const size_t NumEl = (size_t)W * H * NC;
    const std::vector<float> K = MakeKernel(C.KW, C.KH, C.Symmetric, 3);
    std::mt19937 Rng(17);
    std::uniform_real_distribution<float> Value(0.0f, 1.0f), Field(-0.2f, 0.2f);
    std::vector<float> f(NumEl), u(NumEl);
    for (size_t i = 0; i < NumEl; i++) {
        f[i] = Value(Rng);
        u[i] = Value(Rng);
    }

    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, K.data(), C.KW, C.KH);
    Opt.NoiseModel = C.Noise;
    // With gamma1 at 5 the rows without z solve with Alpha = 20 / 5 = 4, and those with z use
    // gamma2 / gamma1 = 1.6, where this lambda plays no part in the u-step.
    VeskSetLambda(&Opt, 20.0f);
    SolverState S;
    USolverFun USolver;
    ZSolverFun ZSolver;
    ASSERT_EQ(SolverSetup(&S, &USolver, &ZSolver, u.data(), f.data(), W, H, NC, &Opt), 1);
    const bool Dct = C.Symmetric;
    ASSERT_EQ(USolver, Dct ? (S.SplitZ ? UDeconvDctZ : UDeconvDct) : (S.SplitZ ? UDeconvFourierZ : UDeconvFourier));
    // The u-update at the end divides the change by NormF, so it must not be 0. The change it
    // returns is not looked at here.
    S.NormF = 1.0f;
    std::vector<NumVec2> dMinusB(NumEl);
    // Kept in a local copy as well, so that the reference does not depend on what the solver
    // leaves in its own arrays.
    for (size_t i = 0; i < NumEl; i++)
        S.dMinusB[i] = dMinusB[i] = {Field(Rng), Field(Rng)};
    // The u-step fits Ku to f itself, or to z - b once z is split off. Using fresh random values
    // for the latter shows that the solver reads zMinusB and not f.
    std::vector<float> g = f;
    if (S.SplitZ)
        for (size_t i = 0; i < NumEl; i++)
            S.zMinusB[i] = g[i] = Value(Rng);

    USolver(&S);

    // The right-hand side and the solution on the grid the path works on.
    const int GW = Dct ? W : 2 * W, GH = Dct ? H : 2 * H;
    // On the doubled grid the data has already been reflected, so the continuation from there on
    // is periodic. Mirrored continuation of the picture and periodic continuation of its
    // reflection describe the same endless picture.
    auto Map = Dct ? Mirror : Wrap;
    Grid G{GW, GH, NC, Map, Map, std::vector<double>((size_t)GW * GH * NC)};
    Grid U = G;
    Grid Div = G;
    const std::vector<double> DivSmall = DivergenceOf(dMinusB, W, H, NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < GH; y++)
            for (int x = 0; x < GW; x++) {
                // On the DCT grid x and y are inside the picture, where Mirror changes nothing, so
                // the same loop serves both paths.
                const int xs = Mirror(x, W), ys = Mirror(y, H); // symmetric extension when padded
                G.At(x, y, k) = g[xs + W * (ys + H * k)];
                Div.At(x, y, k) = DivSmall[xs + W * (ys + H * k)];
                U.At(x, y, k) = S.SolveBuf[x + (size_t)GW * (y + (size_t)GH * k)];
            }
    const Grid Lhs = Operator(U, K, C.KW, C.KH, S.Alpha);
    const Grid KtG = Blur(G, K, C.KW, C.KH, true);
    // The largest right-hand side value makes the residual relative, so one tolerance serves rows
    // with different Alpha and different random data.
    double Scale = 0;
    for (size_t i = 0; i < G.V.size(); i++)
        Scale = std::max(Scale, std::fabs(S.Alpha * KtG.V[i] - Div.V[i]));
    double Worst = 0;
    for (size_t i = 0; i < G.V.size(); i++)
        Worst = std::max(Worst, std::fabs(Lhs.V[i] - (S.Alpha * KtG.V[i] - Div.V[i])));
    EXPECT_LT(Worst, kSolveTolerance * Scale) << C.Name;

    // u is the top-left W x H of the solution; with z, Ku is the blurred solution.
    const Grid KU = Blur(U, K, C.KW, C.KH, false);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // An exact comparison, since u is copied out of SolveBuf and not computed again.
                ASSERT_EQ(u[x + W * (y + H * k)], S.SolveBuf[x + (size_t)GW * (y + (size_t)GH * k)]);
                // Without z nothing needs Ku. With z the next z-step reads it from here, so it
                // must be the blur of the solution just found, laid out with the grid's own
                // strides.
                if (S.SplitZ) {
                    EXPECT_NEAR(S.Ku[x + (size_t)GW * (y + (size_t)GH * k)], KU.Get(x, y, k),
                                kSolveTolerance * 10)
                        << C.Name << " Ku at " << x << "," << y << "," << k;
                }
            }
    SolverRelease(&S);
}

// Besides ordinary sizes the rows cover kernels larger than the grid. A 9 x 7 kernel on a 3 x 2
// picture reaches 4 columns from its centre and reflects more than once; on the 4 x 3 picture it
// reaches exactly one picture width and height. On the Fourier path a 6 x 8 kernel exceeds the 4 x
// 6 grid and its elements must be added up where they wrap onto each other.
const SolveCase SolveCases[] = {
    {"DctOddGray", 7, 5, 1, 3, 3, true, NOISE_L2},
    {"DctEvenColour", 6, 8, 3, 5, 3, true, NOISE_L2},
    {"DctZColour", 9, 4, 3, 3, 5, true, NOISE_L1},
    {"DctKernelFoldsOverTheImage", 3, 2, 1, 9, 7, true, NOISE_L2},
    {"DctZKernelFoldsOverTheImage", 2, 3, 2, 7, 9, true, NOISE_POISSON},
    {"DctKernelReachesTheEdge", 4, 3, 1, 9, 7, true, NOISE_L2},
    {"FourierOddGray", 7, 5, 1, 4, 3, false, NOISE_L2},
    {"FourierEvenColour", 6, 4, 3, 3, 3, false, NOISE_L2},
    {"FourierZColour", 5, 6, 3, 2, 5, false, NOISE_POISSON},
    {"FourierKernelWrapsRoundTheGrid", 2, 3, 1, 6, 8, false, NOISE_L2},
    {"FourierZKernelWrapsRoundTheGrid", 3, 2, 2, 8, 6, false, NOISE_L1},
};
INSTANTIATE_TEST_SUITE_P(Vesk, USolvers, testing::ValuesIn(SolveCases),
                         [](const testing::TestParamInfo<SolveCase> &I) { return I.param.Name; });

// ---------------------------------------------------------------------------------------------
// Restorations that work: a synthetic picture blurred (mirrored borders, double precision, in
// this test) and made noisy comes out measurably closer to the sharp picture.

Image SharpPicture(int W, int H, int NC)
{
    // Later shapes cover earlier ones: the ground, a rectangle, a disk and 3-pixel stripes along
    // the bottom. At 64 x 48 the stripes fill the rows 41 to 47. The levels differ by channel and
    // stay between 0.15 and 0.9, which leaves room for noise before 0 or 1 is reached.
    Image Out((size_t)W * H * NC);
    for (int k = 0; k < NC; k++)
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                double v = 0.15 + 0.05 * k;
                if (x > W / 6 && x < W / 2 && y > H / 5 && y < 4 * H / 5)
                    v = 0.85 - 0.1 * k;
                const double dx = x - 0.7 * W, dy = y - 0.4 * H;
                if (dx * dx + dy * dy < (0.18 * W) * (0.18 * W))
                    v = 0.6 + 0.15 * k;
                if ((x / 3) % 2 == 0 && y > 5 * H / 6)
                    v = 0.9;
                Out[x + (size_t)W * (y + (size_t)H * k)] = (float)v;
            }
    return Out;
}

// Uses the double-precision reference blur and not the library, so a mistake in the library's
// handling of kernels cannot hide by appearing in both the test data and the solver.
Image BlurMirrored(const Image &In, int W, int H, int NC, const std::vector<float> &K, int w, int h)
{
    Grid G{W, H, NC, Mirror, Mirror, std::vector<double>(In.begin(), In.end())};
    const Grid B = Blur(G, K, w, h, false);
    return Image(B.V.begin(), B.V.end());
}

// Peak signal-to-noise ratio in dB for a peak of 1: a mean squared error of 0.0001 gives 40 dB,
// and 3 dB more means half the error. Equal pictures divide by 0 and give infinity.
double Psnr(const Image &A, const Image &B)
{
    double Sum = 0;
    for (size_t i = 0; i < A.size(); i++)
        Sum += ((double)A[i] - B[i]) * ((double)A[i] - B[i]);
    return 10 * std::log10(A.size() / Sum);
}

struct RestoreCase {
    const char *Name;
    int Noise;
    bool Symmetric;
    float Lambda;
};

class Restoration : public testing::TestWithParam<RestoreCase> {};

TEST_P(Restoration, ComesOutCloserToTheSharpPicture)
{
    const RestoreCase &C = GetParam();
    const int W = 64, H = 48, NC = 3;
    const Image Sharp = SharpPicture(W, H, NC);
    std::vector<float> K;
    int KW, KH;
    if (C.Symmetric) { // disk of radius 2: side 5
        KW = KH = 5;
        const float Raw[25] = {0, 14, 32, 14, 0, 14, 63, 64, 63, 14, 32, 64, 64, 64, 32,
                               14, 63, 64, 63, 14, 0, 14, 32, 14, 0};
        // 812 is the sum of the raw values: rows of 60, 218, 256, 218 and 60. Dividing by it keeps
        // the mean brightness.
        for (float v : Raw)
            K.push_back(v / 812.0f);
    } else { // motion-like streak, not symmetric
        KW = 5;
        KH = 3;
        // The elements sum to 1, and the weight leans from the upper right to the lower left, so
        // no mirror symmetry can bring this kernel onto the DCT path.
        K = {0.0f, 0.0f, 0.0f, 0.0f, 0.05f, 0.1f, 0.2f, 0.3f, 0.2f, 0.05f, 0.05f, 0.05f, 0.0f, 0.0f, 0.0f};
    }
    Image Blurred = BlurMirrored(Sharp, W, H, NC, K, KW, KH);
    std::mt19937 Rng(99);
    for (float &v : Blurred) {
        if (C.Noise == NOISE_L2) {
            v += std::normal_distribution<float>(0.0f, 0.02f)(Rng);
        } else if (C.Noise == NOISE_L1) {
            // An exponential value with a random sign is Laplace distributed. The parameter is a
            // rate, so 1 / 0.02 gives a mean size of 0.02.
            const float e = std::exponential_distribution<float>(1 / 0.02f)(Rng);
            v += std::bernoulli_distribution(0.5)(Rng) ? e : -e;
        } else {
            // Counts with a mean of 200 v, scaled back. The noise grows with the brightness: at v
            // = 0.5 it is 100 counts with a deviation of 10, or 0.05.
            v = std::poisson_distribution<int>(v * 200.0)(Rng) / 200.0f;
        }
    }
    Image u = Blurred;
    VeskOpt *Opt = VeskNewOpt();
    ASSERT_NE(Opt, nullptr);
    VeskSetKernel(Opt, K.data(), KW, KH);
    Opt->NoiseModel = C.Noise;
    VeskSetLambda(Opt, C.Lambda);
    VeskSetMaxIter(Opt, 140);
    VeskSetPlotFun(Opt, nullptr, nullptr);
    const int Result = TvRestore(u.data(), Blurred.data(), W, H, NC, Opt);
    VeskFreeOpt(Opt);
    EXPECT_GE(Result, 1);
    const double Before = Psnr(Blurred, Sharp), After = Psnr(u, Sharp);
    // Every case gains well over 6 dB; 3 dB leaves room for other noise draws.
    EXPECT_GT(After, Before + 3.0) << C.Name << ": PSNR " << Before << " -> " << After;
}

// Lambda multiplies a different data term in each model, so the values cannot be compared
// directly. For an error of 0.02 the L2 term is 0.5 * 0.02^2 = 0.0002 and the L1 term 0.02, so 200
// and 2 both arrive at 0.04.
const RestoreCase RestoreCases[] = {
    {"GaussianDisk", NOISE_L2, true, 200.0f},
    {"GaussianStreak", NOISE_L2, false, 200.0f},
    {"LaplaceDisk", NOISE_L1, true, 2.0f},
    {"LaplaceStreak", NOISE_L1, false, 2.0f},
    {"PoissonDisk", NOISE_POISSON, true, 20.0f},
    {"PoissonStreak", NOISE_POISSON, false, 20.0f},
};
INSTANTIATE_TEST_SUITE_P(Vesk, Restoration, testing::ValuesIn(RestoreCases),
                         [](const testing::TestParamInfo<RestoreCase> &I) { return I.param.Name; });

// ---------------------------------------------------------------------------------------------
// The sound lambda range of each noise model

TEST(VeskLambdaRange, KnownModelsOnly)
{
    for (int Model : {-1, 3}) {
        // The -1 values must survive, because an unknown model returns 0 and leaves the outputs
        // alone.
        float Low = -1, High = -1;
        EXPECT_EQ(VeskLambdaRange(Model, &Low, &High), 0) << Model;
        EXPECT_EQ(Low, -1);
        EXPECT_EQ(High, -1);
    }
    // Both outputs may be null, which turns the call into a plain test of whether the model is
    // known.
    EXPECT_EQ(VeskLambdaRange(NOISE_L1, nullptr, nullptr), 1);
}

// The lambdas that came out black or white before the range existed (Gaussian 1e-4 and below,
// 1e35 and above; Poisson 1e12 and above) lie outside it; at both of its bounds a restoration
// of a small picture on the 0..1 scale, with the noise of the model, on either path, is sound:
// finite, its mean the observation's within 5 grey levels, and not turned black or white.
TEST(VeskLambdaRange, BoundsGiveSoundRestorations)
{
    struct Case {
        int Model;
        // For L1 no upper failure is recorded, and comparing with infinity still demands that the
        // upper bound be finite.
        float OldLow, OldHigh; // old failures; 0 / infinity where there were none
    };
    const Case Cases[] = {
        {NOISE_L2, 1e-4f, 1e35f},
        {NOISE_L1, 0.0f, INFINITY},
        {NOISE_POISSON, 0.0f, 1e12f},
    };
    const int W = 64, H = 48, NC = 3;
    const Image Sharp = SharpPicture(W, H, NC);
    const std::vector<float> Disk = MakeKernel(5, 5, true, 8), Streak = MakeKernel(5, 3, false, 8);
    for (const Case &C : Cases) {
        float Low = 0, High = 0;
        ASSERT_EQ(VeskLambdaRange(C.Model, &Low, &High), 1);
        EXPECT_GT(Low, C.OldLow) << C.Model;
        EXPECT_LT(High, C.OldHigh) << C.Model;
        EXPECT_LT(Low, High) << C.Model;
        for (bool Dct : {true, false}) {
            const std::vector<float> &K = Dct ? Disk : Streak;
            Image f = BlurMirrored(Sharp, W, H, NC, K, 5, Dct ? 5 : 3);
            std::mt19937 Rng(C.Model);
            for (float &v : f) {
                if (C.Model == NOISE_POISSON)
                    v = std::poisson_distribution<int>(v * 255.0)(Rng) / 255.0f;
                else
                    v += std::normal_distribution<float>(0.0f, 0.01f)(Rng);
                // Clips and rounds to 256 levels like a picture read from an 8-bit file, so the
                // bounds are tried on the kind of data where values of exactly 0 and 1 can occur.
                v = std::round(std::min(1.0f, std::max(0.0f, v)) * 255.0f) / 255.0f;
            }
            double MeanF = 0;
            for (float v : f)
                MeanF += v / f.size();
            // Just the two ends are run, since they are the extremes: the lower one gives the data
            // the least weight and the upper one the most.
            for (float Lambda : {Low, High}) {
                VeskOpt *Opt = VeskNewOpt();
                ASSERT_NE(Opt, nullptr);
                VeskSetKernel(Opt, K.data(), 5, Dct ? 5 : 3);
                Opt->NoiseModel = C.Model;
                VeskSetLambda(Opt, Lambda);
                VeskSetMaxIter(Opt, 140);
                VeskSetPlotFun(Opt, nullptr, nullptr);
                Image u = f;
                EXPECT_GE(TvRestore(u.data(), f.data(), W, H, NC, Opt), 1);
                VeskFreeOpt(Opt);
                double Mean = 0;
                size_t BlackOrWhite = 0;
                bool Finite = true;
                for (float v : u) {
                    Finite = Finite && std::isfinite(v);
                    Mean += v / u.size();
                    // Counts a value that would be rounded to level 0 or 255. The bound below
                    // allows some of these, since noise and overshoot at edges produce them, but
                    // not half the picture.
                    BlackOrWhite += v <= 0.5f / 255 || v >= 1 - 0.5f / 255;
                }
                const std::string Name = std::to_string(C.Model) + (Dct ? " DCT" : " Fourier") +
                                         " lambda " + std::to_string(Lambda);
                EXPECT_TRUE(Finite) << Name;
                EXPECT_NEAR(Mean, MeanF, 0.02) << Name;
                EXPECT_LT(BlackOrWhite, u.size() / 2) << Name;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Memory: what a run needs, and the refusal of a run that cannot have it

const double MiB = 1048576.0;

// The buffers as the solver's layout describes them, counted in floats: pairs for d and dMinusB,
// one float per element for z and zMinusB; on the DCT path three image-sized transform buffers,
// SolveBuf and the kernel transform the size of the (W + 1) x (H + 1) kernel quarter (SolveBuf
// once per channel) and one plane of denominators; on the Fourier path two complex and two real
// buffers of the 2W x 2H extension per channel (the complex ones W + 1 columns wide), a complex
// kernel transform and real denominators of one such plane. Plus the 32 MiB allowance.
double ExpectedRunBytes(int W, int H, int NC, bool Dct, bool SplitZ)
{
    // Counted in double, which holds whole numbers of this size exactly, so the comparison with
    // VeskRestoreBytes can be an equality. For 37 x 23 gray without z: 4 * 851 for the pairs, 3 *
    // 851 + 2 * 912 + 851 for the transforms, together 8632 floats or 34528 bytes before the
    // allowance.
    const double N = (double)W * H * NC;
    double Floats = 4 * N + (SplitZ ? 2 * N : 0);
    if (Dct) {
        const double Quarter = (W + 1.0) * (H + 1.0);
        Floats += 3 * N + Quarter * NC + Quarter + (double)W * H;
    } else {
        // Hat counts complex points, two floats each. The two complex buffers therefore add 4 Hat
        // per channel and the kernel transform 2 Hat, while the last Hat stands for the real
        // denominators.
        const double Hat = 2.0 * H * (W + 1.0), Pad = 4.0 * W * H;
        Floats += 2 * (2 * Hat) * NC + 2 * Pad * NC + 2 * Hat + Hat;
    }
    return 4 * Floats + 32 * MiB;
}

struct BytesCase {
    const char *Name;
    int W, H, NC;
    bool Dct; // the kernel: a 3 x 3 box or a 3 x 1 streak
    int Noise;
    bool Varying;
    bool SplitZ; // what the case makes the solver do
};

// The kernel, the noise model and the weights together decide whether z exists, so the row with L2
// noise and varying weights expects it. The last row needs about 1.5 GB; it is counted, but the
// test that really runs the cases leaves it out.
const BytesCase BytesCases[] = {
    {"DCT gray", 37, 23, 1, true, NOISE_L2, false, false},
    {"DCT colour with z", 64, 48, 3, true, NOISE_L1, false, true},
    {"Fourier colour", 31, 40, 3, false, NOISE_L2, false, false},
    {"Fourier gray with z", 50, 21, 1, false, NOISE_POISSON, false, true},
    {"Fourier gray, varying lambda", 12, 9, 1, false, NOISE_L2, true, true},
    {"DCT large colour with z", 4000, 3000, 3, true, NOISE_L1, false, true},
};

const float Box3[9] = {1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f, 1 / 9.f};
const float Streak3[3] = {0.5f, 0.3f, 0.2f};

// The returned record points into Weights and at the constant kernels below and above the call, so
// the caller has to keep Weights alive for as long as it uses the record.
VeskOpt CaseOptions(const BytesCase &C, const std::vector<float> &Weights)
{
    VeskOpt Opt = VeskDefaultOpt;
    if (C.Dct)
        VeskSetKernel(&Opt, Box3, 3, 3);
    else
        VeskSetKernel(&Opt, Streak3, 3, 1);
    Opt.NoiseModel = C.Noise;
    if (C.Varying)
        VeskSetVaryingLambda(&Opt, Weights.data(), C.W, C.H);
    VeskSetPlotFun(&Opt, nullptr, nullptr);
    return Opt;
}

TEST(VeskRestoreBytes, CountsEveryBuffer)
{
    for (const BytesCase &C : BytesCases) {
        // Empty when the row has no varying lambda, which spares the large row 12 million weights.
        // CaseOptions does not touch the array then.
        const std::vector<float> Weights(C.Varying ? (size_t)C.W * C.H : 0, 1.0f);
        const VeskOpt Opt = CaseOptions(C, Weights);
        double Bytes = -1;
        ASSERT_EQ(VeskRestoreBytes(C.W, C.H, C.NC, &Opt, &Bytes), 1) << C.Name;
        EXPECT_EQ(Bytes, ExpectedRunBytes(C.W, C.H, C.NC, C.Dct, C.SplitZ)) << C.Name;
    }
}

TEST(VeskRestoreBytes, NoRunNoCount)
{
    VeskOpt Opt = VeskDefaultOpt;
    VeskSetKernel(&Opt, Box3, 3, 3);
    double Bytes = -1;
    struct Case {
        const char *Name;
        int W, H, NC;
        std::function<void(VeskOpt *)> Change;
    };
    // Bytes stays at -1 throughout, so a refusal may not leave a partial count behind. In the "too
    // large" row 50000 * 50000 = 2.5e9 pixels exceed the largest int, 2147483647, although each
    // side by itself is harmless.
    const Case Cases[] = {
        {"one column", 1, 10, 1, [](VeskOpt *) {}},
        {"one row", 10, 1, 1, [](VeskOpt *) {}},
        {"no channels", 10, 10, 0, [](VeskOpt *) {}},
        {"too large", 50000, 50000, 1, [](VeskOpt *) {}},
        {"noise 3", 10, 10, 1, [](VeskOpt *O) { O->NoiseModel = 3; }},
        {"no kernel", 10, 10, 1, [](VeskOpt *O) { VeskSetKernel(O, nullptr, 0, 0); }},
        {"empty kernel", 10, 10, 1, [](VeskOpt *O) { VeskSetKernel(O, Box3, 0, 3); }},
    };
    for (const Case &C : Cases) {
        // A fresh copy for each row, so that one row's change does not carry over into the next.
        VeskOpt Changed = Opt;
        C.Change(&Changed);
        EXPECT_EQ(VeskRestoreBytes(C.W, C.H, C.NC, &Changed, &Bytes), 0) << C.Name;
        EXPECT_EQ(Bytes, -1) << C.Name;
    }
    EXPECT_EQ(VeskRestoreBytes(10, 10, 1, nullptr, &Bytes), 0) << "the defaults have no kernel";
    EXPECT_EQ(VeskRestoreBytes(10, 10, 1, &Opt, nullptr), 0);
}

#if !defined(KELVO_TEST_ASAN)
double HeapInUse()
{
    // uordblks covers blocks from the ordinary heap and hblkhd those mapped separately. glibc maps
    // large requests, so the solver's bigger buffers show up in the second number and both are
    // needed.
    const struct mallinfo2 Info = mallinfo2();
    return (double)Info.uordblks + (double)Info.hblkhd;
}

struct HeapWatch {
    double Before, During;
};

// Measures from inside the run, when the buffers and transform plans exist. The limit is set to 1,
// so both the report of iteration 1 and the closing one carry this number, and the later
// measurement replaces the earlier.
int MeasureHeap(int, int Iter, float, const float *, int, int, int, void *Context)
{
    if (Iter == 1)
        static_cast<HeapWatch *>(Context)->During = HeapInUse();
    return 1;
}
#endif

// While a run iterates, the heap holds the counted buffers and, within the allowance, FFTW's
// plans and the allocator's own overhead.
TEST(VeskRestoreBytes, MatchesWhatARunHolds)
{
#if defined(KELVO_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer's allocator does not report to mallinfo2";
#else
    for (const BytesCase &C : BytesCases) {
        // Leaves out the 4000 x 3000 row, which would need well over a gigabyte for a real run.
        if (C.W * C.H > 100000)
            continue;
        const std::vector<float> Weights((size_t)C.W * C.H, 1.0f);
        VeskOpt Opt = CaseOptions(C, Weights);
        HeapWatch Watch{0, 0};
        VeskSetPlotFun(&Opt, MeasureHeap, &Watch);
        VeskSetMaxIter(&Opt, 1);
        const Image f = MakeTestPicture(C.W, C.H, C.NC, 5);
        Image u = f;
        double Need;
        ASSERT_EQ(VeskRestoreBytes(C.W, C.H, C.NC, &Opt, &Need), 1);
        // Taken after the weights, f and u have been allocated, so that the difference contains
        // what the run itself adds.
        Watch.Before = HeapInUse();
        ASSERT_GE(TvRestore(u.data(), f.data(), C.W, C.H, C.NC, &Opt), 1) << C.Name;
        // The 32 MiB allowance is an estimate and not a buffer, so it is removed before comparing.
        // The heap must hold at least the counted buffers and at most 2 MiB more.
        const double Held = Watch.During - Watch.Before, Buffers = Need - 32 * MiB;
        EXPECT_GE(Held, Buffers) << C.Name;
        EXPECT_LE(Held, Buffers + 2 * MiB) << C.Name;
    }
#endif
}

// The size the process maps now, from /proc/self/statm (pages); unused where the sanitizer build
// skips the test below.
[[maybe_unused]] double MappedBytes()
{
    // The first number in this file is the total size of the mapping in pages. If it cannot be
    // read, the result is 0, which the caller takes as a failure.
    FILE *File = fopen("/proc/self/statm", "r");
    unsigned long long Pages = 0;
    if (File) {
        if (fscanf(File, "%llu", &Pages) != 1)
            Pages = 0;
        fclose(File);
    }
    return (double)Pages * (double)sysconf(_SC_PAGESIZE);
}

// In a child process whose address space may grow by only 200 MiB, a restoration that needs more
// is refused before it allocates anything, with both amounts in the message, and a small one
// still runs.
TEST(TvRestore, RefusesARunThatDoesNotFitInMemory)
{
#if defined(KELVO_TEST_ASAN)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than a limit can allow";
#else
    // Without a usable size the limit set in the child would be too low and the result
    // meaningless.
    ASSERT_GT(MappedBytes(), 0.0);
    const double Room = 200 * MiB;
    struct Case {
        int W, H;
        const char *Unit;
        double Scale;
    };
    // The two sizes need about 627 MiB and 1.3 GiB, so the message is seen once in each unit.
    for (const Case &C : {Case{3000, 2000, "MiB", MiB}, Case{4500, 3000, "GiB", 1024 * MiB}}) {
        VeskOpt Opt = VeskDefaultOpt;
        VeskSetKernel(&Opt, Streak3, 3, 1);
        VeskSetPlotFun(&Opt, nullptr, nullptr);
        const double Need = ExpectedRunBytes(C.W, C.H, 1, false, false);
        ASSERT_GT(Need, 3 * Room);
        // Allocated before the fork, so these pictures are part of the size measured in the child
        // and do not use up any of the 200 MiB.
        const Image f((size_t)C.W * C.H, 0.5f);
        Image u(f.size(), 0.25f);
        int Pipe[2];
        ASSERT_EQ(pipe(Pipe), 0);
        // Text still waiting in the buffer would be duplicated by the fork and then turn up in the
        // pipe ahead of the message.
        fflush(stderr);
        const pid_t Child = fork();
        ASSERT_GE(Child, 0);
        // The limit cannot be tried in the test process itself, where it would also bind the tests
        // that follow. The child reports its findings through its exit code, and its stderr
        // reaches the parent through the pipe.
        if (Child == 0) {
            close(Pipe[0]);
            dup2(Pipe[1], 2);
            struct rlimit Limit;
            getrlimit(RLIMIT_AS, &Limit);
            Limit.rlim_cur = (rlim_t)(MappedBytes() + Room);
            if (setrlimit(RLIMIT_AS, &Limit) != 0)
                _exit(100);
            const int Big = TvRestore(u.data(), f.data(), C.W, C.H, 1, &Opt);
            const bool Untouched = std::all_of(u.begin(), u.end(), [](float v) { return v == 0.25f; });
            fflush(stderr);
            // Run under the same limit straight after the refusal, to show that the refused call
            // left the library in working order.
            const Image SmallF = MakeTestPicture(32, 24, 1, 2);
            Image SmallU = SmallF;
            const int Small = TvRestore(SmallU.data(), SmallF.data(), 32, 24, 1, &Opt);
            // Packs three results into the exit code: 3 means refused, small run converged, u
            // untouched; 5 is the same with the small run at its limit. Results of at most 2 keep
            // the code at 37 or below, clear of the 100 used above. _exit skips the exit handlers
            // inherited from the test process.
            _exit(Big * 16 + Small * 2 + (Untouched ? 1 : 0));
        }
        // The parent must give up its own write end, or the read loop would wait for an end of
        // file that cannot come.
        close(Pipe[1]);
        std::string Err;
        char Buf[256];
        ssize_t n;
        // The pipe is emptied before waiting for the child; the other way round, a child with more
        // output than the pipe holds would block and both processes would wait for each other.
        while ((n = read(Pipe[0], Buf, sizeof Buf)) > 0)
            Err.append(Buf, (size_t)n);
        close(Pipe[0]);
        int Status = 0;
        ASSERT_EQ(waitpid(Child, &Status, 0), Child);
        // A child killed by a signal, for example after a failed allocation, ends here and not in
        // the decoding below.
        ASSERT_TRUE(WIFEXITED(Status));
        const int Code = WEXITSTATUS(Status);
        ASSERT_NE(Code, 100) << "setrlimit failed";
        EXPECT_EQ(Code / 16, 0) << "the large run was not refused";
        EXPECT_EQ(Code % 2, 1) << "the refused run changed u";
        EXPECT_GE((Code / 2) % 8, 1) << "the small run did not run";

        char Expected[128];
        snprintf(Expected, sizeof Expected, C.Scale == MiB ? "This restoration needs %.0f %s; "
                                                           : "This restoration needs %.1f %s; ",
                 Need / C.Scale, C.Unit);
        ASSERT_EQ(Err.compare(0, strlen(Expected), Expected), 0) << Err;
        const std::string Tail = std::string(" ") + C.Unit + " are available.\n";
        ASSERT_GT(Err.size(), strlen(Expected) + Tail.size()) << Err;
        EXPECT_EQ(Err.substr(Err.size() - Tail.size()), Tail) << Err;
        // The available amount follows directly after the expected beginning of the message; atof
        // stops at the unit.
        const double Available = atof(Err.c_str() + strlen(Expected)) * C.Scale;
        // The message rounds GiB to one decimal, so the allowance is half of the last digit, 0.05
        // of the unit: 200 MiB are 0.195 GiB and print as 0.2, which reads back as 204.8 MiB.
        EXPECT_LE(Available, Room + 0.05 * C.Scale) << Err;
        // The child may map some memory between measuring its size and the check inside TvRestore,
        // so up to 20 MiB less than the full room is accepted.
        EXPECT_GE(Available, Room - 20 * MiB - 0.05 * C.Scale) << Err;
    }
#endif
}

} // namespace
