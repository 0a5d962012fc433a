#include "vesk_wisdom.h"

#include "temp_files.h"
#include "vesk_fftw.h"

#include <gtest/gtest.h>

#include <fftw3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Gives an environment variable a value (null: removes it) until the object goes, then restores
// what was there.
class ScopedEnv {
public:
    ScopedEnv(const char *Name, const char *Value) : Name_(Name)
    {
        if (const char *Old = getenv(Name)) {
            Had_ = true;
            Old_ = Old;
        }
        Set(Value);
    }
    ~ScopedEnv()
    {
        if (Had_)
            setenv(Name_.c_str(), Old_.c_str(), 1);
        else
            unsetenv(Name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

    void Set(const char *Value)
    {
        if (Value)
            setenv(Name_.c_str(), Value, 1);
        else
            unsetenv(Name_.c_str());
    }

private:
    std::string Name_, Old_;
    bool Had_ = false;
};

// Runs in Dir until the object goes, so that a relative path would land where it can be seen.
class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const std::string &Dir) : Previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(Dir);
    }
    ~ScopedCurrentDir() { std::filesystem::current_path(Previous_); }
    ScopedCurrentDir(const ScopedCurrentDir &) = delete;
    ScopedCurrentDir &operator=(const ScopedCurrentDir &) = delete;

private:
    std::filesystem::path Previous_;
};

struct FftwFree {
    void operator()(void *Block) const { fftwf_free(Block); }
};

// Plans an N x N real-to-complex transform the way fast mode plans (under the planner lock, one
// thread per plan); true when a plan came out.
bool Plan(int N, unsigned Flags)
{
    std::unique_ptr<float, FftwFree> In(fftwf_alloc_real((size_t)N * N));
    std::unique_ptr<fftwf_complex, FftwFree> Out(fftwf_alloc_complex((size_t)N * (N / 2 + 1)));
    PlanPtr P(MakePlan(1, [&] { return fftwf_plan_dft_r2c_2d(N, N, In.get(), Out.get(), Flags); }));
    return P != nullptr;
}

bool Measure(int N)
{
    return Plan(N, FFTW_MEASURE);
}

// FFTW_WISDOM_ONLY makes a plan only from wisdom already there, measured at least this hard.
bool Known(int N)
{
    return Plan(N, FFTW_MEASURE | FFTW_WISDOM_ONLY);
}

void Forget()
{
    std::lock_guard<std::mutex> Guard(PlannerLock());
    fftwf_forget_wisdom();
}

std::string Exported()
{
    std::lock_guard<std::mutex> Guard(PlannerLock());
    char *Text = fftwf_export_wisdom_to_string();
    std::string Copy = Text ? Text : "";
    free(Text);
    return Copy;
}

std::string ReadAll(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &Path, const std::string &Bytes)
{
    std::ofstream Out(Path, std::ios::binary);
    Out.write(Bytes.data(), (std::streamsize)Bytes.size());
    EXPECT_TRUE(Out.good()) << Path;
}

// Neither group nor others may touch the user's cache.
bool PrivateTo(const std::string &Path, bool Directory)
{
    struct stat St;
    if (stat(Path.c_str(), &St) != 0)
        return false;
    return (Directory ? S_ISDIR(St.st_mode) : S_ISREG(St.st_mode)) && (St.st_mode & 077) == 0;
}

// Every test brackets a restoration, as fast mode does; the end of it returns FFTW to its initial
// state, wisdom and all, so no test sees another's. The cache is the scratch directory; HOME points
// into it as well, so that nothing can reach the real user's cache.
class Wisdom : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Dir.Path().empty());
        FftwRestorationBegin();
        ASSERT_TRUE(FftwThreadsReady());
    }
    void TearDown() override { FftwRestorationEnd(); }

    std::string CacheDir() const { return Dir.Path() + "/kelvo"; }
    std::string CacheFile() const { return Dir.Path() + "/kelvo/fftwf-wisdom"; }

    TempDir Dir;
    ScopedEnv Xdg{"XDG_CACHE_HOME", Dir.Path().c_str()};
    ScopedEnv Home{"HOME", (Dir.Path() + "/home").c_str()};
};

TEST_F(Wisdom, SavedWisdomPlansTheNextRun)
{
    ASSERT_TRUE(Measure(16));
    CaptureStderr();
    const int Saved = WisdomSave();
    Forget();
    const bool KnownAfterForget = Known(16);
    const int Loaded = WisdomLoad();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Saved, 1);
    EXPECT_FALSE(KnownAfterForget);
    EXPECT_EQ(Loaded, 1);
    EXPECT_TRUE(Known(16));
    EXPECT_TRUE(PrivateTo(CacheDir(), true));
    EXPECT_TRUE(PrivateTo(CacheFile(), false));
    EXPECT_EQ(DirectoryEntries(CacheDir()), std::set<std::string>{"fftwf-wisdom"});
}

TEST_F(Wisdom, SaveKeepsWhatAnotherRunSaved)
{
    ASSERT_TRUE(Measure(16));
    ASSERT_EQ(WisdomSave(), 1);
    Forget();
    ASSERT_TRUE(Measure(12));
    ASSERT_EQ(WisdomSave(), 1);
    Forget();
    ASSERT_EQ(WisdomLoad(), 1);
    EXPECT_TRUE(Known(16));
    EXPECT_TRUE(Known(12));
}

TEST_F(Wisdom, MissingFileIsSilent)
{
    CaptureStderr();
    const int Loaded = WisdomLoad();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Loaded, 0);
    EXPECT_FALSE(std::filesystem::exists(CacheDir()));
}

// Each file is refused with one warning and imports nothing, neither on loading nor when a save
// merges it; the planner keeps the wisdom it had. A save replaces what can be replaced.
TEST_F(Wisdom, BadFileIsIgnoredAndLeavesThePlannerAsItWas)
{
    ASSERT_TRUE(Measure(16));
    const std::string Valid = Exported();
    ASSERT_NE(Valid.find("\n  ("), std::string::npos) << "no entries in:\n" << Valid;
    ASSERT_EQ(Valid.compare(Valid.size() - 2, 2, ")\n"), 0) << Valid;
    const std::string Header = Valid.substr(0, Valid.find('\n'));
    const std::string Body = Valid.substr(Header.size());
    Forget();
    ASSERT_TRUE(Measure(12));

    std::string Random(4096, '\0');
    std::mt19937 Rng(99);
    for (char &C : Random)
        C = (char)(Rng() & 0xff);
    std::string OtherSignature = Header;
    const size_t Digit = OtherSignature.find("#x") + 2;
    OtherSignature[Digit] = OtherSignature[Digit] == '0' ? '1' : '0';
    std::string Double = Valid;
    for (size_t At; (At = Double.find("fftwf_")) != std::string::npos;)
        Double.replace(At, 6, "fftw_");

    struct Case {
        const char *Name;
        std::function<void(const std::string &Path)> Make;
        bool Replaceable; // by a rename
    };
    auto Text = [](std::string Bytes) {
        return [Bytes](const std::string &Path) { WriteFile(Path, Bytes); };
    };
    auto MakeDirectory = [](const std::string &Path) { std::filesystem::create_directory(Path); };
    auto MakeFifo = [](const std::string &Path) { ASSERT_EQ(mkfifo(Path.c_str(), 0600), 0); };
    const std::string UnknownSolver =
        "  (fftwf_no_such_solver 0 #x11bdd #x11bdd #x0 #x1 #x2 #x3 #x4)\n)\n";
    const Case Cases[] = {
        {"empty", Text(""), true},
        {"random bytes", Text(Random), true},
        {"truncated", Text(Valid.substr(0, Valid.size() / 2)), true},
        // Entries for 16 x 16 come before the one FFTW cannot read.
        {"unknown solver", Text(Valid.substr(0, Valid.size() - 2) + UnknownSolver), true},
        {"two files run together", Text(Valid + Valid), true},
        {"double precision", Text(Double), true},
        {"other version", Text("(fftw-3.0.0" + Valid.substr(Valid.find(' '))), true},
        {"other solvers", Text(OtherSignature + Body), true},
        {"directory", MakeDirectory, false},
        {"fifo", MakeFifo, true},
        // Valid wisdom but for the padding, which FFTW would skip.
        {"oversized", Text(Valid + std::string(WisdomMaxBytes, ' ')), true},
    };
    const std::string Warning = "Warning: ignoring the FFTW wisdom in \"" + CacheFile() + "\": ";
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        std::filesystem::remove_all(CacheDir());
        std::filesystem::create_directory(CacheDir());
        C.Make(CacheFile());

        CaptureStderr();
        const int Loaded = WisdomLoad();
        const std::string Said = GetCapturedStderr();
        EXPECT_EQ(Loaded, 0);
        EXPECT_EQ(Said.compare(0, Warning.size(), Warning), 0) << Said;
        EXPECT_EQ(std::count(Said.begin(), Said.end(), '\n'), 1) << Said;
        EXPECT_EQ(Said.compare(Said.size() - 2, 2, ".\n"), 0) << Said;
        EXPECT_TRUE(Known(12));
        EXPECT_FALSE(Known(16));

        CaptureStderr();
        const int Saved = WisdomSave();
        const std::string SaveSaid = GetCapturedStderr();
        if (C.Replaceable) {
            EXPECT_EQ(Saved, 1);
            EXPECT_EQ(SaveSaid, "");
            Forget();
            EXPECT_EQ(WisdomLoad(), 1);
        } else {
            EXPECT_EQ(Saved, 0);
            const std::string CannotSave =
                "Warning: the FFTW wisdom cannot be saved in \"" + CacheFile() + "\": ";
            EXPECT_EQ(SaveSaid.compare(0, CannotSave.size(), CannotSave), 0) << SaveSaid;
            EXPECT_EQ(std::count(SaveSaid.begin(), SaveSaid.end(), '\n'), 1) << SaveSaid;
            EXPECT_EQ(DirectoryEntries(CacheDir()), std::set<std::string>{"fftwf-wisdom"});
        }
        EXPECT_TRUE(Known(12));
        EXPECT_FALSE(Known(16));
    }
}

// Two savers, a plain reader and a loader at once: the readers find whole wisdom every time, and
// the savers leave no file of their own behind.
TEST_F(Wisdom, ConcurrentSavesNeverShowATornFile)
{
    ASSERT_TRUE(Measure(16));
    ASSERT_EQ(WisdomSave(), 1);
    const int SavesEach = 25;
    std::atomic<int> Saved{0}, Loaded{0}, Refused{0}, Reads{0}, Torn{0}, WritersLeft{2};
    auto Writer = [&] {
        for (int i = 0; i < SavesEach; i++)
            Saved += WisdomSave();
        WritersLeft--;
    };
    // Plain reads, many and quick, see a torn file even where the loader's checks might not.
    auto RawReader = [&] {
        do {
            const std::string Bytes = ReadAll(CacheFile());
            Reads++;
            const bool Whole = Bytes.size() >= 8 && Bytes.compare(0, 6, "(fftw-") == 0 &&
                               Bytes.compare(Bytes.size() - 2, 2, ")\n") == 0;
            if (!Whole)
                Torn++;
        } while (WritersLeft.load() > 0);
    };
    // One load for every save seen: a loader always at the planner lock would starve the savers.
    auto Loader = [&] {
        for (int Seen = 0; WritersLeft.load() > 0;) {
            const int Now = Saved.load();
            if (Now == Seen) {
                std::this_thread::yield();
                continue;
            }
            Seen = Now;
            if (WisdomLoad() == 1)
                Loaded++;
            else
                Refused++;
        }
    };
    CaptureStderr();
    {
        std::thread A(Writer), B(Writer), R(RawReader), L(Loader);
        A.join();
        B.join();
        R.join();
        L.join();
    }
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Saved.load(), 2 * SavesEach);
    EXPECT_GT(Loaded.load(), 0);
    EXPECT_GT(Reads.load(), 0);
    EXPECT_EQ(Refused.load(), 0);
    EXPECT_EQ(Torn.load(), 0);
    EXPECT_EQ(DirectoryEntries(CacheDir()), std::set<std::string>{"fftwf-wisdom"});
    Forget();
    EXPECT_EQ(WisdomLoad(), 1);
    EXPECT_TRUE(Known(16));
}

// FFTW refuses wisdom written under other solvers, and whether its threads are started before it
// first makes its planner changes the solvers. A run whose first FFTW call is a wisdom call still
// gets the planner fast mode plans with, the one the fixture makes.
TEST_F(Wisdom, WisdomCallFirstInARunGetsFastModesPlanner)
{
    // FFTW back to its initial state, threads not started, as at the start of a run; the
    // fixture's restoration stays open.
    auto NewRun = [] {
        FftwRestorationEnd();
        FftwRestorationBegin();
    };
    ASSERT_TRUE(Measure(16));
    ASSERT_EQ(WisdomSave(), 1);

    NewRun();
    CaptureStderr();
    const int Loaded = WisdomLoad();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Loaded, 1);
    EXPECT_TRUE(Known(16));

    // A save that comes first keeps what is on disk.
    NewRun();
    CaptureStderr();
    const int Saved = WisdomSave();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Saved, 1);
    NewRun();
    ASSERT_TRUE(FftwThreadsReady());
    EXPECT_EQ(WisdomLoad(), 1);
    EXPECT_TRUE(Known(16));
}

TEST_F(Wisdom, FileNameFollowsTheXdgRules)
{
    const std::string Abs = Dir.Path() + "/xdg", AbsSlash = Abs + "/";
    const std::string HomeDir = Dir.Path() + "/home";
    struct Case {
        const char *Xdg, *Home;
        std::string Expected;
    };
    const Case Cases[] = {
        {Abs.c_str(), HomeDir.c_str(), Abs + "/kelvo/fftwf-wisdom"},
        {AbsSlash.c_str(), HomeDir.c_str(), Abs + "/kelvo/fftwf-wisdom"},
        {"relative/cache", HomeDir.c_str(), HomeDir + "/.cache/kelvo/fftwf-wisdom"},
        {"", HomeDir.c_str(), HomeDir + "/.cache/kelvo/fftwf-wisdom"},
        {nullptr, HomeDir.c_str(), HomeDir + "/.cache/kelvo/fftwf-wisdom"},
        {"relative/cache", "relative/home", ""},
        {nullptr, nullptr, ""},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(std::string("XDG_CACHE_HOME=") + (C.Xdg ? C.Xdg : "(unset)") + " HOME=" +
                     (C.Home ? C.Home : "(unset)"));
        Xdg.Set(C.Xdg);
        Home.Set(C.Home);
        EXPECT_EQ(WisdomFileName(), C.Expected);
    }
}

TEST_F(Wisdom, RelativeXdgCacheHomeFallsBackToHome)
{
    ScopedCurrentDir InDir(Dir.Path());
    const std::string HomeDir = Dir.Path() + "/home";
    ASSERT_TRUE(std::filesystem::create_directory(HomeDir));
    Xdg.Set("cache");
    Home.Set(HomeDir.c_str());
    ASSERT_TRUE(Measure(16));
    CaptureStderr();
    const int Saved = WisdomSave();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Saved, 1);
    EXPECT_TRUE(PrivateTo(HomeDir + "/.cache", true));
    EXPECT_TRUE(PrivateTo(HomeDir + "/.cache/kelvo", true));
    EXPECT_TRUE(PrivateTo(HomeDir + "/.cache/kelvo/fftwf-wisdom", false));
    EXPECT_EQ(DirectoryEntries(Dir.Path()), std::set<std::string>{"home"});
    Forget();
    EXPECT_EQ(WisdomLoad(), 1);
    EXPECT_TRUE(Known(16));
}

TEST_F(Wisdom, NoCacheIsNoFailure)
{
    ScopedCurrentDir InDir(Dir.Path());
    Xdg.Set(nullptr);
    Home.Set(nullptr);
    ASSERT_TRUE(Measure(16));
    CaptureStderr();
    const int Saved = WisdomSave();
    const int Loaded = WisdomLoad();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(Saved, 0);
    EXPECT_EQ(Loaded, 0);
    EXPECT_TRUE(DirectoryEntries(Dir.Path()).empty());
    EXPECT_TRUE(Known(16));
}

} // namespace
