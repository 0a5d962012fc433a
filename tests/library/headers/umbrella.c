/* A C99 program that knows the library through the umbrella header alone, linked with the shared
   library by the C compiler, as a C project links it. It calls into each part of the interface
   it needs for that (version, options, messages, status) and checks what their comments promise;
   each failure has its own exit status, and a line on stderr through the library's own printer. */
#include <kelvo/kelvo.h>

static int Messages = 0;

static void CountMessage(const char *Text, void *Context)
{
    (void)Text;
    ++*(int *)Context;
}

static int SameText(const char *A, const char *B)
{
    if (!A || !B)
        return 0;
    while (*A && *A == *B) {
        ++A;
        ++B;
    }
    return *A == *B;
}

static int Fail(int Code, const char *Why)
{
    KelvoPrintMessage(Why, NULL);
    KelvoPrintMessage("\n", NULL);
    return Code;
}

int main(void)
{
    ImageObj Image = NullImage;
    VeskOpt *Opt;
    KelvoMessageHandler Handler = NULL;
    void *Context = NULL;
    float Pixel = 0.5f;

    if (!SameText(KelvoVersion(), KELVO_VERSION_STRING))
        return Fail(2, "KelvoVersion differs from the headers' KELVO_VERSION_STRING.");
    if (KelvoGetStatus() != KELVO_OK)
        return Fail(3, "A thread starts with a failure status.");

    /* The record's documented defaults: lambda 25, at most 100 iterations. */
    Opt = VeskNewOpt();
    if (!Opt)
        return Fail(4, "VeskNewOpt failed.");
    if (Opt->Lambda != 25.0f || Opt->MaxIter != 100 || VeskDefaultOpt.Lambda != 25.0f)
        return Fail(5, "The new record does not hold lambda 25 and 100 iterations.");
    VeskSetLambda(Opt, KELVO_COMMAND_LAMBDA);
    VeskSetMaxIter(Opt, KELVO_COMMAND_MAX_ITER);
    if (Opt->Lambda != 20.0f || Opt->MaxIter != 140)
        return Fail(6, "The setters did not store lambda 20 and 140 iterations.");

    /* A 1 x 1 picture is refused as an argument, without a message; a setter called afterwards
       leaves that status as it was. */
    if (TvRestore(&Pixel, &Pixel, 1, 1, 1, Opt) != 0)
        return Fail(7, "TvRestore took a 1 x 1 picture.");
    VeskSetTol(Opt, 1e-3f);
    if (KelvoGetStatus() != KELVO_ERROR_INVALID_ARGUMENT)
        return Fail(8, "The refused restoration did not leave KELVO_ERROR_INVALID_ARGUMENT.");
    VeskFreeOpt(Opt);

    /* A missing file's message reaches the handler of one's own. */
    KelvoSetMessageHandler(CountMessage, &Messages);
    KelvoGetMessageHandler(&Handler, &Context);
    if (Handler != CountMessage || Context != &Messages)
        return Fail(9, "KelvoGetMessageHandler does not give the handler just set.");
    if (ReadImageObj(&Image, "kelvo-no-such-directory/no-such-picture.png"))
        return Fail(10, "ReadImageObj read a file that does not exist.");
    KelvoSetMessageHandler(NULL, NULL);
    if (Messages < 1)
        return Fail(11, "The failed read sent no message to the handler.");
    if (Image.Data || Image.Width || Image.Height || Image.NumChannels)
        return Fail(12, "The failed read did not leave the image empty.");

    if (!SameText(KelvoStatusText(KELVO_ERROR_OUT_OF_MEMORY), "out of memory") ||
        !SameText(KelvoStatusText((KelvoStatus)99), "unknown status"))
        return Fail(13, "KelvoStatusText gives other texts than its comment names.");
    return 0;
}
