// What a restoration leaves of FFTW's process-wide state: by default nothing (fftwf_cleanup(), the
// program's wisdom included), and with FftwCleanup 0 all that the program had, its plans still
// valid.
#include "restoration_cases.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <fftw3.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Wisdom()
{
    char *Text = fftwf_export_wisdom_to_string();
    std::string Copy = Text ? Text : "";
    free(Text);
    return Copy;
}

// The entries of wisdom A that B lacks. FFTW may order its entries differently after more
// planning, and its first line names the planner's set of solvers, which FFTW's threads extend.
std::vector<std::string> EntriesMissing(const std::string &A, const std::string &B)
{
    std::vector<std::string> Missing;
    std::istringstream Lines(A);
    std::string Line;
    std::getline(Lines, Line);
    while (std::getline(Lines, Line))
        if (B.find(Line) == std::string::npos)
            Missing.push_back(Line);
    return Missing;
}

const int N = 16;

// The program's own transform: a DCT-II of N values, planned with FFTW_MEASURE so that FFTW
// learns wisdom from it.
struct ProgramPlan {
    float *In = fftwf_alloc_real(N), *Out = fftwf_alloc_real(N);
    fftwf_plan Plan = fftwf_plan_r2r_1d(N, In, Out, FFTW_REDFT10, FFTW_MEASURE);
    ~ProgramPlan()
    {
        fftwf_free(In);
        fftwf_free(Out);
    }
    // Runs the plan on a ramp and compares with the sum that defines FFTW's REDFT10,
    // 2 sum_j x_j cos(pi k (j + 1/2) / N), in double precision.
    double WorstError()
    {
        for (int j = 0; j < N; j++)
            In[j] = (float)j;
        fftwf_execute(Plan);
        double Worst = 0;
        for (int k = 0; k < N; k++) {
            double Sum = 0;
            for (int j = 0; j < N; j++)
                Sum += 2.0 * j * std::cos(M_PI * k * (j + 0.5) / N);
            Worst = std::max(Worst, std::fabs(Out[k] - Sum));
        }
        return Worst;
    }
};

// Single-precision rounding of sums of N terms of size up to 2N, far below a wrong transform's
// errors, which are of the size of the values.
const double PlanTolerance = 1e-3;

const RestorationCase Cases[] = {
    {"exact mode, DCT path", 0, "mirror", -1, true},
    {"exact mode, Fourier path", 0, "mirror", -1, false},
    {"automatic lambda", 1, "mirror", -1, true},
    {"free boundaries", 0, "free", -1, true},
    {"fast mode", 0, "mirror", 2, false},
};

int Restore(const RestorationCase &C, int Cleanup)
{
    const std::vector<float> f = CasePicture(N, N);
    std::vector<float> u(f.size());
    return RunCase(C, u.data(), f, N, N, Cleanup);
}

TEST(FftwCleanup, ByDefaultARestorationLeavesFftwInItsInitialState)
{
    EXPECT_EQ(VeskDefaultOpt.FftwCleanup, 1);
    fftwf_cleanup();
    const std::string Initial = Wisdom();
    for (const RestorationCase &C : Cases) {
        SCOPED_TRACE(C.Name);
        {
            ProgramPlan Program;
            ASSERT_NE(Program.Plan, nullptr);
            fftwf_destroy_plan(Program.Plan); // plans do not survive the cleanup; wisdom would
        }
        ASSERT_NE(Wisdom(), Initial);
        EXPECT_GT(Restore(C, 1), 0);
        EXPECT_EQ(Wisdom(), Initial);
    }
}

TEST(FftwCleanup, TurnedOffTheProgramKeepsItsPlansAndWisdom)
{
    for (const RestorationCase &C : Cases) {
        SCOPED_TRACE(C.Name);
        fftwf_cleanup();
        const std::string Initial = Wisdom();
        ProgramPlan Program;
        ASSERT_NE(Program.Plan, nullptr);
        const std::string Learnt = Wisdom();
        ASSERT_NE(Learnt, Initial);
        EXPECT_GT(Restore(C, 0), 0);
        EXPECT_LT(Program.WorstError(), PlanTolerance);
        EXPECT_EQ(EntriesMissing(Learnt, Wisdom()), std::vector<std::string>());
        fftwf_destroy_plan(Program.Plan);
    }
    fftwf_cleanup();
}

} // namespace
