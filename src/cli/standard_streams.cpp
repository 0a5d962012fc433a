#include "standard_streams.h"

#include "basic.h"
#include "handles.h"
#include "imageio.h"
#include "outputfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// How the picture's source and destination are named in the readers' and writers' messages,
// which quote a file name: as the user wrote them.
const char StreamName[] = "-";

// Standard output was closed when the program started (GuardStandardDescriptors).
bool OutputWasClosed = false;

// The most bytes a writer makes of one pixel: 4 samples of 8 bits, which LZW (TIFF) may code in
// up to 12 bits each when nothing repeats; every other writer stays below.
constexpr double MaxFileBytesPerPixel = 6;

// Blocks Signal for the lifetime of the object, so that the failure it stands for becomes a
// failed write of its own instead of ending the process: SIGPIPE gives EPIPE (a reader that
// stops early), SIGXFSZ gives EFBIG (the file size limit).
class NoSignal {
public:
    explicit NoSignal(int Signal) : Signal(Signal)
    {
        sigset_t One;
        sigemptyset(&One);
        sigaddset(&One, Signal);
        pthread_sigmask(SIG_BLOCK, &One, &Saved);
    }
    ~NoSignal()
    {
        // A signal raised while it was blocked is pending still; it is taken away before the
        // mask returns, or it would end the process after all.
        sigset_t Pending;
        sigpending(&Pending);
        if (sigismember(&Pending, Signal) && !sigismember(&Saved, Signal)) {
            sigset_t One;
            sigemptyset(&One);
            sigaddset(&One, Signal);
            int Taken;
            sigwait(&One, &Taken);
        }
        pthread_sigmask(SIG_SETMASK, &Saved, nullptr);
    }
    NoSignal(const NoSignal &) = delete;
    NoSignal &operator=(const NoSignal &) = delete;

private:
    const int Signal;
    sigset_t Saved;
};

// Copies what File holds, from its start, to the descriptor. 0 with errno set on failure.
bool CopyToDescriptor(FILE *File, int Fd)
{
    if (fseeko(File, 0, SEEK_SET) != 0)
        return false;
    char Buffer[1 << 16];
    for (;;) {
        const size_t Count = fread(Buffer, 1, sizeof Buffer, File);
        for (size_t Done = 0; Done < Count;) {
            const ssize_t Written = write(Fd, Buffer + Done, Count - Done);
            if (Written < 0 && errno == EINTR)
                continue;
            if (Written <= 0)
                return false;
            Done += (size_t)Written;
        }
        if (Count < sizeof Buffer)
            return !ferror(File);
    }
}

} // namespace

void GuardStandardDescriptors(void)
{
    // In order, so that each open takes the lowest number free, the one closed.
    for (int Fd = STDIN_FILENO; Fd <= STDERR_FILENO; Fd++) {
        if (fcntl(Fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (Fd == STDOUT_FILENO)
            OutputWasClosed = true;
        int Null = open("/dev/null", Fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        // Without /dev/null (a bare chroot) any descriptor holds the number; the root directory
        // takes no writes and gives no bytes.
        if (Null < 0)
            Null = open("/", O_RDONLY | O_DIRECTORY);
        if (Null >= 0 && Null != Fd) {
            dup2(Null, Fd);
            close(Null);
        }
    }
}

int IsStandardStream(const char *Name)
{
    return Name && !strcmp(Name, StreamName);
}

int CheckStandardInput(void)
{
    if (isatty(STDIN_FILENO)) {
        ErrorMessage("Standard input is a terminal; kelvo reads a picture from \"-\" only through "
                     "a pipe or a redirection (< photo.png).\n");
        return 0;
    }
    return 1;
}

int CheckStandardOutput(const char *Type)
{
    if (OutputWasClosed) {
        ErrorMessage("Standard output is closed; kelvo writes a picture to \"-\" only through a "
                     "pipe or a redirection (> restored.png).\n");
        return 0;
    }
    if (!Type) {
        ErrorMessage("Writing to standard output (\"-\") needs the output type: "
                     "type:<bmp|jpg|png|tif>.\n");
        return 0;
    }
    if (isatty(STDOUT_FILENO)) {
        ErrorMessage("Standard output is a terminal; kelvo writes a picture to \"-\" only through "
                     "a pipe or a redirection (> restored.png).\n");
        return 0;
    }
    return 1;
}

int ReadStandardInput(ImageObj *Image, int64_t MaxPixels, KelvoMetadata *Metadata)
{
    *Image = NullImage;
    // An empty input, such as a program in front of kelvo that failed, would otherwise be
    // reported as a picture of an unknown type.
    const int First = getc(stdin);
    if (First == EOF) {
        if (ferror(stdin))
            ErrorMessage("Error reading standard input: %s.\n", strerror(errno));
        else
            ErrorMessage("Standard input is empty; there is no picture to read.\n");
        return 0;
    }
    ungetc(First, stdin);
    return ReadImageObjStreamWithMetadata(Image, stdin, StreamName, MaxPixels, Metadata);
}

int WriteStandardOutput(ImageObj Image, const char *Type, int JpegQuality, int Depth,
                        const KelvoMetadata *Metadata)
{
    // The file in memory counts against a file size limit as much as the output does.
    const NoSignal NoSizeSignal(SIGXFSZ);
    // In memory, a file that can seek (TIFF's writer needs one) and that is thrown away whole if
    // the write fails.
    const int Fd = memfd_create("kelvo-output", MFD_CLOEXEC);
    FilePtr File(Fd >= 0 ? fdopen(Fd, "w+b") : nullptr);
    if (!File) {
        if (Fd >= 0)
            close(Fd);
        ErrorMessage("Unable to write to standard output: %s.\n", strerror(errno));
        return 0;
    }
    if (!WriteImageObjStreamWithMetadata(Image, File.get(), StreamName, Type, JpegQuality, Depth,
                                         Metadata)) {
        // The writer's own message does not say why its bytes did not go.
        const int Error = OutputFileWriteError(Fd);
        if (Error != 0)
            ErrorMessage("Unable to write to standard output: %s.\n", strerror(Error));
        return 0;
    }
    const NoSignal Quiet(SIGPIPE);
    if (!CopyToDescriptor(File.get(), STDOUT_FILENO)) {
        ErrorMessage("Unable to write to standard output: %s.\n", strerror(errno));
        return 0;
    }
    return 1;
}

double StandardOutputBytes(int Width, int Height)
{
    return (double)Width * Height * MaxFileBytesPerPixel;
}
