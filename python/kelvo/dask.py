"""Restorations of many pictures on Dask: stacks as dask arrays, folders on a cluster.

Each picture is one task that runs :func:`kelvo.restore` where the task lands, so a result is
the same floats as on one machine. Exact mode (the default) restores one picture at a time per
process: give a cluster processes rather than threads (``LocalCluster(processes=True,
threads_per_worker=1)``), or restore in fast mode (``fast=True``), which runs concurrently in
the threads of a worker.

Needs Dask (Debian: python3-dask) and, for :func:`restore_files`, distributed
(python3-distributed).
"""

import os
from typing import Any, Iterable, List, Optional

import numpy as np

import kelvo

__all__ = ["restore_file", "restore_files", "restore_stack"]


def __dir__() -> list:
    # The API and the dunders, as for the kelvo package.
    return sorted(set(__all__) | {name for name in globals() if name[:2] == name[-2:] == "__"})


# The options that make no sense away from the caller: a callback would run in a worker, and
# each task returns one picture.
_LOCAL_ONLY = ("callback", "return_info")


def _shipped(kernel: Any, options: dict) -> np.ndarray:
    for name in _LOCAL_ONLY:
        if name in options:
            raise ValueError("%s is not available for restorations on Dask" % name)
    # A kernel text is read here once: a kernel file need not exist where the tasks run.
    return kelvo._kernel_array(kernel)


def _no_layout(options: dict) -> None:
    # A file's layout is read_image's, (H, W) or (H, W, 3), whatever the option would say.
    if "channel_axis" in options:
        raise ValueError("channel_axis is not for files: read_image gives (H, W) or (H, W, 3)")


def _picture_axis(shape: tuple, channel_axis: Any) -> Any:
    """restore's channel_axis for the pictures of a stack whose axis channel_axis (of the stack)
    holds the channels."""
    ndim = len(shape)
    if channel_axis is None:
        if ndim != 3:
            raise ValueError("stack must be 3-D (N, H, W) with channel_axis=None, not %d-D" % ndim)
        return None
    axis = kelvo._axis_number(channel_axis)
    if ndim != 4:
        raise ValueError("stack must be 4-D (N, channels, H and W) with channel_axis=%d, not %d-D"
                         % (axis, ndim))
    if not -ndim <= axis < ndim:
        raise kelvo._AxisError(axis, ndim, "channel_axis")
    if axis % ndim == 0:
        raise ValueError("channel_axis=%d is the stack's axis of pictures; the channels are on "
                         "axis 1, 2 or 3" % axis)
    return axis % ndim - 1


def _restore_block(block: np.ndarray, kernel: np.ndarray, options: dict) -> np.ndarray:
    return kelvo.restore(block[0], kernel, **options)[np.newaxis]


def restore_stack(stack: Any, kernel: Any, **options: Any) -> Any:
    """Restore every picture of a stack, one task per picture.

    Parameters
    ----------
    stack : dask.array.Array or array_like
        ``(N, H, W)`` or ``(N, H, W, C)``: N pictures of the same shape, or with the channels on
        the axis ``channel_axis`` names. It is rechunked to one chunk per picture (the chunks
        along the other axes are joined).
    kernel : array_like or str or path-like
        As for :func:`kelvo.restore`; a text or file is read once, here.
    **options
        Keyword arguments of :func:`kelvo.restore` (``lam``, ``noise``, ``fast`` ...), but for
        ``callback`` and ``return_info``. ``channel_axis`` names an axis of the stack, not of a
        picture: None for gray pictures ``(N, H, W)``, 1 for channel-first ones
        ``(N, C, H, W)``, -1 (the default for a 4-D stack, up to 4 channels) for
        ``(N, H, W, C)``; never 0, the pictures' axis.

    Returns
    -------
    dask.array.Array
        Of the stack's shape, float64 for a float64 stack and float32 for every other type (as
        :func:`kelvo.restore` gives them); ``.compute()`` runs the restorations on the scheduler in
        force (a ``distributed.Client``'s cluster, or Dask's local threads).

    Examples
    --------
    >>> import numpy as np
    >>> from distributed import Client, LocalCluster
    >>> import kelvo, kelvo.dask
    >>> stack = np.stack([kelvo.read_image("%d.png" % i) for i in range(8)])  # doctest: +SKIP
    >>> with LocalCluster(n_workers=2, threads_per_worker=1) as cluster, Client(cluster):
    ...     sharp = kelvo.dask.restore_stack(stack, "disk:2", lam=500).compute()  # doctest: +SKIP
    """
    import dask.array as da

    weights = _shipped(kernel, options)
    pictures = da.asarray(stack)
    if "channel_axis" in options:
        options = dict(options, channel_axis=_picture_axis(pictures.shape, options["channel_axis"]))
    elif pictures.ndim not in (3, 4):
        raise ValueError("stack must be 3-D (N, H, W) or 4-D (N, H, W, C), not %d-D" % pictures.ndim)
    elif pictures.ndim == 4 and pictures.shape[3] > kelvo._MOST_CHANNELS_LAST:
        # Refused here rather than in every task, and in the stack's terms.
        raise ValueError("stack's last axis has %d entries, too many for channels (at most %d "
                         "without channel_axis): for a stack of channel-first (N, C, H, W) "
                         "pictures give channel_axis=1" % (pictures.shape[3], kelvo._MOST_CHANNELS_LAST))
    pictures = pictures.rechunk((1,) + pictures.shape[1:])
    return pictures.map_blocks(_restore_block, dtype=kelvo._result_dtype(pictures.dtype),
                               kernel=weights, options=options)


def restore_file(input: "os.PathLike[str] | str", output: "os.PathLike[str] | str", kernel: Any, *,
                 jpeg_quality: int = 85, depth: Optional[int] = None, metadata: bool = True,
                 **options: Any) -> str:
    """Read a picture, restore it and write the result: one task of :func:`restore_files`.

    Parameters
    ----------
    input, output : str or path-like
        The files, as :func:`kelvo.read_image` and :func:`kelvo.write_image` take them.
    kernel : array_like or str or path-like
        As for :func:`kelvo.restore`.
    jpeg_quality, depth : int, optional
        For the output, as :func:`kelvo.write_image` takes them.
    metadata : bool, optional
        Write what the input says about itself (its colour profile, Exif, texts...) into the
        output, as the command line does (the default); False writes none.
    **options
        Keyword arguments of :func:`kelvo.restore`, but for ``channel_axis`` (the file's layout
        is :func:`kelvo.read_image`'s).

    Returns
    -------
    str
        The output's name.
    """
    _no_layout(options)
    picture, kept = kelvo.read_image(input, metadata=True)
    restored = kelvo.restore(picture, kernel, **options)
    kelvo.write_image(output, restored, jpeg_quality=jpeg_quality, depth=depth,
                      metadata=kept if metadata else None)
    return os.fspath(output)


def restore_files(inputs: Iterable[Any], outputs: Iterable[Any], kernel: Any, *,
                  client: Optional[Any] = None, jpeg_quality: int = 85, depth: Optional[int] = None,
                  metadata: bool = True, **options: Any) -> List[Any]:
    """Restore files on a distributed cluster, one task per file.

    Every worker must see the files under the names given (a shared file system, or a cluster
    on one machine).

    Parameters
    ----------
    inputs, outputs : iterables of str or path-like
        The pictures to read and the names to write them to, pair by pair.
    kernel : array_like or str or path-like
        As for :func:`kelvo.restore`; a text or file is read once, here.
    client : distributed.Client, optional
        The cluster's client; by default the client in force (``distributed.get_client()``).
    jpeg_quality, depth : int, optional
        For the outputs, as :func:`kelvo.write_image` takes them.
    metadata : bool, optional
        Each output keeps what its input says about itself, as :func:`restore_file`.
    **options
        Keyword arguments of :func:`kelvo.restore`, but for ``callback``, ``return_info`` and
        ``channel_axis``.

    Returns
    -------
    list of distributed.Future
        One per file, each giving the output's name; ``distributed.progress`` shows them as a
        progress bar, ``client.gather`` waits for them and raises the first failure.
    """
    import distributed

    weights = _shipped(kernel, options)
    _no_layout(options)
    inputs, outputs = [os.fspath(p) for p in inputs], [os.fspath(p) for p in outputs]
    if len(inputs) != len(outputs):
        raise ValueError("%d inputs but %d outputs" % (len(inputs), len(outputs)))
    if client is None:
        client = distributed.get_client()
    # Not pure: each task writes a file, so equal arguments are still two tasks.
    return client.map(restore_file, inputs, outputs, kernel=weights, jpeg_quality=jpeg_quality,
                      depth=depth, metadata=bool(metadata), pure=False, **options)
