// Transfer curves (light.h): a curve per channel, evaluated in double precision where it is made
// and applied through tables, or a Little CMS transform for profiles made of lookup tables.
//
// Decoding is a table look-up for the values of integer files: a k-bit reader gives s / (2^k - 1)
// as the correctly rounded float, and s / 255 = 257 s / 65535 exactly, so one table of the 65536
// 16-bit codes serves 8-bit files too; anything else is evaluated. Encoding interpolates linearly
// in a table over a logarithmic grid of the linear values (1024 points an octave, read off the
// float's bits), whose error is some 3e-8 of the value, far below half a 16-bit step (7.6e-6);
// the linear toe of sRGB-like curves is exact, so that the kink where it meets the power law is
// never interpolated across.
// A sampled tone curve is inverted exactly, segment by segment (Little CMS's reversed curve is
// resampled, too coarse for 16-bit round trips). Large pictures are converted on up to 8
// threads, which changes no value.
#include "light.h"

#include "basic.h"
#include "vesk.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// The 16-bit codes, whose decoded values the decoding table holds.
constexpr int CODES = 65536;
constexpr float MAX_CODE = 65535.0f;

// The encoding grid: linear values (above the curve's start) from 2^GRID_LOW_EXPONENT up to
// 2^GRID_HIGH_EXPONENT, 2^GRID_BITS points an octave. Values outside it (a restoration's rare
// extremes) are evaluated.
constexpr int GRID_BITS = 10;
constexpr int GRID_LOW_EXPONENT = -30;
constexpr int GRID_HIGH_EXPONENT = 2;
constexpr int GRID_SHIFT = 23 - GRID_BITS;
constexpr uint32_t GRID_LOW_BITS = (uint32_t)(127 + GRID_LOW_EXPONENT) << 23;
constexpr int GRID_INTERVALS = (GRID_HIGH_EXPONENT - GRID_LOW_EXPONENT) << GRID_BITS;
constexpr float GRID_FRACTION = 1.0f / (float)(1 << GRID_SHIFT);

uint32_t BitsOf(float v)
{
    uint32_t Bits;
    memcpy(&Bits, &v, sizeof Bits);
    return Bits;
}

float FloatOf(uint32_t Bits)
{
    float v;
    memcpy(&v, &Bits, sizeof v);
    return v;
}

// One channel's curve: stored value X to linear value Y = Forward(X), and back.
class Curve {
public:
    // Little CMS's numbering of the ICC parametric curves (1 to 5): Y = X^g; (aX + b)^g from
    // X = -b/a on, else 0; the same plus c; (aX + b)^g from X = d on, else cX (sRGB's form); the
    // same plus e, else cX + f.
    struct Formula {
        int Type;
        double g, a, b, c, d, e, f;
    };

    // The sRGB curve: linear below 0.04045 (slope 1 / 12.92), ((X + 0.055) / 1.055)^2.4 above.
    static Formula SrgbFormula()
    {
        return {4, 2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0, 0};
    }

    // A curve from a formula or from a table of values at equally spaced X from 0 to 1. false
    // (Reason set) when it does not increase from X = 0 to 1.
    bool SetFormula(const Formula &F, std::string *Reason)
    {
        Shape = F;
        Sampled.clear();
        return Settle(Reason);
    }
    bool SetSamples(std::vector<double> Values, std::string *Reason)
    {
        Sampled = std::move(Values);
        return Settle(Reason);
    }

    // Exact evaluation, extensions included.
    double Forward(double X) const
    {
        if (std::isnan(X))
            return X;
        if (X < 0)
            return 2 * Y0 - Forward(-X);
        if (!Sampled.empty())
            return X > 1 ? Y1 + Slope1 * (X - 1) : TableAt(X);
        return FormulaAt(X);
    }
    double Inverse(double Y) const
    {
        if (std::isnan(Y))
            return Y;
        if (Y < Y0)
            return -Inverse(2 * Y0 - Y);
        if (!Sampled.empty())
            return Y > Y1 ? 1 + (Y - Y1) / Slope1 : TableInverse(Y);
        return FormulaInverse(Y);
    }

    float Decode(float v) const
    {
        if (v >= 0.0f && v <= 1.0f) {
            const int Code = (int)(v * MAX_CODE + 0.5f);
            if ((float)Code / MAX_CODE == v)
                return Decoded[(size_t)Code];
        }
        return (float)Forward(v);
    }
    float Encode(float y) const
    {
        float u = y - Y0f;
        const bool Below = u < 0.0f;
        if (Below)
            u = -u;
        float x;
        if (u < ToeEnd) {
            x = u * ToeScale;
        } else if (u >= GridLow && u < GridHigh) {
            const uint32_t Offset = BitsOf(u) - GRID_LOW_BITS;
            const size_t i = Offset >> GRID_SHIFT;
            const float t = (float)(Offset & ((1u << GRID_SHIFT) - 1)) * GRID_FRACTION;
            x = Encoded[i] + t * (Encoded[i + 1] - Encoded[i]);
        } else {
            return (float)Inverse(y);
        }
        return Below ? -x : x;
    }

    bool SameAs(const Curve &Other) const
    {
        return Decoded == Other.Decoded && Encoded == Other.Encoded;
    }

private:
    double FormulaAt(double X) const
    {
        const Formula &F = Shape;
        switch (F.Type) {
        case 1: return std::pow(X, F.g);
        case 2: return Power(F.a * X + F.b);
        case 3: return Power(F.a * X + F.b) + F.c;
        case 4: return X >= F.d ? Power(F.a * X + F.b) : F.c * X;
        default: return X >= F.d ? Power(F.a * X + F.b) + F.e : F.c * X + F.f;
        }
    }
    double Power(double t) const { return t > 0 ? std::pow(t, Shape.g) : 0.0; }
    double Root(double t) const { return t > 0 ? std::pow(t, 1 / Shape.g) : 0.0; }
    // The inverse of the branch of the power law, defined below its joint too (where the table
    // takes its points, so that interpolation never straddles the joint).
    double UpperInverse(double Y) const
    {
        const Formula &F = Shape;
        switch (F.Type) {
        case 1: return Root(Y);
        case 3: return (Root(Y - F.c) - F.b) / F.a;
        case 5: return (Root(Y - F.e) - F.b) / F.a;
        default: return (Root(Y) - F.b) / F.a;
        }
    }
    double FormulaInverse(double Y) const
    {
        const Formula &F = Shape;
        if (F.Type >= 4 && Y - Y0 < ToeEndExact)
            return (Y - Y0) / F.c;
        // A curve whose power law starts above where its toe ends has a gap there: the values
        // in it all come from the joint.
        return F.Type >= 4 ? std::max(UpperInverse(Y), F.d) : UpperInverse(Y);
    }
    double TableAt(double X) const
    {
        const size_t Last = Sampled.size() - 1;
        const double p = X * (double)Last;
        const size_t i = std::min((size_t)p, Last - 1);
        const double t = p - (double)i;
        return Sampled[i] + t * (Sampled[i + 1] - Sampled[i]);
    }
    // The lowest X of the value: a flat run (a profile's table holds several zeros at its start)
    // gives its first point, so that black stays black.
    double TableInverse(double Y) const
    {
        const size_t Last = Sampled.size() - 1;
        const size_t i =
            (size_t)(std::lower_bound(Sampled.begin(), Sampled.end(), Y) - Sampled.begin());
        if (i == 0)
            return 0;
        if (i > Last)
            return 1;
        const double Rise = Sampled[i] - Sampled[i - 1];
        return ((double)(i - 1) + (Y - Sampled[i - 1]) / Rise) / (double)Last;
    }

    // Checks the curve and makes its tables.
    bool Settle(std::string *Reason)
    {
        if (Sampled.empty()) {
            const Formula &F = Shape;
            if (!(F.g > 0) || (F.Type >= 2 && !(F.a > 0)) || (F.Type >= 4 && !(F.c > 0))) {
                *Reason = "has a tone curve that does not increase";
                return false;
            }
        } else if (Sampled.size() < 2) {
            *Reason = "has a tone curve without values";
            return false;
        }
        Y0 = Sampled.empty() ? FormulaAt(0) : Sampled.front();
        Y1 = Sampled.empty() ? FormulaAt(1) : Sampled.back();
        if (!Sampled.empty()) {
            // Above 1 the curve goes on with the slope of its last rise.
            size_t j = Sampled.size() - 1;
            while (j > 0 && Sampled[j - 1] >= Y1)
                j--;
            const size_t Last = Sampled.size() - 1;
            Slope1 = j > 0 ? (Y1 - Sampled[j - 1]) / (1.0 - (double)(j - 1) / (double)Last) : 0;
        }
        // Increasing: no value below one before it (flat runs are allowed where a table holds
        // the same 16-bit value), and a rise from 0 to 1.
        bool Increasing = std::isfinite(Y0) && std::isfinite(Y1) && Y1 > Y0 &&
                          (Sampled.empty() || Slope1 > 0);
        double Previous = Y0;
        for (int i = 1; Increasing && i <= 4096; i++) {
            const double Y = Forward(i / 4096.0);
            Increasing = std::isfinite(Y) && Y >= Previous;
            Previous = Y;
        }
        if (Sampled.empty() && Shape.Type >= 4 && Increasing) {
            const double ToeTop = Shape.c * Shape.d + (Shape.Type == 5 ? Shape.f : 0.0);
            Increasing = ToeTop <= FormulaAt(Shape.d);
            ToeEndExact = ToeTop - Y0;
        }
        if (!Increasing) {
            *Reason = "has a tone curve that does not increase";
            return false;
        }
        Y0f = (float)Y0;
        const bool Toe = Sampled.empty() && Shape.Type >= 4 && Shape.d > 0;
        ToeEnd = Toe ? (float)ToeEndExact : 0.0f;
        // The toe's float end must not pass its exact end, where the power law takes over.
        if (Toe && (double)ToeEnd > ToeEndExact)
            ToeEnd = std::nextafter(ToeEnd, 0.0f);
        ToeScale = Toe ? (float)(1 / Shape.c) : 0.0f;
        GridLow = FloatOf(GRID_LOW_BITS);
        GridHigh = FloatOf(GRID_LOW_BITS + ((uint32_t)GRID_INTERVALS << GRID_SHIFT));

        Decoded.resize(CODES);
        for (int k = 0; k < CODES; k++)
            Decoded[(size_t)k] = (float)Forward((double)((float)k / MAX_CODE));
        Encoded.resize((size_t)GRID_INTERVALS + 1);
        for (size_t i = 0; i < Encoded.size(); i++) {
            const double u = FloatOf(GRID_LOW_BITS + ((uint32_t)i << GRID_SHIFT));
            Encoded[i] = (float)(Toe ? UpperInverse(Y0 + u) : Inverse(Y0 + u));
        }
        return true;
    }

    Formula Shape{1, 1, 1, 0, 0, 0, 0, 0};
    std::vector<double> Sampled; // a table curve's values; empty for a formula
    double Y0 = 0, Y1 = 1, Slope1 = 1, ToeEndExact = 0;
    float Y0f = 0, ToeEnd = 0, ToeScale = 0, GridLow = 0, GridHigh = 0;
    std::vector<float> Decoded, Encoded;
};

std::shared_ptr<const Curve> MakeSrgb()
{
    auto C = std::make_shared<Curve>();
    std::string Ignored;
    C->SetFormula(Curve::SrgbFormula(), &Ignored);
    return C;
}

// One sRGB curve for every picture: its tables take a few milliseconds to make.
std::shared_ptr<const Curve> SrgbCurve()
{
    static const std::shared_ptr<const Curve> Srgb = MakeSrgb();
    return Srgb;
}

// A profile's tone curve as a Curve: its formula when it is one of the ICC parametric curves
// (a single gamma among them), else its table of 16-bit values.
bool CurveOfTone(const cmsToneCurve *Tone, Curve *Out, std::string *Reason)
{
    const int Type = cmsGetToneCurveParametricType(Tone);
    const cmsFloat64Number *P = cmsGetToneCurveParams(Tone);
    if (Type >= 1 && Type <= 5 && P)
        return Out->SetFormula({Type, P[0], P[1], P[2], P[3], P[4], P[5], P[6]}, Reason);
    const cmsUInt32Number Count = cmsGetToneCurveEstimatedTableEntries(Tone);
    const cmsUInt16Number *Table = cmsGetToneCurveEstimatedTable(Tone);
    if (!Table || Count < 2) {
        *Reason = "has a tone curve without values";
        return false;
    }
    std::vector<double> Values(Count);
    for (cmsUInt32Number i = 0; i < Count; i++)
        Values[i] = Table[i] / 65535.0;
    return Out->SetSamples(std::move(Values), Reason);
}

void LcmsMessage(cmsContext Context, cmsUInt32Number, const char *Text);

} // namespace

struct KelvoLight {
    int NumChannels = 0;
    bool FromProfile = false;
    std::string Name = "the sRGB curve";
    std::vector<std::shared_ptr<const Curve>> Curves; // one a channel, without a transform
    cmsContext Context = nullptr;
    cmsHTRANSFORM ToLinear = nullptr, FromLinear = nullptr;
    std::string LcmsText; // what Little CMS said last

    KelvoLight() = default;
    KelvoLight(const KelvoLight &) = delete;
    KelvoLight &operator=(const KelvoLight &) = delete;
    ~KelvoLight()
    {
        if (ToLinear)
            cmsDeleteTransform(ToLinear);
        if (FromLinear)
            cmsDeleteTransform(FromLinear);
        if (Context)
            cmsDeleteContext(Context);
    }
};

namespace {

void LcmsMessage(cmsContext Context, cmsUInt32Number, const char *Text)
{
    KelvoLight *Light = static_cast<KelvoLight *>(cmsGetContextUserData(Context));
    if (Light && Text)
        Light->LcmsText = Text;
}

struct ProfileCloser {
    void operator()(void *Profile) const { cmsCloseProfile(Profile); }
};
using ProfilePtr = std::unique_ptr<void, ProfileCloser>;

std::string Description(cmsHPROFILE Profile)
{
    char Text[256] = "";
    cmsGetProfileInfoASCII(Profile, cmsInfoDescription, "en", "US", Text, sizeof Text);
    std::string Out = Text;
    for (char &c : Out)
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E)
            c = '?';
    return Out.empty() ? "without a description" : "\"" + Out + "\"";
}

const char *SpaceName(cmsColorSpaceSignature Space)
{
    switch (Space) {
    case cmsSigRgbData: return "RGB";
    case cmsSigGrayData: return "gray";
    case cmsSigCmykData: return "CMYK";
    case cmsSigLabData: return "Lab";
    case cmsSigXYZData: return "XYZ";
    case cmsSigYCbCrData: return "YCbCr";
    case cmsSigCmyData: return "CMY";
    default: return "another colour space";
    }
}

// The matrix/TRC path: the tone curves, one a channel of the picture. false with the reason.
bool UseToneCurves(KelvoLight *Light, cmsHPROFILE Profile, bool Gray, std::string *Reason)
{
    const cmsTagSignature Tags[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
    const int Count = Gray ? 1 : 3;
    std::vector<std::shared_ptr<const Curve>> Curves;
    for (int k = 0; k < Count; k++) {
        const cmsTagSignature Tag = Gray ? cmsSigGrayTRCTag : Tags[k];
        const cmsToneCurve *Tone = static_cast<const cmsToneCurve *>(cmsReadTag(Profile, Tag));
        if (!Tone) {
            *Reason = "has a tone curve that cannot be read";
            return false;
        }
        auto C = std::make_shared<Curve>();
        if (!CurveOfTone(Tone, C.get(), Reason))
            return false;
        Curves.push_back(C);
    }
    if (Light->NumChannels == 1 && Count == 3) {
        // A colour file of gray pixels is read as one channel: its three curves must agree.
        if (!Curves[0]->SameAs(*Curves[1]) || !Curves[0]->SameAs(*Curves[2])) {
            *Reason = "is an RGB profile whose curves differ, for a gray picture";
            return false;
        }
        Curves.resize(1);
    }
    Light->Curves = std::move(Curves);
    return true;
}

// The primaries of a lookup-table profile as xyY: its colorant tags, or the colours of its own
// red, green and blue.
bool Primaries(cmsContext Context, cmsHPROFILE Profile, cmsCIExyYTRIPLE *Out)
{
    const cmsTagSignature Tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                     cmsSigBlueColorantTag};
    cmsCIEXYZ XYZ[3];
    bool Tagged = true;
    for (int k = 0; k < 3; k++) {
        const cmsCIEXYZ *T = static_cast<const cmsCIEXYZ *>(cmsReadTag(Profile, Tags[k]));
        Tagged = Tagged && T;
        if (T)
            XYZ[k] = *T;
    }
    if (!Tagged) {
        ProfilePtr Pcs(cmsCreateXYZProfileTHR(Context));
        if (!Pcs)
            return false;
        cmsHTRANSFORM T = cmsCreateTransformTHR(Context, Profile, TYPE_RGB_DBL, Pcs.get(),
                                                TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                                cmsFLAGS_NOCACHE);
        if (!T)
            return false;
        const double Device[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        for (int k = 0; k < 3; k++)
            cmsDoTransform(T, Device[k], &XYZ[k], 1);
        cmsDeleteTransform(T);
    }
    cmsXYZ2xyY(&Out->Red, &XYZ[0]);
    cmsXYZ2xyY(&Out->Green, &XYZ[1]);
    cmsXYZ2xyY(&Out->Blue, &XYZ[2]);
    return true;
}

// The lookup-table path: transforms to a linear profile of the same primaries and back. The
// white is the PCS's (D50), to which the colorants are already adapted: a white of the media's
// own would adapt them a second time and turn the colours.
bool UseTransform(KelvoLight *Light, cmsHPROFILE Profile, bool Gray, std::string *Reason)
{
    cmsContext Context = Light->Context;
    std::unique_ptr<cmsToneCurve, void (*)(cmsToneCurve *)> One(cmsBuildGamma(Context, 1.0),
                                                                cmsFreeToneCurve);
    ProfilePtr Linear;
    if (One && Gray) {
        Linear.reset(cmsCreateGrayProfileTHR(Context, cmsD50_xyY(), One.get()));
    } else if (One) {
        cmsCIExyYTRIPLE P;
        cmsToneCurve *Ones[3] = {One.get(), One.get(), One.get()};
        if (Primaries(Context, Profile, &P))
            Linear.reset(cmsCreateRGBProfileTHR(Context, cmsD50_xyY(), &P, Ones));
    }
    const cmsUInt32Number Format = Gray ? TYPE_GRAY_FLT : (TYPE_RGB_FLT | PLANAR_SH(1));
    if (Linear) {
        Light->ToLinear = cmsCreateTransformTHR(Context, Profile, Format, Linear.get(), Format,
                                                INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
        Light->FromLinear = cmsCreateTransformTHR(Context, Linear.get(), Format, Profile, Format,
                                                  INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    }
    if (!Light->ToLinear || !Light->FromLinear) {
        *Reason = "cannot be converted to linear light";
        return false;
    }
    return true;
}

// The profile's curves into Light; false with the reason when it cannot serve.
bool UseProfile(KelvoLight *Light, const void *Bytes, size_t Size, std::string *Reason)
{
    if (Size > UINT32_MAX) {
        *Reason = "is too large";
        return false;
    }
    ProfilePtr Profile(cmsOpenProfileFromMemTHR(Light->Context, Bytes, (cmsUInt32Number)Size));
    if (!Profile) {
        *Reason = "cannot be read";
        if (!Light->LcmsText.empty())
            *Reason += " (Little CMS: " + Light->LcmsText + ")";
        return false;
    }
    const cmsColorSpaceSignature Space = cmsGetColorSpace(Profile.get());
    const bool Gray = Space == cmsSigGrayData;
    const int NC = Light->NumChannels;
    if ((Space != cmsSigRgbData && !Gray) || (Gray && NC != 1) || (!Gray && NC != 1 && NC != 3)) {
        *Reason = std::string("is for ") + SpaceName(Space) + ", not for a picture of " +
                  std::to_string(NC) + (NC == 1 ? " channel" : " channels");
        return false;
    }
    const cmsProfileClassSignature Class = cmsGetDeviceClass(Profile.get());
    if (Class == cmsSigLinkClass || Class == cmsSigAbstractClass ||
        Class == cmsSigNamedColorClass) {
        *Reason = "is not a device's profile";
        return false;
    }
    const bool Curves = Gray ? cmsIsTag(Profile.get(), cmsSigGrayTRCTag)
                             : cmsIsTag(Profile.get(), cmsSigRedTRCTag) &&
                                   cmsIsTag(Profile.get(), cmsSigGreenTRCTag) &&
                                   cmsIsTag(Profile.get(), cmsSigBlueTRCTag);
    if (Curves) {
        if (!UseToneCurves(Light, Profile.get(), Gray, Reason))
            return false;
        Light->Name = "the tone curves of ICC profile " + Description(Profile.get());
    } else {
        if (!Gray && NC == 1) {
            *Reason = "is an RGB profile of lookup tables, for a gray picture";
            return false;
        }
        if (!UseTransform(Light, Profile.get(), Gray, Reason))
            return false;
        Light->Name = "ICC profile " + Description(Profile.get()) + " through Little CMS";
    }
    Light->FromProfile = true;
    return true;
}

KelvoLight *CreateLight(const void *Profile, size_t Size, int NumChannels)
{
    if (NumChannels < 1 || NumChannels > 16) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "A transfer curve serves 1 to 16 channels, not %d.\n",
             NumChannels);
        return nullptr;
    }
    std::unique_ptr<KelvoLight> Light(new KelvoLight);
    Light->NumChannels = NumChannels;
    if (Profile && Size > 0) {
        Light->Context = cmsCreateContext(nullptr, Light.get());
        if (!Light->Context)
            throw std::bad_alloc();
        cmsSetLogErrorHandlerTHR(Light->Context, LcmsMessage);
        std::string Reason;
        if (!UseProfile(Light.get(), Profile, Size, &Reason)) {
            WarningMessage("Warning: the ICC profile %s; the sRGB curve is used instead.\n",
                           Reason.c_str());
            if (Light->ToLinear)
                cmsDeleteTransform(Light->ToLinear);
            if (Light->FromLinear)
                cmsDeleteTransform(Light->FromLinear);
            Light->ToLinear = Light->FromLinear = nullptr;
            Light->Curves.clear();
            Light->Name = "the sRGB curve";
        }
    }
    if (!Light->ToLinear && Light->Curves.empty())
        Light->Curves.push_back(SrgbCurve());
    return Light.release();
}

// Pixels a thread converts at the least: a 3 MP colour picture takes some 25 ms on one thread,
// which a restoration in fast mode, itself a fraction of a second, would feel.
constexpr size_t PIXELS_PER_THREAD = 1 << 18;
constexpr int MOST_THREADS = 8;

// Work(Start, End) over the pixels Start..End - 1, in stretches on threads of their own when
// the picture is large; each pixel's result is the same either way. An exception on a thread is
// thrown again here, once all have ended.
template <typename Fn> void ForStretches(size_t Pixels, Fn Work)
{
    const size_t Wanted = std::min<size_t>(Pixels / PIXELS_PER_THREAD,
                                           std::min(MOST_THREADS, VeskAvailableProcessors()));
    if (Wanted < 2) {
        Work((size_t)0, Pixels);
        return;
    }
    const size_t Each = (Pixels + Wanted - 1) / Wanted;
    std::vector<std::exception_ptr> Failed(Wanted);
    std::vector<std::thread> Threads;
    Threads.reserve(Wanted);
    size_t Done = Each; // the calling thread converts the first stretch
    try {
        for (size_t t = 1; t < Wanted; t++, Done += Each)
            Threads.emplace_back([&, t] {
                try {
                    Work(t * Each, std::min(Pixels, (t + 1) * Each));
                } catch (...) {
                    Failed[t] = std::current_exception();
                }
            });
    } catch (...) {
        // No more threads (or no memory to start one): this one converts what none took.
    }
    try {
        Work((size_t)0, std::min(Pixels, Each));
        if (Done < Pixels)
            Work(Done, Pixels);
    } catch (...) {
        Failed[0] = std::current_exception();
    }
    for (std::thread &T : Threads)
        T.join();
    for (const std::exception_ptr &E : Failed)
        if (E)
            std::rethrow_exception(E);
}

// Runs the transform over pixels Begin..End - 1 of the planar picture, a stretch at a time
// through buffers of its own (the planes' distance may exceed what Little CMS's strides count).
void Transform(cmsHTRANSFORM T, float *Planes, size_t Pixels, int NC, size_t Begin, size_t End)
{
    const size_t Stretch = 16384;
    std::vector<float> In(Stretch * (size_t)NC), Out(Stretch * (size_t)NC);
    for (size_t Start = Begin; Start < End; Start += Stretch) {
        const size_t n = std::min(Stretch, End - Start);
        for (int k = 0; k < NC; k++)
            memcpy(In.data() + (size_t)k * n, Planes + (size_t)k * Pixels + Start,
                   n * sizeof(float));
        const cmsUInt32Number Bytes = (cmsUInt32Number)(n * sizeof(float));
        cmsDoTransformLineStride(T, In.data(), Out.data(), (cmsUInt32Number)n, 1, Bytes, Bytes,
                                 Bytes, Bytes);
        for (int k = 0; k < NC; k++)
            memcpy(Planes + (size_t)k * Pixels + Start, Out.data() + (size_t)k * n,
                   n * sizeof(float));
    }
}

bool CheckPlanes(const KelvoLight *Light, const float *Planes, int Width, int Height,
                 int NumChannels)
{
    if (!Light || !Planes || Width < 0 || Height < 0) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT, "No picture or no transfer curve to convert it with.\n");
        return false;
    }
    if (NumChannels != Light->NumChannels) {
        Fail(KELVO_ERROR_INVALID_ARGUMENT,
             "The transfer curve was made for %d channels; the picture has %d.\n",
             Light->NumChannels, NumChannels);
        return false;
    }
    return true;
}

template <bool ToLinear>
int Convert(const KelvoLight *Light, float *Planes, int Width, int Height, int NumChannels)
{
    if (!CheckPlanes(Light, Planes, Width, Height, NumChannels))
        return 0;
    const size_t Pixels = (size_t)Width * (size_t)Height;
    if (Light->ToLinear) {
        cmsHTRANSFORM T = ToLinear ? Light->ToLinear : Light->FromLinear;
        ForStretches(Pixels, [&](size_t Begin, size_t End) {
            Transform(T, Planes, Pixels, NumChannels, Begin, End);
        });
        return 1;
    }
    ForStretches(Pixels, [&](size_t Begin, size_t End) {
        for (int k = 0; k < NumChannels; k++) {
            const Curve &C = *Light->Curves[std::min((size_t)k, Light->Curves.size() - 1)];
            float *Plane = Planes + (size_t)k * Pixels;
            for (size_t i = Begin; i < End; i++)
                Plane[i] = ToLinear ? C.Decode(Plane[i]) : C.Encode(Plane[i]);
        }
    });
    return 1;
}

} // namespace

KelvoLight *KelvoLightCreate(const void *Profile, size_t Size, int NumChannels)
{
    StatusCall Call(KELVO_ERROR_OUT_OF_MEMORY);
    try {
        return Call.End(CreateLight(Profile, Size, NumChannels));
    } catch (...) {
        ReportException();
        return Call.End(nullptr);
    }
}

void KelvoLightFree(KelvoLight *Light)
{
    StatusCall Call;
    delete Light;
}

int KelvoLightDecode(const KelvoLight *Light, float *Planes, int Width, int Height, int NumChannels)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    try {
        return Call.End(Convert<true>(Light, Planes, Width, Height, NumChannels));
    } catch (...) {
        ReportException();
        return Call.End(0);
    }
}

int KelvoLightEncode(const KelvoLight *Light, float *Planes, int Width, int Height, int NumChannels)
{
    StatusCall Call(KELVO_ERROR_INVALID_ARGUMENT);
    try {
        return Call.End(Convert<false>(Light, Planes, Width, Height, NumChannels));
    } catch (...) {
        ReportException();
        return Call.End(0);
    }
}

const char *KelvoLightName(const KelvoLight *Light)
{
    StatusCall Call;
    return Call.End(Light ? Light->Name.c_str() : "");
}

int KelvoLightFromProfile(const KelvoLight *Light)
{
    StatusCall Call;
    return Light && Light->FromProfile ? 1 : 0;
}
