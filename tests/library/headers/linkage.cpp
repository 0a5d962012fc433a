// One function of every public header, referred to from C++: each must resolve to the library's C
// name. Run, it checks that the library installed beside the headers is of their version.
#include <kelvo/cliio.h>
#include <kelvo/imageio.h>
#include <kelvo/kernels.h>
#include <kelvo/light.h>
#include <kelvo/messages.h>
#include <kelvo/metadata.h>
#include <kelvo/version.h>
#include <kelvo/vesk.h>

#include <cstdio>
#include <cstring>

int main()
{
    int (*volatile Alloc)(ImageObj *, int, int, int) = AllocImageObj;
    void *(*volatile Read)(int *, int *, const char *, int) = ReadImage;
    int (*volatile Kernel)(ImageObj *, const char *) = ReadKernel;
    void (*volatile Handler)(KelvoMessageHandler, void *) = KelvoSetMessageHandler;
    int (*volatile Restore)(float *, const float *, int, int, int, const VeskOpt *) = TvRestore;
    const char *(*volatile Version)(void) = KelvoVersion;
    KelvoLight *(*volatile Light)(const void *, size_t, int) = KelvoLightCreate;
    KelvoMetadata *(*volatile Metadata)(void) = KelvoMetadataCreate;
    if (!Alloc || !Read || !Kernel || !Handler || !Restore || !Version || !Light || !Metadata)
        return 1;
    if (std::strcmp(Version(), KELVO_VERSION_STRING) != 0) {
        std::printf("library %s, headers %s\n", Version(), KELVO_VERSION_STRING);
        return 1;
    }
    return 0;
}
