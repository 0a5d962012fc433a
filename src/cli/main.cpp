// kelvo's entry: the command line read and checked, then one picture or a batch restored.
#include "batch.h"
#include "options.h"
#include "outputfile.h"
#include "progress.h"
#include "standard_streams.h"

#include <cstdlib>

namespace {

// One picture named on the command line, shown as stderr and the quiet option want it.
int RunOne(const RunSettings &Settings)
{
    if (Settings.Quiet) {
        QuietRun Quiet;
        return RestorePicture(Settings, Quiet);
    }
    if (StderrIsTerminal()) {
        TerminalRun Terminal(Settings);
        return RestorePicture(Settings, Terminal);
    }
    RunObserver Plain;
    return RestorePicture(Settings, Plain);
}

} // namespace

int main(int argc, char *argv[])
{
    GuardStandardDescriptors();
    RunSettings Settings;
    OutputFileRemoveOnSignals();
    const int Parsed = ParseParams(&Settings, argc, const_cast<const char **>(argv));
    int Status = Parsed == 2 ? 0 : 1;
    if (Parsed == 1 && CheckRun(&Settings))
        Status = Settings.OutDir ? RunBatch(Settings) : RunOne(Settings);
    free(Settings.Files);
    FreeImageObj(Settings.Kernel);
    return Status;
}
