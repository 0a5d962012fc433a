#include "outputfile.h"

#include "basic.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace {

// Temporary files being written, for the signal handler. The names live in static storage so
// that a handler running on any thread never reads freed memory; a slot's name is only read while
// its state says it is live.
constexpr int MAX_LIVE_FILES = 16;
enum { SLOT_FREE = 0, SLOT_CLAIMED = 1, SLOT_LIVE = 2 };
std::atomic<int> SlotState[MAX_LIVE_FILES];
char SlotName[MAX_LIVE_FILES][PATH_MAX];

const int CleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction PreviousAction[3];
std::atomic<bool> HandlersInstalled{false};

// Symbolic links followed at most this often, as the kernel does for a path.
constexpr int MAX_LINK_DEPTH = 40;
// A temporary name keeps this much of the target's name, so that it stays within NAME_MAX.
constexpr size_t MAX_BASE_IN_TEMP = 200;

void RemoveLiveFiles(int Signal)
{
    const int SavedErrno = errno;
    for (int i = 0; i < MAX_LIVE_FILES; i++)
        if (SlotState[i].load() == SLOT_LIVE)
            unlink(SlotName[i]);
    for (int k = 0; k < 3; k++)
        if (CleanupSignals[k] == Signal)
            sigaction(Signal, &PreviousAction[k], nullptr);
    errno = SavedErrno;
    // Delivered again once this handler returns, now to the previous handler or the default.
    raise(Signal);
}

// Blocks the cleanup signals for the lifetime of the object, so that creating a temporary file and
// entering it in the list (or leaving the list and renaming) is one step for the handler.
class SignalBlock {
public:
    SignalBlock()
    {
        sigset_t Set;
        sigemptyset(&Set);
        for (int Signal : CleanupSignals)
            sigaddset(&Set, Signal);
        pthread_sigmask(SIG_BLOCK, &Set, &Saved);
    }
    ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &Saved, nullptr); }
    SignalBlock(const SignalBlock &) = delete;
    SignalBlock &operator=(const SignalBlock &) = delete;

private:
    sigset_t Saved;
};

int ClaimSlot(const std::string &Name)
{
    if (Name.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < MAX_LIVE_FILES; i++) {
        int Expected = SLOT_FREE;
        if (SlotState[i].compare_exchange_strong(Expected, SLOT_CLAIMED)) {
            memcpy(SlotName[i], Name.c_str(), Name.size() + 1);
            return i;
        }
    }
    return -1;
}

std::string DirectoryOf(const std::string &Path)
{
    const size_t Slash = Path.rfind('/');
    if (Slash == std::string::npos)
        return ".";
    return Slash == 0 ? "/" : Path.substr(0, Slash);
}

std::string BaseOf(const std::string &Path)
{
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// Follows symbolic links from Name to the file they finally name, which need not exist. 0 when the
// chain does not end or a link cannot be read.
bool ResolveTarget(const char *Name, std::string *Target)
{
    std::string Path = Name;
    for (int Depth = 0; Depth <= MAX_LINK_DEPTH; Depth++) {
        struct stat St;
        if (lstat(Path.c_str(), &St) != 0 || !S_ISLNK(St.st_mode)) {
            *Target = Path;
            return true;
        }
        std::string Link(St.st_size > 0 ? (size_t)St.st_size + 1 : PATH_MAX, '\0');
        const ssize_t Length = readlink(Path.c_str(), &Link[0], Link.size());
        if (Length < 0 || (size_t)Length >= Link.size())
            return false;
        Link.resize((size_t)Length);
        Path = (Link[0] == '/' || Path.find('/') == std::string::npos) ? Link
                                                                     : DirectoryOf(Path) + "/" + Link;
    }
    errno = ELOOP;
    return false;
}

uint64_t RandomBits()
{
    uint64_t Bits;
    if (getrandom(&Bits, sizeof Bits, GRND_NONBLOCK) == (ssize_t)sizeof Bits)
        return Bits;
    static std::atomic<uint64_t> Counter{0};
    return ((uint64_t)getpid() << 32) ^ (uint64_t)time(nullptr) ^ (Counter++ * 0x9E3779B97F4A7C15ull);
}

// Creates a file no one else can be using in Target's directory (hidden, named after Target),
// enters it in the signal list and returns its descriptor, or -1.
int CreateTemporary(const std::string &Target, std::string *TempName, int *Slot)
{
    static const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string Prefix =
        DirectoryOf(Target) + "/." + BaseOf(Target).substr(0, MAX_BASE_IN_TEMP) + ".kelvo-";
    for (int Attempt = 0; Attempt < 100; Attempt++) {
        uint64_t Bits = RandomBits();
        std::string Name = Prefix;
        for (int i = 0; i < 8; i++, Bits /= 62)
            Name += Letters[Bits % 62];
        SignalBlock Blocked;
        const int Claimed = ClaimSlot(Name);
        // 0666: the kernel takes the umask off, as for a file fopen creates.
        const int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (Fd >= 0) {
            if (Claimed >= 0)
                SlotState[Claimed].store(SLOT_LIVE);
            // A swap cannot throw with the file already made.
            TempName->swap(Name);
            *Slot = Claimed;
            return Fd;
        }
        if (Claimed >= 0)
            SlotState[Claimed].store(SLOT_FREE);
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

void ReleaseSlot(int Slot)
{
    if (Slot >= 0)
        SlotState[Slot].store(SLOT_FREE);
}

char *CopyText(const std::string &Text)
{
    char *Copy = static_cast<char *>(malloc(Text.size() + 1));
    if (Copy)
        memcpy(Copy, Text.c_str(), Text.size() + 1);
    else
        SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
    return Copy;
}

void Clear(OutputFile *Out)
{
    free(Out->Target);
    free(Out->TempName);
    *Out = {nullptr, nullptr, nullptr, -1};
}

// An existing output that this user may not write stays protected, as it would be from fopen.
bool MayReplace(const std::string &Target, bool *Exists, struct stat *St)
{
    *Exists = stat(Target.c_str(), St) == 0;
    if (!*Exists)
        return errno == ENOENT;
    if (S_ISDIR(St->st_mode))
        return false;
    return access(Target.c_str(), W_OK) == 0;
}

// Makes the rename itself durable; a directory that cannot be synced (some file systems) is no
// reason to call a complete write failed.
void SyncDirectory(const std::string &Directory)
{
    const int Fd = open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd >= 0) {
        fsync(Fd);
        close(Fd);
    }
}

// A device or FIFO cannot be replaced by a rename; it is written like any stream.
void OpenInPlace(OutputFile *Out, const std::string &Target)
{
    Out->Target = CopyText(Target);
    Out->Stream = Out->Target ? fopen(Out->Target, "wb") : nullptr;
    if (!Out->Stream)
        Clear(Out);
}

// Old: the file being replaced, whose owner and mode the new one takes; null for a new output.
void OpenTemporary(OutputFile *Out, const std::string &Target, const struct stat *Old)
{
    std::string TempName;
    const int Fd = CreateTemporary(Target, &TempName, &Out->Slot);
    if (Fd < 0)
        return;
    if (Old) {
        // Only a privileged user may give a file away; where that fails the mode still carries
        // over.
        if (fchown(Fd, Old->st_uid, Old->st_gid) != 0)
            errno = 0;
        fchmod(Fd, Old->st_mode & 07777);
    }
    Out->Target = CopyText(Target);
    Out->TempName = CopyText(TempName);
    Out->Stream = Out->Target && Out->TempName ? fdopen(Fd, "wb") : nullptr;
    if (!Out->Stream) {
        close(Fd);
        unlink(TempName.c_str());
        ReleaseSlot(Out->Slot);
        Clear(Out);
    }
}

} // namespace

int OutputFileOpen(OutputFile *Out, const char *FileName)
{
    *Out = {nullptr, nullptr, nullptr, -1};
    // The names are strings until the file is made, after which nothing throws: without memory
    // for them nothing has been made yet.
    try {
        std::string Target;
        bool Exists = false;
        struct stat St;
        if (FileName && ResolveTarget(FileName, &Target) && MayReplace(Target, &Exists, &St)) {
            if (Exists && !S_ISREG(St.st_mode))
                OpenInPlace(Out, Target);
            else
                OpenTemporary(Out, Target, Exists ? &St : nullptr);
        }
    } catch (const std::bad_alloc &) {
        SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
        Clear(Out);
    }
    if (!Out->Stream) {
        Fail(KELVO_ERROR_IO, "Unable to write to file \"%s\".\n", FileName ? FileName : "");
        return 0;
    }
    return 1;
}

int OutputFileCommit(OutputFile *Out)
{
    if (!Out->Stream) {
        SetStatus(KELVO_ERROR_IO);
        Clear(Out);
        return 0;
    }
    bool Ok = fflush(Out->Stream) == 0 && !ferror(Out->Stream);
    if (Out->TempName) {
        const int SyncError = Ok && fsync(fileno(Out->Stream)) != 0 ? errno : 0;
        Ok = Ok && SyncError == 0;
        if (fclose(Out->Stream) != 0)
            Ok = false;
        Out->Stream = nullptr;
        if (Ok) {
            SignalBlock Blocked;
            Ok = rename(Out->TempName, Out->Target) == 0;
            if (Ok)
                ReleaseSlot(Out->Slot);
        }
        if (Ok) {
            // Without memory for the directory's name the new file stands, only not yet synced.
            try {
                SyncDirectory(DirectoryOf(Out->Target));
            } catch (const std::bad_alloc &) {
            }
        } else {
            Fail(KELVO_ERROR_IO, "Unable to replace \"%s\": %s.\n", Out->Target, strerror(errno));
            unlink(Out->TempName);
            ReleaseSlot(Out->Slot);
        }
    } else {
        if (fclose(Out->Stream) != 0)
            Ok = false;
        Out->Stream = nullptr;
        // Written in place (a device, a FIFO): no message of its own, the caller's says it failed.
        if (!Ok)
            SetStatus(KELVO_ERROR_IO);
    }
    Clear(Out);
    return Ok ? 1 : 0;
}

void OutputFileAbort(OutputFile *Out)
{
    if (Out->Stream)
        fclose(Out->Stream);
    Out->Stream = nullptr;
    if (Out->TempName)
        unlink(Out->TempName);
    ReleaseSlot(Out->Slot);
    Clear(Out);
}

int OutputFileCheck(const char *FileName)
{
    bool Ok = false;
    try {
        std::string Target;
        bool Exists = false;
        struct stat St;
        Ok = FileName && ResolveTarget(FileName, &Target) && MayReplace(Target, &Exists, &St);
        if (Ok && !(Exists && !S_ISREG(St.st_mode))) {
            std::string TempName;
            int Slot = -1;
            const int Fd = CreateTemporary(Target, &TempName, &Slot);
            Ok = Fd >= 0;
            if (Ok) {
                close(Fd);
                unlink(TempName.c_str());
                ReleaseSlot(Slot);
            }
        }
    } catch (const std::bad_alloc &) {
        SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
        Ok = false;
    }
    if (!Ok)
        Fail(KELVO_ERROR_IO, "Unable to write to file \"%s\".\n", FileName ? FileName : "");
    return Ok ? 1 : 0;
}

void OutputFileRemoveOnSignals(void)
{
    if (HandlersInstalled.exchange(true))
        return;
    for (int k = 0; k < 3; k++) {
        struct sigaction Action;
        memset(&Action, 0, sizeof Action);
        Action.sa_handler = RemoveLiveFiles;
        sigemptyset(&Action.sa_mask);
        // A signal the process was told to ignore (nohup) stays ignored.
        if (sigaction(CleanupSignals[k], nullptr, &PreviousAction[k]) == 0 &&
            PreviousAction[k].sa_handler != SIG_IGN)
            sigaction(CleanupSignals[k], &Action, nullptr);
    }
}
