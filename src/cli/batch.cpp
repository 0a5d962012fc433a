#include "batch.h"

#include "basic.h"
#include "messages.h"
#include "imageio.h"
#include "progress.h"
#include "standard_streams.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The terminal's status line is redrawn at most this often while pictures iterate.
constexpr double StatusInterval = 0.5;

struct Job {
    const char *Input;
    std::string Output;
    std::string Problem; // a reason known before the work why it cannot be done, or empty
};

std::string BaseName(const std::string &Path)
{
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// The directory, then the input's base name with Type's extension in place of its own (a name
// starting with its only dot has none), or with its own when no type is given.
std::string OutputName(const char *Directory, const char *Input, const char *Type)
{
    std::string Dir = Directory;
    while (Dir.size() > 1 && Dir.back() == '/')
        Dir.pop_back();
    std::string Name = BaseName(Input);
    if (Type) {
        const size_t Dot = Name.rfind('.');
        if (Dot != std::string::npos && Dot > 0)
            Name.resize(Dot);
        Name += std::string(".") + Type;
    }
    return (Dir == "/" ? Dir : Dir + "/") + Name;
}

std::vector<Job> MakeJobs(const RunSettings &Settings)
{
    std::vector<Job> Jobs;
    std::map<std::string, const char *> Taken;
    for (int i = 0; i < Settings.FileCount; i++) {
        Job J{Settings.Files[i], OutputName(Settings.OutDir, Settings.Files[i], Settings.Type), ""};
        if (IsStandardStream(J.Input)) {
            J.Problem = "Standard input (\"-\") cannot be part of a batch (outdir:).\n";
        } else {
            const auto Found = Taken.find(J.Output);
            if (Found != Taken.end())
                J.Problem = "\"" + std::string(J.Input) + "\" would be written to \"" + J.Output +
                            "\", the result of \"" + Found->second + "\".\n";
            else
                Taken.emplace(J.Output, J.Input);
        }
        Jobs.push_back(std::move(J));
    }
    return Jobs;
}

// Where the messages of the pictures under way go: each thread that works on a picture collects
// them, so that they are printed together with the picture's line.
thread_local std::string *PictureLog = nullptr;

class Batch;

// One picture's run: what the batch line says of it, and its claim on the memory.
class PictureRun : public RunObserver {
public:
    explicit PictureRun(Batch &Owner_) : Owner(Owner_) {}
    void Claim(double Bytes) override;
    int Plot(int State, int Iter, float Delta) override;
    void LambdaChosen(const VeskAutoResult &Result, bool PriorChosen_) override
    {
        Found = Result;
        HasLambda = true;
        PriorChosen = PriorChosen_;
    }
    void Release();
    // Its iterations, the time it took and what lambda:auto found.
    std::string Summary(double Seconds) const;

    Batch &Owner;
    double Claimed = 0;
    int Iterations = 0;
    bool AtLimit = false;
    bool HasLambda = false, PriorChosen = false;
    VeskAutoResult Found{};
};

class Batch {
public:
    explicit Batch(const RunSettings &Settings);
    ~Batch();
    int Run();

    // Waits until Bytes more fit beside the pictures under way (or none is), and holds them.
    void Claim(double Bytes);
    void Unclaim(double Bytes);
    void Tick();

private:
    static void Capture(const char *Text, void *Context);
    void Work();
    void RunJob(const Job &J, int Threads);
    void Emit(const std::string &Text);
    void ShowStatus(); // with Lock held

    const RunSettings &Settings;
    std::vector<Job> Jobs;
    int Workers = 1, ThreadsEach = -1;
    std::unique_ptr<StatusLine> Line;
    KelvoMessageHandler Previous;
    void *PreviousContext;

    std::atomic<size_t> Next{0};
    std::mutex Lock;
    std::condition_variable MemoryFreed;
    double Available = std::numeric_limits<double>::infinity(), Held = 0;
    int Holders = 0;
    int Done = 0, Failed = 0, UnderWay = 0;
    double Start = 0, LastStatus = 0;
};

void PictureRun::Claim(double Bytes)
{
    Owner.Claim(Bytes);
    Claimed = Bytes;
}

void PictureRun::Release()
{
    if (Claimed > 0)
        Owner.Unclaim(Claimed);
    Claimed = 0;
}

int PictureRun::Plot(int State, int Iter, float)
{
    Iterations = Iter;
    AtLimit = State == 2;
    Owner.Tick();
    return 1;
}

std::string PictureRun::Summary(double Seconds) const
{
    std::string Text = StringPrintf("%d iterations%s, %.1f s", Iterations,
                                    AtLimit ? " (the limit)" : "", Seconds);
    if (HasLambda) {
        std::string Lambda = LambdaText(Found, PriorChosen);
        Lambda.pop_back(); // its line end
        Text += ", " + Lambda;
    }
    return Text;
}

Batch::Batch(const RunSettings &Settings_) : Settings(Settings_), Jobs(MakeJobs(Settings_))
{
    // Exact mode runs one restoration at a time in a process. In fast mode the pictures share
    // the threads: as many at once as there are threads, each on its share, since a picture's
    // read and write run on one thread, and a restoration on few threads uses them better than
    // one on many (bench/README.md, "Batches").
    if (Settings.Engine.Fast) {
        const int Threads = Settings.Engine.Threads > 0 ? Settings.Engine.Threads : VeskAvailableProcessors();
        Workers = std::max(1, std::min<int>(Threads, (int)Jobs.size()));
        ThreadsEach = std::max(1, Threads / Workers);
    }
    double Bytes;
    if (Workers > 1 && AvailableMemoryBytes(&Bytes))
        Available = Bytes;
    if (StderrIsTerminal())
        Line.reset(new StatusLine(StatusLine::Transient));
    KelvoGetMessageHandler(&Previous, &PreviousContext);
    KelvoSetMessageHandler(Capture, this);
}

Batch::~Batch()
{
    KelvoSetMessageHandler(Previous, PreviousContext);
}

void Batch::Capture(const char *Text, void *Context)
{
    if (PictureLog)
        PictureLog->append(Text);
    else {
        Batch *B = static_cast<Batch *>(Context);
        B->Previous(Text, B->PreviousContext);
    }
}

void Batch::Emit(const std::string &Text)
{
    if (Line)
        Line->Print(Text.c_str());
    else
        fputs(Text.c_str(), stderr);
}

void Batch::ShowStatus()
{
    if (!Line)
        return;
    LastStatus = SecondsNow();
    const int Total = (int)Jobs.size();
    std::string Text = StringPrintf("   %d of %d pictures done", Done, Total);
    if (Failed)
        Text += StringPrintf(" (%d failed)", Failed);
    Text += StringPrintf(", %d under way", UnderWay);
    // From the rate at which pictures were done so far.
    if (Done > 0)
        Text += "     " + FormatDuration((LastStatus - Start) / Done * (Total - Done)) + " left";
    Line->Show(Text);
}

void Batch::Tick()
{
    if (!Line)
        return;
    std::lock_guard<std::mutex> Guard(Lock);
    if (SecondsNow() - LastStatus >= StatusInterval)
        ShowStatus();
}

void Batch::Claim(double Bytes)
{
    if (Workers == 1)
        return;
    std::unique_lock<std::mutex> Guard(Lock);
    // What was available when the batch began is shared among the pictures under way; one that
    // does not fit waits for others to end. Alone, it goes on, and the run's own check decides.
    MemoryFreed.wait(Guard, [&] { return Holders == 0 || Held + Bytes <= Available; });
    Held += Bytes;
    Holders++;
}

void Batch::Unclaim(double Bytes)
{
    if (Workers == 1)
        return;
    std::lock_guard<std::mutex> Guard(Lock);
    Held -= Bytes;
    Holders--;
    MemoryFreed.notify_all();
}

void Batch::RunJob(const Job &J, int Threads)
{
    {
        std::lock_guard<std::mutex> Guard(Lock);
        UnderWay++;
        ShowStatus();
    }
    const double Begin = SecondsNow();
    std::string Log;
    PictureRun Run(*this);
    int Status = 1;
    PictureLog = &Log;
    try {
        if (!J.Problem.empty()) {
            ErrorMessage("%s", J.Problem.c_str());
        } else if (!CheckImageOutput(J.Output.c_str())) {
            ErrorMessage("Error writing to \"%s\".\n", J.Output.c_str());
        } else {
            RunSettings One = Settings;
            One.InputFile = J.Input;
            One.OutputFile = J.Output.c_str();
            VeskSetFast(&One.Engine, Threads);
            Status = RestorePicture(One, Run);
        }
    } catch (...) {
        ReportException();
        Status = 1;
    }
    PictureLog = nullptr;
    Run.Release();
    // Quiet leaves out the line of a picture that went well and said nothing.
    std::string Text = Log;
    if (Status != 0)
        Text += std::string(J.Input) + ": failed\n";
    else if (!Settings.Quiet || !Log.empty())
        Text += std::string(J.Input) + ": " + Run.Summary(SecondsNow() - Begin) + "\n";
    std::lock_guard<std::mutex> Guard(Lock);
    UnderWay--;
    Done++;
    Failed += Status != 0;
    if (!Text.empty())
        Emit(Text);
    ShowStatus();
}

void Batch::Work()
{
    for (size_t i = Next++; i < Jobs.size(); i = Next++)
        RunJob(Jobs[i], ThreadsEach);
}

int Batch::Run()
{
    Start = SecondsNow();
    std::vector<std::thread> Helpers;
    try {
        for (int i = 1; i < Workers; i++)
            Helpers.emplace_back([this] { Work(); });
    } catch (...) {
        // Fewer threads than planned: the pictures are shared among those there are.
    }
    Work();
    for (std::thread &T : Helpers)
        T.join();
    if (Line)
        Line->Clear();
    const int Total = (int)Jobs.size();
    const char *Noun = Total == 1 ? "picture" : "pictures";
    if (Failed == 0)
        Emit(StringPrintf("%d %s restored.\n", Total, Noun));
    else
        Emit(StringPrintf("%d of %d %s restored; %d failed.\n", Total - Failed, Total, Noun, Failed));
    return Failed == 0 ? 0 : 1;
}

} // namespace

int CheckOutputDirectory(const char *Directory)
{
    // A file made and removed again tells what no look at the modes can: a read-only file
    // system, an ACL, a directory of another user that root may not write over NFS.
    std::string Probe = std::string(Directory) + "/.kelvo-check-XXXXXX";
    const int Fd = mkstemp(&Probe[0]);
    if (Fd < 0) {
        ErrorMessage("Unable to write to directory \"%s\": %s.\n", Directory, strerror(errno));
        return 0;
    }
    close(Fd);
    unlink(Probe.c_str());
    return 1;
}

int RunBatch(const RunSettings &Settings)
{
    Batch B(Settings);
    return B.Run();
}
