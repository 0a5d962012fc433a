"""kelvo.dask on a local cluster of two worker processes (loopback only): the results of one
machine, picture by picture; layouts, types and the module's namespace."""
import os
import subprocess
import sys

import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import kelvo
import kelvo.dask
from conftest import SOURCE_DIR, pixels, run_kelvo

EXAMPLE = os.path.join(SOURCE_DIR, "python", "examples", "restore_folder.py")


@pytest.fixture(scope="module")
def client():
    # Every server of the cluster, the HTTP ones too, on the loopback interface only.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0"
                      ) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def stack(pictures):
    colour = pixels(pictures["colour"])
    return np.stack([colour, colour[::-1], colour[:, ::-1], colour[::-1, ::-1], 255 - colour])


def test_stack_on_local_threads_in_fast_mode(stack):
    # Before the cluster's client exists, which would otherwise take the tasks.
    restored = kelvo.dask.restore_stack(stack, "gaussian:1", lam="auto", fast=True, threads=1).compute(
        scheduler="threads")
    for picture, result in zip(stack, restored):
        np.testing.assert_array_equal(result, kelvo.restore(picture, "gaussian:1", lam="auto", fast=True, threads=1))


@pytest.mark.parametrize("gray", [False, True])
def test_stack_on_a_cluster(client, stack, gray):
    pictures = stack[..., 0] if gray else stack
    # Chunks across pictures and rows, which restore_stack joins to one picture a chunk.
    lazy = kelvo.dask.restore_stack(da.from_array(pictures, chunks=(2, 20, 48, 3)[:pictures.ndim]),
                                    "disk:2", lam=500, noise="laplace")
    assert lazy.numblocks[0] == len(pictures) and lazy.dtype == np.float32
    restored = lazy.compute()
    for picture, result in zip(pictures, restored):
        np.testing.assert_array_equal(result, kelvo.restore(picture, "disk:2", lam=500, noise="laplace"))


# (the stack's type, channel_axis, the result's type): the channels first in every picture, the
# axis counted from either end; the result's type as one picture's, declared before the work.
LAYOUT_CASES = [(np.float64, 1, np.float64), (np.float32, -3, np.float32), (np.uint8, 1, np.float32)]


@pytest.mark.parametrize("dtype, channel_axis, result_dtype", LAYOUT_CASES)
def test_stack_of_channel_first_pictures(client, stack, dtype, channel_axis, result_dtype):
    pictures = np.moveaxis(stack[:2, :20, :24], -1, 1)
    pictures = pictures if dtype == np.uint8 else (pictures / 255.0).astype(dtype)
    lazy = kelvo.dask.restore_stack(pictures, "disk:2", lam=500, max_iter=20, channel_axis=channel_axis)
    assert lazy.dtype == result_dtype and lazy.shape == pictures.shape
    restored = lazy.compute()
    assert restored.dtype == result_dtype
    for picture, result in zip(pictures, restored):
        channels_last = kelvo.restore(np.moveaxis(picture, 0, -1), "disk:2", lam=500, max_iter=20)
        np.testing.assert_array_equal(result, np.moveaxis(channels_last, -1, 0))


@pytest.mark.parametrize("stack, options, text", [
    (np.zeros((4, 4)), {}, "stack must be 3-D (N, H, W) or 4-D (N, H, W, C), not 2-D"),
    (np.zeros((2, 3, 8, 6)), {}, "stack's last axis has 6 entries, too many for channels (at most 4 "
                                 "without channel_axis): for a stack of channel-first (N, C, H, W) "
                                 "pictures give channel_axis=1"),
    (np.zeros((2, 3, 8, 6)), {"channel_axis": 0}, "channel_axis=0 is the stack's axis of pictures"),
    (np.zeros((2, 3, 8, 6)), {"channel_axis": -4}, "channel_axis=-4 is the stack's axis of pictures"),
    (np.zeros((2, 3, 8, 6)), {"channel_axis": 4}, "channel_axis: axis 4 is out of bounds for array of dimension 4"),
    (np.zeros((2, 8, 6, 3)), {"channel_axis": None}, "stack must be 3-D (N, H, W) with channel_axis=None, not 4-D"),
    (np.zeros((2, 8, 6)), {"channel_axis": 1}, "stack must be 4-D (N, channels, H and W) with channel_axis=1, not 3-D"),
    (np.zeros((1, 4, 4)), {"callback": print}, "callback is not available for restorations on Dask"),
    (np.zeros((1, 4, 4)), {"return_info": True}, "return_info is not available"),
])
def test_stack_refused(stack, options, text):
    with pytest.raises(ValueError) as raised:
        kelvo.dask.restore_stack(stack, "disk:1", **options)
    assert text in str(raised.value)


@pytest.mark.parametrize("restore, paths", [(kelvo.dask.restore_file, ("in.png", "out.png")),
                                           (kelvo.dask.restore_files, (["in.png"], ["out.png"]))])
def test_files_take_no_layout(restore, paths):
    # Refused before anything is read, or a client is looked for.
    with pytest.raises(ValueError, match=r"channel_axis is not for files: read_image gives \(H, W\)"):
        restore(*paths, "disk:1", channel_axis=0)


def test_namespace_is_the_api():
    listed = {name for name in dir(kelvo.dask) if not (name.startswith("__") and name.endswith("__"))}
    assert listed == set(kelvo.dask.__all__)


def test_files_on_a_cluster(client, pictures, tmp_path):
    inputs = [pictures["colour"], pictures["gray"]]
    outputs = [tmp_path / "colour.png", tmp_path / "gray.jpg"]
    futures = kelvo.dask.restore_files(inputs, outputs, pictures["motion"], client=client, lam=300,
                                       jpeg_quality=70)
    assert client.gather(futures) == [str(p) for p in outputs]
    for source, output in zip(inputs, outputs):
        run_kelvo("K:" + str(pictures["motion"]), "lambda:300", "jpegquality:70", source,
                  tmp_path / ("command" + output.suffix))
        assert output.read_bytes() == (tmp_path / ("command" + output.suffix)).read_bytes()


def test_files_keep_their_metadata(client, pictures, tmp_path):
    image = kelvo.read_image(pictures["gray"])
    kelvo.write_image(tmp_path / "in.png", image, metadata={"text:Title": "Harbour", "resolution": b"11811 11811 m"})
    outputs = [tmp_path / "kept.png", tmp_path / "none.png"]
    for output, keep in zip(outputs, (True, False)):
        client.gather(kelvo.dask.restore_files([tmp_path / "in.png"], [output], "disk:1", client=client,
                                               lam=300, metadata=keep))
    kept = kelvo.read_image(outputs[0], metadata=True)[1]
    assert kept["text:Title"] == b"Harbour" and kept["resolution"] == b"11811 11811 m"
    assert set(kelvo.read_image(outputs[1], metadata=True)[1]) == {"sample"}


def test_failure_on_a_worker_comes_back(client, tmp_path):
    futures = kelvo.dask.restore_files([tmp_path / "none.png"], [tmp_path / "out.png"], "disk:1", client=client)
    with pytest.raises(FileNotFoundError, match="Unable to open file"):
        client.gather(futures)


def test_example_restores_a_folder(pictures, tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    colour = pixels(pictures["colour"])
    for index in range(3):
        kelvo.write_image(folder / ("p%d.png" % index), np.roll(colour, 7 * index, axis=1))
    (folder / "notes.txt").write_text("not a picture\n")

    done = subprocess.run([sys.executable, EXAMPLE, folder, tmp_path / "out", "--kernel", "disk:2",
                           "--lam", "500", "--range", "0,1", "--depth", "16", "--workers", "2"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert "Restored 3 pictures" in done.stdout
    assert sorted(os.listdir(tmp_path / "out")) == ["p0.png", "p1.png", "p2.png"]
    for index in range(3):
        name = "p%d.png" % index
        run_kelvo("K:disk:2", "lambda:500", "range:0,1", "depth:16", folder / name, tmp_path / "command.png")
        assert (tmp_path / "out" / name).read_bytes() == (tmp_path / "command.png").read_bytes()
