// Feeds arbitrary bytes that start like a PGM or PPM file (a 'P') through ReadImage, so that the
// PNM reader sees hostile headers and samples: see fuzzing::CheckSampleReader.
#include "read_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size > 0 && Data[0] == 'P')
        fuzzing::CheckSampleReader(Data, Size);
    return 0;
}
