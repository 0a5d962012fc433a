// Transfer curves (light.h): the sRGB curve against its formula, the round trip through every
// 8- and 16-bit code, the curves of real ICC profiles (Ghostscript's, Debian's libgs-common)
// against their tags' formulas, a profile made only of lookup tables, the fallbacks, and the
// program's light:linear on a picture blurred in linear light.
#ifndef KELVO_BIN_PATH
// CTest gives the binary in KELVO_BIN; run by hand, the test finds kelvo on the PATH.
#define KELVO_BIN_PATH "kelvo"
#endif

#include "imageio.h"
#include "kelvo_run.h"
#include "light.h"
#include "messages.h"
#include "metadata.h"
#include "status.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string ProfileDir = "/usr/share/color/icc/ghostscript/";

// IEC 61966-2-1, in double precision, continued as light.h says: point-symmetric below 0, by
// its formula above 1.
double SrgbDecode(double v)
{
    if (v < 0)
        return -SrgbDecode(-v);
    return v < 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The exact inverse of SrgbDecode. The standard's 0.0031308 is its linear joint rounded: the
// segment ends at 0.04045 / 12.92 = 0.00313080495, and the power law starts a hair above that.
double SrgbEncode(double y)
{
    if (y < 0)
        return -SrgbEncode(-y);
    return y < 0.04045 / 12.92 ? 12.92 * y : std::max(1.055 * std::pow(y, 1 / 2.4) - 0.055, 0.04045);
}

// A pure power law, point-symmetric below 0.
double Gamma(double v, double g)
{
    return v < 0 ? -std::pow(-v, g) : std::pow(v, g);
}

std::vector<uint8_t> ReadBytes(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The messages delivered while it lives, and whether each was a warning.
class Messages {
public:
    Messages() { KelvoSetMessageHandler(Collect, this); }
    ~Messages() { KelvoSetMessageHandler(nullptr, nullptr); }
    std::string Text, Warnings;

private:
    static void Collect(const char *Text, void *Context)
    {
        Messages *M = static_cast<Messages *>(Context);
        M->Text += Text;
        if (KelvoMessageIsWarning())
            M->Warnings += Text;
    }
};

struct LightFreer {
    void operator()(KelvoLight *L) const { KelvoLightFree(L); }
};
using LightPtr = std::unique_ptr<KelvoLight, LightFreer>;

LightPtr LightOf(const std::vector<uint8_t> &Profile, int NumChannels)
{
    return LightPtr(KelvoLightCreate(Profile.empty() ? nullptr : Profile.data(), Profile.size(),
                                     NumChannels));
}

// One value through a one-channel picture of 2 x 1 pixels, so that a slip of the index would
// show.
float Decoded(const KelvoLight *L, float v, int NumChannels = 1)
{
    std::vector<float> p((size_t)NumChannels * 2, v);
    EXPECT_EQ(KelvoLightDecode(L, p.data(), 2, 1, NumChannels), 1);
    return p.back();
}

float Encoded(const KelvoLight *L, float y, int NumChannels = 1)
{
    std::vector<float> p((size_t)NumChannels * 2, y);
    EXPECT_EQ(KelvoLightEncode(L, p.data(), 2, 1, NumChannels), 1);
    return p.back();
}

// Units in the last place of v between a and b.
double Ulps(float a, double b)
{
    const float Unit = std::nextafter(std::fabs((float)b), INFINITY) - std::fabs((float)b);
    return std::fabs(a - b) / Unit;
}

// Every 16-bit code (the 8-bit ones among them, k / 255 = 257 k / 65535) as the readers give it.
std::vector<float> AllCodes()
{
    std::vector<float> Codes(65536);
    for (int k = 0; k < 65536; k++)
        Codes[(size_t)k] = (float)k / 65535.0f;
    return Codes;
}

TEST(Light, SrgbCurveFollowsItsFormula)
{
    LightPtr L = LightOf({}, 1);
    ASSERT_TRUE(L);
    EXPECT_EQ(KelvoLightFromProfile(L.get()), 0);
    EXPECT_STREQ(KelvoLightName(L.get()), "the sRGB curve");
    // Codes and values between them, the joint of the linear segment on both sides, the ends,
    // ringing below black and above white.
    const float Stored[] = {0.0f,  1.0f / 255,  0.02f, 0.04045f, 0.0404501f, 0.04046f, 0.2f,
                            0.5f,  128.0f / 255, 0.99f, 1.0f,     1.2f,       3.0f,     -0.01f,
                            -0.5f, -0.04045f,  1e-6f, 1e-30f};
    for (float v : Stored) {
        const double Expected = SrgbDecode(v);
        EXPECT_LE(Ulps(Decoded(L.get(), v), Expected), 1.0) << "decoding " << v;
    }
    const float Linear[] = {0.0f, 1e-9f, 0.001f, 0.0031308f, 0.0031309f, 0.01f, 0.18f, 0.5f,
                            1.0f, 1.5f,  8.0f,   -0.001f,    -0.2f,      -2.0f, 1e-35f};
    for (float y : Linear) {
        const double Expected = SrgbEncode(y);
        EXPECT_LE(Ulps(Encoded(L.get(), y), Expected), 2.0) << "encoding " << y;
    }
    const float Nan = std::nanf("");
    EXPECT_TRUE(std::isnan(Decoded(L.get(), Nan)));
    EXPECT_TRUE(std::isnan(Encoded(L.get(), Nan)));
}

TEST(Light, RoundTripKeepsEveryCodeAndValue)
{
    LightPtr L = LightOf({}, 3);
    ASSERT_TRUE(L);
    // Three planes: the codes, values between the codes over 0..1, and values beyond it.
    const size_t N = 65536;
    std::vector<float> Planes(3 * N);
    const std::vector<float> Codes = AllCodes();
    std::copy(Codes.begin(), Codes.end(), Planes.begin());
    for (size_t i = 0; i < N; i++) {
        Planes[N + i] = (float)((i + 0.37) / N);
        Planes[2 * N + i] = (float)(-1.0 + 3.0 * (double)i / N);
    }
    const std::vector<float> Before = Planes;
    ASSERT_EQ(KelvoLightDecode(L.get(), Planes.data(), 256, 256, 3), 1);
    for (size_t i = 0; i < N; i++)
        ASSERT_LE(Ulps(Planes[i], SrgbDecode(Codes[i])), 1.0) << "code " << i;
    ASSERT_EQ(KelvoLightEncode(L.get(), Planes.data(), 256, 256, 3), 1);
    double Worst = 0;
    for (size_t i = 0; i < 3 * N; i++)
        Worst = std::max(Worst, Before[i] == 0 ? std::fabs(Planes[i]) * 1e30 : Ulps(Planes[i], Before[i]));
    EXPECT_LE(Worst, 4.0);
}

// A picture large enough to be converted on several threads gives every value that strips of it
// small enough for one thread give (and, under ThreadSanitizer, shows the threads apart).
TEST(Light, LargePictureOnThreadsGivesTheValuesOfOneThread)
{
    LightPtr L = LightOf({}, 1);
    ASSERT_TRUE(L);
    const int Width = 1024, Height = 1536, Strip = 128;
    std::vector<float> Whole((size_t)Width * Height);
    for (size_t i = 0; i < Whole.size(); i++)
        Whole[i] = (float)((i * 7919) % 65536) / 65535.0f;
    std::vector<float> Strips = Whole;
    ASSERT_EQ(KelvoLightDecode(L.get(), Whole.data(), Width, Height, 1), 1);
    for (int y = 0; y < Height; y += Strip)
        ASSERT_EQ(KelvoLightDecode(L.get(), Strips.data() + (size_t)y * Width, Width, Strip, 1), 1);
    EXPECT_EQ(Whole, Strips);
    for (size_t i = 0; i < Whole.size(); i++)
        Whole[i] = Strips[i] = Whole[i] * 1.25f - 0.1f; // beyond 0..1 at both ends too
    ASSERT_EQ(KelvoLightEncode(L.get(), Whole.data(), Width, Height, 1), 1);
    for (int y = 0; y < Height; y += Strip)
        ASSERT_EQ(KelvoLightEncode(L.get(), Strips.data() + (size_t)y * Width, Width, Strip, 1), 1);
    EXPECT_EQ(Whole, Strips);
}

struct ProfileCase {
    const char *File;
    int NumChannels;
    double Gamma; // the tag's single gamma; 0 for the sRGB curve sampled in a table
    double Tolerance;
};

// Ghostscript's profiles, whose tags say (read with any ICC reader): a98.icc a single gamma of
// 563/256 in each TRC, rommrgb.icc (ProPhoto) and sgray.icc 461/256 (neither has a linear toe),
// srgb.icc 1024 16-bit samples of the sRGB curve, interpolated linearly.
const ProfileCase Profiles[] = {
    {"a98.icc", 3, 563.0 / 256, 2e-7},
    {"rommrgb.icc", 3, 461.0 / 256, 2e-7},
    {"sgray.icc", 1, 461.0 / 256, 2e-7},
    {"srgb.icc", 3, 0, 2e-5},
};

TEST(Light, ProfileCurvesFollowTheirTags)
{
    for (const ProfileCase &C : Profiles) {
        SCOPED_TRACE(C.File);
        const std::vector<uint8_t> Profile = ReadBytes(ProfileDir + C.File);
        ASSERT_FALSE(Profile.empty()) << "Ghostscript's profiles are missing (Debian: libgs-common)";
        Messages M;
        LightPtr L = LightOf(Profile, C.NumChannels);
        ASSERT_TRUE(L);
        EXPECT_EQ(M.Warnings, "");
        EXPECT_EQ(KelvoLightFromProfile(L.get()), 1);
        EXPECT_NE(std::string(KelvoLightName(L.get())).find("ICC profile"), std::string::npos);
        // Every 8-bit code on every channel, then back.
        const int W = 256;
        std::vector<float> Planes((size_t)W * C.NumChannels);
        for (int k = 0; k < C.NumChannels; k++)
            for (int i = 0; i < W; i++)
                Planes[(size_t)k * W + i] = (float)i / 255.0f;
        ASSERT_EQ(KelvoLightDecode(L.get(), Planes.data(), W, 1, C.NumChannels), 1);
        for (int k = 0; k < C.NumChannels; k++)
            for (int i = 0; i < W; i++) {
                const double v = i / 255.0;
                const double Expected = C.Gamma > 0 ? Gamma(v, C.Gamma) : SrgbDecode(v);
                ASSERT_NEAR(Planes[(size_t)k * W + i], Expected,
                            C.Tolerance * std::max(1.0, Expected * 1e2 * (C.Gamma > 0)))
                    << "code " << i << ", channel " << k;
            }
        ASSERT_EQ(KelvoLightEncode(L.get(), Planes.data(), W, 1, C.NumChannels), 1);
        for (int k = 0; k < C.NumChannels; k++)
            for (int i = 0; i < W; i++)
                ASSERT_NEAR(Planes[(size_t)k * W + i], i / 255.0, 1e-6) << "code " << i;
        // Beyond 0..1 a single gamma goes on by its formula, point-symmetric below 0.
        if (C.Gamma > 0) {
            const int NC = C.NumChannels;
            EXPECT_NEAR(Decoded(L.get(), 1.25f, NC), std::pow(1.25, C.Gamma), 1e-6);
            EXPECT_NEAR(Decoded(L.get(), -0.5f, NC), -std::pow(0.5, C.Gamma), 1e-6);
            EXPECT_NEAR(Encoded(L.get(), 1.5f, NC), std::pow(1.5, 1 / C.Gamma), 1e-6);
            EXPECT_NEAR(Encoded(L.get(), -0.01f, NC), -std::pow(0.01, 1 / C.Gamma), 1e-6);
        }
    }
}

// A version 4 RGB display profile of lookup tables alone: a gamma curve per channel, then a
// matrix to XYZ, and back (with identity curves where the tag's layout wants some); no TRC or
// colorant tags. Little CMS's pipelines hold XYZ divided by
// its largest encodable value, 1 + 32767/32768.
std::vector<uint8_t> LookupTableProfile(double G)
{
    const double Encodable = 1 + 32767.0 / 32768;
    // sRGB's primaries adapted to D50 by Bradford, each row scaled to sum to Little CMS's D50, so
    // that device white is the PCS white.
    double M[9] = {0.4360747, 0.3850649, 0.1430804, 0.2225045, 0.7168786,
                   0.0606169, 0.0139322, 0.0971045, 0.7141733};
    const double White[3] = {cmsD50_XYZ()->X, cmsD50_XYZ()->Y, cmsD50_XYZ()->Z};
    for (int r = 0; r < 3; r++) {
        const double Sum = M[3 * r] + M[3 * r + 1] + M[3 * r + 2];
        for (int c = 0; c < 3; c++)
            M[3 * r + c] *= White[r] / Sum;
    }
    double Forward[9], Inverse[9];
    for (int i = 0; i < 9; i++)
        Forward[i] = M[i] / Encodable;
    // The inverse by cofactors, times the encoding's scale.
    const double Det = M[0] * (M[4] * M[8] - M[5] * M[7]) - M[1] * (M[3] * M[8] - M[5] * M[6]) +
                       M[2] * (M[3] * M[7] - M[4] * M[6]);
    const double Cof[9] = {M[4] * M[8] - M[5] * M[7], M[2] * M[7] - M[1] * M[8], M[1] * M[5] - M[2] * M[4],
                           M[5] * M[6] - M[3] * M[8], M[0] * M[8] - M[2] * M[6], M[2] * M[3] - M[0] * M[5],
                           M[3] * M[7] - M[4] * M[6], M[1] * M[6] - M[0] * M[7], M[0] * M[4] - M[1] * M[3]};
    for (int i = 0; i < 9; i++)
        Inverse[i] = Cof[i] / Det * Encodable;
    cmsHPROFILE P = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(P, 4.3);
    cmsSetDeviceClass(P, cmsSigDisplayClass);
    cmsSetColorSpace(P, cmsSigRgbData);
    cmsSetPCS(P, cmsSigXYZData);
    cmsToneCurve *Up = cmsBuildGamma(nullptr, G), *Down = cmsBuildGamma(nullptr, 1 / G);
    cmsToneCurve *Ups[3] = {Up, Up, Up}, *Downs[3] = {Down, Down, Down};
    cmsPipeline *AToB = cmsPipelineAlloc(nullptr, 3, 3), *BToA = cmsPipelineAlloc(nullptr, 3, 3);
    cmsPipelineInsertStage(AToB, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, Ups));
    cmsPipelineInsertStage(AToB, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 3, Forward, nullptr));
    cmsPipelineInsertStage(AToB, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineInsertStage(BToA, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsPipelineInsertStage(BToA, cmsAT_END, cmsStageAllocMatrix(nullptr, 3, 3, Inverse, nullptr));
    cmsPipelineInsertStage(BToA, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, Downs));
    cmsWriteTag(P, cmsSigAToB0Tag, AToB);
    cmsWriteTag(P, cmsSigBToA0Tag, BToA);
    cmsWriteTag(P, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsMLU *Text = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(Text, "en", "US", "lookup tables");
    cmsWriteTag(P, cmsSigProfileDescriptionTag, Text);
    cmsUInt32Number Size = 0;
    cmsSaveProfileToMem(P, nullptr, &Size);
    std::vector<uint8_t> Bytes(Size);
    cmsSaveProfileToMem(P, Bytes.data(), &Size);
    cmsMLUfree(Text);
    cmsPipelineFree(AToB);
    cmsPipelineFree(BToA);
    cmsFreeToneCurve(Up);
    cmsFreeToneCurve(Down);
    cmsCloseProfile(P);
    return Bytes;
}

TEST(Light, LookupTableProfileGoesToItsOwnPrimariesInLinearLight)
{
    const std::vector<uint8_t> Profile = LookupTableProfile(2.2);
    ASSERT_FALSE(Profile.empty());
    Messages M;
    LightPtr L = LightOf(Profile, 3);
    ASSERT_TRUE(L);
    EXPECT_EQ(M.Warnings, "");
    EXPECT_EQ(KelvoLightFromProfile(L.get()), 1);
    EXPECT_STREQ(KelvoLightName(L.get()), "ICC profile \"lookup tables\" through Little CMS");
    // Colours, not only grays: each channel must come out as its own curve, unmixed.
    const float Pixels[][3] = {{0.2f, 0.5f, 0.9f}, {1, 0, 0}, {0.05f, 0.7f, 0.3f}, {1, 1, 1}};
    const int N = 4;
    std::vector<float> Planes(3 * N);
    for (int i = 0; i < N; i++)
        for (int k = 0; k < 3; k++)
            Planes[(size_t)k * N + i] = Pixels[i][k];
    ASSERT_EQ(KelvoLightDecode(L.get(), Planes.data(), N, 1, 3), 1);
    for (int i = 0; i < N; i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(Planes[(size_t)k * N + i], std::pow(Pixels[i][k], 2.2), 2e-4)
                << "pixel " << i << ", channel " << k;
    ASSERT_EQ(KelvoLightEncode(L.get(), Planes.data(), N, 1, 3), 1);
    for (int i = 0; i < N; i++)
        for (int k = 0; k < 3; k++)
            EXPECT_NEAR(Planes[(size_t)k * N + i], Pixels[i][k], 2e-4);
}

TEST(Light, ProfilesThatCannotServeGiveSrgbWithAWarning)
{
    const std::vector<uint8_t> A98 = ReadBytes(ProfileDir + "a98.icc");
    ASSERT_FALSE(A98.empty()) << "Ghostscript's profiles are missing (Debian: libgs-common)";
    std::vector<uint8_t> Garbage(600);
    for (size_t i = 0; i < Garbage.size(); i++)
        Garbage[i] = (uint8_t)(i * 37 + 11);
    const struct {
        const char *What;
        std::vector<uint8_t> Bytes;
        int NumChannels;
        const char *Reason;
    } Cases[] = {
        {"Lab", ReadBytes(ProfileDir + "lab.icc"), 3, "is for Lab"},
        {"CMYK", ReadBytes(ProfileDir + "default_cmyk.icc"), 3, "is for CMYK"},
        {"gray for colour", ReadBytes(ProfileDir + "sgray.icc"), 3, "is for gray"},
        {"RGB for two channels", A98, 2, "is for RGB"},
        {"garbage", Garbage, 3, "cannot be read"},
        {"cut short", std::vector<uint8_t>(A98.begin(), A98.begin() + 200), 3, "cannot be read"},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.What);
        ASSERT_FALSE(C.Bytes.empty());
        Messages M;
        LightPtr L = LightOf(C.Bytes, C.NumChannels);
        ASSERT_TRUE(L);
        EXPECT_EQ(M.Text, M.Warnings);
        EXPECT_EQ(M.Warnings.rfind("Warning: the ICC profile ", 0), 0u) << M.Warnings;
        EXPECT_NE(M.Warnings.find(C.Reason), std::string::npos) << M.Warnings;
        EXPECT_NE(M.Warnings.find("the sRGB curve is used instead"), std::string::npos);
        EXPECT_EQ(KelvoLightFromProfile(L.get()), 0);
        EXPECT_STREQ(KelvoLightName(L.get()), "the sRGB curve");
        std::vector<float> Planes((size_t)C.NumChannels * 2, 0.5f);
        ASSERT_EQ(KelvoLightDecode(L.get(), Planes.data(), 2, 1, C.NumChannels), 1);
        for (float v : Planes)
            EXPECT_LE(Ulps(v, SrgbDecode(0.5f)), 1.0);
    }
}

TEST(Light, ArgumentsAreChecked)
{
    Messages M;
    EXPECT_EQ(KelvoLightCreate(nullptr, 0, 0), nullptr);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(KelvoLightCreate(nullptr, 0, 17), nullptr);
    LightPtr L = LightOf({}, 3);
    ASSERT_TRUE(L);
    float p[6] = {};
    M.Text.clear();
    EXPECT_EQ(KelvoLightDecode(L.get(), p, 2, 1, 1), 0);
    EXPECT_EQ(KelvoGetStatus(), KELVO_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(M.Text.find("made for 3 channels"), std::string::npos) << M.Text;
    EXPECT_EQ(KelvoLightEncode(nullptr, p, 2, 1, 3), 0);
    EXPECT_EQ(KelvoLightDecode(L.get(), nullptr, 2, 1, 3), 0);
    EXPECT_EQ(KelvoLightDecode(L.get(), p, -1, 1, 3), 0);
    EXPECT_EQ(KelvoLightDecode(L.get(), p, 2, 1, 3), 1);
    EXPECT_EQ(KelvoGetStatus(), KELVO_OK);
    EXPECT_STREQ(KelvoLightName(nullptr), "");
    EXPECT_EQ(KelvoLightFromProfile(nullptr), 0);
    KelvoLightFree(nullptr);
}

// ---------------------------------------------------------------------------------------------
// The program: a scene in linear light, blurred there by a 5 x 5 box (convolved here, the
// borders mirrored as the program models them), encoded with the sRGB curve into a 16-bit PNG.

class LightRun : public KelvoRun {
protected:
    static constexpr int W = 64, H = 48, Box = 2;

    // Bright shapes on a dark ground, in linear light: the edges where encoding bends the blur.
    static std::vector<float> Scene()
    {
        std::vector<float> Out((size_t)W * H * 3);
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    float v = 0.01f + 0.01f * k;
                    if (x >= 10 && x < 30 && y >= 8 && y < 40)
                        v = 0.9f - 0.1f * k;
                    const float dx = x - 46.0f, dy = y - 24.0f;
                    if (dx * dx + dy * dy < 100)
                        v = 0.3f + 0.2f * k;
                    if ((x / 4 + y / 4) % 2 == 0 && x >= 36 && y < 8)
                        v = 1.0f;
                    Out[x + (size_t)W * (y + (size_t)H * k)] = v;
                }
        return Out;
    }

    static int Mirror(int i, int n) { return i < 0 ? -i - 1 : i >= n ? 2 * n - i - 1 : i; }

    static std::vector<float> Blur(const std::vector<float> &In)
    {
        std::vector<float> Out(In.size());
        const double Weight = 1.0 / ((2 * Box + 1) * (2 * Box + 1));
        for (int k = 0; k < 3; k++)
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    double Sum = 0;
                    for (int j = -Box; j <= Box; j++)
                        for (int i = -Box; i <= Box; i++)
                            Sum += In[Mirror(x + i, W) + (size_t)W * (Mirror(y + j, H) + (size_t)H * k)];
                    Out[x + (size_t)W * (y + (size_t)H * k)] = (float)(Sum * Weight);
                }
        return Out;
    }

    static std::vector<float> Encode(std::vector<float> v)
    {
        for (float &x : v)
            x = (float)SrgbEncode(x);
        return v;
    }

    void SetUp() override
    {
        KelvoRun::SetUp();
        std::ofstream K(Path("box.txt"));
        for (int j = 0; j < 2 * Box + 1; j++) {
            for (int i = 0; i < 2 * Box + 1; i++)
                K << (i ? " " : "") << "0.04";
            K << "\n";
        }
    }

    // The root mean square error of an output against the encoded scene, the picture a viewer
    // sees.
    double Error(const std::string &Output, const std::vector<float> &Truth)
    {
        int w = 0, h = 0;
        const std::vector<float> Got = ReadPlanes(Path(Output), &w, &h);
        EXPECT_EQ(w, W);
        EXPECT_EQ(h, H);
        if (Got.size() != Truth.size())
            return INFINITY;
        double Sum = 0;
        for (size_t i = 0; i < Truth.size(); i++)
            Sum += (Got[i] - Truth[i]) * (double)(Got[i] - Truth[i]);
        return std::sqrt(Sum / (double)Truth.size());
    }
};

TEST_F(LightRun, LinearLightRestoresABlurOfLinearLightCloser)
{
    const std::vector<float> Clean = Scene();
    std::vector<float> Observed = Encode(Blur(Clean));
    ASSERT_EQ(WriteImageWithDepth(Observed.data(), W, H, Path("in.png").c_str(),
                                  PIXFMT_FLOAT32 | PIXFMT_PLANAR | PIXFMT_NO_ALPHA, 95, 16), 1);
    const std::vector<float> Truth = Encode(Clean);
    const RunResult Stored = Run({"K:box.txt", "lambda:3000", "depth:16", "quiet", "in.png", "stored.png"});
    ASSERT_EQ(Stored.Status, 0) << Stored.Err;
    const RunResult Linear =
        Run({"K:box.txt", "lambda:3000", "light:linear", "depth:16", "quiet", "in.png", "linear.png"});
    ASSERT_EQ(Linear.Status, 0) << Linear.Err;
    const double StoredError = Error("stored.png", Truth), LinearError = Error("linear.png", Truth);
    // Observed: 0.020 against 0.216 with the stored values, whose model misses the blur at the
    // bright edges and rings there.
    EXPECT_LT(LinearError, 0.5 * StoredError) << "linear " << LinearError << ", stored " << StoredError;

    // light:stored is the default, to the byte.
    const RunResult Default =
        Run({"K:box.txt", "lambda:3000", "light:stored", "depth:16", "quiet", "in.png", "default.png"});
    ASSERT_EQ(Default.Status, 0) << Default.Err;
    EXPECT_EQ(ReadFile(Path("default.png")), ReadFile(Path("stored.png")));
}

TEST_F(LightRun, TheEmbeddedProfilesCurveIsUsed)
{
    const std::vector<uint8_t> Profile = ReadBytes(ProfileDir + "a98.icc");
    ASSERT_FALSE(Profile.empty()) << "Ghostscript's profiles are missing (Debian: libgs-common)";
    const double G = 563.0 / 256;
    auto Encode98 = [G](std::vector<float> v) {
        for (float &x : v)
            x = (float)std::pow(std::max(x, 0.0f), 1 / G);
        return v;
    };
    std::vector<float> Observed = Encode98(Blur(Scene()));
    KelvoMetadata *M = KelvoMetadataCreate();
    ASSERT_TRUE(M);
    ASSERT_EQ(KelvoMetadataSet(M, "icc", Profile.data(), Profile.size()), 1);
    const int Written = WriteImageWithMetadata(Observed.data(), W, H, Path("in.png").c_str(),
                                               PIXFMT_FLOAT32 | PIXFMT_PLANAR | PIXFMT_NO_ALPHA,
                                               95, 16, M);
    KelvoMetadataFree(M);
    ASSERT_EQ(Written, 1);
    const RunResult Linear =
        Run({"K:box.txt", "lambda:3000", "light:linear", "depth:16", "in.png", "linear.png"});
    ASSERT_EQ(Linear.Status, 0) << Linear.Err;
    EXPECT_NE(Linear.Err.find("Restoring in linear light, by the tone curves of ICC profile"),
              std::string::npos) << Linear.Err;
    const RunResult Stored = Run({"K:box.txt", "lambda:3000", "depth:16", "quiet", "in.png", "stored.png"});
    ASSERT_EQ(Stored.Status, 0) << Stored.Err;
    const std::vector<float> Truth = Encode98(Scene());
    const double StoredError = Error("stored.png", Truth), LinearError = Error("linear.png", Truth);
    // Observed: 0.019 against 0.192.
    EXPECT_LT(LinearError, 0.5 * StoredError) << "linear " << LinearError << ", stored " << StoredError;
}

TEST_F(LightRun, FloatFilesAreLinearLightAlready)
{
    const std::vector<float> Clean = Scene();
    std::vector<float> Observed = Blur(Clean);
    ASSERT_EQ(WriteImageWithDepth(Observed.data(), W, H, Path("in.tif").c_str(),
                                  PIXFMT_FLOAT32 | PIXFMT_PLANAR | PIXFMT_NO_ALPHA, 95, 32), 1);
    const RunResult Linear = Run({"K:box.txt", "lambda:3000", "light:linear", "in.tif", "linear.tif"});
    ASSERT_EQ(Linear.Status, 0) << Linear.Err;
    EXPECT_NE(Linear.Err.find("\"in.tif\" is a float file, taken as linear light already."),
              std::string::npos) << Linear.Err;
    const RunResult Stored = Run({"K:box.txt", "lambda:3000", "in.tif", "stored.tif"});
    ASSERT_EQ(Stored.Status, 0) << Stored.Err;
    EXPECT_EQ(ReadFile(Path("linear.tif")), ReadFile(Path("stored.tif")));

    const RunResult Png = Run({"K:box.txt", "lambda:3000", "light:linear", "in.tif", "out.png"});
    ASSERT_EQ(Png.Status, 0) << Png.Err;
    EXPECT_EQ(Png.Err.find("Restoring in linear light"), std::string::npos) << Png.Err;
}

TEST_F(LightRun, OptionValues)
{
    const RunResult Bad = Run({"light:bright", "in.png", "out.png"});
    EXPECT_NE(Bad.Status, 0);
    EXPECT_NE(Bad.Err.find("Unknown light, \"bright\" (stored or linear)."), std::string::npos)
        << Bad.Err;
    WritePicture("in.png", Encode(Blur(Scene())), W, H, 3);
    const RunResult Said = Run({"K:box.txt", "lambda:3000", "light:linear", "in.png", "out.png"});
    ASSERT_EQ(Said.Status, 0) << Said.Err;
    EXPECT_NE(Said.Err.find("Restoring in linear light, by the sRGB curve."), std::string::npos)
        << Said.Err;
}

} // namespace
