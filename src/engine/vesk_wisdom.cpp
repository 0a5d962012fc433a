#include "vesk_wisdom.h"

#include "basic.h"
#include "handles.h"
#include "vesk_fftw.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fftw3.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

const char CacheSubdirectory[] = "kelvo";
const char WisdomBaseName[] = "fftwf-wisdom";

// Wisdom text exported by FFTW, which allocates it with malloc.
using FftwText = MallocPtr<char>;

// An open file descriptor, closed when the object goes.
class Descriptor {
public:
    explicit Descriptor(int Fd) : Fd_(Fd) {}
    ~Descriptor()
    {
        if (Fd_ >= 0)
            close(Fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;

    int Get() const { return Fd_; }
    // Closes now, since close() can be the first to report a failed write-back.
    bool Close()
    {
        const int Fd = Fd_;
        Fd_ = -1;
        return Fd < 0 || close(Fd) == 0;
    }

private:
    int Fd_;
};

// A file removed when the object goes, unless Keep() was called (it has been renamed).
class RemovedUnlessKept {
public:
    explicit RemovedUnlessKept(std::string Name) : Name_(std::move(Name)) {}
    ~RemovedUnlessKept()
    {
        if (!Kept_)
            unlink(Name_.c_str());
    }
    RemovedUnlessKept(const RemovedUnlessKept &) = delete;
    RemovedUnlessKept &operator=(const RemovedUnlessKept &) = delete;

    void Keep() { Kept_ = true; }

private:
    std::string Name_;
    bool Kept_ = false;
};

// Path without trailing slashes; "/" stays.
std::string Trimmed(std::string Path)
{
    while (Path.size() > 1 && Path.back() == '/')
        Path.pop_back();
    return Path;
}

// Name in Directory, which has no trailing slash.
std::string Join(const std::string &Directory, const char *Name)
{
    return (Directory == "/" ? Directory : Directory + "/") + Name;
}

// The directories the wisdom file lives in, outermost first: the cache directory, then kelvo's
// own, the file's. False when the environment names no cache. A relative HOME is treated as no
// HOME: a cache that moves with the working directory is no cache.
bool CacheDirectories(std::vector<std::string> *Directories)
{
    const char *Xdg = getenv("XDG_CACHE_HOME");
    const char *Home = getenv("HOME");
    if (Xdg && Xdg[0] == '/')
        Directories->push_back(Trimmed(Xdg));
    else if (Home && Home[0] == '/')
        Directories->push_back(Join(Trimmed(Home), ".cache"));
    else
        return false;
    Directories->push_back(Join(Directories->back(), CacheSubdirectory));
    return true;
}

std::string Because(const char *What, int Error)
{
    return std::string(What) + " (" + strerror(Error) + ")";
}

enum ReadStatus { READ_OK, READ_MISSING, READ_BAD };

// Reads the whole file into Text; READ_BAD with the reason in Why.
ReadStatus ReadWisdomFile(const std::string &Path, std::string *Text, std::string *Why)
{
    // O_NONBLOCK: a FIFO in the file's place must not hold the run up waiting for a writer.
    Descriptor File(open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (File.Get() < 0) {
        if (errno == ENOENT)
            return READ_MISSING;
        *Why = Because("it cannot be opened", errno);
        return READ_BAD;
    }
    struct stat St;
    if (fstat(File.Get(), &St) != 0) {
        *Why = Because("it cannot be read", errno);
        return READ_BAD;
    }
    const std::string TooLarge =
        "it is larger than " + std::to_string(WisdomMaxBytes >> 20) + " MiB";
    if (!S_ISREG(St.st_mode)) {
        *Why = "it is not a regular file";
        return READ_BAD;
    }
    if ((uint64_t)St.st_size > (uint64_t)WisdomMaxBytes) {
        *Why = TooLarge;
        return READ_BAD;
    }
    Text->clear();
    Text->reserve((size_t)St.st_size);
    // The limit holds for what is read, too: the file may be growing.
    char Buffer[1 << 16];
    for (;;) {
        const ssize_t Got = read(File.Get(), Buffer, sizeof Buffer);
        if (Got < 0 && errno == EINTR)
            continue;
        if (Got < 0) {
            *Why = Because("it cannot be read", errno);
            return READ_BAD;
        }
        if (Got == 0)
            break;
        if ((size_t)Got > WisdomMaxBytes - Text->size()) {
            *Why = TooLarge;
            return READ_BAD;
        }
        Text->append(Buffer, (size_t)Got);
    }
    if (Text->empty()) {
        *Why = "it is empty";
        return READ_BAD;
    }
    return READ_OK;
}

// The first line of the wisdom FFTW exports now: its version and precision, then the signature
// of the planner's configuration. The planner lock must be held.
bool CurrentHeader(std::string *Header)
{
    FftwText Now(fftwf_export_wisdom_to_string());
    if (!Now)
        return false;
    const char *End = strchr(Now.get(), '\n');
    Header->assign(Now.get(), End ? (size_t)(End - Now.get()) : strlen(Now.get()));
    return true;
}

// Why Text cannot be this planner's wisdom, or null when it may be: it must begin with the line
// FFTW itself begins its export with now, and its parentheses must close, once, with nothing but
// white space after. FFTW checks much of this too, but only while importing; a file refused here
// never reaches it, and the warning can tell what is wrong.
const char *Mismatch(const std::string &Text, const std::string &Header)
{
    static const char Damaged[] = "it is truncated or damaged";
    // "(fftw-3.3.10 fftwf_wisdom": another version or precision is not this library's wisdom;
    // the same with another signature is wisdom of a planner with other solvers.
    const std::string Preamble = Header.substr(0, Header.find(" #x"));
    if (Text.compare(0, Preamble.size(), Preamble) != 0 ||
        (Text.size() > Preamble.size() && !isspace((unsigned char)Text[Preamble.size()])))
        return "it is not this FFTW's single-precision wisdom";
    if (Text.find('\n') == std::string::npos)
        return Damaged;
    if (Text.compare(0, Header.size() + 1, Header + "\n") != 0)
        return "it was written by an FFTW set up with other solvers";
    // The text begins with '(', so the depth is 1 or more until the closing parenthesis.
    int Depth = 0;
    size_t i = 0;
    for (; i < Text.size(); i++) {
        if (Text[i] == '\0')
            return Damaged;
        if (Text[i] == '(')
            Depth++;
        else if (Text[i] == ')' && --Depth == 0)
            break;
    }
    if (i == Text.size())
        return Damaged;
    for (i++; i < Text.size(); i++)
        if (!isspace((unsigned char)Text[i]))
            return Damaged;
    return nullptr;
}

// Imports Text if it passes Mismatch. The planner lock must be held. FFTW 3.3 takes back what it
// has read of a file it fails on part way (an unknown solver, a malformed entry), so a refused
// file leaves the planner's wisdom as it was.
bool ImportChecked(const std::string &Text, const char **Why)
{
    std::string Header;
    if (!CurrentHeader(&Header))
        throw std::bad_alloc();
    *Why = Mismatch(Text, Header);
    if (*Why)
        return false;
    if (!fftwf_import_wisdom_from_string(Text.c_str())) {
        *Why = "it is damaged";
        return false;
    }
    return true;
}

bool MakeDirectory(const std::string &Directory, std::string *Why)
{
    if (mkdir(Directory.c_str(), 0700) == 0)
        return true;
    int Error = errno;
    struct stat St;
    if (Error == EEXIST) {
        if (stat(Directory.c_str(), &St) == 0 && S_ISDIR(St.st_mode))
            return true;
        Error = ENOTDIR;
    }
    *Why = Because(("\"" + Directory + "\" cannot be made").c_str(), Error);
    return false;
}

bool WriteAll(int Fd, const char *Data, size_t Size)
{
    while (Size > 0) {
        const ssize_t Put = write(Fd, Data, Size);
        if (Put < 0 && errno == EINTR)
            continue;
        if (Put <= 0)
            return false;
        Data += Put;
        Size -= (size_t)Put;
    }
    return true;
}

// Makes the rename durable; a directory that cannot be synced (some file systems) does not make
// a complete save a failure.
void SyncDirectory(const std::string &Directory)
{
    Descriptor Dir(open(Directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (Dir.Get() >= 0)
        fsync(Dir.Get());
}

// Puts Text in Path's place in one rename, from a file of its own in Directory.
bool WriteReplacing(const std::string &Directory, const std::string &Path, const char *Text,
                    std::string *Why)
{
    // mkostemp creates the file with O_CREAT | O_EXCL and mode 0600: the name is this writer's
    // alone however many runs save at once, and the wisdom is readable by its user only.
    const std::string Template = Directory + "/." + WisdomBaseName + ".XXXXXX";
    std::vector<char> Name(Template.c_str(), Template.c_str() + Template.size() + 1);
    Descriptor File(mkostemp(Name.data(), O_CLOEXEC));
    if (File.Get() < 0) {
        *Why = Because("no file can be made beside it", errno);
        return false;
    }
    RemovedUnlessKept Temporary(Name.data());
    if (!WriteAll(File.Get(), Text, strlen(Text)) || fsync(File.Get()) != 0 || !File.Close()) {
        *Why = Because("the new file cannot be written", errno);
        return false;
    }
    if (rename(Name.data(), Path.c_str()) != 0) {
        *Why = Because("it cannot be replaced", errno);
        return false;
    }
    Temporary.Keep();
    SyncDirectory(Directory);
    return true;
}

int Load(void)
{
    std::vector<std::string> Directories;
    if (!CacheDirectories(&Directories))
        return 0;
    const std::string Path = Join(Directories.back(), WisdomBaseName);
    std::string Text, Why;
    const ReadStatus Status = ReadWisdomFile(Path, &Text, &Why);
    if (Status == READ_MISSING)
        return 0;
    bool Imported = false;
    if (Status == READ_OK) {
        if (!FftwThreadsReady()) {
            Why = "FFTW's threads cannot be started";
        } else {
            const char *Reason = nullptr;
            {
                std::lock_guard<std::mutex> Guard(PlannerLock());
                Imported = ImportChecked(Text, &Reason);
            }
            if (Reason)
                Why = Reason;
        }
    }
    if (!Imported)
        WarningMessage("Warning: ignoring the FFTW wisdom in \"%s\": %s.\n", Path.c_str(),
                     Why.c_str());
    return Imported ? 1 : 0;
}

int Save(const std::string &Path, const std::vector<std::string> &Directories, std::string *Why)
{
    if (!FftwThreadsReady()) {
        *Why = "FFTW's threads cannot be started";
        return 0;
    }
    // What other runs saved since this one loaded is kept. A file that is not valid wisdom is
    // replaced without a word: it is only a cache, and loading it is what reports it.
    std::string OnDisk, Ignored;
    const bool Readable = ReadWisdomFile(Path, &OnDisk, &Ignored) == READ_OK;
    FftwText Merged;
    {
        std::lock_guard<std::mutex> Guard(PlannerLock());
        const char *NotMerged;
        if (Readable)
            ImportChecked(OnDisk, &NotMerged);
        Merged.reset(fftwf_export_wisdom_to_string());
    }
    if (!Merged)
        throw std::bad_alloc();
    for (const std::string &Directory : Directories)
        if (!MakeDirectory(Directory, Why))
            return 0;
    return WriteReplacing(Directories.back(), Path, Merged.get(), Why) ? 1 : 0;
}

} // namespace

std::string WisdomFileName(void)
{
    std::vector<std::string> Directories;
    if (!CacheDirectories(&Directories))
        return std::string();
    return Join(Directories.back(), WisdomBaseName);
}

int WisdomLoad(void)
{
    try {
        return Load();
    } catch (const std::bad_alloc &) {
        WarningMessage("Warning: ignoring the FFTW wisdom: out of memory.\n");
    } catch (const std::system_error &) {
        WarningMessage("Warning: ignoring the FFTW wisdom: the planner cannot be locked.\n");
    }
    return 0;
}

int WisdomSave(void)
{
    try {
        std::vector<std::string> Directories;
        if (!CacheDirectories(&Directories))
            return 0;
        const std::string Path = Join(Directories.back(), WisdomBaseName);
        std::string Why;
        if (Save(Path, Directories, &Why))
            return 1;
        WarningMessage("Warning: the FFTW wisdom cannot be saved in \"%s\": %s.\n", Path.c_str(),
                     Why.c_str());
    } catch (const std::bad_alloc &) {
        WarningMessage("Warning: the FFTW wisdom cannot be saved: out of memory.\n");
    } catch (const std::system_error &) {
        WarningMessage("Warning: the FFTW wisdom cannot be saved: the planner cannot be locked.\n");
    }
    return 0;
}
