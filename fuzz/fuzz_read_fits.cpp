// Feeds arbitrary bytes that start like a FITS file ("SIMP", of SIMPLE) through ReadImage, so
// that the FITS reader, and cfitsio under it, see hostile headers and data: see
// fuzzing::CheckSampleReader.
#include "read_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)
{
    if (Size >= 4 && memcmp(Data, "SIMP", 4) == 0)
        fuzzing::CheckSampleReader(Data, Size);
    return 0;
}
