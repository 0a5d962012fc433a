"""Restorations from several Python threads: fast ones at once, exact ones in turn, each with its
own messages and the same result as alone."""
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kelvo
from conftest import pixels

# Long enough for any machine to bring both threads to the meeting point.
MEETING_TIMEOUT = 120


def _images(pictures):
    colour = pixels(pictures["colour"])
    return [colour, colour[..., 1], colour[::-1, ::-1], pixels(pictures["gray"])]


def test_fast_restorations_run_at_once(pictures):
    # Each run waits at its second iteration until the other is there too: both must be inside
    # the library at the same time, which they can only be with the GIL released.
    images = _images(pictures)[:2]
    meeting = threading.Barrier(2, timeout=MEETING_TIMEOUT)

    def meet(iteration, delta):
        if iteration == 2:
            meeting.wait()

    def run(image):
        return kelvo.restore(image, "disk:2", lam=400, fast=True, threads=2, callback=meet)

    with ThreadPoolExecutor(2) as pool:
        together = list(pool.map(run, images))
    for image, result in zip(images, together):
        np.testing.assert_array_equal(result, kelvo.restore(image, "disk:2", lam=400, fast=True, threads=2))


def test_exact_restorations_take_turns(pictures):
    images = _images(pictures)
    order = []

    def run(index):
        def note(iteration, delta):
            order.append(index)
        return kelvo.restore(images[index], pictures["motion"], lam=300, callback=note)

    with ThreadPoolExecutor(len(images)) as pool:
        results = list(pool.map(run, range(len(images))))
    # One run's reports all come before or after another's.
    runs = [index for i, index in enumerate(order) if i == 0 or order[i - 1] != index]
    assert sorted(runs) == list(range(len(images)))
    for image, result in zip(images, results):
        np.testing.assert_array_equal(result, kelvo.restore(image, pictures["motion"], lam=300))


@pytest.mark.parametrize("fast", [False, True])
def test_thread_pool_gives_the_results_of_one_thread(pictures, fast):
    images = _images(pictures)
    options = dict(lam="auto", fast=fast, threads=1 if fast else None)
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda image: kelvo.restore(image, "gaussian:1", **options), images))
    for image, result in zip(images, results):
        np.testing.assert_array_equal(result, kelvo.restore(image, "gaussian:1", **options))


def test_messages_stay_with_their_threads(capfd):
    # Failures of different texts from many threads at once: each exception carries its own.
    image = np.full((20, 20), 0.5, np.float32)
    cases = [(dict(lam=-1), "Parameter lambda must be positive and finite."),
             (dict(gamma1=0), "Parameter gamma1 must be positive and finite."),
             (dict(tol=-1), "Parameter tol must be zero or positive."),
             (dict(lam=np.ones((3, 3))), "Image is 20x20 but lambda is 3x3.")] * 25

    def run(case):
        arguments, _ = case
        try:
            kelvo.restore(image, "disk:1", fast=True, threads=1, **arguments)
        except ValueError as error:
            return str(error)

    with ThreadPoolExecutor(8) as pool:
        texts = list(pool.map(run, cases))
    assert texts == [text for _, text in cases]
    assert capfd.readouterr().err == ""
