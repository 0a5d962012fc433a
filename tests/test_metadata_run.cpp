// What the program keeps of its input's metadata in its output: the record it reads goes into the
// file it writes, as far as the output's format holds it, FITS outputs gain HISTORY cards of the
// run, and metadata:none writes none of it.
#ifndef KELVO_BIN_PATH
// CTest gives the binary in KELVO_BIN; run by hand, the test finds kelvo on the PATH.
#define KELVO_BIN_PATH "kelvo"
#endif

#include "metadata.h"
#include "version.h"

#include "kelvo_run.h"

#include <map>
#include <memory>

namespace {

struct RecordFreer {
    void operator()(KelvoMetadata *M) const { KelvoMetadataFree(M); }
};
using Record = std::unique_ptr<KelvoMetadata, RecordFreer>;
using Entries = std::map<std::string, std::string>;

Record MakeRecord(const Entries &From)
{
    Record R(KelvoMetadataCreate());
    for (const auto &E : From)
        EXPECT_EQ(KelvoMetadataSet(R.get(), E.first.c_str(), E.second.data(), E.second.size()), 1);
    return R;
}

// Every entry of the file's record but the type of its samples, which says nothing kept.
Entries Read(const std::string &File)
{
    Record R(KelvoMetadataCreate());
    int W = 0, H = 0;
    void *Pixels = ReadImageWithMetadata(&W, &H, File.c_str(), PIXFMT_FLOAT32, 0, R.get());
    EXPECT_NE(Pixels, nullptr) << File;
    free(Pixels);
    Entries Out;
    for (int i = 0; i < KelvoMetadataCount(R.get()); i++) {
        const char *Key;
        const uint8_t *Data;
        size_t Size;
        KelvoMetadataEntry(R.get(), i, &Key, &Data, &Size);
        if (std::string(Key) != "sample")
            Out[Key] = std::string(reinterpret_cast<const char *>(Data), Size);
    }
    return Out;
}

// Exif as a little-endian TIFF structure: IFD0 with Make "Cam" and Orientation 6, no IFD1.
std::string ExifBlob()
{
    const unsigned char Bytes[] = {
        'I', 'I', 42, 0, 8, 0, 0, 0,                  // header, IFD0 at 8
        2, 0,                                         // two entries
        0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'C', 'a', 'm', 0, // Make, ASCII, 4, inline
        0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,       // Orientation, SHORT, 1, 6
        0, 0, 0, 0,                                   // no next IFD
    };
    return std::string(reinterpret_cast<const char *>(Bytes), sizeof Bytes);
}

// The keys and value sizes, for a failure's message: the values are binary.
std::string Summary(const Entries &E)
{
    std::string Out;
    for (const auto &Entry : E)
        Out += Entry.first + " (" + std::to_string(Entry.second.size()) + " bytes) ";
    return Out;
}

std::string Card(const std::string &Text)
{
    std::string C = Text;
    C.resize(80, ' ');
    return C;
}

class MetadataRun : public KelvoRun {
protected:
    void WriteInput(const std::string &Name, const Entries &Kept)
    {
        const std::vector<float> Planes = Picture(40, 30, 3);
        const Record R = MakeRecord(Kept);
        ASSERT_EQ(WriteImageWithMetadata(const_cast<float *>(Planes.data()), 40, 30, Path(Name).c_str(),
                                         PIXFMT_FLOAT32 | PIXFMT_PLANAR | PIXFMT_NO_ALPHA, 95, 0, R.get()),
                  1);
    }
};

// The record goes from a PNG input into PNG and JPEG outputs, each with what it holds: PNG every
// kind written here, JPEG all but PNG's texts.
TEST_F(MetadataRun, KeptFromInputToOutput)
{
    const std::string Profile = ReadFile("/usr/share/color/icc/ghostscript/srgb.icc");
    if (Profile.empty())
        GTEST_SKIP() << "Ghostscript's ICC profiles (libgs-common) are not installed";
    const Entries Kept = {{"icc", Profile},
                          {"exif", ExifBlob()},
                          {"xmp", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>"},
                          {"text:Title", "Harbour at dawn"},
                          {"resolution", "11811 11811 m"}}; // PNG's unit; 300 per inch
    WriteInput("in.png", Kept);
    ASSERT_TRUE(Read(Path("in.png")) == Kept) << Summary(Read(Path("in.png")));

    struct Case {
        std::vector<std::string> Options;
        const char *Output;
        Entries Expected;
    };
    // JPEG's density is whole pixels per inch or cm, TIFF's per cm or inch: the closer unit.
    Entries InJpeg = Kept;
    InJpeg.erase("text:Title");
    InJpeg["resolution"] = "300 300 inch";
    const Case Cases[] = {
        {{}, "out.png", Kept},
        {{}, "out.jpg", InJpeg},
        {{"metadata:keep"}, "out.tif", {{"icc", Profile}, {"xmp", Kept.at("xmp")}, {"resolution", "118.11 118.11 cm"}}},
        {{"metadata:none"}, "none.png", {}},
        {{"metadata:none"}, "none.jpg", {}},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Output);
        std::vector<std::string> Args = {"K:disk:1", "lambda:300"};
        Args.insert(Args.end(), C.Options.begin(), C.Options.end());
        Args.push_back("in.png");
        Args.push_back(C.Output);
        const RunResult R = RunWords("", Args);
        ASSERT_EQ(R.Status, 0) << R.Err;
        Entries Got = Read(Path(C.Output));
        if (std::string(C.Output) == "out.tif") {
            // TIFF keeps the Exif's orientation as its own tag, and no Exif here.
            EXPECT_EQ(Got.count("exif"), 0u);
            Got.erase("orientation");
            Got.erase("exif");
        }
        EXPECT_TRUE(Got == C.Expected) << Summary(Got) << "instead of " << Summary(C.Expected)
                                       << (Got.count("resolution") ? Got["resolution"] : "");
    }
}

// A FITS output keeps the input's cards and says what the run did in HISTORY cards after them.
TEST_F(MetadataRun, FitsOutputsGainHistory)
{
    const std::string Cards = Card("OBJECT  = 'M51     '") + Card("EXPTIME =                 30.0");
    WriteInput("in.fits", {{"fits", Cards}});
    ASSERT_EQ(Run({"K:disk:1", "lambda:300", "in.fits", "out.fits"}).Status, 0);
    const std::string History =
        Card(std::string("HISTORY kelvo ") + KelvoVersion() + ": K:disk:1 lambda 300 noise gaussian prior tv");
    EXPECT_EQ(Read(Path("out.fits")), (Entries{{"fits", Cards + History}}));

    WriteInput("in.png", {});
    ASSERT_EQ(Run({"K:gaussian:1", "lambda:200", "noise:laplace", "prior:tgv", "in.png", "out2.fits"}).Status, 0);
    EXPECT_EQ(Read(Path("out2.fits")),
              (Entries{{"fits", Card(std::string("HISTORY kelvo ") + KelvoVersion() +
                                     ": K:gaussian:1 lambda 200 noise laplace prior tgv tgv:2,1")}}));
    // Without the record the writer's own cards alone: none of the input's, no HISTORY.
    ASSERT_EQ(Run({"K:disk:1", "lambda:300", "metadata:none", "in.fits", "none.fits"}).Status, 0);
    const std::string None = Read(Path("none.fits"))["fits"];
    EXPECT_EQ(None.find("OBJECT"), std::string::npos);
    EXPECT_EQ(None.find("HISTORY"), std::string::npos);
}

} // namespace
