"""Restorations from several Python threads: fast ones at once, exact ones in turn, each with its
own messages and the same result as alone."""
import signal
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kelvo
from conftest import pixels, waits_in_the_library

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


def test_ctrl_c_while_waiting_for_a_turn(pictures):
    # An exact restoration in another thread holds the turn, stopped inside its callback; the
    # main thread's exact restoration waits for it and must give way to Ctrl-C before the other
    # has gone on.
    image = pixels(pictures["gray"])
    holding, release = threading.Event(), threading.Event()
    seen = []

    def hold(iteration, delta):
        seen.append(iteration)
        if iteration == 1:
            holding.set()
            release.wait(MEETING_TIMEOUT)

    def interrupt():
        holding.wait(MEETING_TIMEOUT)
        while not waits_in_the_library(threading.main_thread().ident):
            threading.Event().wait(0.001)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    with ThreadPoolExecutor(2) as pool:
        held = pool.submit(kelvo.restore, image, "disk:2", lam=300, max_iter=3, callback=hold)
        holding.wait(MEETING_TIMEOUT)
        pool.submit(interrupt)
        try:
            with pytest.raises(KeyboardInterrupt):
                kelvo.restore(image, "disk:2")
            assert seen == [1]
        finally:
            release.set()
        held.result()
