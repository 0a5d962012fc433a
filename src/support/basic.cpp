#include "basic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/resource.h>

void *MallocWithErrorMessage(size_t Size)
{
    void *Block = malloc(Size ? Size : 1);
    if (!Block)
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "Memory allocation of %u bytes failed.\n", (unsigned)Size);
    return Block;
}

void *ReallocWithErrorMessage(void *Block, size_t Size)
{
    void *NewBlock = realloc(Block, Size ? Size : 1);
    if (!NewBlock) {
        Fail(KELVO_ERROR_OUT_OF_MEMORY, "Memory reallocation of %u bytes failed.\n", (unsigned)Size);
        free(Block);
    }
    return NewBlock;
}

int CheckedSize(size_t *Result, int64_t A, int64_t B, int64_t C, int64_t D)
{
    const int64_t Factors[4] = {A, B, C, D};
    const uint64_t Limit = std::numeric_limits<size_t>::max() < (uint64_t)INT64_MAX
                               ? (uint64_t)std::numeric_limits<size_t>::max()
                               : (uint64_t)INT64_MAX;
    uint64_t Product = 1;
    for (int64_t Factor : Factors) {
        if (Factor < 0)
            return 0;
        if (Factor != 0 && Product > Limit / (uint64_t)Factor)
            return 0;
        Product *= (uint64_t)Factor;
    }
    if (Result)
        *Result = (size_t)Product;
    return 1;
}

namespace {

// The value of the "Key: <number> kB" line of a /proc file, in bytes.
bool ReadProcKiB(const char *FileName, const char *Key, double *Bytes)
{
    FILE *File = fopen(FileName, "r");
    if (!File)
        return false;
    char Line[256];
    const size_t KeyLength = strlen(Key);
    bool Found = false;
    while (!Found && fgets(Line, sizeof Line, File)) {
        unsigned long long KiB;
        if (!strncmp(Line, Key, KeyLength) && sscanf(Line + KeyLength, "%llu kB", &KiB) == 1) {
            *Bytes = 1024.0 * (double)KiB;
            Found = true;
        }
    }
    fclose(File);
    return Found;
}

} // namespace

int AvailableMemoryBytes(double *Bytes)
{
    double Available;
    bool Known = ReadProcKiB("/proc/meminfo", "MemAvailable:", &Available);
    struct rlimit Limit;
    if (getrlimit(RLIMIT_AS, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY) {
        double Left = (double)Limit.rlim_cur, InUse;
        if (ReadProcKiB("/proc/self/status", "VmSize:", &InUse))
            Left = Left > InUse ? Left - InUse : 0.0;
        if (!Known || Left < Available)
            Available = Left;
        Known = true;
    }
    if (!Known)
        return 0;
    if (Bytes)
        *Bytes = Available;
    return 1;
}
