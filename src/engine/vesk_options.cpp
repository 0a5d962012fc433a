// The options record: its defaults, the setters, and what it selects (the algorithm's name, the
// progress printed by default).
#include "vesk.h"

#include "basic.h"
#include "vesk_workspace.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
static const char DefaultAlgorithmText[] = "split Bregman (d = grad u) Gauss-Seidel u-solver";
static const size_t AlgorithmTextSize = 128;

const VeskOpt VeskDefaultOpt = {
    25.0f,               // Lambda
    nullptr, 0, 0,       // VaryingLambda
    nullptr, 0, 0,       // Kernel
    1e-3f,               // Tol
    5.0f,                // Gamma1
    8.0f,                // Gamma2
    100,                 // MaxIter
    NOISE_L2,            // NoiseModel
    TvRestoreSimplePlot, // PlotFun
    nullptr,             // PlotContext
    nullptr,             // AlgorithmText
    VESK_BOUNDARY_MIRROR, // Boundary
    0,                   // Fast
    0,                   // Threads
    0,                   // PlanMeasure
    1,                   // FftwCleanup
    0,                   // Range
    -INFINITY, INFINITY, // RangeLow, RangeHigh
    0.0f,                // Gamma3 (chosen from the other weights)
    VESK_PRIOR_TV,       // Prior
    2.0f, 1.0f,          // TgvAlpha0, TgvAlpha1
    VESK_HUBER_DEFAULT,  // HuberEpsilon
    VESK_SPARSE_DEFAULT, // SparseWeight
};

namespace {

// The result of a function that checks its arguments, with the status it leaves.
int Checked(int Ok)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    return Call.End(Ok);
}

} // namespace

VeskOpt *VeskNewOpt(void)
{
    StatusCall Call(KELVO_ERROR_OUT_OF_MEMORY);
    VeskOpt *Opt = static_cast<VeskOpt *>(MallocWithErrorMessage(sizeof(VeskOpt)));
    if (!Opt)
        return Call.End(Opt);
    *Opt = VeskDefaultOpt;
    Opt->AlgorithmText = static_cast<char *>(MallocWithErrorMessage(AlgorithmTextSize));
    if (!Opt->AlgorithmText) {
        free(Opt);
        return Call.End((VeskOpt *)nullptr);
    }
    return Call.End(Opt);
}

void VeskFreeOpt(VeskOpt *Opt)
{
    if (!Opt)
        return;
    free(Opt->AlgorithmText);
    free(Opt);
}

void VeskSetLambda(VeskOpt *Opt, float Lambda)
{
    if (Opt)
        Opt->Lambda = Lambda;
}

void VeskSetVaryingLambda(VeskOpt *Opt, const float *VaryingLambda, int Width, int Height)
{
    if (!Opt)
        return;
    Opt->VaryingLambda = VaryingLambda;
    Opt->LambdaWidth = Width;
    Opt->LambdaHeight = Height;
}

void VeskSetKernel(VeskOpt *Opt, const float *Kernel, int Width, int Height)
{
    if (!Opt)
        return;
    Opt->Kernel = Kernel;
    Opt->KernelWidth = Width;
    Opt->KernelHeight = Height;
}

void VeskSetTol(VeskOpt *Opt, float Tol)
{
    if (Opt)
        Opt->Tol = Tol;
}

void VeskSetGamma1(VeskOpt *Opt, float Gamma1)
{
    if (Opt)
        Opt->Gamma1 = Gamma1;
}

void VeskSetGamma2(VeskOpt *Opt, float Gamma2)
{
    if (Opt)
        Opt->Gamma2 = Gamma2;
}

int VeskSetRange(VeskOpt *Opt, float Low, float High)
{
    // A range of infinities alone (inf..inf, -inf..-inf) holds no value the estimate could take:
    // the projection would make every pixel infinite.
    if (!Opt || !(Low <= High) || Low == INFINITY || High == -INFINITY)
        return Checked(0);
    Opt->RangeLow = Low;
    Opt->RangeHigh = High;
    Opt->Range = !(std::isinf(Low) && Low < 0 && std::isinf(High) && High > 0);
    return Checked(1);
}

void VeskSetGamma3(VeskOpt *Opt, float Gamma3)
{
    if (Opt)
        Opt->Gamma3 = Gamma3;
}

int VeskSetPrior(VeskOpt *Opt, const char *Prior)
{
    if (!Opt)
        return Checked(0);
    if (!Prior || !strcmp(Prior, "tv"))
        Opt->Prior = VESK_PRIOR_TV;
    else if (!strcmp(Prior, "tgv"))
        Opt->Prior = VESK_PRIOR_TGV;
    else if (!strcmp(Prior, "huber"))
        Opt->Prior = VESK_PRIOR_HUBER;
    else if (!strcmp(Prior, "sparse"))
        Opt->Prior = VESK_PRIOR_SPARSE;
    else if (!strcmp(Prior, "auto"))
        Opt->Prior = VESK_PRIOR_AUTO;
    else
        return Checked(0);
    return Checked(1);
}

int VeskSetTgvWeights(VeskOpt *Opt, float Alpha0, float Alpha1)
{
    auto Positive = [](float v) { return std::isfinite(v) && v > 0.0f; };
    if (!Opt || !Positive(Alpha0) || !Positive(Alpha1))
        return Checked(0);
    Opt->TgvAlpha0 = Alpha0;
    Opt->TgvAlpha1 = Alpha1;
    return Checked(1);
}

int VeskSetHuber(VeskOpt *Opt, float Epsilon)
{
    // Written so that a NaN fails.
    if (!Opt || !(Epsilon > 0.0f && Epsilon <= VESK_HUBER_MAX))
        return Checked(0);
    Opt->HuberEpsilon = Epsilon;
    return Checked(1);
}

const char *VeskPriorName(int Prior)
{
    static const char *const Names[] = {"tv", "tgv", "huber", "sparse", "auto"};
    return Prior >= 0 && Prior < (int)(sizeof Names / sizeof *Names) ? Names[Prior] : "(invalid)";
}

int VeskSetSparse(VeskOpt *Opt, float Weight)
{
    if (!Opt || !(Weight > 0.0f && Weight <= VESK_SPARSE_MAX))
        return Checked(0);
    Opt->SparseWeight = Weight;
    return Checked(1);
}

void VeskSetMaxIter(VeskOpt *Opt, int MaxIter)
{
    if (Opt)
        Opt->MaxIter = MaxIter;
}

int VeskSetBoundary(VeskOpt *Opt, const char *Boundary)
{
    if (!Opt)
        return Checked(0);
    if (!Boundary || !strcmp(Boundary, "mirror"))
        Opt->Boundary = VESK_BOUNDARY_MIRROR;
    else if (!strcmp(Boundary, "free"))
        Opt->Boundary = VESK_BOUNDARY_FREE;
    else
        return Checked(0);
    return Checked(1);
}

int VeskSetFast(VeskOpt *Opt, int Threads)
{
    if (!Opt || Threads > VESK_MAX_THREADS)
        return Checked(0);
    Opt->Fast = Threads >= 0;
    Opt->Threads = Threads >= 0 ? Threads : 0;
    return Checked(1);
}

void VeskSetPlanMeasure(VeskOpt *Opt, int Measure)
{
    if (Opt)
        Opt->PlanMeasure = Measure != 0;
}

void VeskSetFftwCleanup(VeskOpt *Opt, int Cleanup)
{
    if (Opt)
        Opt->FftwCleanup = Cleanup != 0;
}

namespace {

// The one table of the noise models' names: the command line's, VeskPrintOpt's, and every name
// VeskSetNoiseModel accepts.
struct NoiseNames {
    int Model;
    const char *Command, *Printed;
    const char *Accepted[6];
};
const NoiseNames NoiseTable[] = {
    {NOISE_L2, "gaussian", "L2", {"L2", "l2", "Gaussian", "gaussian"}},
    {NOISE_L1, "laplace", "L1", {"L1", "l1", "Laplace", "laplace", "Laplacian", "laplacian"}},
    {NOISE_POISSON, "poisson", "Poisson", {"Poisson", "poisson"}},
};

const NoiseNames *NoiseEntry(int Model)
{
    for (const NoiseNames &Entry : NoiseTable)
        if (Entry.Model == Model)
            return &Entry;
    return nullptr;
}

} // namespace

int VeskSetNoiseModel(VeskOpt *Opt, const char *NoiseModel)
{
    if (!Opt)
        return Checked(0);
    if (!NoiseModel) {
        Opt->NoiseModel = NOISE_L2;
        return Checked(1);
    }
    for (const NoiseNames &Entry : NoiseTable)
        for (const char *Name : Entry.Accepted)
            if (Name && !strcmp(NoiseModel, Name)) {
                Opt->NoiseModel = Entry.Model;
                return Checked(1);
            }
    return Checked(0);
}

const char *VeskNoiseModelName(int NoiseModel)
{
    const NoiseNames *Entry = NoiseEntry(NoiseModel);
    return Entry ? Entry->Command : nullptr;
}

void VeskSetPlotFun(VeskOpt *Opt, VeskPlotFun PlotFun, void *PlotContext)
{
    if (!Opt)
        return;
    Opt->PlotFun = PlotFun;
    Opt->PlotContext = PlotContext;
}

int VeskKernelIsDctSuitable(const float *Kernel, int Width, int Height)
{
    if (!Kernel || Width <= 0 || Height <= 0 || Width % 2 == 0 || Height % 2 == 0)
        return 0;
    for (int y = 0; y < Height; y++) {
        const float *Row = Kernel + (size_t)Width * y;
        const float *Mirror = Kernel + (size_t)Width * (Height - 1 - y);
        for (int x = 0; x < Width; x++) {
            // Written as "not equal" so that a NaN fails the test.
            if (!(Row[x] == Row[Width - 1 - x]) || !(Row[x] == Mirror[x]))
                return 0;
        }
    }
    return 1;
}

const char *VeskGetAlgorithm(const VeskOpt *Opt)
{
    // Every text it can give, as constants: a copy of a record (VeskOpt O = *Opt, or of
    // VeskDefaultOpt) has no buffer of its own, and still gets its name.
    static const char *const Texts[2][2][3] = {
        {{"split Bregman (d = grad u) Gauss-Seidel u-solver", "split Bregman (d = grad u) DCT u-solver",
          "split Bregman (d = grad u) Fourier u-solver"},
         {"split Bregman (d = grad u, z = Ku) Gauss-Seidel u-solver",
          "split Bregman (d = grad u, z = Ku) DCT u-solver",
          "split Bregman (d = grad u, z = Ku) Fourier u-solver"}},
        {{"split Bregman (d = grad u - v, e = E v) Gauss-Seidel u,v-solver",
          "split Bregman (d = grad u - v, e = E v) DCT u,v-solver",
          "split Bregman (d = grad u - v, e = E v) Fourier u,v-solver"},
         {"split Bregman (d = grad u - v, e = E v, z = Ku) Gauss-Seidel u,v-solver",
          "split Bregman (d = grad u - v, e = E v, z = Ku) DCT u,v-solver",
          "split Bregman (d = grad u - v, e = E v, z = Ku) Fourier u,v-solver"}},
    };
    if (!Opt)
        return DefaultAlgorithmText;
    if (!KnownNoiseModel(Opt->NoiseModel))
        return "(invalid)";
    const int Solver = !Opt->Kernel ? 0
                       : VeskKernelIsDctSuitable(Opt->Kernel, Opt->KernelWidth, Opt->KernelHeight) ? 1
                                                                                               : 2;
    // Without a kernel no run is made, and a varying lambda does not count.
    const int SplitZ = Opt->Kernel ? SplitsZ(*Opt) : Opt->NoiseModel != NOISE_L2;
    const char *Text = Texts[Opt->Prior == VESK_PRIOR_TGV][SplitZ][Solver];
    if (!Opt->AlgorithmText)
        return Text;
    snprintf(Opt->AlgorithmText, AlgorithmTextSize, "%s", Text);
    return Opt->AlgorithmText;
}

void VeskPrintOpt(const VeskOpt *Opt)
{
    const VeskOpt *Shown = Opt ? Opt : &VeskDefaultOpt;

    printf("lambda    : ");
    if (Shown->VaryingLambda)
        printf("[%d x %d]\n", Shown->LambdaWidth, Shown->LambdaHeight);
    else
        printf("%g\n", (double)Shown->Lambda);
    printf("K         : ");
    if (Shown->Kernel)
        printf("[%d x %d]\n", Shown->KernelWidth, Shown->KernelHeight);
    else
        printf("(identity)\n");
    printf("tol       : %g\n", (double)Shown->Tol);
    printf("max iter  : %d\n", Shown->MaxIter);
    printf("gamma1    : %g\n", (double)Shown->Gamma1);
    printf("gamma2    : %g\n", (double)Shown->Gamma2);
    const NoiseNames *Noise = NoiseEntry(Shown->NoiseModel);
    printf("noise     : %s\n", Noise ? Noise->Printed : "(invalid)");
    printf("plotting  : %s\n", Shown->PlotFun == TvRestoreSimplePlot ? "default"
                               : Shown->PlotFun                     ? "custom"
                                                                    : "none");
    printf("algorithm : %s\n", Opt ? VeskGetAlgorithm(Opt) : DefaultAlgorithmText);
}

int TvRestoreSimplePlot(int State, int Iter, float Delta, const float *, int, int, int, void *)
{
    switch (State) {
    case 0:
        fprintf(stderr, "   Iteration %4d     Delta %7.4f\r", Iter, (double)Delta);
        break;
    case 1:
        fprintf(stderr, "Converged in %d iterations.           \n", Iter);
        break;
    case 2:
        fprintf(stderr, "Maximum number of iterations exceeded.\n");
        break;
    default:
        break;
    }
    return 1;
}
int VeskLambdaRange(int NoiseModel, float *Low, float *High)
{
    // Measured sound (bench/README.md): Gaussian 0.2 to 1.5e5, Laplace 0.7 to beyond 1e38,
    // Poisson 0.5 to 1.5e7. The bounds keep a factor of at least 2 inside those, but for the
    // Gaussian model's upper one: clean 8-bit pictures are best near 5e4 and still gain beyond
    // it, so it keeps 1.5 only.
    static const float Ranges[3][2] = {
        {0.5f, 1e5f}, // NOISE_L2
        {1.5f, 1e6f}, // NOISE_L1
        {1.0f, 1e6f}, // NOISE_POISSON
    };
    if (!KnownNoiseModel(NoiseModel))
        return Checked(0);
    if (Low)
        *Low = Ranges[NoiseModel][0];
    if (High)
        *High = Ranges[NoiseModel][1];
    return Checked(1);
}

