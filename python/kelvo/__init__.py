"""Total-variation deconvolution of blurred, noisy pictures.

kelvo restores a picture blurred by a known kernel (a disk, a Gaussian or any 2-D array) with
Gaussian, Laplace or Poisson noise, by split Bregman iterations solved exactly with FFTW. The
functions follow scikit-image's restoration functions: the image first, then the kernel;
``(H, W)`` or ``(H, W, C)`` arrays, other layouts named by ``channel_axis``; floats on 0..1,
float64 pictures restored to float64, all others to float32.

>>> import kelvo
>>> blurry = kelvo.read_image("blurry.png")               # doctest: +SKIP
>>> restored = kelvo.restore(blurry, "disk:3", lam=1000)  # doctest: +SKIP
>>> kelvo.write_image("restored.png", restored)           # doctest: +SKIP

Every computation is the C library's (libkelvo), the one the ``kelvo`` command runs: the same
arguments give the same floats. ``kelvo.dask`` restores stacks and folders of pictures on a Dask
cluster.
"""

import operator
import os
import warnings
from typing import Any, Callable, Mapping, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _kelvo

__all__ = ["KelvoWarning", "Metadata", "RestoreInfo", "kernel", "read_image", "restore", "write_image"]
__version__ = _kelvo.version


def __dir__() -> list:
    # What dir(), tab completion and help() list: the API, the dunders, and the dask submodule
    # once it is imported; the modules and helpers used here stay out of sight.
    names = set(__all__) | {name for name in globals() if name[:2] == name[-2:] == "__"}
    return sorted(names | ({"dask"} & globals().keys()))

ArrayLike = Any
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Integer pictures are scaled to 0..1 by the largest value of their type (scikit-image's
# img_as_float); as float32 divisions, which is how the library turns 8-bit files into floats.
_SCALES = {("u", 1): 255.0, ("u", 2): 65535.0, ("f", 4): None, ("f", 8): None}
_FLOAT32_MAX = float(np.finfo(np.float32).max)

# Without channel_axis, a 3-D array's last axis holds the channels only while it is this short
# (RGBA at most): a longer one is far more likely the width of a channel-first picture or of a
# stack, which would otherwise be restored as a thin picture of that many channels.
_MOST_CHANNELS_LAST = 4

try:
    from numpy.exceptions import AxisError as _AxisError
except ImportError:  # numpy before 1.25
    _AxisError = np.AxisError


class _ChannelsLast:
    """channel_axis's default: the last axis of a 3-D array, none of a 2-D one."""

    def __repr__(self) -> str:
        return "<last axis if 3-D>"


_CHANNELS_LAST = _ChannelsLast()


class KelvoWarning(RuntimeWarning):
    """A warning of the library (a fallback it took, an option without effect)."""


class Metadata(dict):
    """What a picture file says about itself besides its pixels: a dict of ``str`` keys and
    ``bytes`` values, as :func:`read_image` reads it and :func:`write_image` writes it (each
    format keeps what it can hold; a value it cannot hold is left out with a warning).

    Keys: ``"icc"`` (the ICC colour profile), ``"exif"`` (Exif data as a TIFF structure, its
    thumbnail dropped), ``"xmp"`` (an XMP packet), ``"resolution"`` (``b"<x> <y> <unit>"``,
    pixels per inch, cm, m or none), ``"orientation"`` (``b"1"`` to ``b"8"``, TIFF's tag),
    ``"text:<name>"`` (PNG's texts, JPEG's comment as ``text:Comment``, TIFF's description,
    artist, copyright and date as ``text:Description``, ``text:Author``, ``text:Copyright``,
    ``text:Creation Time``), ``"fits"`` (FITS header cards, 80 bytes each, without those of
    the data layout) and ``"sample"`` (``b"u8"``, ``b"u16"`` or ``b"f32"``, the file's samples,
    which no format writes). A plain dict of such entries, or ``{}``, serves as well; it pickles, so a
    Dask task can carry it.
    """

    @property
    def icc_profile(self) -> Optional[bytes]:
        """The ICC profile, or None."""
        return self.get("icc")

    @property
    def texts(self) -> dict:
        """The texts by name (``"text:Comment"`` as ``"Comment"``), decoded from UTF-8."""
        return {key[5:]: value.decode("utf-8", "replace")
                for key, value in self.items() if key.startswith("text:")}

    @property
    def fits_cards(self) -> list:
        """The FITS header cards, each an 80-character str."""
        cards = self.get("fits", b"")
        return [cards[i:i + 80].decode("ascii", "replace") for i in range(0, len(cards), 80)]


def _metadata_pairs(metadata: Optional[Mapping]) -> Optional[list]:
    """A mapping of keys and values as the library takes it: (bytes, bytes) pairs."""
    if metadata is None:
        return None
    if not isinstance(metadata, Mapping):
        raise TypeError("metadata must be a mapping of str keys to bytes values (kelvo.Metadata), "
                        "not %s" % type(metadata).__name__)
    pairs = []
    for key, value in metadata.items():
        if not isinstance(key, str) or not key or "\0" in key:
            raise ValueError("metadata keys must be non-empty str without NUL, not %r" % (key,))
        if isinstance(value, str):
            value = value.encode("utf-8")
        elif not isinstance(value, (bytes, bytearray, memoryview)):
            raise TypeError("metadata[%r] must be bytes or str, not %s" % (key, type(value).__name__))
        pairs.append((key.encode("utf-8"), bytes(value)))
    return pairs


class RestoreInfo(NamedTuple):
    """How a restoration went, returned by ``restore(..., return_info=True)``.

    Attributes
    ----------
    converged : bool
        True when the change of the estimate fell below ``tol``; False when the run stopped at
        ``max_iter`` or because the callback asked it to.
    iterations : int
        The iterations made (with ``lam="auto"`` or ``prior="auto"``, over all the
        restorations compared).
    lam : float or None
        The lambda of the result: the one given, or the one chosen with ``lam="auto"``; None for
        a varying lambda.
    sigma : float or None
        With ``lam="auto"`` or ``prior="auto"``, the noise level estimated (standard deviation
        on the 0..1 scale, root mean square over the channels); None otherwise or when none
        could be estimated.
    evaluations : int
        With ``lam="auto"``, how many lambdas (and priors) were compared; with
        ``prior="auto"`` and a fixed lambda, how many priors; 1 otherwise.
    prior : str
        The prior of the result: the one given, or the one chosen with ``prior="auto"``
        (``"tv"``, ``"tgv"``, ``"huber"`` or ``"sparse"``), as the command line prints it.
    prior_weight : float, (float, float) or None
        That prior's weight: ``sparse`` for ``"sparse"``, ``huber`` for ``"huber"``, the pair
        ``tgv`` for ``"tgv"`` (the command line prints them as ``prior sparse:3``,
        ``prior tgv:1,1``); None for ``"tv"``.
    """

    converged: bool
    iterations: int
    lam: Optional[float]
    sigma: Optional[float]
    evaluations: int
    prior: str
    prior_weight: Union[float, Tuple[float, float], None]


_STATUS = _kelvo.status_codes


def _lines(messages: str) -> str:
    return messages.rstrip("\n")


def _warn(report: Tuple[int, str, list], stacklevel: int = 3) -> None:
    """The library's warnings, and whatever else a call that succeeded said, as KelvoWarnings."""
    _, errors, warned = report
    for line in [text for message in warned for text in message.splitlines()] + errors.splitlines():
        for prefix in ("Warning: ", "Warning, "):
            if line.startswith(prefix):
                line = line[len(prefix):]
        if line:
            warnings.warn(line, KelvoWarning, stacklevel=stacklevel)


def _error(report: Tuple[int, str, list], default: str, kinds: dict) -> Exception:
    """The exception for a failed call, chosen by the status code it left.

    ``kinds`` maps status names to exception types; codes it does not name raise ``kinds[None]``.
    The library's warnings go out as warnings first.
    """
    status, errors, warned = report
    _warn((status, "", warned), stacklevel=4)
    text = _lines(errors) or default
    names = {code: name for name, code in _STATUS.items()}
    kind = kinds.get(names.get(status), kinds[None])
    return kind(text)


# By status: files that are not there, memory that is not there, and the rest.
_FILE_ERRORS = {"file not found": FileNotFoundError, "out of memory": MemoryError, None: OSError}
_RESTORE_ERRORS = {"out of memory": MemoryError, "file not found": FileNotFoundError,
                   "unreadable file": OSError, "unsupported format": OSError,
                   "input/output error": OSError, None: ValueError}
_KERNEL_ERRORS = {"invalid argument": ValueError, **_FILE_ERRORS}


def _axis_number(value: Any) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("channel_axis must be an integer or None, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("channel_axis must be an integer or None, not %s"
                        % type(value).__name__) from None


def _channel_axis(shape: Tuple[int, ...], channel_axis: Any, what: str, stacks: bool) -> Optional[int]:
    """The axis (0 to 2) of a picture of this shape that holds its channels; None for gray.

    ``stacks``: the refusals point to kelvo.dask.restore_stack for a stack of pictures.
    """
    ndim = len(shape)
    stack = "; for a stack of pictures use kelvo.dask.restore_stack" if stacks else ""
    if channel_axis is _CHANNELS_LAST:
        if ndim == 2:
            return None
        if ndim != 3:
            raise ValueError("%s must be 2-D (H, W) or 3-D (H, W, C), not %d-D%s"
                             % (what, ndim, stack if ndim == 4 else ""))
        if shape[2] > _MOST_CHANNELS_LAST:
            raise ValueError("%s's last axis has %d entries, too many for channels (at most %d "
                             "without channel_axis): for a channel-first (C, H, W) picture give "
                             "channel_axis=0%s" % (what, shape[2], _MOST_CHANNELS_LAST, stack))
        return 2
    if channel_axis is None:
        if ndim != 2:
            raise ValueError("%s must be 2-D (H, W) with channel_axis=None, not %d-D: for a colour "
                             "picture give the axis of its channels%s" % (what, ndim, stack))
        return None
    axis = _axis_number(channel_axis)
    if ndim != 3:
        raise ValueError("%s must be 3-D (channels, H and W) with channel_axis=%d, not %d-D%s"
                         % (what, axis, ndim, " (channel_axis=None for a gray picture)"
                            if ndim == 2 else ""))
    if not -ndim <= axis < ndim:
        raise _AxisError(axis, ndim, "channel_axis")
    return axis % ndim


def _result_dtype(dtype: Any) -> np.dtype:
    """What a picture of this dtype is restored to: float64 stays float64 (the library computes
    in float32 all the same), everything else becomes float32."""
    dtype = np.dtype(dtype)
    return np.dtype(np.float64 if (dtype.kind, dtype.itemsize) == ("f", 8) else np.float32)


def _planar(image: ArrayLike, what: str, channel_axis: Any = _CHANNELS_LAST,
            channels: Tuple[int, ...] = (), stacks: bool = False) -> Tuple[np.ndarray, Optional[int]]:
    """The picture as the library's planar float32 (C, H, W) block, copied where it has to be,
    and the axis of the picture that held its channels (None for a gray one)."""
    array = np.asarray(image)
    key = (array.dtype.kind, array.dtype.itemsize)
    if key not in _SCALES:
        raise ValueError("%s must be of type uint8, uint16, float32 or float64, not %s"
                         % (what, array.dtype))
    axis = _channel_axis(array.shape, channel_axis, what, stacks)
    view = array[np.newaxis] if axis is None else np.moveaxis(array, axis, 0)
    if view.shape[0] < 1 or (channels and view.shape[0] not in channels):
        raise ValueError("%s has %d channels; %s takes %s" % (
            what, view.shape[0], what, " or ".join(map(str, channels)) if channels else "1 or more"))
    scale = _SCALES[key]
    if scale is None and array.dtype == np.float32 and view.flags.c_contiguous and view.flags.aligned:
        return view, axis
    planar = np.empty(view.shape, np.float32)
    if scale is None:
        # float64 values beyond float32's range become infinities, which restore refuses.
        with np.errstate(over="ignore"):
            np.copyto(planar, view, casting="unsafe")
    else:
        np.divide(view, np.float32(scale), out=planar, dtype=np.float32)
    return planar, axis


def _floats(values: ArrayLike) -> np.ndarray:
    """float32 in C order, aligned (an unpickled array, for one, need not be)."""
    return np.require(values, np.float32, ["C_CONTIGUOUS", "ALIGNED"])


def _interleaved(planar: np.ndarray, axis: Optional[int], dtype: Any = np.float32) -> np.ndarray:
    """The library's (C, H, W) block as a gray (H, W) picture (axis None) or with its channels
    on that axis, in C order."""
    view = planar[0] if axis is None else np.moveaxis(planar, 0, axis)
    return np.ascontiguousarray(view, dtype)


def _text(value: PathLike, what: str) -> bytes:
    try:
        return os.fsencode(value)
    except TypeError:
        raise TypeError("%s must be a text or a path, not %s" % (what, type(value).__name__)) from None


def kernel(text: PathLike) -> np.ndarray:
    """The blur kernel that a text names, as the command line's ``K:`` reads it.

    Parameters
    ----------
    text : str or path-like
        ``"disk:<radius>"`` (a filled disk, sub-pixel accurate, radius 0 to 1000),
        ``"gaussian:<sigma>"`` (sigma 0 to 250), ``"motion:<length>,<angle>"`` (a straight
        motion streak of that length in pixels, 0 to 2000, at that angle in degrees: 0 is
        horizontal, positive angles turn counter-clockwise as the picture is seen, so 30 goes up
        to the right), ``"airy:<radius>"`` (the Airy pattern with its first dark ring at that
        radius in pixels, 0 to 100, cut at its tenth dark ring), ``"moffat:<fwhm>,<beta>"`` (the
        Moffat profile of that FWHM in pixels, 0 to 500, with beta greater than 1 and at most
        100, cut below 1/10000 of its peak), or the name of a file: an image, whose gray values
        are rescaled to sum one, or a text matrix (one row per line, values separated by blanks,
        ``#`` starting a comment), used as written.

    Returns
    -------
    numpy.ndarray
        The kernel, 2-D float32. The analytic kernels are square with an odd side, centred, and
        sum to one; streaks are point-symmetric, Airy patterns and Moffat profiles
        mirror-symmetric.

    Raises
    ------
    ValueError
        For an analytic kernel whose numbers are not numbers or out of range, or a motion, Airy
        or Moffat text not written as its form says (a missing angle or beta, a third number).
    OSError
        For a file that cannot be read or is no kernel (FileNotFoundError when it does not
        exist).
    """
    encoded = _text(text, "kernel")
    array, report = _kelvo.kernel(encoded)
    if array is None:
        raise _error(report, "Failed to read \"%s\"." % os.fsdecode(encoded), _KERNEL_ERRORS)
    _warn(report)
    return array[0]


def _kernel_array(value: Union[ArrayLike, PathLike]) -> np.ndarray:
    if isinstance(value, (str, bytes, os.PathLike)):
        return kernel(value)
    array = np.asarray(value)
    if array.dtype.kind not in "biuf":
        raise TypeError("kernel must be a 2-D array of real numbers or a text such as "
                        "\"disk:3\", not %s" % (array.dtype if array.dtype.kind != "O"
                                                 else type(value).__name__))
    if array.ndim != 2:
        raise ValueError("kernel must be a 2-D array, not %d-D" % array.ndim)
    return _floats(array)


def _positive_int(value: Any, what: str, low: int, high: int) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be an integer, not bool" % what)
    number = operator.index(value)
    if not low <= number <= high:
        raise ValueError("%s must be from %d to %d, not %d" % (what, low, high, number))
    return number


def _real(value: Any, what: str) -> float:
    if isinstance(value, (bool, np.bool_, str, bytes)):
        raise TypeError("%s must be a real number, not %s" % (what, type(value).__name__))
    return float(value)


_DEFAULTS = _kelvo.defaults


def restore(image: ArrayLike, kernel: Union[ArrayLike, PathLike],
            lam: Union[float, str, ArrayLike] = _DEFAULTS["lam"], noise: str = "gaussian",
            tol: float = 1e-3, max_iter: int = _DEFAULTS["max_iter"], *,
            gamma1: float = 5.0, gamma2: float = 8.0, boundary: str = "mirror",
            bounds: Optional[Tuple[float, float]] = None, gamma3: float = 0.0, prior: str = "tv",
            tgv: Optional[Tuple[float, float]] = None, huber: Optional[float] = None,
            sparse: Optional[float] = None, fast: bool = False, threads: Optional[int] = None, plan: str = "estimate",
            fftw_cleanup: bool = True, callback: Optional[Callable[[int, float], Optional[bool]]] = None,
            return_info: bool = False,
            channel_axis: Optional[int] = _CHANNELS_LAST,  # type: ignore[assignment]
            light: str = "stored", metadata: Optional[Mapping] = None,
            ) -> Union[np.ndarray, Tuple[np.ndarray, RestoreInfo]]:
    """Restore a blurred, noisy picture by total-variation regularised deconvolution.

    Minimises ``R(u) + lam * fidelity(K * u, image)`` by split Bregman iterations, starting
    from the image itself, R being the total variation or, with ``prior="tgv"``, the total
    generalised variation of the second order, with ``prior="huber"`` Huber-TV, with
    ``prior="sparse"`` TV with sparsity and positivity, or with ``prior="auto"`` the one of
    these that suits the picture. With the defaults this is what
    ``kelvo K:<kernel> input output`` computes, and the result has the same floats: the
    defaults are the kelvo command's (lambda 20, at most 140 iterations), not those of the C
    library's options record (lambda 25, 100 iterations); the others are the same in all three.

    Parameters
    ----------
    image : array_like
        The observed picture, ``(H, W)`` or ``(H, W, C)`` (or the channels on the axis
        ``channel_axis`` names) with at least 2 x 2 pixels, in any memory layout. uint8 and
        uint16 values are divided by 255 and 65535 (as scikit-image's ``img_as_float``); float32
        and float64 values are taken as they are (0 to 1 is the scale the lambda ranges below are
        for); NaN marks a missing pixel, which the restoration fills from its surroundings, and
        infinities are refused. The array is only read.
    kernel : array_like or str or path-like
        The blur: a 2-D array of real numbers, used as it is (make it sum to one), or a text as
        :func:`kernel` takes it, such as ``"disk:3"`` or ``"gaussian:1.5"``. Mirror-symmetric
        kernels with odd sides are solved with cosine transforms, others with FFTs of the
        mirrored picture, which costs up to twice as much.
    lam : float or "auto" or array_like, optional
        The fidelity weight: larger keeps more detail and more noise. Within 0.5 to 1e5 for
        Gaussian noise, 1.5 to 1e6 for Laplace noise and 1 to 1e6 for Poisson noise the
        restoration of a 0..1 picture is sound; a lambda outside gives a :class:`KelvoWarning`.
        ``"auto"`` lets the library choose it (generalised cross-validation after a noise
        estimate; about 4 times as long, twice the memory). A 2-D array of the picture's height
        and width (the image's shape without its channel axis) weighs every pixel on its own (0
        leaves the pixel to the regulariser, inpainting); not with ``boundary="free"``.
    noise : {"gaussian", "laplace", "poisson"}, optional
        The noise model.
    tol : float, optional
        The iteration stops when the relative change of the estimate falls below it (0: only at
        ``max_iter``).
    max_iter : int, optional
        The most iterations (with ``lam="auto"``: for each restoration compared).
    gamma1, gamma2 : float, optional
        The penalty weights of the splittings d = grad u and z = K u (the latter used by the
        Laplace and Poisson models and a varying lambda).
    boundary : {"mirror", "free"}, optional
        What lies beyond the borders: the picture's mirror image, or the unknown rest of the
        scene (better for motion blur and crops, 4 to 8 times as long).
    bounds : (float, float), optional
        Hold the result to ``low <= u <= high`` (the command line's ``range:<lo>,<hi>``), on
        the image's scale: ``(0, 1)`` for a 0..1 picture, ``(0, numpy.inf)`` for positivity
        alone. The result lies within them exactly; an iteration costs one more pass over the
        picture. Not with ``boundary="free"``.
    gamma3 : float, optional
        The penalty weight of the bounds' splitting w = u; 0 lets the library choose it
        (``sqrt(gamma1 * lam) / 4`` for Gaussian noise, ``2 * gamma2`` where z is split).
    prior : {"tv", "tgv", "huber", "sparse", "auto"}, optional
        The regulariser (the command line's ``prior:``). Total variation suits regions and
        edges, but turns smooth shading into flat terraces; ``"tgv"`` charges only where the
        slope changes or the picture jumps, so ramps, shading and gradients come back smooth
        while edges stay sharp. A TGV iteration costs about three times the transforms of a TV
        one and 12 more floats per pixel and channel (24 for kernels solved with FFTs). Not with
        ``boundary="free"``. ``"huber"`` is quadratic in the gradient below ``huber`` and TV
        above it: smooth shading at low noise comes back without TV's terraces, edges as TV
        gives them, at TV's cost, with either boundary. ``"sparse"`` adds
        ``sparse * |u - b|`` to TV (b each channel's median) and holds ``u >= 0`` (or to
        ``bounds``): for point sources on a dark sky (star fields, fluorescent beads); not with
        ``boundary="free"``. ``"auto"`` chooses among the four by the criterion of
        ``lam="auto"``: with ``lam="auto"`` lambda and prior together (TV's search, then Huber-TV
        (at ``huber=0.1`` unless ``huber`` is given), sparse and TGV (at ``tgv=(1, 1)`` unless
        ``tgv`` is given) compared, TGV taken within 0.5% of the lowest), with a fixed lambda the
        prior at that lambda. Use it when the suitable prior is not known; it costs several
        restorations, TV's search (with a fixed lambda, one TV restoration) plus one comparison
        per candidate, TGV's the dearest. ``return_info`` tells the choice.
    tgv : (float, float), optional
        TGV's weights ``(alpha0, alpha1)`` (the command line's ``tgv:<alpha0>,<alpha1>``), both
        positive and finite: alpha0 of the changes of the slope, alpha1 of the jumps; a larger
        alpha0 / alpha1 lets fewer slopes bend. None for ``(2, 1)``. With ``prior="tv"`` they
        are checked and not used, as the command line takes ``tgv:`` without ``prior:tgv``.
    huber : float, optional
        Huber-TV's threshold (the command line's ``huber:<epsilon>``): the gradient magnitude,
        per pixel on the image's scale, below which the penalty is quadratic; positive, at most
        1e4. None for 0.03. With another prior it is checked and not used.
    sparse : float, optional
        The sparse prior's weight of ``|u - background|`` against TV's 1 (the command line's
        ``sparse:<weight>``); positive, at most 1e4. None for 3. With another prior it is
        checked and not used (``prior="auto"`` tries the sparse prior with it).
    fast : bool, optional
        Fast mode: the same restoration to within rounding (every pixel within a grey level),
        several times faster, on ``threads`` threads. Fast restorations run concurrently in
        several Python threads; exact ones (the default) one at a time per process, the others
        waiting for their turn.
    threads : int, optional
        Fast mode's threads, 1 to 1024; None or 0 for one per processor.
    plan : {"estimate", "measure"}, optional
        Fast mode: ``"measure"`` measures the FFT plans (seconds for large pictures) and keeps
        them in ``$XDG_CACHE_HOME/kelvo`` or ``~/.cache/kelvo`` for later runs.
    fftw_cleanup : bool, optional
        FFTW's planner is shared by the whole process. By default every restoration ends with
        ``fftwf_cleanup()`` when no other is under way, which returns FFTW to its initial state
        and invalidates every single-precision FFTW plan of the process: False leaves FFTW as
        the restoration leaves it, for a program that keeps ``fftwf_`` plans of its own (through
        another package that uses FFTW, say) across restorations. Wisdom left in the planner
        may change the last bits of later exact-mode results.
    callback : callable, optional
        Called after every iteration that does not converge as ``callback(iteration, delta)``,
        delta being the relative change of the estimate; returning False (a false value other than None) stops the run, which then
        returns the estimate so far. An exception it raises stops the run and is raised by
        ``restore``. The GIL is held during the call.
    return_info : bool, optional
        Return a :class:`RestoreInfo` besides the picture.
    channel_axis : int or None, optional
        The axis of ``image`` that holds the channels, as in scikit-image: None for a gray
        ``(H, W)`` picture, an int (negative ones count from the end) for a 3-D array, such as
        0 for a channel-first ``(C, H, W)`` picture; any number of channels. By default a 2-D
        array is gray and a 3-D one has its channels last, as long as that axis has at most 4
        entries: a longer last axis is refused unless ``channel_axis`` names it, since it is more
        likely the width of a channel-first picture or of a stack of pictures (those are
        restored with :func:`kelvo.dask.restore_stack`).
    light : {"stored", "linear", "srgb"}, optional
        The command line's ``light:``. ``"stored"`` restores the values as they are.
        ``"linear"`` restores in linear light, where blur happens: the picture is decoded to
        linear light, restored, and encoded again with the same curve, which ``metadata`` tells
        as a file tells the command (its ICC profile's curves; a float file's values are linear
        light already and are restored as they are), and is the sRGB curve without it.
        ``"srgb"`` says that the values are sRGB-encoded, whatever ``metadata`` says.
    metadata : Metadata or mapping, optional
        What ``read_image(path, metadata=True)`` gave for the picture, for ``light="linear"``.

    Returns
    -------
    restored : numpy.ndarray
        Of the image's shape, with the channels on the same axis, in C order. float64 for a
        float64 image, float32 for every other type: the library computes in single precision
        either way, and a float64 result is the float32 one converted (with ``bounds``, also
        held to the bounds as float64 numbers, which may lie within half a float32 step of
        the float32 ones).
    info : RestoreInfo
        Only with ``return_info=True``.

    Raises
    ------
    ValueError
        For bad arguments, with the library's message where it has one (such as "Parameter
        lambda must be positive and finite."), and for a restoration that diverged.
    TypeError
        For arguments of the wrong kind (a callback that is not callable).
    MemoryError
        When the restoration needs more memory than the system has.
    OSError
        For a kernel file that cannot be read.
    KeyboardInterrupt
        On Ctrl-C, within one iteration.
    RuntimeError
        When called from a restoration's callback on the same thread and either restoration is
        in exact mode: exact mode runs one restoration at a time, so the inner one would wait
        for its own caller forever. A fast restoration may run inside a fast one's callback.

    Notes
    -----
    The GIL is released while the library computes. In exact mode the result is the same, bit
    for bit, on every machine (when FFTW's planner holds no wisdom of the program's own).

    Examples
    --------
    >>> from skimage import data, img_as_float
    >>> import kelvo
    >>> blurry = img_as_float(data.camera())        # doctest: +SKIP
    >>> sharp = kelvo.restore(blurry, "disk:2", lam=500)  # doctest: +SKIP
    """
    array = np.asarray(image)
    planar, axis = _planar(array, "image", channel_axis, stacks=True)
    if planar.shape[1] < 2 or planar.shape[2] < 2:
        raise ValueError("image must have at least 2 x 2 pixels, not %d x %d"
                         % (planar.shape[2], planar.shape[1]))
    dtype = _result_dtype(array.dtype)
    if light not in ("stored", "linear", "srgb"):
        raise ValueError("Unknown light, \"%s\" (stored, linear or srgb)." % (light,))
    if metadata is not None and not isinstance(metadata, Mapping):
        raise TypeError("metadata must be a mapping (kelvo.Metadata), not %s" % type(metadata).__name__)
    kept = dict(metadata or {}) if light == "linear" else {}
    icc_profile = kept.get("icc")
    if icc_profile is not None:
        if not isinstance(icc_profile, (bytes, bytearray, memoryview)):
            raise TypeError("metadata[\"icc\"] must be bytes, not %s" % type(icc_profile).__name__)
        icc_profile = bytes(icc_profile)
    curve = light == "srgb" or (light == "linear" and kept.get("sample") not in (b"f32", "f32"))
    if curve:
        planar = np.array(planar, np.float32, order="C")  # the caller's array is only read
        _light(planar, icc_profile, True)
    kernel_array = _kernel_array(kernel)
    if callback is not None and not callable(callback):
        raise TypeError("callback must be callable, not %s" % type(callback).__name__)
    if not isinstance(noise, str):
        raise TypeError("noise must be a text, not %s" % type(noise).__name__)
    if not isinstance(boundary, str):
        raise TypeError("boundary must be a text, not %s" % type(boundary).__name__)
    if not isinstance(prior, str):
        raise TypeError("prior must be a text, not %s" % type(prior).__name__)
    if plan not in ("estimate", "measure"):
        raise ValueError("Unknown planning, \"%s\" (measure or estimate)." % plan)
    low, high = _kelvo.lambda_range(noise)

    auto = isinstance(lam, str)
    varying = None
    scalar = _DEFAULTS["lam"]
    if auto:
        if lam != "auto":
            raise ValueError("lam must be a number, a 2-D array or \"auto\", not \"%s\"" % lam)
    elif np.ndim(lam) == 0:
        scalar = _real(lam, "lam")
        # Beyond float32's range the library refuses the lambda itself.
        if 0 < scalar <= _FLOAT32_MAX and not low <= scalar <= high:
            warnings.warn("lambda %g is outside %g to %g, the range in which the %s noise model "
                          "restores pictures on the 0..1 scale soundly" % (scalar, low, high, noise),
                          KelvoWarning, stacklevel=2)
    else:
        varying = _floats(lam)
        if varying.ndim != 2:
            raise ValueError("lam as an array must be 2-D (H, W), not %d-D" % varying.ndim)

    if fast:
        fast_threads = 0 if threads is None else _positive_int(threads, "threads", 0, _kelvo.max_threads)
    elif threads is not None:
        raise ValueError("threads is for fast mode (fast=True)")
    else:
        fast_threads = -1
        if plan == "measure":
            warnings.warn("plan=\"measure\" is for fast mode (fast=True); exact mode plans as "
                          "always", KelvoWarning, stacklevel=2)
    iterations = _positive_int(max_iter, "max_iter", 1, 2**31 - 1)
    if bounds is not None:
        try:
            low_bound, high_bound = bounds
        except (TypeError, ValueError):
            raise TypeError("bounds must be a pair (low, high), not %r" % (bounds,)) from None
        bounds = (_real(low_bound, "bounds' low"), _real(high_bound, "bounds' high"))
    if tgv is not None:
        try:
            alpha0, alpha1 = tgv
        except (TypeError, ValueError):
            raise TypeError("tgv must be a pair (alpha0, alpha1), not %r" % (tgv,)) from None
        tgv = (_real(alpha0, "tgv's alpha0"), _real(alpha1, "tgv's alpha1"))
    if huber is not None:
        huber = _real(huber, "huber")
    if sparse is not None:
        sparse = _real(sparse, "sparse")
    kernel_height, kernel_width = kernel_array.shape
    if kernel_width > planar.shape[2] and kernel_height > planar.shape[1]:
        warnings.warn("the kernel (%dx%d) is larger than the picture (%dx%d)" % (
            kernel_width, kernel_height, planar.shape[2], planar.shape[1]), KelvoWarning, stacklevel=2)

    # As the command does: in linear light much of a photograph lies near black, where bounds
    # would hold the search's twin restoration still and make it choose far too large a lambda;
    # it is chosen without them, and the bounds hold a restoration at it.
    search_first = curve and auto and bounds is not None
    # With prior="auto" the search chooses the prior too, and the second run restores with it.
    run_prior = prior
    searched = 0
    for last in ([False, True] if search_first else [True]):
        run_auto, run_bounds = (auto, bounds) if not search_first else (not last, bounds if last else None)
        returned = _kelvo.restore(
            planar, kernel_array, scalar, varying, run_auto, noise, _real(tol, "tol"), iterations,
            _real(gamma1, "gamma1"), _real(gamma2, "gamma2"), boundary, fast_threads,
            plan == "measure", bool(fftw_cleanup), run_bounds, _real(gamma3, "gamma3"), run_prior,
            tgv, huber, sparse, callback)
        (u, status, done, chosen, chosen_sigma, chosen_evaluations, chosen_prior, chosen_weight,
         chosen_weight2, report) = returned
        if u is None:
            raise _error(report, "The restoration failed.", _RESTORE_ERRORS)
        _warn(report)
        if run_auto or not search_first:
            found, sigma, evaluations = chosen, chosen_sigma, chosen_evaluations
            used_prior = chosen_prior
            prior_weight = ((float(chosen_weight), float(chosen_weight2)) if chosen_prior == "tgv"
                            else float(chosen_weight) if chosen_prior in ("sparse", "huber") else None)
        if run_auto:
            scalar = float(found)
            run_prior = chosen_prior
            # With the weight chosen, as the command line's second run has it.
            if chosen_prior == "huber":
                huber = chosen_weight
            elif chosen_prior == "sparse":
                sparse = chosen_weight
            elif chosen_prior == "tgv":
                tgv = (chosen_weight, chosen_weight2)
        searched += done
    done = searched
    if curve:
        _light(u, icc_profile, False)
    result = _interleaved(u, axis, dtype)
    if bounds is not None and dtype == np.float64:
        # The library holds the float32 result to the bounds rounded to float32; as float64
        # numbers the bounds themselves are what "within" means.
        np.clip(result, bounds[0], bounds[1], out=result)
    if not return_info:
        return result
    if varying is not None:
        used = None
    elif auto and found > 0:
        used = float(found)
    else:
        used = float(np.float32(scalar))
    chose = auto or prior == "auto"
    info = RestoreInfo(converged=status == 1, iterations=done, lam=used,
                       sigma=float(sigma) if chose and sigma >= 0 else None,
                       evaluations=evaluations if chose else 1, prior=used_prior,
                       prior_weight=prior_weight)
    return result, info


def _light(planar: np.ndarray, profile: Optional[bytes], decode: bool) -> None:
    """Converts the planar float32 picture in place, to linear light (decode) or back."""
    ok, _, report = _kelvo.light(planar, profile, decode)
    if not ok:
        raise _error(report, "The conversion to linear light failed.", _RESTORE_ERRORS)
    _warn(report, stacklevel=4)


def read_image(path: PathLike, *, as_gray: bool = False, max_pixels: Optional[int] = None,
               metadata: bool = False) -> Any:
    """Read a BMP, JPEG, PNG, TIFF, PGM/PPM or FITS file (the type is told by its content).

    Parameters
    ----------
    path : str or path-like
        The file; it may also be a FIFO or a device, read once.
    as_gray : bool, optional
        Return the luma (0.299 R + 0.587 G + 0.114 B) of a colour file.
    max_pixels : int, optional
        Refuse a picture of more pixels (for files from untrusted sources); by default any
        picture of up to 10000 x 10000.
    metadata : bool, optional
        Also return what the file says about itself (:class:`Metadata`): its colour profile,
        Exif, XMP, texts, resolution, FITS header cards.

    Returns
    -------
    numpy.ndarray, or (numpy.ndarray, Metadata) with ``metadata=True``
        float32: ``(H, W)`` for a gray file, or a colour file whose three channels are equal
        everywhere, or with ``as_gray``; ``(H, W, 3)`` otherwise. An alpha channel is left out.
        The values are those the command line restores, at full precision: 8-bit and 16-bit
        samples divided by 255 and 65535, PGM/PPM samples by their maximum, the samples of float
        TIFF files and FITS data as they are (not clamped, and NaN where a pixel is missing:
        BLANK in integer FITS data, NaN in float files; :func:`restore` fills those).

    Raises
    ------
    OSError
        With the library's message, when the file cannot be read (FileNotFoundError when it
        does not exist).
    """
    encoded = _text(path, "path")
    limit = 0 if max_pixels is None else _positive_int(max_pixels, "max_pixels", 1, 2**63 - 1)
    planar, report, entries = _kelvo.read_image(encoded, bool(as_gray), limit, bool(metadata))
    if planar is None:
        raise _error(report, "Failed to read \"%s\"." % os.fsdecode(encoded), _FILE_ERRORS)
    _warn(report)
    image = planar[0].copy() if planar.shape[0] == 1 else _interleaved(planar, 2)
    return (image, Metadata(entries)) if metadata else image


def write_image(path: PathLike, image: ArrayLike, jpeg_quality: int = 85,
                depth: Optional[int] = None, *,
                channel_axis: Optional[int] = _CHANNELS_LAST,  # type: ignore[assignment]
                metadata: Optional[Mapping] = None) -> None:
    """Write a picture to a BMP, JPEG, PNG, TIFF, PGM/PPM or FITS file.

    The type follows from the extension: ``.bmp``, ``.jpg``, ``.jpeg``, ``.png``, ``.tif``,
    ``.tiff``, ``.pgm``, ``.ppm``, ``.pnm``, ``.fits``, ``.fit``, in any case. An existing file
    is replaced only by a complete new one: on any failure it stays as it was.

    Parameters
    ----------
    path : str or path-like
        The file to write.
    image : array_like
        ``(H, W)`` or ``(H, W, C)`` with 1 (gray), 3 (RGB) or 4 (RGBA) channels (or the
        channels on the axis ``channel_axis`` names), of the types :func:`restore` takes, scaled
        the same way. At 8 and 16 bits values are clamped to 0..1 and rounded to the nearest
        level (NaN gives 0); at 32 bits written as they are.
    jpeg_quality : int, optional
        0 to 100, for JPEG files.
    depth : {None, 8, 16, 32}, optional
        Bits a sample (the command line's ``depth:``): 8 (every type), 16 (PNG, TIFF, PGM/PPM)
        or 32 (floats: TIFF, FITS); None for the type's own (8; 32 for FITS).
    channel_axis : int or None, optional
        The axis of ``image`` that holds the channels, as for :func:`restore`: None for a gray
        ``(H, W)`` picture, 0 for a channel-first ``(C, H, W)`` one; by default the last axis of
        a 3-D array.
    metadata : Metadata or mapping, optional
        What to write besides the pixels, as :func:`read_image` gives it (``str`` values are
        written as UTF-8); the file's type keeps what it can hold.

    Raises
    ------
    OSError
        With the library's message, when the file cannot be written (also for an extension of
        no type it writes, or a depth its type cannot hold).
    """
    encoded = _text(path, "path")
    planar, _ = _planar(image, "image", channel_axis, channels=(1, 3, 4))
    quality = _positive_int(jpeg_quality, "jpeg_quality", 0, 100)
    if depth is not None and (isinstance(depth, (bool, np.bool_)) or depth not in (8, 16, 32)):
        raise ValueError("depth must be 8, 16 or 32, or None for the type's own, not %r" % (depth,))
    if planar.shape[1] < 1 or planar.shape[2] < 1:
        raise ValueError("image has no pixels")
    pairs = _metadata_pairs(metadata)
    ok, report = _kelvo.write_image(encoded, planar, quality, 0 if depth is None else int(depth), pairs)
    if not ok:
        raise _error(report, "Failed to write \"%s\"." % os.fsdecode(encoded),
                     {"out of memory": MemoryError, None: OSError})
    _warn(report)
