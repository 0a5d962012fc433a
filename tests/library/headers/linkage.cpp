// One function of every public header, referred to from C++: each must resolve to the library's C
// name.
#include <kelvo/cliio.h>
#include <kelvo/imageio.h>
#include <kelvo/kernels.h>
#include <kelvo/messages.h>
#include <kelvo/version.h>
#include <kelvo/vesk.h>

#include <cstdio>

int main()
{
    int (*volatile Alloc)(ImageObj *, int, int, int) = AllocImageObj;
    void *(*volatile Read)(int *, int *, const char *, int) = ReadImage;
    int (*volatile Kernel)(ImageObj *, const char *) = ReadKernel;
    void (*volatile Handler)(KelvoMessageHandler, void *) = KelvoSetMessageHandler;
    int (*volatile Restore)(float *, const float *, int, int, int, const VeskOpt *) = TvRestore;
    const char *(*volatile Version)(void) = KelvoVersion;
    if (!Alloc || !Read || !Kernel || !Handler || !Restore || !Version)
        return 1;
    std::printf("%s\n", Version());
    return 0;
}
