// The status codes of the interface calls, one per thread.
#include "basic.h"

namespace {

thread_local KelvoStatus Status = KELVO_OK;
// Interface calls under way on this thread, one inside the other.
thread_local int Depth = 0;

} // namespace

KelvoStatus KelvoGetStatus(void)
{
    return Status;
}

const char *KelvoStatusText(KelvoStatus Code)
{
    switch (Code) {
    case KELVO_OK: return "success";
    case KELVO_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case KELVO_ERROR_OUT_OF_MEMORY: return "out of memory";
    case KELVO_ERROR_FILE_NOT_FOUND: return "file not found";
    case KELVO_ERROR_UNREADABLE_FILE: return "unreadable file";
    case KELVO_ERROR_UNSUPPORTED_FORMAT: return "unsupported format";
    case KELVO_ERROR_TOO_LARGE: return "picture too large";
    case KELVO_ERROR_IO: return "input/output error";
    case KELVO_ERROR_CANCELLED: return "cancelled";
    case KELVO_ERROR_DIVERGED: return "diverged";
    case KELVO_ERROR_INTERNAL: return "internal error";
    }
    // Reached only by a value that is none of the codes above.
    return "unknown status";
}

// The first error stays: after KELVO_ERROR_OUT_OF_MEMORY a later KELVO_ERROR_IO is dropped, so the
// caller learns the original cause.
void SetStatus(KelvoStatus Code)
{
    if (Status == KELVO_OK)
        Status = Code;
}

void ReplaceStatus(KelvoStatus Code)
{
    Status = Code;
}

StatusCall::StatusCall(KelvoStatus Fallback_) : Fallback(Fallback_), Outermost(Depth == 0)
{
    // A nested call must not wipe an error already recorded by the calls around it.
    if (Outermost)
        Status = KELVO_OK;
    Depth++;
}

StatusCall::~StatusCall()
{
    Depth--;
}

void StatusCall::Settle(bool Succeeded)
{
    // A nested call leaves the status as it stands for the outermost one to settle.
    if (!Outermost)
        return;
    // Fallback lands only where no error was recorded; success clears any code left behind, except
    // a cancellation.
    if (!Succeeded)
        SetStatus(Fallback);
    else if (Status != KELVO_ERROR_CANCELLED)
        Status = KELVO_OK;
}
