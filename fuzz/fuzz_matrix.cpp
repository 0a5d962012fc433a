// Feeds arbitrary bytes through the text matrix reader (which reads from a named file, so the
// bytes go through one scratch file per process) and checks what a caller relies on: success
// gives a one-channel matrix whose Width x Height values are all readable; failure leaves the
// object empty.
#include "cliio.h"
#include "messages.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string ScratchPath;

void RemoveScratch()
{
    unlink(ScratchPath.c_str());
}

void Silent(const char *, void *) {}

bool Setup()
{
    const char *Dir = getenv("TMPDIR");
    std::string Pattern = std::string(Dir && *Dir ? Dir : "/tmp") + "/kelvo-fuzz-matrix-XXXXXX";
    const int Fd = mkstemp(Pattern.data());
    if (Fd < 0)
        return false;
    close(Fd);
    ScratchPath = Pattern;
    atexit(RemoveScratch);
    // The reader's messages would swamp the fuzzer's log; sanitizer reports do not go through
    // the library and still appear.
    KelvoSetMessageHandler(Silent, nullptr);
    return true;
}

bool WriteScratch(const uint8_t *Data, size_t Size)
{
    FILE *File = fopen(ScratchPath.c_str(), "wb");
    if (!File)
        return false;
    const bool Ok = Size == 0 || fwrite(Data, 1, Size, File) == Size; // Data may be null when empty
    return fclose(File) == 0 && Ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    static const bool Ready = Setup();
    if (!Ready || !WriteScratch(Data, Size))
        abort();

    ImageObj Matrix = {reinterpret_cast<float *>(1), -1, -1, -1};
    if (ReadMatrixFromTextFile(&Matrix, ScratchPath.c_str())) {
        if (!Matrix.Data || Matrix.NumChannels != 1 || Matrix.Width < 0 || Matrix.Height < 0 ||
            (Matrix.Width == 0) != (Matrix.Height == 0))
            abort();
        volatile float Sink = 0;
        const int64_t n = (int64_t)Matrix.Width * Matrix.Height;
        for (int64_t i = 0; i < n; i++)
            Sink = Sink + Matrix.Data[i];
        FreeImageObj(Matrix);
    } else if (Matrix.Data || Matrix.Width || Matrix.Height || Matrix.NumChannels) {
        abort();
    }
    return 0;
}
