// Where the library's messages go: the reasons behind its failures and its warnings.
#ifndef KELVO_MESSAGES_H
#define KELVO_MESSAGES_H

#include "api.h"

KELVO_BEGIN_DECLS

// Receives one piece of the library's text, exactly as the default handler would print it
// (NUL-terminated; valid only during the call, so copy it to keep it). A line ends with '\n'.
// Most messages are one line in one piece; a few come in two pieces, which together are the
// text printed. Context is the pointer given with the handler.
//
// Every failure and warning the library reports takes this way: those it detects itself and those
// libjpeg, libpng and libtiff report while it reads or writes a file. The progress lines of a
// restoration are not messages: they go to the progress callback of its options (VeskSetPlotFun
// in vesk.h), whose default prints them on stderr; VeskPrintOpt prints on stdout when asked to.
//
// The handler is process-wide and may be called from any thread: from every thread that runs a
// restoration, a read or a write, concurrently when several run at once. It must be safe for
// that, must return (no longjmp, no exception), and may call the library's functions, whose
// messages then reach it too.
typedef void (*KelvoMessageHandler)(const char *Text, void *Context);

// Makes Handler with Context the receiver of every message from now on, for the whole process; a
// null Handler restores the default, KelvoPrintMessage. May be called at any time from any thread.
// A message already being delivered on another thread when it is called may still reach the
// handler it replaces: keep that handler's context valid until the library calls under way on
// other threads have returned.
void KelvoSetMessageHandler(KelvoMessageHandler Handler, void *Context);

// The handler in force and its context (KelvoPrintMessage and null by default), for saving and
// restoring it around a piece of work. Either pointer may be null.
void KelvoGetMessageHandler(KelvoMessageHandler *Handler, void **Context);

// The default handler: writes Text on stderr as it is (Context is ignored). A handler of one's
// own may pass messages on to it.
void KelvoPrintMessage(const char *Text, void *Context);

// Called by a handler while it receives a message: 1 when the message is a warning (the call
// goes on: a fallback it took, an option without effect; such texts start with "Warning: " or,
// from libtiff, "Warning, "), 0 when it tells why a call fails. Outside a handler's call, 0. The
// status of a failure is KelvoGetStatus's (status.h), once the call has returned.
int KelvoMessageIsWarning(void);

KELVO_END_DECLS

#endif
