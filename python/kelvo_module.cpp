// _kelvo: the compiled half of the Python package. It hands planar float32 arrays to the
// library, releases the GIL while the library works, and returns what the library reported: its
// status code, the text of its failure and its warnings. Which exception or warning they become
// is decided in kelvo/__init__.py (from the code, never from the text), as is every conversion
// between numpy's layouts and the library's.
#include <kelvo/kelvo.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// ---------------------------------------------------------------------------------------------
// Messages. The handler is process-wide (this module's copy of the library is its own, linked
// statically with its names hidden), while Python threads call in concurrently: each call
// collects what its own thread reports. A message from a thread that collects nothing (none is
// known; the engine's workers report through the calling thread) still reaches stderr.

// What one call reported: the text of its failure (its messages that are not warnings), its
// warnings one by one, and the status it left, read on the thread that made the call.
struct Report {
    std::string Errors;
    std::vector<std::string> Warnings;
    int Status = KELVO_OK;
    py::tuple Tuple() const { return py::make_tuple(Status, Errors, Warnings); }
};

thread_local Report *Collecting = nullptr;

void CollectMessage(const char *Text, void *)
{
    if (!Collecting) {
        KelvoPrintMessage(Text, nullptr);
        return;
    }
    try {
        if (KelvoMessageIsWarning())
            Collecting->Warnings.emplace_back(Text);
        else
            Collecting->Errors.append(Text);
    } catch (...) {
        // Out of memory: the text is lost, the failure itself is still reported by the status.
    }
}

class Collect {
public:
    explicit Collect(Report *Into) : Saved(Collecting) { Collecting = Into; }
    ~Collect() { Collecting = Saved; }
    Collect(const Collect &) = delete;
    Collect &operator=(const Collect &) = delete;

private:
    Report *const Saved;
};

// ---------------------------------------------------------------------------------------------
// Turns. Exact mode runs one restoration at a time per process, fast mode any number at once
// (vesk.h); exact mode also wants FFTW's planner without the wisdom a fast run may add. So an
// exact run holds the lock alone, fast runs share it. A thread waiting for its turn has released
// the GIL and looks for Ctrl-C between tries.
//
// A callback runs on the thread whose turn it is, so a restoration it starts would wait for its
// own caller wherever exact mode is involved. The turn a thread holds is kept to refuse those,
// and to let a fast run in a fast run's callback share its caller's turn rather than take the
// lock a second time (undefined for one thread).
//
// The GIL is given up and taken back with plain calls, never in a destructor: the interpreter
// ends a daemon thread that takes it during finalisation by unwinding it (pthread_exit's
// abi::__forced_unwind), which must pass every frame, and a destructor is noexcept.

std::shared_timed_mutex EngineLock;
constexpr std::chrono::milliseconds SignalPoll(50);

// Whether the exception a catch (...) handles is that unwinding (or another exception foreign to
// C++), which the handler must throw again: std::current_exception() has nothing for those. A
// handler of abi::__forced_unwind itself would bind a reference to no object.
bool EndingThread()
{
    return !std::current_exception();
}

enum class TurnKind { None, Shared, Alone };
thread_local TurnKind TurnHeld = TurnKind::None;

class Holding {
public:
    explicit Holding(TurnKind Kind) : Saved(TurnHeld) { TurnHeld = Kind; }
    ~Holding() { TurnHeld = Saved; }
    Holding(const Holding &) = delete;
    Holding &operator=(const Holding &) = delete;

private:
    const TurnKind Saved;
};

// Waits for the turn without the GIL, which Thread gave up. False when a signal's handler raised
// (Ctrl-C): its exception stays set on the thread, for the caller to raise with the GIL again.
template <typename Lock> bool WaitForTurn(Lock &Turn, PyThreadState *Thread)
{
    while (!Turn.try_lock_for(SignalPoll)) {
        PyEval_RestoreThread(Thread);
        const bool Raised = PyErr_CheckSignals() != 0;
        PyEval_SaveThread();
        if (Raised)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Progress. The engine calls this on the restoring thread once before the first iteration, after
// every iteration and once at the end; each time but the last it takes the GIL for a moment, lets
// Python handle a pending signal (Ctrl-C raises KeyboardInterrupt here) and calls the caller's
// callback. A Python exception stops the run and stays set on the thread, to be raised once the
// engine has returned, since none may pass through the library. No Python reference lives on
// this frame: a daemon thread that the ending interpreter unwinds from inside the callback or
// the taking of the GIL leaves it without the GIL, and must not touch an object on the way.

struct Progress {
    PyObject *Callback = nullptr; // borrowed from Restore; None for no callback
    PyThreadState *Thread = nullptr; // the restoring thread's, while it runs without the GIL
    bool Raised = false;             // a Python exception is set on the thread
    int Iterations = 0;
};

int ReportProgress(int State, int Iter, float Delta, const float *, int, int, int, void *Context)
{
    Progress *P = static_cast<Progress *>(Context);
    P->Iterations = Iter;
    if (State != 0)
        return 1;
    if (P->Raised)
        return 0;
    PyEval_RestoreThread(P->Thread);
    int Go = PyErr_CheckSignals() != 0 ? -1 : 1;
    // Iteration 0 comes before any work, with a placeholder change.
    if (Go > 0 && Iter > 0 && P->Callback != Py_None) {
        PyObject *Answer = PyObject_CallFunction(P->Callback, "if", Iter, (double)Delta);
        Go = !Answer ? -1 : Answer == Py_None ? 1 : PyObject_IsTrue(Answer);
        Py_XDECREF(Answer);
    }
    P->Raised = Go < 0;
    PyEval_SaveThread();
    return Go > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Arrays.

int CheckedInt(py::ssize_t Size, const char *What)
{
    if (Size < 0 || Size > INT_MAX)
        throw py::value_error(std::string(What) + " is too large for the library.");
    return (int)Size;
}

// The library reads floats where they lie; numpy's arrays need not be aligned.
const float *AlignedData(const FloatArray &Array, const char *What)
{
    if (!(Array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw py::value_error(std::string(What) + " is not aligned.");
    return Array.data();
}

// A path or kernel text as the library takes it: bytes without a NUL.
std::string CText(const py::bytes &Bytes)
{
    std::string Text = Bytes;
    if (Text.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte");
    return Text;
}

// A planar array over a block the library allocated with malloc, which the array then owns.
py::array_t<float> Adopt(float *Data, int Width, int Height, int NumChannels)
{
    py::capsule Owner(Data, [](void *Block) { free(Block); });
    return py::array_t<float>({(py::ssize_t)NumChannels, (py::ssize_t)Height, (py::ssize_t)Width},
                              Data, Owner);
}

// 1 when some value is infinite (a NaN is a missing pixel, which the library fills).
bool HasInfinity(const float *Data, size_t Count)
{
    for (size_t i = 0; i < Count; i++)
        if (std::isinf(Data[i]))
            return true;
    return false;
}

struct OptFree {
    void operator()(VeskOpt *Opt) const { VeskFreeOpt(Opt); }
};

// ---------------------------------------------------------------------------------------------
// The functions.

py::tuple Restore(FloatArray f, FloatArray Kernel, float Lambda, py::object VaryingLambda,
                  bool AutoLambda, const std::string &Noise, float Tol, int MaxIter, float Gamma1,
                  float Gamma2, const std::string &Boundary, int FastThreads, bool PlanMeasure,
                  bool FftwCleanup, py::object Bounds, float Gamma3, const std::string &Prior,
                  py::object TgvWeights, py::object HuberEpsilon, py::object SparseWeight,
                  py::object Callback)
{
    if (f.ndim() != 3 || Kernel.ndim() != 2)
        throw py::value_error("restore takes a (C, H, W) picture and a 2-D kernel.");
    const int NumChannels = CheckedInt(f.shape(0), "The number of channels");
    const int Height = CheckedInt(f.shape(1), "The image's height");
    const int Width = CheckedInt(f.shape(2), "The image's width");
    const int KernelHeight = CheckedInt(Kernel.shape(0), "The kernel's height");
    const int KernelWidth = CheckedInt(Kernel.shape(1), "The kernel's width");
    const float *fData = AlignedData(f, "The image");
    const float *KernelData = AlignedData(Kernel, "The kernel");
    if (HasInfinity(fData, (size_t)f.size()))
        throw py::value_error("The image has infinite values.");

    Report Reported;
    Collect Collected(&Reported);
    std::unique_ptr<VeskOpt, OptFree> Opt(VeskNewOpt());
    if (!Opt) {
        Reported.Status = KelvoGetStatus();
        return py::make_tuple(py::none(), 0, 0, Lambda, -1.0f, 0, VeskPriorName(VESK_PRIOR_TV),
                              0.0f, Reported.Tuple());
    }
    if (!VeskSetNoiseModel(Opt.get(), Noise.c_str()))
        throw py::value_error("Unknown noise model, \"" + Noise + "\".");
    if (!VeskSetBoundary(Opt.get(), Boundary.c_str()))
        throw py::value_error("Unknown boundary, \"" + Boundary + "\" (mirror or free).");
    if (!VeskSetFast(Opt.get(), FastThreads))
        throw py::value_error("threads must be from 0 (one per processor) to " +
                              std::to_string(VESK_MAX_THREADS) + ".");
    // A kernel without elements is the library's to refuse, and a null pointer would make it
    // refuse for another reason.
    static const float NoElement = 0;
    VeskSetKernel(Opt.get(), Kernel.size() ? KernelData : &NoElement, KernelWidth, KernelHeight);
    VeskSetLambda(Opt.get(), Lambda);
    FloatArray Varying;
    if (!VaryingLambda.is_none()) {
        Varying = VaryingLambda.cast<FloatArray>();
        if (Varying.ndim() != 2)
            throw py::value_error("A varying lambda is a 2-D array.");
        static const float NoWeight = 0;
        const float *Weights = AlignedData(Varying, "The varying lambda");
        VeskSetVaryingLambda(Opt.get(), Varying.size() ? Weights : &NoWeight,
                             CheckedInt(Varying.shape(1), "The varying lambda's width"),
                             CheckedInt(Varying.shape(0), "The varying lambda's height"));
    }
    VeskSetTol(Opt.get(), Tol);
    VeskSetMaxIter(Opt.get(), MaxIter);
    VeskSetGamma1(Opt.get(), Gamma1);
    VeskSetGamma2(Opt.get(), Gamma2);
    VeskSetPlanMeasure(Opt.get(), PlanMeasure ? 1 : 0);
    VeskSetFftwCleanup(Opt.get(), FftwCleanup ? 1 : 0);
    if (!Bounds.is_none()) {
        const auto Range = Bounds.cast<std::pair<float, float>>();
        if (!VeskSetRange(Opt.get(), Range.first, Range.second))
            throw py::value_error("bounds must be two numbers (low, high) with low <= high and a "
                                  "finite value between them.");
    }
    VeskSetGamma3(Opt.get(), Gamma3);
    if (!VeskSetPrior(Opt.get(), Prior.c_str()))
        throw py::value_error("Unknown prior, \"" + Prior + "\" (tv, tgv, huber, sparse or auto).");
    // Checked whatever the prior, as the command line checks tgv: on its own; with TV the
    // weights are kept and not used.
    if (!TgvWeights.is_none()) {
        const auto Weights = TgvWeights.cast<std::pair<float, float>>();
        if (!VeskSetTgvWeights(Opt.get(), Weights.first, Weights.second))
            throw py::value_error("Parameter tgv must be two positive weights alpha0,alpha1.");
    }
    // Checked whatever the prior too, as the command line checks huber: on its own.
    if (!HuberEpsilon.is_none() && !VeskSetHuber(Opt.get(), HuberEpsilon.cast<float>()))
        throw py::value_error("Parameter huber must be a positive epsilon, at most 1e4.");
    // And the sparse prior's weight, as the command line checks sparse: on its own.
    if (!SparseWeight.is_none() && !VeskSetSparse(Opt.get(), SparseWeight.cast<float>()))
        throw py::value_error("Parameter sparse must be a positive weight, at most 1e4.");
    Progress P;
    P.Callback = Callback.ptr();
    VeskSetPlotFun(Opt.get(), ReportProgress, &P);

    // The observation is the first guess, as for the command line.
    py::array_t<float> u({(py::ssize_t)NumChannels, (py::ssize_t)Height, (py::ssize_t)Width});
    float *uData = u.mutable_data();
    memcpy(uData, fData, sizeof(float) * (size_t)f.size());
    // The prior of a plain run is the one given, with its weight as TvRestoreAuto reports it;
    // the runs that choose overwrite it with their choice.
    const VeskOpt *Options = Opt.get();
    VeskAutoResult Found = {Lambda, -1.0f, 1, Options->Prior,
                            Options->Prior == VESK_PRIOR_SPARSE  ? Options->SparseWeight
                            : Options->Prior == VESK_PRIOR_HUBER ? Options->HuberEpsilon
                            : Options->Prior == VESK_PRIOR_TGV   ? Options->TgvAlpha0
                                                                 : 0.0f,
                            Options->Prior == VESK_PRIOR_TGV ? Options->TgvAlpha1 : 0.0f};
    // With a fixed lambda the prior is chosen by TvRestorePriorAuto, which tells its choice (as
    // TvRestore with VESK_PRIOR_AUTO would not).
    const bool AutoPrior = Options->Prior == VESK_PRIOR_AUTO;
    auto Run = [&] {
        if (AutoLambda)
            return TvRestoreAuto(uData, fData, Width, Height, NumChannels, Options, &Found);
        if (AutoPrior)
            return TvRestorePriorAuto(uData, fData, Width, Height, NumChannels, Options, &Found);
        return TvRestore(uData, fData, Width, Height, NumChannels, Options);
    };
    // A callback's restoration on the thread that holds the turn: a fast one in a fast one's
    // callback shares its caller's turn, any other would wait for its caller forever.
    const bool Sharing = TurnHeld == TurnKind::Shared && Options->Fast;
    if (TurnHeld != TurnKind::None && !Sharing)
        throw std::runtime_error(
            "kelvo.restore was called from inside a restoration's callback on the same thread; "
            "exact mode runs one restoration at a time, so this one would wait for its own caller "
            "forever (only a fast restoration may run inside a fast one's callback).");
    int Result = 0;
    bool Turned = true;
    try {
        P.Thread = PyEval_SaveThread();
        try {
            if (Sharing) {
                Result = Run();
            } else if (Options->Fast) {
                std::shared_lock<std::shared_timed_mutex> Turn(EngineLock, std::defer_lock);
                if ((Turned = WaitForTurn(Turn, P.Thread))) {
                    Holding Held(TurnKind::Shared);
                    Result = Run();
                }
            } else {
                std::unique_lock<std::shared_timed_mutex> Turn(EngineLock, std::defer_lock);
                if ((Turned = WaitForTurn(Turn, P.Thread))) {
                    Holding Held(TurnKind::Alone);
                    Result = Run();
                }
            }
            Reported.Status = KelvoGetStatus();
        } catch (...) {
            if (!EndingThread())
                PyEval_RestoreThread(P.Thread);
            throw;
        }
        PyEval_RestoreThread(P.Thread);
    } catch (...) {
        if (EndingThread()) {
            // The ending interpreter unwinds this daemon thread, which has no GIL left: the
            // references of this call go with the interpreter rather than be dropped without it.
            f.release();
            Kernel.release();
            VaryingLambda.release();
            Bounds.release();
            TgvWeights.release();
            HuberEpsilon.release();
            SparseWeight.release();
            Callback.release();
            Varying.release();
            u.release();
        }
        throw;
    }
    if (!Turned || P.Raised)
        throw py::error_already_set();
    return py::make_tuple(Result ? py::object(u) : py::none(), Result, P.Iterations, Found.Lambda,
                          Found.Sigma, Found.Evaluations, VeskPriorName(Found.Prior),
                          Found.PriorWeight, Found.PriorWeight2, Reported.Tuple());
}

// Runs a call of the library's I/O without the GIL, what it reports collected into Reported.
// The work is calls of the C interface, which throw nothing; the GIL is taken back in plain code,
// as in Restore, for a daemon thread the ending interpreter unwinds there.
template <typename Call> int Unlocked(Report *Reported, Call &&Work)
{
    Collect Collected(Reported);
    PyThreadState *const Thread = PyEval_SaveThread();
    const int Result = Work();
    Reported->Status = KelvoGetStatus();
    PyEval_RestoreThread(Thread);
    return Result;
}

// (the picture read, or None; the report)
py::tuple Picture(int Ok, const ImageObj &Image, const Report &Reported)
{
    if (!Ok)
        return py::make_tuple(py::none(), Reported.Tuple());
    return py::make_tuple(Adopt(Image.Data, Image.Width, Image.Height, Image.NumChannels),
                          Reported.Tuple());
}

struct MetadataDeleter {
    void operator()(KelvoMetadata *Metadata) const { KelvoMetadataFree(Metadata); }
};
using MetadataRecord = std::unique_ptr<KelvoMetadata, MetadataDeleter>;

// A new record, or the MemoryError of none.
MetadataRecord NewRecord()
{
    MetadataRecord Record(KelvoMetadataCreate());
    if (!Record)
        throw std::bad_alloc();
    return Record;
}

// The record's entries as a list of (key, bytes) pairs, in its order.
py::list Entries(const KelvoMetadata *Metadata)
{
    py::list Out;
    for (int i = 0; i < KelvoMetadataCount(Metadata); i++) {
        const char *Key = nullptr;
        const uint8_t *Data = nullptr;
        size_t Size = 0;
        KelvoMetadataEntry(Metadata, i, &Key, &Data, &Size);
        Out.append(py::make_tuple(py::str(Key), py::bytes(reinterpret_cast<const char *>(Data), Size)));
    }
    return Out;
}

// (the picture read, or None; the report; its metadata as Entries gives it, or None when not
// asked for)
py::tuple ReadPicture(const py::bytes &Path, bool AsGray, long long MaxPixels, bool WithMetadata)
{
    const std::string Name = CText(Path);
    MetadataRecord Metadata = WithMetadata ? NewRecord() : nullptr;
    Report Reported;
    ImageObj Image = NullImage;
    const int Ok = Unlocked(&Reported, [&] {
        if (!AsGray)
            return ReadImageObjWithMetadata(&Image, Name.c_str(), MaxPixels, Metadata.get());
        int Width = 0, Height = 0;
        void *Data = ReadImageWithMetadata(&Width, &Height, Name.c_str(),
                                           PIXFMT_FLOAT32 | PIXFMT_GRAY | PIXFMT_PLANAR, MaxPixels,
                                           Metadata.get());
        if (Data)
            Image = {static_cast<float *>(Data), Width, Height, 1};
        return Data ? 1 : 0;
    });
    const py::tuple Read = Picture(Ok, Image, Reported);
    return py::make_tuple(Read[0], Read[1], Ok && Metadata ? py::object(Entries(Metadata.get())) : py::none());
}

py::tuple WritePicture(const py::bytes &Path, FloatArray Planar, int JpegQuality, int Depth,
                       const py::object &Pairs)
{
    const std::string Name = CText(Path);
    if (Planar.ndim() != 3)
        throw py::value_error("write_image takes a (C, H, W) picture.");
    const ImageObj Image = {const_cast<float *>(AlignedData(Planar, "The image")), // only read
                            CheckedInt(Planar.shape(2), "The image's width"),
                            CheckedInt(Planar.shape(1), "The image's height"),
                            CheckedInt(Planar.shape(0), "The number of channels")};
    // (key, value) pairs of bytes, made so by the package.
    MetadataRecord Metadata;
    if (!Pairs.is_none()) {
        Metadata = NewRecord();
        for (const py::handle Pair : Pairs) {
            const py::tuple Entry = py::reinterpret_borrow<py::tuple>(Pair);
            const std::string Key = CText(Entry[0].cast<py::bytes>());
            const std::string Value = Entry[1].cast<py::bytes>();
            if (!KelvoMetadataSet(Metadata.get(), Key.c_str(), Value.data(), Value.size()))
                throw std::bad_alloc();
        }
    }
    Report Reported;
    const int Ok = Unlocked(&Reported, [&] {
        return WriteImageObjWithMetadata(Image, Name.c_str(), JpegQuality, Depth, Metadata.get());
    });
    return py::make_tuple(Ok != 0, Reported.Tuple());
}

struct LightDeleter {
    void operator()(KelvoLight *Light) const { KelvoLightFree(Light); }
};

// Converts the planar float32 picture in place, from its stored values to linear light (Decode)
// or back, by the curves of Profile (bytes of an ICC profile) or sRGB's (None). (ok; the curve's
// name; the report)
py::tuple ConvertLight(py::array_t<float> Planar, const py::object &Profile, bool Decode)
{
    if (Planar.ndim() != 3 || !(Planar.flags() & py::array::c_style))
        throw py::value_error("light takes a C-contiguous (C, H, W) float32 picture.");
    std::string Bytes;
    if (!Profile.is_none())
        Bytes = Profile.cast<py::bytes>();
    const int Channels = CheckedInt(Planar.shape(0), "The number of channels");
    const int Height = CheckedInt(Planar.shape(1), "The image's height");
    const int Width = CheckedInt(Planar.shape(2), "The image's width");
    float *Data = Planar.mutable_data();
    Report Reported;
    std::string Name;
    const int Ok = Unlocked(&Reported, [&] {
        std::unique_ptr<KelvoLight, LightDeleter> Light(
            KelvoLightCreate(Bytes.empty() ? nullptr : Bytes.data(), Bytes.size(), Channels));
        if (!Light)
            return 0;
        Name = KelvoLightName(Light.get());
        return Decode ? KelvoLightDecode(Light.get(), Data, Width, Height, Channels)
                      : KelvoLightEncode(Light.get(), Data, Width, Height, Channels);
    });
    return py::make_tuple(Ok != 0, Name, Reported.Tuple());
}

py::tuple MakeKernel(const py::bytes &Text)
{
    const std::string String = CText(Text);
    Report Reported;
    ImageObj Kernel = NullImage;
    const int Ok = Unlocked(&Reported, [&] { return ReadKernel(&Kernel, String.c_str()); });
    Kernel.NumChannels = 1; // a matrix; its buffer may hold more room
    return Picture(Ok, Kernel, Reported);
}

py::tuple LambdaRange(const std::string &Noise)
{
    VeskOpt Opt = VeskDefaultOpt;
    float Low, High;
    if (!VeskSetNoiseModel(&Opt, Noise.c_str()) || !VeskLambdaRange(Opt.NoiseModel, &Low, &High))
        throw py::value_error("Unknown noise model, \"" + Noise + "\".");
    return py::make_tuple(Low, High);
}

} // namespace

PYBIND11_MODULE(_kelvo, m)
{
    m.doc() = "The compiled part of kelvo; use the functions of the kelvo package instead.";
    KelvoSetMessageHandler(CollectMessage, nullptr);
    m.attr("version") = KelvoVersion();
    m.attr("max_threads") = VESK_MAX_THREADS;
    // The status codes (status.h), by the names the package raises from.
    py::dict Codes;
    for (int Code = KELVO_OK; Code <= KELVO_ERROR_INTERNAL; Code++)
        Codes[KelvoStatusText((KelvoStatus)Code)] = Code;
    m.attr("status_codes") = Codes;
    // The defaults the package follows: the command's lambda and iteration limit, the library's
    // record for the rest.
    py::dict Defaults;
    Defaults["lam"] = (double)KELVO_COMMAND_LAMBDA;
    Defaults["max_iter"] = KELVO_COMMAND_MAX_ITER;
    Defaults["tol"] = VeskDefaultOpt.Tol;
    Defaults["gamma1"] = VeskDefaultOpt.Gamma1;
    Defaults["gamma2"] = VeskDefaultOpt.Gamma2;
    Defaults["gamma3"] = VeskDefaultOpt.Gamma3;
    Defaults["noise"] = VeskNoiseModelName(VeskDefaultOpt.NoiseModel);
    Defaults["tgv"] = py::make_tuple(VeskDefaultOpt.TgvAlpha0, VeskDefaultOpt.TgvAlpha1);
    Defaults["huber"] = VeskDefaultOpt.HuberEpsilon;
    Defaults["sparse"] = VeskDefaultOpt.SparseWeight;
    m.attr("defaults") = Defaults;
    m.def("restore", &Restore, py::arg("f"), py::arg("kernel"), py::arg("lam"),
          py::arg("varying_lam"), py::arg("auto_lam"), py::arg("noise"), py::arg("tol"),
          py::arg("max_iter"), py::arg("gamma1"), py::arg("gamma2"), py::arg("boundary"),
          py::arg("fast_threads"), py::arg("plan_measure"), py::arg("fftw_cleanup"),
          py::arg("bounds"), py::arg("gamma3"), py::arg("prior"), py::arg("tgv"),
          py::arg("huber"), py::arg("sparse"), py::arg("callback"));
    m.def("read_image", &ReadPicture, py::arg("path"), py::arg("as_gray"), py::arg("max_pixels"),
          py::arg("metadata"));
    m.def("write_image", &WritePicture, py::arg("path"), py::arg("planar"), py::arg("jpeg_quality"),
          py::arg("depth"), py::arg("metadata"));
    m.def("kernel", &MakeKernel, py::arg("text"));
    m.def("light", &ConvertLight, py::arg("planar"), py::arg("profile"), py::arg("decode"));
    m.def("lambda_range", &LambdaRange, py::arg("noise"));
}
