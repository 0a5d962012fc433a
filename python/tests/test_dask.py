"""kelvo.dask on a local cluster of two worker processes (loopback only): the results of one
machine, picture by picture."""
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


@pytest.mark.parametrize("stack, options, text", [
    (np.zeros((4, 4)), {}, "stack must be 3-D (N, H, W) or 4-D (N, H, W, C), not 2-D"),
    (np.zeros((1, 4, 4)), {"callback": print}, "callback is not available for restorations on Dask"),
    (np.zeros((1, 4, 4)), {"return_info": True}, "return_info is not available"),
])
def test_stack_refused(stack, options, text):
    with pytest.raises(ValueError) as raised:
        kelvo.dask.restore_stack(stack, "disk:1", **options)
    assert text in str(raised.value)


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
