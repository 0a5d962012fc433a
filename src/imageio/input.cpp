// How the bytes of an input reach the readers: the limits every reader applies before it
// allocates, and inputs that can be read only once (pipes, FIFOs, devices), which are read into
// memory so that the readers may seek, up to the end of the picture they hold.
#include "internal.h"
#include "picture_end.h"

#include "basic.h"

#include <sys/stat.h>

#include <cstring>

// The caller's cap on the pixels of one picture, for CheckImageSize; ReadImageStream sets it
// through a PixelCapScope for the length of its call.
static thread_local int64_t PixelCap = 0;

PixelCapScope::PixelCapScope(int64_t Cap) : Saved(PixelCap)
{
    PixelCap = Cap > 0 ? Cap : 0;
}

PixelCapScope::~PixelCapScope()
{
    PixelCap = Saved;
}

// A zero side would make a block of no pixels, which no caller can use.
int CheckImageSize(uint64_t Width, uint64_t Height)
{
    if (Width > MAX_IMAGE_SIZE || Height > MAX_IMAGE_SIZE) {
        Fail(KELVO_ERROR_TOO_LARGE, IMAGE_SIZE_LIMIT_MESSAGE, MAX_IMAGE_SIZE);
        return 0;
    }
    if (Width == 0 || Height == 0) {
        Fail(KELVO_ERROR_UNREADABLE_FILE, "Image has zero width or height.\n");
        return 0;
    }
    // Both sides are at most MAX_IMAGE_SIZE here, so the product cannot overflow.
    if (PixelCap > 0 && Width * Height > (uint64_t)PixelCap) {
        Fail(KELVO_ERROR_TOO_LARGE, "Image of %llu x %llu pixels exceeds the limit of %lld pixels.\n",
             (unsigned long long)Width, (unsigned long long)Height, (long long)PixelCap);
        return 0;
    }
    return 1;
}

// Streams whose bytes can be read only once. Some of them accept a seek without going anywhere
// (lseek on /dev/zero succeeds), so the kind of file decides, not a trial seek.
bool IsOneWayStream(FILE *File)
{
    const int Fd = fileno(File);
    struct stat Status;
    if (Fd < 0 || fstat(Fd, &Status) != 0)
        return false;
    return S_ISFIFO(Status.st_mode) || S_ISCHR(Status.st_mode) || S_ISSOCK(Status.st_mode);
}

namespace {

// A stream over a block of memory that it owns and releases when closed.
struct MemoryInput {
    uint8_t *Data;
    size_t Size;
    size_t Position;
};

ssize_t MemoryRead(void *Cookie, char *Buffer, size_t Count)
{
    MemoryInput *M = (MemoryInput *)Cookie;
    if (M->Position >= M->Size)
        return 0;
    const size_t Left = M->Size - M->Position;
    if (Count > Left)
        Count = Left;
    memcpy(Buffer, M->Data + M->Position, Count);
    M->Position += Count;
    return (ssize_t)Count;
}

int MemorySeek(void *Cookie, off64_t *Offset, int Whence)
{
    MemoryInput *M = (MemoryInput *)Cookie;
    const int64_t Base = Whence == SEEK_SET ? 0 : Whence == SEEK_CUR ? (int64_t)M->Position : (int64_t)M->Size;
    // Positions stay below 2^62, so with the offset bounded the same way the sum cannot overflow.
    const int64_t Bound = (int64_t)1 << 62;
    if (*Offset <= -Bound || *Offset >= Bound || Base + *Offset < 0 || Base + *Offset >= Bound)
        return -1;
    M->Position = (size_t)(Base + *Offset);
    *Offset = (off64_t)M->Position;
    return 0;
}

int MemoryClose(void *Cookie)
{
    MemoryInput *M = (MemoryInput *)Cookie;
    free(M->Data);
    free(M);
    return 0;
}

} // namespace

int64_t RemainingBytes(FILE *File)
{
    if (IsOneWayStream(File))
        return -1;
    const off_t Here = ftello(File);
    if (Here < 0 || fseeko(File, 0, SEEK_END) != 0)
        return -1;
    const off_t End = ftello(File);
    if (fseeko(File, Here, SEEK_SET) != 0 || End < Here)
        return -1;
    return (int64_t)(End - Here);
}

namespace {

// fread, but a few bytes at a time byte by byte: the scan of JPEG's entropy-coded data asks for
// two bytes at a time, for which a call of fread costs more than the reading. The caller holds
// the stream's lock.
size_t ReadBytes(FILE *File, uint8_t *To, size_t Count)
{
    if (Count > 16)
        return fread(To, 1, Count, File);
    size_t Got = 0;
    for (int C; Got < Count && (C = getc_unlocked(File)) != EOF; Got++)
        To[Got] = (uint8_t)C;
    return Got;
}

// Holds a stream's lock for the lifetime of the object.
class StreamLock {
public:
    explicit StreamLock(FILE *F) : File(F) { flockfile(File); }
    ~StreamLock() { funlockfile(File); }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
    FILE *File;
};

// ReadToEnd, or with Ends up to the end of the picture it finds: never more bytes than Ends says
// the picture needs at the least, so that a read waits for nothing that is not the picture's.
int ReadInput(FILE *File, const uint8_t *Head, size_t HeadCount, size_t Limit, const char *FileName,
              PictureEnd *Ends, uint8_t **Data, size_t *Size)
{
    *Data = nullptr;
    *Size = 0;
    // Room for all of a file of known length and a byte more, which shows its end without growing
    // the block; a stream of unknown length grows from 64 KiB.
    const int64_t Left = RemainingBytes(File);
    size_t Capacity = (size_t)1 << 16, Count = HeadCount;
    if (Left >= 0 && (uint64_t)Left < Limit - HeadCount)
        Capacity = HeadCount + (size_t)Left + 1;
    if (Capacity < HeadCount + 1)
        Capacity = HeadCount + 1;
    MallocPtr<uint8_t> Block((uint8_t *)MallocWithErrorMessage(Capacity));
    if (!Block)
        return 0;
    if (HeadCount > 0)
        memcpy(Block.get(), Head, HeadCount);
    const StreamLock Locked(File);
    for (;;) {
        const uint64_t Need = Ends ? Ends->Next(Block.get(), Count) : NO_END;
        if (Need <= Count) {
            Count = (size_t)Need;
            break;
        }
        if (Count == Capacity) {
            const size_t Grown = Capacity <= Limit / 2 ? 2 * Capacity : Limit + 1;
            uint8_t *Larger = (uint8_t *)ReallocWithErrorMessage(Block.release(), Grown);
            if (!Larger)
                return 0;
            Block.reset(Larger);
            Capacity = Grown;
        }
        const uint64_t Goal = Need < (uint64_t)Limit + 1 ? Need : (uint64_t)Limit + 1;
        const size_t Room = Capacity - Count;
        const size_t Want = Goal - Count < Room ? (size_t)(Goal - Count) : Room;
        Count += ReadBytes(File, Block.get() + Count, Want);
        if (ferror(File)) {
            Fail(KELVO_ERROR_UNREADABLE_FILE, "Error reading \"%s\".\n", FileName);
            return 0;
        }
        // One byte more than the limit is room enough to tell that there is more.
        if (Count > Limit)
            return -1;
        if (feof(File))
            break;
    }
    *Data = Block.release();
    *Size = Count;
    return 1;
}

} // namespace

int ReadToEnd(FILE *File, const uint8_t *Head, size_t HeadCount, size_t Limit, const char *FileName,
              uint8_t **Data, size_t *Size)
{
    return ReadInput(File, Head, HeadCount, Limit, FileName, nullptr, Data, Size);
}

FILE *BufferInput(FILE *File, const uint8_t *Head, size_t HeadCount, const char *FileName)
{
    const size_t Limit = (size_t)MAX_STREAM_INPUT_BYTES;
    uint8_t *Bytes;
    size_t Size;
    // What follows the picture may be anything (the next file in a pipe): it is left unread.
    PictureEnd Ends;
    const int Read = ReadInput(File, Head, HeadCount, Limit, FileName, &Ends, &Bytes, &Size);
    if (Read < 0)
        Fail(KELVO_ERROR_TOO_LARGE,
             "Input \"%s\" is longer than %lld bytes, the most read from a pipe or device.\n",
                     FileName, (long long)Limit);
    if (Read <= 0)
        return nullptr;
    MallocPtr<uint8_t> Data(Bytes);
    MallocPtr<MemoryInput> Cookie((MemoryInput *)MallocWithErrorMessage(sizeof(MemoryInput)));
    if (!Cookie)
        return nullptr;
    *Cookie = {Data.get(), Size, 0};
    cookie_io_functions_t Functions = {MemoryRead, nullptr, MemorySeek, MemoryClose};
    FILE *Stream = fopencookie(Cookie.get(), "rb", Functions);
    if (!Stream) {
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "Memory allocation failed.\n");
        return nullptr;
    }
    (void)Data.release();
    (void)Cookie.release();
    return Stream;
}


FILE *SeekableInput(FILE *File, const char *FileName)
{
    if (!IsOneWayStream(File) && fseeko(File, 0, SEEK_SET) == 0)
        return File;
    return BufferInput(File, nullptr, 0, FileName);
}

