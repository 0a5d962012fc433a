// The message handler: every failure the library reports reaches the handler a caller installs,
// and nothing reaches stderr while it is installed; the image libraries' own messages included.
#include "messages.h"

#include "imageio.h"
#include "temp_files.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string DataFile(const std::string &Name) { return std::string(KELVO_TEST_DATA) + "/" + Name; }

// Collects the pieces of text it receives, from any thread, and checks that each arrives with the
// context it was installed with.
struct Collector {
    std::mutex Lock;
    std::vector<std::string> Pieces;

    static void Receive(const char *Text, void *Context)
    {
        Collector *Self = static_cast<Collector *>(Context);
        std::lock_guard<std::mutex> Guard(Self->Lock);
        Self->Pieces.push_back(Text);
    }
    std::string All()
    {
        std::lock_guard<std::mutex> Guard(Lock);
        std::string Text;
        for (const std::string &Piece : Pieces)
            Text += Piece;
        return Text;
    }
};

// Installs a collector for the lifetime of the object and captures stderr, which must stay
// silent; restores the previous handler at the end.
class Captured {
public:
    Captured()
    {
        KelvoGetMessageHandler(&SavedHandler, &SavedContext);
        KelvoSetMessageHandler(Collector::Receive, &Messages);
        testing::internal::CaptureStderr();
    }
    ~Captured()
    {
        const std::string Stderr = testing::internal::GetCapturedStderr();
        KelvoSetMessageHandler(SavedHandler, SavedContext);
        EXPECT_EQ(Stderr, "");
    }
    Collector Messages;

private:
    KelvoMessageHandler SavedHandler;
    void *SavedContext;
};

// A 1 x 1 8-bit gray TIFF (little-endian, uncompressed) with one tag that libtiff does not know,
// 65000, which it reads past with a warning.
std::string TiffWithUnknownTag()
{
    std::string T = "II*";
    auto U16 = [&T](unsigned V) { T += (char)(V & 0xFF); T += (char)(V >> 8 & 0xFF); };
    auto U32 = [&](unsigned V) { U16(V & 0xFFFF); U16(V >> 16); };
    T += '\0';
    U32(8);
    const unsigned Entries[][4] = {
        // tag, type (3 SHORT, 4 LONG), count, value
        {256, 3, 1, 1},   {257, 3, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
        {273, 4, 1, 134}, {277, 3, 1, 1}, {278, 3, 1, 1}, {279, 4, 1, 1}, {65000, 3, 1, 7},
    };
    U16(10);
    for (const auto &E : Entries) {
        U16(E[0]);
        U16(E[1]);
        U32(E[2]);
        U32(E[3]);
    }
    U32(0); // no next directory; the pixel follows at 8 + 2 + 10 * 12 + 4 = 134
    T += (char)200;
    return T;
}

TEST(MessageHandler, FailingReadsReachItAndNotStderr)
{
    TempDir Dir;
    ASSERT_FALSE(Dir.Path().empty());
    const std::string Missing = Dir.File("missing.png");
    const std::string Unknown = Dir.Write("notes.txt", "just text");
    const std::string CutPng = Dir.Write("cut.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    const std::string CutJpeg = Dir.Write("cut.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10));
    const std::string CutTiff = Dir.Write("cut.tif", std::string("II*\0\x08\0\0\0\x05\0", 10));
    struct Case {
        std::string File;
        std::vector<std::string> Expected; // the pieces, in order
    };
    const Case Cases[] = {
        {Missing, {"Unable to open file \"" + Missing + "\".\n"}},
        {Unknown,
         {"File \"" + Unknown + "\" is an unrecognized format.",
          "\nSorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS reading is supported.\n"}},
        // libpng's texts for a file that ends inside the first chunk, and for a width beyond the
        // limits the reader sets (MAX_IMAGE_SIZE), which libpng checks with a warning first.
        {CutPng, {"libpng error: Read Error\n", "Failed to read \"" + CutPng + "\".\n"}},
        {DataFile("im_10001x1.png"),
         {"libpng warning: Image width exceeds user limit in IHDR\n", "libpng error: Invalid IHDR data\n",
          "Failed to read \"" + DataFile("im_10001x1.png") + "\".\n"}},
        // libjpeg's warning JWRN_JPEG_EOF, then its error JERR_NO_IMAGE.
        {CutJpeg,
         {"Premature end of JPEG file\n", "JPEG datastream contains no image\n",
          "Failed to read \"" + CutJpeg + "\".\n"}},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.File);
        Captured Capture;
        int Width, Height;
        EXPECT_EQ(ReadImage(&Width, &Height, C.File.c_str(), 0), nullptr);
        EXPECT_EQ(Capture.Messages.Pieces, C.Expected);
    }

    // libtiff's texts vary between its versions; their form is "<module>: <text>.\n", and the
    // reader's own lines follow them.
    Captured Capture;
    int Width, Height;
    EXPECT_EQ(ReadImage(&Width, &Height, CutTiff.c_str(), 0), nullptr);
    const std::vector<std::string> &Pieces = Capture.Messages.Pieces;
    ASSERT_GE(Pieces.size(), 3u);
    for (size_t i = 0; i + 2 < Pieces.size(); i++) {
        EXPECT_NE(Pieces[i].find(": "), std::string::npos) << Pieces[i];
        EXPECT_EQ(Pieces[i].substr(Pieces[i].size() - 2), ".\n") << Pieces[i];
    }
    EXPECT_EQ(Pieces[Pieces.size() - 2], "TIFFOpen failed to open file.\n");
    EXPECT_EQ(Pieces.back(), "Failed to read \"" + CutTiff + "\".\n");
}

TEST(MessageHandler, LibraryWarningsDuringASuccessfulReadReachIt)
{
    TempDir Dir;
    ASSERT_FALSE(Dir.Path().empty());
    const std::string Tiff = Dir.Write("unknown_tag.tif", TiffWithUnknownTag());
    Captured Capture;
    int Width = 0, Height = 0;
    uint8_t *Rgba = (uint8_t *)ReadImage(&Width, &Height, Tiff.c_str(), 0);
    ASSERT_NE(Rgba, nullptr);
    EXPECT_EQ(Width, 1);
    EXPECT_EQ(Height, 1);
    EXPECT_EQ(Rgba[0], 200);
    free(Rgba);
    const std::vector<std::string> &Pieces = Capture.Messages.Pieces;
    // (libtiff reads the directory twice, once to open the file and once to select it.)
    ASSERT_GE(Pieces.size(), 1u);
    for (const std::string &Piece : Pieces) {
        EXPECT_NE(Piece.find(": Warning, "), std::string::npos) << Piece;
        EXPECT_NE(Piece.find("65000"), std::string::npos) << Piece;
        EXPECT_EQ(Piece.substr(Piece.size() - 2), ".\n") << Piece;
    }
}

TEST(MessageHandler, FailingWritesReachIt)
{
    TempDir Dir;
    ASSERT_FALSE(Dir.Path().empty());
    const uint8_t Pixel[4] = {1, 2, 3, 255};
    const std::string Unsupported = Dir.File("out.xyz");
    const std::string NoDirectory = Dir.File("none/out.png");
    struct Case {
        std::string File;
        std::vector<std::string> Expected;
    } Cases[] = {
        {Unsupported,
         {"Failed to write \"" + Unsupported + "\".\n", "Unable to determine format from extension.\n",
          "Sorry, only BMP/JPEG/PNG/TIFF/PGM/PPM/FITS writing is supported.\n"}},
        {NoDirectory, {"Unable to write to file \"" + NoDirectory + "\".\n"}},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.File);
        Captured Capture;
        EXPECT_EQ(WriteImage((void *)Pixel, 1, 1, C.File.c_str(), 0, 85), 0);
        EXPECT_EQ(Capture.Messages.Pieces, C.Expected);
    }
}

// An 8 x 8 gray picture with a little structure, and options without progress lines.
struct Restoration {
    std::vector<float> f = std::vector<float>(64), u = std::vector<float>(64);
    float Kernel[3] = {0.25f, 0.5f, 0.25f};
    VeskOpt Opt = VeskDefaultOpt;
    Restoration()
    {
        for (int i = 0; i < 64; i++)
            f[i] = (float)((i * 37) % 11) / 10.0f;
        u = f;
        VeskSetKernel(&Opt, Kernel, 3, 1);
        VeskSetPlotFun(&Opt, nullptr, nullptr);
    }
    int Run(int Auto)
    {
        return Auto ? TvRestoreAuto(u.data(), f.data(), 8, 8, 1, &Opt, nullptr)
                    : TvRestore(u.data(), f.data(), 8, 8, 1, &Opt);
    }
};

TEST(MessageHandler, FailingRestorationsReachItAndNotStderr)
{
    static const float ZeroSum[3] = {1.0f, 0.0f, -1.0f};
    static const float SmallLambda[4] = {1, 1, 1, 1};
    struct Case {
        const char *Name;
        void (*Spoil)(VeskOpt *);
        int Auto;
        const char *Expected;
    } Cases[] = {
        {"zero-sum kernel", [](VeskOpt *O) { VeskSetKernel(O, ZeroSum, 3, 1); }, 0,
         "Kernel must have a finite, nonzero sum.\n"},
        {"negative lambda", [](VeskOpt *O) { VeskSetLambda(O, -1.0f); }, 0,
         "Parameter lambda must be positive and finite.\n"},
        {"varying lambda of another size", [](VeskOpt *O) { VeskSetVaryingLambda(O, SmallLambda, 2, 2); }, 0,
         "Image is 8x8 but lambda is 2x2.\n"},
        // lambda / gamma1 overflows: the run starts and diverges in its first iteration.
        {"divergence", [](VeskOpt *O) { VeskSetGamma1(O, 1e-38f); VeskSetLambda(O, 1e3f); }, 0,
         "The restoration diverged: the estimate is no longer finite.\n"},
        {"free boundary, zero gamma1",
         [](VeskOpt *O) { VeskSetBoundary(O, "free"); VeskSetGamma1(O, 0.0f); }, 0,
         "Parameter gamma1 must be positive and finite.\n"},
        // The automatic choice warns that so small a picture gives no noise estimate, then
        // restores at the fallback lambda, which fails like TvRestore.
        {"automatic lambda, zero-sum kernel", [](VeskOpt *O) { VeskSetKernel(O, ZeroSum, 3, 1); }, 1,
         "Warning: no noise level can be estimated (the picture is smaller than 16 x 16 pixels); "
         "lambda stays 25.\n"
         "Kernel must have a finite, nonzero sum.\n"},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        Restoration R;
        C.Spoil(&R.Opt);
        Captured Capture;
        EXPECT_EQ(R.Run(C.Auto), 0);
        EXPECT_EQ(Capture.Messages.All(), C.Expected);
    }
}

TEST(MessageHandler, NullRestoresTheDefaultWhichPrintsOnStderr)
{
    Collector Mine;
    KelvoSetMessageHandler(Collector::Receive, &Mine);
    KelvoMessageHandler Handler = nullptr;
    void *Context = nullptr;
    KelvoGetMessageHandler(&Handler, &Context);
    EXPECT_EQ(Handler, Collector::Receive);
    EXPECT_EQ(Context, &Mine);

    KelvoSetMessageHandler(nullptr, &Mine);
    KelvoGetMessageHandler(&Handler, &Context);
    EXPECT_EQ(Handler, KelvoPrintMessage);
    EXPECT_EQ(Context, nullptr);
    KelvoGetMessageHandler(nullptr, nullptr); // either output may be left out

    testing::internal::CaptureStderr();
    Restoration R;
    VeskSetLambda(&R.Opt, 0.0f);
    EXPECT_EQ(R.Run(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Parameter lambda must be positive and finite.\n");
    EXPECT_TRUE(Mine.Pieces.empty());
}

// Reads and restorations that fail on several threads at once while another thread keeps
// switching between two handlers: every message arrives whole, at exactly one of them, with that
// handler's own context.
TEST(MessageHandler, ConcurrentFailuresWhileTheHandlerChanges)
{
    struct Checked : Collector {
        static void ReceiveA(const char *Text, void *Context) { Check(Text, Context, 'A'); }
        static void ReceiveB(const char *Text, void *Context) { Check(Text, Context, 'B'); }
        static void Check(const char *Text, void *Context, char Which)
        {
            Checked *Self = static_cast<Checked *>(Context);
            if (Self->Name != Which)
                Self->ForeignContexts++;
            Receive(Text, Context);
        }
        char Name = 0;
        std::atomic<int> ForeignContexts{0};
    } A, B;
    A.Name = 'A';
    B.Name = 'B';
    KelvoMessageHandler SavedHandler;
    void *SavedContext;
    KelvoGetMessageHandler(&SavedHandler, &SavedContext);
    KelvoSetMessageHandler(Checked::ReceiveA, &A);
    testing::internal::CaptureStderr();

    const int Threads = 4, Rounds = 10;
    std::atomic<bool> Done{false};
    std::thread Switcher([&] {
        for (int i = 0; !Done; i++)
            KelvoSetMessageHandler(i % 2 ? Checked::ReceiveA : Checked::ReceiveB, i % 2 ? (void *)&A : (void *)&B);
    });
    std::vector<std::thread> Workers;
    for (int t = 0; t < Threads; t++)
        Workers.emplace_back([t] {
            const std::string Missing = "/nonexistent-kelvo-dir/" + std::to_string(t) + ".png";
            for (int r = 0; r < Rounds; r++) {
                int Width, Height;
                EXPECT_EQ(ReadImage(&Width, &Height, Missing.c_str(), 0), nullptr);
                Restoration R;
                VeskSetGamma1(&R.Opt, -1.0f);
                EXPECT_EQ(R.Run(0), 0);
            }
        });
    for (std::thread &W : Workers)
        W.join();
    Done = true;
    Switcher.join();
    KelvoSetMessageHandler(SavedHandler, SavedContext);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(A.ForeignContexts + B.ForeignContexts, 0);
    std::vector<std::string> All = A.Pieces;
    All.insert(All.end(), B.Pieces.begin(), B.Pieces.end());
    ASSERT_EQ(All.size(), (size_t)(2 * Threads * Rounds));
    std::vector<int> Reads(Threads, 0);
    int Restorations = 0;
    for (const std::string &Piece : All) {
        if (Piece == "Parameter gamma1 must be positive and finite.\n") {
            Restorations++;
            continue;
        }
        for (int t = 0; t < Threads; t++)
            if (Piece == "Unable to open file \"/nonexistent-kelvo-dir/" + std::to_string(t) + ".png\".\n")
                Reads[t]++;
    }
    EXPECT_EQ(Restorations, Threads * Rounds);
    for (int t = 0; t < Threads; t++)
        EXPECT_EQ(Reads[t], Rounds) << "thread " << t;
}

// A message longer than any fixed buffer arrives whole.
TEST(MessageHandler, LongMessagesArriveWhole)
{
    const std::string Long = "/nonexistent-kelvo-dir/" + std::string(3000, 'x') + ".png";
    Captured Capture;
    int Width, Height;
    EXPECT_EQ(ReadImage(&Width, &Height, Long.c_str(), 0), nullptr);
    EXPECT_EQ(Capture.Messages.All(), "Unable to open file \"" + Long + "\".\n");
}

} // namespace
