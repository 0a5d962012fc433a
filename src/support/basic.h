// Error reporting and allocation that reports its own failures.
#ifndef KELVO_BASIC_H
#define KELVO_BASIC_H

#include "messages.h"
#include "status.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Formats the text as printf would and hands it to the message handler in force (messages.h),
// in one piece; the default handler writes it on stderr. Adds no prefix and no line end. Every
// message of the library goes through here. (messages.cpp)
void ErrorMessage(const char *Format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void ErrorMessageV(const char *Format, va_list Args);

// A warning: ErrorMessage's text, delivered marked as a warning (KelvoMessageIsWarning).
void WarningMessage(const char *Format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The status of the interface call under way on this thread (status.h). SetStatus records the
// cause of a failure where it is detected; the first one recorded during a call stands, so that
// the lines callers add for context change nothing. Fail records Code and prints the message.
void SetStatus(KelvoStatus Code);
// Records Code in place of the cause recorded so far: for a caller that knows better than the
// point of detection (values that a function refuses as an argument make a file that holds them
// a bad file).
void ReplaceStatus(KelvoStatus Code);
void Fail(KelvoStatus Code, const char *Format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Brackets one call of the library's interface: the outermost on a thread starts with the status
// KELVO_OK, and its End settles it from the call's result: a failure (0 or null) that recorded no
// cause gets Fallback; a success leaves KELVO_OK (or KELVO_ERROR_CANCELLED, which goes with a
// result of 2). Nested interface calls (one entry point calling another) change nothing.
class StatusCall {
public:
    explicit StatusCall(KelvoStatus Fallback = KELVO_ERROR_INTERNAL);
    ~StatusCall();
    StatusCall(const StatusCall &) = delete;
    StatusCall &operator=(const StatusCall &) = delete;
    template <typename T> T End(T Result)
    {
        Settle(Result ? true : false);
        return Result;
    }
    std::nullptr_t End(std::nullptr_t)
    {
        Settle(false);
        return nullptr;
    }

private:
    void Settle(bool Succeeded);
    const KelvoStatus Fallback;
    const bool Outermost;
};

// Reports the exception being handled as a message: "Out of memory.\n" for std::bad_alloc, else
// its text, with the status it records. Call it only inside a catch block. The functions of the
// C interface catch whatever their C++ parts may throw and fail with it, so that no exception
// reaches a C caller; the one thing it throws on is the unwinding that ends a thread
// (pthread_exit, or an interpreter ending a thread that calls back into it), which no frame may
// stop. (messages.cpp)
void ReportException(void);

// The formatted text in a new block (release it with free()), or null when there is no memory
// for it. Prints nothing. (messages.cpp)
char *FormatText(const char *Format, va_list Args);

// malloc(Size). On failure prints "Memory allocation of %u bytes failed.\n" and returns null.
// The block is not cleared; release it with free().
void *MallocWithErrorMessage(size_t Size);

// realloc(Block, Size). On failure prints "Memory reallocation of %u bytes failed.\n", releases
// Block and returns null, so the caller holds nothing afterwards. A zero Size is treated as a
// request for a one-byte block, so the old block is never released twice.
void *ReallocWithErrorMessage(void *Block, size_t Size);

// Byte count of a block of A * B * C * D elements, computed in 64 bits. Returns 1 and stores the
// count when every factor is non-negative and the product fits both in 64 bits and in size_t;
// returns 0 otherwise (Result untouched). Every allocation sized from outside data goes through it.
int CheckedSize(size_t *Result, int64_t A, int64_t B, int64_t C = 1, int64_t D = 1);

// The bytes this process can still allocate, as far as the system says: the least of
// MemAvailable from /proc/meminfo; when an address-space limit (RLIMIT_AS) is set, the limit less
// the current VmSize from /proc/self/status (the limit alone if VmSize is unknown); and what the
// memory controller of the process's cgroup (from /proc/self/cgroup, under /sys/fs/cgroup) and of
// each cgroup above it leaves: memory.max less memory.current (cgroup v2; "max" is no limit) or
// memory.limit_in_bytes less memory.usage_in_bytes (v1), the usage without the inactive file cache
// of memory.stat, which the kernel reclaims before it kills. Never below 0. Returns 1 and stores
// the count; 0 when nothing is known (Bytes untouched), so that no check is made. Prints nothing.
int AvailableMemoryBytes(double *Bytes);
// AvailableMemoryBytes with the proc file system at ProcRoot and the cgroup file system at
// CgroupRoot, which it calls with "/proc" and "/sys/fs/cgroup": a test points it at files of its
// own. The address-space limit is the process's own either way.
int AvailableMemoryBytesAt(double *Bytes, const char *ProcRoot, const char *CgroupRoot);

#endif
