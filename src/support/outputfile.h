// Replacing an output file without ever losing it. The new content goes to a temporary file in the
// output's own directory; only when it is complete and on disk does it take the output's place, in
// one rename. Until then the old output stays byte for byte as it was, whatever fails; a failed or
// abandoned write leaves no temporary file behind.
#ifndef KELVO_OUTPUTFILE_H
#define KELVO_OUTPUTFILE_H

#include <cstdio>

struct LiveFile;

// One output being written. Fill it with OutputFileOpen and end it with exactly one of
// OutputFileCommit or OutputFileAbort, which release everything it holds, on the thread that
// opened it: while a thread has an output open, a write past the file size limit (ulimit -f)
// fails with EFBIG instead of raising SIGXFSZ, which would end the process without a word.
typedef struct {
    FILE *Stream;           // where the codec writes; owned by the record
    char *Target;           // the file that will be replaced: the output's name, links followed
    char *TempName;         // the temporary file, or null when the output is written in place
    struct LiveFile *Entry; // in the list of temporary files removed on a signal, or null
    int HoldsSizeSignal;    // 1 while the record keeps SIGXFSZ blocked on its thread
} OutputFile;

// Opens FileName for replacement. A symbolic link is followed to the file it names (the link stays
// a link). A regular file, or a name not yet there, is written through a temporary file created
// beside the target; a new output gets the permissions fopen would give it (0666 less the umask),
// an existing one keeps its mode (and, where allowed, its owner). Anything else that exists (a
// device, a FIFO) is written in place, as it cannot be replaced. 1 on success; 0 with
// "Unable to write to file \"<FileName>\".\n" on stderr (Out then holds nothing).
int OutputFileOpen(OutputFile *Out, const char *FileName);

// Flushes the stream, puts the file on disk (fsync) and renames it over the target. 1 on success;
// 0 with the reason on stderr, the temporary file removed and the old target untouched: a write
// that failed (here or earlier, in the codec) gives "Unable to write to file \"<Target>\":
// <reason>.\n", the reason as strerror gives it ("No space left on device", "File too large"),
// a rename that failed "Unable to replace \"<Target>\": <reason>.\n". Always releases Out.
int OutputFileCommit(OutputFile *Out);

// Closes and removes the temporary file; the target is left as it was. When the abort follows a
// write that failed, says why, as OutputFileCommit does; an abort for any other cause prints
// nothing. Releases Out.
void OutputFileAbort(OutputFile *Out);

// Tells before any work is done whether OutputFileOpen would succeed for FileName: the directory
// takes a new file (one is created there and removed again) and an existing target may be
// written by this user. 1 if so; 0 with "Unable to write to file \"<FileName>\".\n" on stderr.
int OutputFileCheck(const char *FileName);

// Why writes to the file behind Fd fail, for a file that is thrown away after a failed write (a
// temporary file, a file in memory): the write that failed may lie in a codec or in libtiff,
// which keep no errno of it, and what makes writes fail lasts (a full disk or quota, the file
// size limit, a failing device), so a block of zeros is written at the file's end to see. The
// errno of that write, or 0 when it succeeds. Prints nothing.
int OutputFileWriteError(int Fd);

// Makes SIGINT, SIGTERM and SIGHUP remove every temporary file still being written, however many
// are written at once, then take their previous course (a signal the process ignores stays
// ignored). For programs: a library never installs signal handlers on its own. Safe to call more
// than once.
void OutputFileRemoveOnSignals(void);

#endif
