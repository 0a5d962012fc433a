/* Restores a picture blurred by a disk with the kelvo library, as the kelvo command does:

       restore INPUT OUTPUT RADIUS LAMBDA

   writes the same file as `kelvo K:disk:RADIUS lambda:LAMBDA INPUT OUTPUT`. */
#include <kelvo/cliio.h>
#include <kelvo/kernels.h>
#include <kelvo/vesk.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    ImageObj f = NullImage, u = NullImage, Kernel = NullImage;
    VeskOpt *Opt = NULL;
    char Disk[64];
    int Status = 1;

    if (argc != 5) {
        fprintf(stderr, "usage: restore INPUT OUTPUT RADIUS LAMBDA\n");
        return 1;
    }
    snprintf(Disk, sizeof Disk, "disk:%s", argv[3]);
    /* Each function reports its own failure (on stderr, or to the handler of messages.h). */
    if (!ReadImageObj(&f, argv[1]) || !ReadKernel(&Kernel, Disk) ||
        !AllocImageObj(&u, f.Width, f.Height, f.NumChannels) || !(Opt = VeskNewOpt()))
        goto done;

    /* The observation is the initial guess; the command stops after 140 iterations. */
    memcpy(u.Data, f.Data, sizeof(float) * (size_t)f.Width * f.Height * f.NumChannels);
    VeskSetKernel(Opt, Kernel.Data, Kernel.Width, Kernel.Height);
    VeskSetLambda(Opt, (float)strtod(argv[4], NULL));
    VeskSetMaxIter(Opt, 140);
    if (TvRestore(u.Data, f.Data, f.Width, f.Height, f.NumChannels, Opt) &&
        WriteImageObj(u, argv[2], 85))
        Status = 0;

done:
    VeskFreeOpt(Opt);
    FreeImageObj(u);
    FreeImageObj(f);
    FreeImageObj(Kernel);
    return Status;
}
