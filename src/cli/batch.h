// A batch: outdir:<directory> makes every file argument an input, and each result goes into the
// directory under its input's name.
#ifndef KELVO_BATCH_H
#define KELVO_BATCH_H

#include "restore_picture.h"

// 1 when Directory is a directory in which kelvo can create files (it creates one and removes it
// again); else 0 with "Unable to write to directory \"<Directory>\": <reason>.\n" on stderr.
int CheckOutputDirectory(const char *Directory);

// Restores every input of Settings.Files into Settings.OutDir, as <base name>.<type> with the type
// of Settings.Type or else the input's own extension; CheckRun's checks are the caller's. A
// picture that fails is reported and the others go on. stderr gets, for each picture when it is
// done, its messages and one line (name, iterations, time, the lambda chosen by lambda:auto, or
// that it failed), and at the end a summary; on a terminal also a status line with the count done
// and the time left. In fast mode several pictures are restored at once, the threads shared among
// them. The exit status: 0 when every picture was written, else 1.
int RunBatch(const RunSettings &Settings);

#endif
