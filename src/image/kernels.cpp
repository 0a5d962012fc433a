#include "kernels.h"

#include "basic.h"
#include "kernel_shapes.h"
#include "numbers.h"

#include <sys/stat.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Names before the colon are looked at only up to this length; longer ones are file names.
constexpr int MAX_NAME_LENGTH = 9;

enum class Shape { Disk, Gaussian, Motion, Airy, Moffat };

// The disk's largest radius and the Gaussian's largest sigma: both give kernels of up to 2001 x
// 2001 values (the other analytic kernels' limits, kernel_shapes.h, keep to the same size).
// A blur wider than that is beyond what deconvolution can undo, and the kernel alone would take
// gigabytes long before the allocation fails.
constexpr double MAX_RADIUS = 1000;
constexpr double MAX_SIGMA = 250;

enum class SpecKind { File, Analytic, Refused };

bool FileExists(const char *Name)
{
    struct stat St;
    return stat(Name, &St) == 0;
}

// A number of an analytic kernel and its range: Low to High, without Low itself when LowOpen;
// -DBL_MAX to DBL_MAX is any finite number.
struct NumberRule {
    const char *What; // its name in the messages; null for a second number a kernel has not
    double Low, High;
    bool LowOpen;
};

bool InRange(const NumberRule &Rule, double Number)
{
    return (Rule.LowOpen ? Number > Rule.Low : Number >= Rule.Low) && Number <= Rule.High;
}

void RefuseRange(const char *String, const NumberRule &Rule)
{
    const char *What = Rule.What;
    if (Rule.Low == -DBL_MAX && Rule.High == DBL_MAX)
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel \"%s\": the %s must be finite.\n", String, What);
    else if (Rule.LowOpen)
        Fail(KELVO_ERROR_INVALID_ARGUMENT,
             "Kernel \"%s\": the %s must be greater than %g and at most %g.\n", String, What, Rule.Low,
             Rule.High);
    else
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel \"%s\": the %s must be between %g and %g.\n", String,
             What, Rule.Low, Rule.High);
}

// An analytic kernel's two spellings, and its numbers.
struct ShapeForm {
    const char *Name, *CapitalName;
    Shape Kind;
    NumberRule Numbers[2];
    // How to write it, for a text that is not written so; null for the disk and the Gaussian,
    // whose text after their number is ignored, as it always was.
    const char *Syntax;
};

const ShapeForm SHAPES[] = {
    {"disk", "Disk", Shape::Disk, {{"radius", 0, MAX_RADIUS, false}, {}}, nullptr},
    {"gaussian", "Gaussian", Shape::Gaussian, {{"sigma", 0, MAX_SIGMA, false}, {}}, nullptr},
    {"motion", "Motion", Shape::Motion,
     {{"length", 0, MAX_MOTION_LENGTH, false}, {"angle", -DBL_MAX, DBL_MAX, false}},
     "give the length and the angle, as motion:<length>,<angle>"},
    {"airy", "Airy", Shape::Airy, {{"radius", 0, MAX_AIRY_RADIUS, false}, {}},
     "give the radius alone, as airy:<radius>"},
    {"moffat", "Moffat", Shape::Moffat,
     {{"FWHM", 0, MAX_MOFFAT_FWHM, false}, {"beta", MIN_MOFFAT_BETA, MAX_MOFFAT_BETA, true}},
     "give the FWHM and the beta, as moffat:<fwhm>,<beta>"},
};

// Recognises "name:numbers" for the analytic kernels. A name that is not one of theirs makes the
// whole string a file name; so does a bad number when a file of exactly that name exists (the
// only way such a string used to be usable). Otherwise a bad number is refused with a message
// naming the string. A motion, Airy or Moffat text is taken whole, where a third number or a
// unit after the last would otherwise be dropped unseen.
SpecKind ParseAnalyticSpec(const char *String, Shape *Kind, double Values[2])
{
    const char *Colon = strchr(String, ':');
    if (!Colon || Colon - String > MAX_NAME_LENGTH)
        return SpecKind::File;
    char Name[MAX_NAME_LENGTH + 1];
    memcpy(Name, String, (size_t)(Colon - String));
    Name[Colon - String] = '\0';
    const ShapeForm *Form = nullptr;
    for (const ShapeForm &Each : SHAPES)
        if (!strcmp(Name, Each.Name) || !strcmp(Name, Each.CapitalName))
            Form = &Each;
    if (!Form)
        return SpecKind::File;
    *Kind = Form->Kind;

    // Decimal, as every number of the command line: strtod would also take "0x2", "inf" or
    // ".5". The first problem in the text is the one reported.
    const char *Text = Colon + 1;
    const NumberRule *NotNumber = nullptr, *OutOfRange = nullptr;
    bool Misspelt = false;
    for (int i = 0; i < 2 && Form->Numbers[i].What; i++) {
        if (i > 0) {
            if (*Text != ',') {
                Misspelt = true;
                break;
            }
            Text++;
        }
        const int Length = DecimalLength(Text);
        if (!Length) {
            NotNumber = &Form->Numbers[i];
            break;
        }
        Values[i] = strtod(Text, nullptr);
        Text += Length;
        if (!InRange(Form->Numbers[i], Values[i])) {
            OutOfRange = &Form->Numbers[i];
            break;
        }
    }
    if (!Misspelt && !NotNumber && !OutOfRange) {
        if (!Form->Syntax || !*Text)
            return SpecKind::Analytic;
        Misspelt = true;
    }
    if (FileExists(String))
        return SpecKind::File;
    if (Misspelt)
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel \"%s\": %s.\n", String, Form->Syntax);
    else if (NotNumber)
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel \"%s\": the %s must be a number.\n", String,
             NotNumber->What);
    else
        RefuseRange(String, *OutOfRange);
    return SpecKind::Refused;
}

bool MakeShape(ImageObj *Kernel, Shape Kind, const double Values[2])
{
    switch (Kind) {
    case Shape::Disk: return MakeDisk(Kernel, (float)Values[0]);
    case Shape::Gaussian: return MakeGaussian(Kernel, (float)Values[0]);
    case Shape::Motion: return MakeMotion(Kernel, Values[0], Values[1]);
    case Shape::Airy: return MakeAiry(Kernel, Values[0]);
    case Shape::Moffat: return MakeMoffat(Kernel, Values[0], Values[1]);
    }
    return false;
}

} // namespace

int KernelRescale(ImageObj *Image)
{
    StatusCall Call;
    const bool HasValues = Image && Image->Data && Image->Width > 0 && Image->Height > 0;
    const int64_t n = HasValues ? (int64_t)Image->Width * Image->Height : 0;
    float Sum = 0;
    for (int64_t i = 0; i < n; i++)
        Sum += Image->Data[i];
    if (n <= 0 || Sum == 0) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "Kernel must have nonzero sum.\n");
        return Call.End(0);
    }
    for (int64_t i = 0; i < n; i++)
        Image->Data[i] /= Sum;
    return Call.End(1);
}

namespace {

// An image file whose values cannot be made a kernel is a file that holds none.
int RescaleFileKernel(ImageObj *Image)
{
    if (KernelRescale(Image))
        return 1;
    ReplaceStatus(KELVO_ERROR_UNREADABLE_FILE);
    return 0;
}

// A text matrix is used as written, so it may give no kernel the engine could restore with:
// refused here, when the kernel is named, rather than after the picture is read. An image's
// rescaled values always pass.
int CheckFileKernel(const ImageObj &Kernel, const char *String)
{
    const int64_t n = (int64_t)Kernel.Width * Kernel.Height;
    if (n <= 0) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Kernel \"%s\": the file holds no values.\n", String);
        return 0;
    }
    // Summed as the engine sums it. A negative sum would restore a negated picture, a zero one
    // none at all.
    double Sum = 0;
    for (int64_t i = 0; i < n; i++)
        Sum += Kernel.Data[i];
    if (!(Sum > 0)) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Kernel \"%s\": the values sum to %g; the sum must be positive.\n",
             String, Sum);
        return 0;
    }
    if (Sum > FLT_MAX) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Kernel \"%s\": the values sum to %g, beyond single precision.\n",
             String, Sum);
        return 0;
    }
    return 1;
}

} // namespace

int ReadKernel(ImageObj *Kernel, const char *String)
{
    // Every failure past the arguments records its own cause.
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    if (!Kernel)
        return Call.End(0);
    FreeImageObj(*Kernel);
    *Kernel = NullImage;
    if (!String)
        return Call.End(0);

    Shape Kind;
    double Values[2] = {0, 0};
    switch (ParseAnalyticSpec(String, &Kind, Values)) {
    case SpecKind::Refused: return Call.End(0);
    case SpecKind::File:
        if (!ReadMatrixFromFile(Kernel, String, RescaleFileKernel))
            return Call.End(0);
        if (CheckFileKernel(*Kernel, String))
            return Call.End(1);
        FreeImageObj(*Kernel);
        *Kernel = NullImage;
        return Call.End(0);
    case SpecKind::Analytic: break;
    }
    if (MakeShape(Kernel, Kind, Values))
        return Call.End(1);
    // The numbers are within range here, so only an allocation can have failed.
    Fail(KELVO_ERROR_OUT_OF_MEMORY, "Kernel \"%s\" could not be allocated.\n", String);
    return Call.End(0);
}
