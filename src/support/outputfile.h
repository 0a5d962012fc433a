// Replacing an output file without ever losing it. The new content goes to a temporary file in the
// output's own directory; only when it is complete and on disk does it take the output's place, in
// one rename. Until then the old output stays byte for byte as it was, whatever fails; a failed or
// abandoned write leaves no temporary file behind.
#ifndef KELVO_OUTPUTFILE_H
#define KELVO_OUTPUTFILE_H

#include <cstdio>

// One output being written. Fill it with OutputFileOpen and end it with exactly one of
// OutputFileCommit or OutputFileAbort, which release everything it holds.
typedef struct {
    FILE *Stream;   // where the codec writes; owned by the record
    char *Target;   // the file that will be replaced: the output's name with symbolic links followed
    char *TempName; // the temporary file, or null when the output is written in place
    int Slot;       // entry in the list of temporary files removed on a signal, or -1
} OutputFile;

// Opens FileName for replacement. A symbolic link is followed to the file it names (the link stays
// a link). A regular file, or a name not yet there, is written through a temporary file created
// beside the target; a new output gets the permissions fopen would give it (0666 less the umask),
// an existing one keeps its mode (and, where allowed, its owner). Anything else that exists (a
// device, a FIFO) is written in place, as it cannot be replaced. 1 on success; 0 with
// "Unable to write to file \"<FileName>\".\n" on stderr (Out then holds nothing).
int OutputFileOpen(OutputFile *Out, const char *FileName);

// Flushes the stream, puts the file on disk (fsync) and renames it over the target. 1 on success;
// 0 with the reason on stderr, the temporary file removed and the old target untouched. Always
// releases Out.
int OutputFileCommit(OutputFile *Out);

// Closes and removes the temporary file; the target is left as it was. Releases Out.
void OutputFileAbort(OutputFile *Out);

// Tells before any work is done whether OutputFileOpen would succeed for FileName: the directory
// takes a new file (one is created there and removed again) and an existing target may be
// written by this user. 1 if so; 0 with "Unable to write to file \"<FileName>\".\n" on stderr.
int OutputFileCheck(const char *FileName);

// Makes SIGINT, SIGTERM and SIGHUP remove every temporary file still being written, then take
// their previous course (a signal the process ignores stays ignored). For programs: a library
// never installs signal handlers on its own. Safe to call more than once.
void OutputFileRemoveOnSignals(void);

#endif
