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

// Temporary files being written, for the signal handler: a list that only grows, of entries that
// are reused but never freed, so that a handler running on any thread at any moment walks memory
// that stays valid, and as many files as are written at once (one per thread of a batch, or
// more) all have one. A writer marks its entry live once the file is made (not before: the name
// may be another's until O_EXCL has made it this writer's); the handler takes a live entry for
// itself before it reads the name, so that no writer can reuse the entry under it, and leaves it
// taken: the process is ending.
struct LiveFile {
    std::atomic<int> State;
    LiveFile *Next; // set before the entry joins the list, never changed after
    char Name[PATH_MAX];
};

namespace {

enum { ENTRY_FREE = 0, ENTRY_CLAIMED = 1, ENTRY_LIVE = 2, ENTRY_REMOVED = 3 };
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<LiveFile *>::is_always_lock_free,
              "the signal handler may use only lock-free atomics");
std::atomic<LiveFile *> LiveFiles{nullptr};
// Raised by the handler before it walks the list. A writer that made its file looks at it after
// marking the entry live: the operations being sequentially consistent, either the handler finds
// the entry live or the writer finds the flag, so no file made while the process ends is missed.
std::atomic<bool> Ending{false};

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
    Ending.store(true);
    for (LiveFile *F = LiveFiles.load(); F; F = F->Next) {
        int Expected = ENTRY_LIVE;
        if (F->State.compare_exchange_strong(Expected, ENTRY_REMOVED))
            unlink(F->Name);
    }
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

// An entry of the list holding Name, not yet live: a free one, or a new one when all are in use.
// Null with errno set when the name cannot be held (the system would refuse it too) or there is no
// memory for a new entry: a temporary file the handler does not know of is not made at all.
LiveFile *ClaimEntry(const std::string &Name)
{
    if (Name.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    LiveFile *Entry = nullptr;
    for (LiveFile *F = LiveFiles.load(); F && !Entry; F = F->Next) {
        int Expected = ENTRY_FREE;
        if (F->State.compare_exchange_strong(Expected, ENTRY_CLAIMED))
            Entry = F;
    }
    if (!Entry) {
        // From malloc, as the names of the record are: an entry lives as long as the process.
        void *Memory = malloc(sizeof(LiveFile));
        if (!Memory) {
            SetStatus(KELVO_ERROR_OUT_OF_MEMORY);
            errno = ENOMEM;
            return nullptr;
        }
        Entry = new (Memory) LiveFile();
        Entry->State.store(ENTRY_CLAIMED);
        Entry->Next = LiveFiles.load();
        while (!LiveFiles.compare_exchange_weak(Entry->Next, Entry)) {
        }
    }
    memcpy(Entry->Name, Name.c_str(), Name.size() + 1);
    return Entry;
}

// Gives the entry back for reuse, unless a signal handler has taken it (the process is then
// ending, and the entry stays taken).
void ReleaseEntry(LiveFile *Entry)
{
    if (!Entry)
        return;
    int Expected = ENTRY_LIVE;
    if (!Entry->State.compare_exchange_strong(Expected, ENTRY_FREE) && Expected == ENTRY_CLAIMED)
        Entry->State.store(ENTRY_FREE);
}

// A write past the file size limit (ulimit -f) raises SIGXFSZ, whose default ends the process
// without a word and leaves the temporary file behind. While a thread has an output open the
// signal is blocked there, so that the write fails with EFBIG and is reported like any other.
// Outputs may be open several at once on one thread: the first opened blocks, the last closed
// unblocks.
thread_local int OpenOutputs = 0;
thread_local bool SizeSignalWasBlocked = false;

void HoldSizeSignal(OutputFile *Out)
{
    sigset_t Set, Before;
    sigemptyset(&Set);
    sigaddset(&Set, SIGXFSZ);
    if (OpenOutputs == 0) {
        pthread_sigmask(SIG_BLOCK, &Set, &Before);
        SizeSignalWasBlocked = sigismember(&Before, SIGXFSZ) == 1;
    }
    OpenOutputs++;
    Out->HoldsSizeSignal = 1;
}

void ReleaseSizeSignal(OutputFile *Out)
{
    // A record closed on another thread than its own finds nothing held there.
    if (!Out->HoldsSizeSignal || OpenOutputs == 0)
        return;
    Out->HoldsSizeSignal = 0;
    if (--OpenOutputs > 0 || SizeSignalWasBlocked)
        return;
    const int SavedErrno = errno;
    sigset_t Set, Pending;
    sigemptyset(&Set);
    sigaddset(&Set, SIGXFSZ);
    // A SIGXFSZ raised while it was blocked is pending still; it is taken away before the mask
    // returns, or it would end the process after all.
    if (sigpending(&Pending) == 0 && sigismember(&Pending, SIGXFSZ) == 1) {
        const struct timespec Now = {0, 0};
        sigtimedwait(&Set, nullptr, &Now);
    }
    pthread_sigmask(SIG_UNBLOCK, &Set, nullptr);
    errno = SavedErrno;
}

} // namespace

int OutputFileWriteError(int Fd)
{
    static const char Zeros[1 << 16] = {};
    struct stat St;
    if (fstat(Fd, &St) != 0)
        return errno;
    for (size_t Done = 0; Done < sizeof Zeros;) {
        const off_t At = St.st_size + (off_t)Done;
        const ssize_t Written = pwrite(Fd, Zeros + Done, sizeof Zeros - Done, At);
        if (Written < 0 && errno == EINTR)
            continue;
        if (Written < 0)
            return errno;
        if (Written == 0)
            return EIO;
        Done += (size_t)Written;
    }
    return 0;
}

namespace {

// The reason for a write to Out that failed before (the stream's error flag is set, or the
// codec said so): for a temporary file the trial write's, else Seen, the errno the failure left.
// 0 when nothing shows that a write failed.
int EarlierWriteError(const OutputFile *Out, int Seen)
{
    if (Out->TempName) {
        const int Trial = OutputFileWriteError(fileno(Out->Stream));
        if (Trial != 0)
            return Trial;
    }
    if (!ferror(Out->Stream))
        return 0;
    return Seen != 0 ? Seen : EIO;
}

void ReportWriteError(const OutputFile *Out, int Error)
{
    Fail(KELVO_ERROR_IO, "Unable to write to file \"%s\": %s.\n", Out->Target, strerror(Error));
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
int CreateTemporary(const std::string &Target, std::string *TempName, LiveFile **Entry)
{
    static const char Letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string Prefix =
        DirectoryOf(Target) + "/." + BaseOf(Target).substr(0, MAX_BASE_IN_TEMP) + ".kelvo-";
    for (int Attempt = 0; Attempt < 100; Attempt++) {
        uint64_t Bits = RandomBits();
        std::string Name = Prefix;
        for (int i = 0; i < 8; i++, Bits /= 62)
            Name += Letters[Bits % 62];
        // The handler cannot run on this thread between the file's creation and its entry;
        // another thread's is seen to below.
        SignalBlock Blocked;
        LiveFile *Claimed = ClaimEntry(Name);
        if (!Claimed)
            return -1;
        // 0666: the kernel takes the umask off, as for a file fopen creates.
        const int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (Fd < 0) {
            const int OpenError = errno;
            ReleaseEntry(Claimed);
            if (OpenError != EEXIST) {
                errno = OpenError;
                return -1;
            }
            continue;
        }
        Claimed->State.store(ENTRY_LIVE);
        if (Ending.load()) {
            // A handler on another thread may have passed the entry before it was live: the
            // process is ending, and the file must not outlive it.
            close(Fd);
            unlink(Name.c_str());
            errno = EINTR;
            return -1;
        }
        // A swap cannot throw with the file already made.
        TempName->swap(Name);
        *Entry = Claimed;
        return Fd;
    }
    return -1;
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
    *Out = {nullptr, nullptr, nullptr, nullptr, 0};
}

// The end of a record that was opened: the thread's writing state and the memory go.
void Finish(OutputFile *Out)
{
    ReleaseSizeSignal(Out);
    Clear(Out);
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
    const int Fd = CreateTemporary(Target, &TempName, &Out->Entry);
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
        ReleaseEntry(Out->Entry);
        Clear(Out);
    }
}

} // namespace

int OutputFileOpen(OutputFile *Out, const char *FileName)
{
    *Out = {nullptr, nullptr, nullptr, nullptr, 0};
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
    HoldSizeSignal(Out);
    return 1;
}

int OutputFileCommit(OutputFile *Out)
{
    if (!Out->Stream) {
        SetStatus(KELVO_ERROR_IO);
        Finish(Out);
        return 0;
    }
    const int Seen = errno;
    // The reason of the first step that fails, taken before anything else can change errno; 0
    // while all goes well.
    int Error = fflush(Out->Stream) != 0 ? (errno != 0 ? errno : EIO) : 0;
    if (Error == 0 && ferror(Out->Stream))
        Error = EarlierWriteError(Out, Seen);
    int RenameError = 0;
    if (Out->TempName) {
        if (Error == 0 && fsync(fileno(Out->Stream)) != 0)
            Error = errno;
        if (fclose(Out->Stream) != 0 && Error == 0)
            Error = errno;
        Out->Stream = nullptr;
        if (Error == 0) {
            SignalBlock Blocked;
            if (rename(Out->TempName, Out->Target) == 0)
                ReleaseEntry(Out->Entry);
            else
                RenameError = errno;
        }
        if (Error != 0)
            ReportWriteError(Out, Error);
        else if (RenameError != 0)
            Fail(KELVO_ERROR_IO, "Unable to replace \"%s\": %s.\n", Out->Target,
                 strerror(RenameError));
        if (Error != 0 || RenameError != 0) {
            unlink(Out->TempName);
            ReleaseEntry(Out->Entry);
        } else {
            // Without memory for the directory's name the new file stands, only not yet synced.
            try {
                SyncDirectory(DirectoryOf(Out->Target));
            } catch (const std::bad_alloc &) {
            }
        }
    } else {
        // Written in place (a device, a FIFO): the bytes that did not go are the failure.
        if (fclose(Out->Stream) != 0 && Error == 0)
            Error = errno;
        Out->Stream = nullptr;
        if (Error != 0)
            ReportWriteError(Out, Error);
    }
    Finish(Out);
    return Error == 0 && RenameError == 0 ? 1 : 0;
}

void OutputFileAbort(OutputFile *Out)
{
    const int Seen = errno;
    if (Out->Stream) {
        // A codec gives up on a write that failed with a message of its own, which does not say
        // why.
        const int Error = EarlierWriteError(Out, Seen);
        if (Error != 0)
            ReportWriteError(Out, Error);
        fclose(Out->Stream);
    }
    Out->Stream = nullptr;
    if (Out->TempName)
        unlink(Out->TempName);
    ReleaseEntry(Out->Entry);
    Finish(Out);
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
            LiveFile *Entry = nullptr;
            const int Fd = CreateTemporary(Target, &TempName, &Entry);
            Ok = Fd >= 0;
            if (Ok) {
                close(Fd);
                unlink(TempName.c_str());
                ReleaseEntry(Entry);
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
