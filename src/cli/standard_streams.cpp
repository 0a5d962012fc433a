#include "standard_streams.h"

#include "basic.h"
#include "handles.h"
#include "imageio.h"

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

// The most bytes a writer makes of one pixel: 4 samples of 8 bits, which LZW (TIFF) may code in
// up to 12 bits each when nothing repeats; every other writer stays below.
constexpr double MaxFileBytesPerPixel = 6;

// Makes SIGPIPE give EPIPE for the lifetime of the object, so that a reader that stops early
// makes a failed write of its own instead of ending the process.
class NoPipeSignal {
public:
    NoPipeSignal()
    {
        sigset_t Pipe;
        sigemptyset(&Pipe);
        sigaddset(&Pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &Pipe, &Saved);
    }
    ~NoPipeSignal()
    {
        // A SIGPIPE raised while it was blocked is pending still; it is taken away before the
        // mask returns, or it would end the process after all.
        sigset_t Pending;
        sigpending(&Pending);
        if (sigismember(&Pending, SIGPIPE) && !sigismember(&Saved, SIGPIPE)) {
            sigset_t Pipe;
            sigemptyset(&Pipe);
            sigaddset(&Pipe, SIGPIPE);
            int Signal;
            sigwait(&Pipe, &Signal);
        }
        pthread_sigmask(SIG_SETMASK, &Saved, nullptr);
    }
    NoPipeSignal(const NoPipeSignal &) = delete;
    NoPipeSignal &operator=(const NoPipeSignal &) = delete;

private:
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

int ReadStandardInput(ImageObj *Image, int64_t MaxPixels)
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
    return ReadImageObjStream(Image, stdin, StreamName, MaxPixels);
}

int WriteStandardOutput(ImageObj Image, const char *Type, int JpegQuality, int Depth)
{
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
    if (!WriteImageObjStream(Image, File.get(), StreamName, Type, JpegQuality, Depth))
        return 0;
    const NoPipeSignal Quiet;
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
