// The one way out for the library's messages: ErrorMessage formats, the handler in force
// receives.
#include "messages.h"

#include "basic.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

namespace {

// The pair changes together, so readers take both under the lock; the handler itself is called
// outside it, so that a slow handler delays no other thread and one that reports again or
// installs another handler cannot deadlock.
std::mutex HandlerLock;
KelvoMessageHandler Handler = KelvoPrintMessage;
void *HandlerContext = nullptr;

// Set while a warning is being delivered on this thread.
thread_local bool DeliveringWarning = false;

// A handler may report again from inside; each message is marked as what it is.
void Deliver(const char *Text, bool Warning)
{
    KelvoMessageHandler Receiver;
    void *Context;
    KelvoGetMessageHandler(&Receiver, &Context);
    const bool Outer = DeliveringWarning;
    DeliveringWarning = Warning;
    Receiver(Text, Context);
    DeliveringWarning = Outer;
}

void FormatAndDeliver(const char *Format, va_list Args, bool Warning)
{
    // Most messages fit here; a longer one (long file names) gets a block of its size, or, when
    // there is no memory for that, arrives cut short rather than not at all.
    char Short[512];
    va_list Again;
    va_copy(Again, Args);
    const int Length = vsnprintf(Short, sizeof Short, Format, Args);
    if (Length >= 0 && (size_t)Length >= sizeof Short) {
        if (char *Long = (char *)malloc((size_t)Length + 1)) {
            vsnprintf(Long, (size_t)Length + 1, Format, Again);
            Deliver(Long, Warning);
            free(Long);
            va_end(Again);
            return;
        }
    }
    va_end(Again);
    if (Length >= 0)
        Deliver(Short, Warning);
}

} // namespace

void KelvoSetMessageHandler(KelvoMessageHandler NewHandler, void *Context)
{
    std::lock_guard<std::mutex> Guard(HandlerLock);
    Handler = NewHandler ? NewHandler : KelvoPrintMessage;
    HandlerContext = NewHandler ? Context : nullptr;
}

void KelvoGetMessageHandler(KelvoMessageHandler *Current, void **Context)
{
    std::lock_guard<std::mutex> Guard(HandlerLock);
    if (Current)
        *Current = Handler;
    if (Context)
        *Context = HandlerContext;
}

void KelvoPrintMessage(const char *Text, void *)
{
    fputs(Text, stderr);
}

void ErrorMessageV(const char *Format, va_list Args)
{
    FormatAndDeliver(Format, Args, false);
}

void ErrorMessage(const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    ErrorMessageV(Format, Args);
    va_end(Args);
}

void Fail(KelvoStatus Code, const char *Format, ...)
{
    SetStatus(Code);
    va_list Args;
    va_start(Args, Format);
    ErrorMessageV(Format, Args);
    va_end(Args);
}

void WarningMessage(const char *Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    FormatAndDeliver(Format, Args, true);
    va_end(Args);
}

int KelvoMessageIsWarning(void)
{
    return DeliveringWarning ? 1 : 0;
}

void ReportException(void)
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "Out of memory.\n");
    } catch (const std::exception &Error) {
        Fail(KELVO_ERROR_INTERNAL, "Internal error: %s.\n", Error.what());
    } catch (...) {
        // An exception foreign to C++, which std::current_exception() has nothing for, is no
        // failure but the unwinding that ends the thread (pthread_exit's abi::__forced_unwind):
        // it goes on through the caller's handler, which must not stop it.
        if (!std::current_exception())
            throw;
        Fail(KELVO_ERROR_INTERNAL, "Internal error.\n");
    }
}

char *FormatText(const char *Format, va_list Args)
{
    va_list Again;
    va_copy(Again, Args);
    const int Length = vsnprintf(nullptr, 0, Format, Args);
    char *Text = Length >= 0 ? (char *)malloc((size_t)Length + 1) : nullptr;
    if (Text)
        vsnprintf(Text, (size_t)Length + 1, Format, Again);
    va_end(Again);
    return Text;
}
