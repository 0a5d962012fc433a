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

// The number that follows Key at the start of a line, times Scale: /proc's "Key: <number> kB"
// lines (Scale 1024) and memory.stat's "key <number>" ones (Scale 1).
bool ReadKeyedNumber(const char *FileName, const char *Key, double Scale, double *Value)
{
    FILE *File = fopen(FileName, "r");
    if (!File)
        return false;
    char Line[256];
    const size_t KeyLength = strlen(Key);
    bool Found = false;
    unsigned long long Number;
    while (!Found && fgets(Line, sizeof Line, File))
        if (!strncmp(Line, Key, KeyLength) && (Line[KeyLength] == ' ' || Line[KeyLength] == '\t') &&
            sscanf(Line + KeyLength, "%llu", &Number) == 1) {
            *Value = Scale * (double)Number;
            Found = true;
        }
    fclose(File);
    return Found;
}

// The least of the counts known so far, and whether there is one.
struct LeastBytes {
    double Bytes = 0;
    bool Known = false;
    void Take(double Count)
    {
        if (!Known || Count < Bytes)
            Bytes = Count;
        Known = true;
    }
};

// Room for a path under one of the roots, as the kernel names cgroups.
const size_t PathBytes = 4096 + 256;

// The number on the first line of a cgroup file; Unlimited for "max".
enum class CgroupValue { Unknown, Unlimited, Number };

CgroupValue ReadCgroupValue(const char *FileName, double *Value)
{
    FILE *File = fopen(FileName, "r");
    if (!File)
        return CgroupValue::Unknown;
    char Line[64];
    CgroupValue Result = CgroupValue::Unknown;
    unsigned long long Number;
    if (fgets(Line, sizeof Line, File)) {
        if (!strncmp(Line, "max", 3))
            Result = CgroupValue::Unlimited;
        else if (Line[0] >= '0' && Line[0] <= '9' && sscanf(Line, "%llu", &Number) == 1) {
            *Value = (double)Number;
            Result = CgroupValue::Number;
        }
    }
    fclose(File);
    return Result;
}

// The files of one version of the memory controller.
struct MemoryController {
    const char *Limit, *Usage, *Inactive; // the last a key of memory.stat
};
const MemoryController CgroupV2 = {"memory.max", "memory.current", "inactive_file"};
const MemoryController CgroupV1 = {"memory.limit_in_bytes", "memory.usage_in_bytes",
                                   "total_inactive_file"};

// What the cgroup of directory Dir leaves below its limit, if it has one. Its usage counts the
// file cache, of which the inactive part is reclaimed before the limit bites.
void TakeCgroup(const char *Dir, const MemoryController &C, LeastBytes *Least)
{
    char Name[PathBytes + 32];
    double Limit = 0, Usage = 0, Inactive = 0;
    snprintf(Name, sizeof Name, "%s/%s", Dir, C.Limit);
    if (ReadCgroupValue(Name, &Limit) != CgroupValue::Number)
        return;
    snprintf(Name, sizeof Name, "%s/%s", Dir, C.Usage);
    if (ReadCgroupValue(Name, &Usage) != CgroupValue::Number)
        Usage = 0;
    snprintf(Name, sizeof Name, "%s/memory.stat", Dir);
    if (Usage > 0 && ReadKeyedNumber(Name, C.Inactive, 1, &Inactive))
        Usage = Inactive < Usage ? Usage - Inactive : 0;
    Least->Take(Limit > Usage ? Limit - Usage : 0.0);
}

// The cgroup at Path (as /proc/self/cgroup names it) of the hierarchy mounted at Mount, and every
// one above it up to the mount's root: a limit binds all the cgroups below it. Inside a container
// the mount may show the container's own cgroup at its root, under which the path named from
// outside does not exist; the root's own limit then still counts.
void TakeHierarchy(const char *Mount, const char *Path, const MemoryController &C,
                   LeastBytes *Least)
{
    char Dir[PathBytes];
    const int Length = snprintf(Dir, sizeof Dir, "%s%s", Mount, Path);
    if (Length < 0 || (size_t)Length >= sizeof Dir)
        return;
    const size_t Root = strlen(Mount);
    for (;;) {
        TakeCgroup(Dir, C, Least);
        size_t End = strlen(Dir);
        while (End > Root && Dir[End - 1] == '/')
            End--;
        if (End <= Root)
            break;
        while (End > Root && Dir[End - 1] != '/')
            End--;
        while (End > Root && Dir[End - 1] == '/')
            End--;
        Dir[End] = '\0';
    }
}

bool HasController(const char *List, const char *Name)
{
    const size_t Length = strlen(Name);
    for (const char *Item = List; *Item;) {
        const size_t ItemLength = strcspn(Item, ",");
        if (ItemLength == Length && !strncmp(Item, Name, Length))
            return true;
        Item += ItemLength;
        if (*Item == ',')
            Item++;
    }
    return false;
}

// The limits of the process's cgroups: lines "<id>:<controllers>:<path>" of /proc/self/cgroup,
// "0::<path>" for the unified hierarchy (v2) mounted at the root, and the one that lists the
// memory controller for v1, whose hierarchy is mounted at <root>/memory.
void TakeCgroups(const char *ProcRoot, const char *CgroupRoot, LeastBytes *Least)
{
    char Name[PathBytes];
    snprintf(Name, sizeof Name, "%s/self/cgroup", ProcRoot);
    FILE *File = fopen(Name, "r");
    if (!File)
        return;
    char Line[PathBytes];
    char Mount[PathBytes];
    while (fgets(Line, sizeof Line, File)) {
        Line[strcspn(Line, "\n")] = '\0';
        char *Controllers = strchr(Line, ':');
        char *Path = Controllers ? strchr(Controllers + 1, ':') : nullptr;
        if (!Path || Path[1] != '/')
            continue;
        *Controllers++ = '\0';
        *Path++ = '\0';
        if (!strcmp(Line, "0") && !*Controllers) {
            TakeHierarchy(CgroupRoot, Path, CgroupV2, Least);
        } else if (HasController(Controllers, "memory")) {
            snprintf(Mount, sizeof Mount, "%s/memory", CgroupRoot);
            TakeHierarchy(Mount, Path, CgroupV1, Least);
        }
    }
    fclose(File);
}

} // namespace

int AvailableMemoryBytesAt(double *Bytes, const char *ProcRoot, const char *CgroupRoot)
{
    char Name[PathBytes];
    LeastBytes Least;
    double Count;
    snprintf(Name, sizeof Name, "%s/meminfo", ProcRoot);
    if (ReadKeyedNumber(Name, "MemAvailable:", 1024, &Count))
        Least.Take(Count);
    struct rlimit Limit;
    if (getrlimit(RLIMIT_AS, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY) {
        double Left = (double)Limit.rlim_cur, InUse;
        snprintf(Name, sizeof Name, "%s/self/status", ProcRoot);
        if (ReadKeyedNumber(Name, "VmSize:", 1024, &InUse))
            Left = Left > InUse ? Left - InUse : 0.0;
        Least.Take(Left);
    }
    TakeCgroups(ProcRoot, CgroupRoot, &Least);
    if (!Least.Known)
        return 0;
    if (Bytes)
        *Bytes = Least.Bytes;
    return 1;
}

int AvailableMemoryBytes(double *Bytes)
{
    return AvailableMemoryBytesAt(Bytes, "/proc", "/sys/fs/cgroup");
}
