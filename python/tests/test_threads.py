"""Restorations from several Python threads: fast ones at once, exact ones in turn, each with its
own messages and the same result as alone."""
import os
import signal
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kelvo
from conftest import pixels, waits_in_the_library

# Long enough for any machine to bring both threads to the meeting point.
MEETING_TIMEOUT = 120
# Long enough for any machine to run a short program that does not hang.
PROGRAM_TIMEOUT = 120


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


# A daemon thread inside the compiled module when the interpreter exits: the interpreter ends it
# by unwinding it once it takes the GIL again, which must end the thread and nothing else. An
# object dropped with the main module's names, after the interpreter no longer lets other threads
# run, waits until the thread is gone and says so; the process must then end as it would have.
DAEMON_AT_EXIT = """if True:
    import functools, os, signal, sys, threading, time, types
    import numpy as np
    import kelvo
    sys.path.insert(0, sys.argv[2])
    from conftest import waits_in_the_library

    case = sys.argv[1]
    image = np.random.default_rng(0).random((40, 40), dtype=np.float32)
    long_run = dict(lam=300, tol=0, max_iter=2**31 - 1)
    inside = threading.Event()

    def start(target, *args, **options):
        thread = threading.Thread(target=target, args=args, kwargs=options, daemon=True)
        thread.start()
        return thread

    def spin(iteration, delta):
        inside.set()
        while True:
            pass

    def note(iteration, delta):
        inside.set()

    def hold(iteration, delta):
        inside.set()
        threading.Event().wait()

    class Ending:
        # Kept in a module of its own: the main module's names are never dropped while the
        # frames of an ended thread, which the interpreter leaves, hold one of its functions.
        def __init__(self, thread, first=lambda: None):
            sys.modules["ending"] = types.ModuleType("ending")
            sys.modules["ending"].watch = self
            self.task = "/proc/self/task/%d" % thread.native_id
            self.first, self.stat, self.sleep, self.write = first, os.stat, time.sleep, os.write
            self.gone = FileNotFoundError

        def __del__(self):
            self.first()
            for _ in range(6000):
                try:
                    self.stat(self.task)
                except self.gone:
                    self.write(1, b"ended\\n")
                    return
                self.sleep(0.01)

    if case == "exact":
        Ending(start(kelvo.restore, image, "disk:2", callback=spin, **long_run))
        inside.wait()
    elif case == "fast":
        Ending(start(kelvo.restore, image, "disk:2", callback=note, fast=True, threads=2,
                     **long_run))
        inside.wait()
    elif case == "reading":
        pipe = os.path.join(sys.argv[3], "pipe")
        os.mkfifo(pipe)
        reader = start(kelvo.read_image, pipe)
        while True:
            try:
                writer = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                time.sleep(0.001)
        Ending(reader, functools.partial(os.close, writer))
    else:
        start(kelvo.restore, image, "disk:2", callback=hold, **long_run)
        inside.wait()
        waiting = start(kelvo.restore, image, "disk:2")
        while not waits_in_the_library(waiting.ident):
            time.sleep(0.001)
        Ending(waiting)
        if case == "ctrl-c":
            os.kill(os.getpid(), signal.SIGINT)
            while True:
                time.sleep(0.01)
    """


@pytest.mark.skipif("libubsan" in os.environ.get("LD_PRELOAD", ""),
                    reason="pybind11's own handler of the unwinding that ends a thread binds it to a "
                           "reference to no object, which UndefinedBehaviorSanitizer stops")
@pytest.mark.parametrize("case", ["exact", "fast", "waiting", "ctrl-c", "reading"])
def test_daemon_thread_in_the_module_at_exit(case, tmp_path):
    # exact: ended inside its callback; fast: as its progress report takes the GIL; waiting: as
    # it looks for Ctrl-C while an exact run holds the turn; ctrl-c: the same after the main
    # thread's KeyboardInterrupt; reading: as an I/O call ends.
    done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT, case, os.path.dirname(__file__),
                           str(tmp_path)], capture_output=True, text=True, timeout=PROGRAM_TIMEOUT)
    if case == "ctrl-c":
        assert (done.returncode, done.stdout) == (-signal.SIGINT, "ended\n"), done.stderr
        assert done.stderr.rstrip().endswith("KeyboardInterrupt")
    else:
        assert (done.returncode, done.stdout, done.stderr) == (0, "ended\n", "")


RESTORE_INSIDE_A_CALLBACK = """if True:
    import sys
    import numpy as np
    import kelvo

    outer, inner = ({"exact": {}, "fast": dict(fast=True, threads=1)}[mode] for mode in sys.argv[1:])
    image = np.random.default_rng(0).random((20, 20), dtype=np.float32)

    def restore_inside(iteration, delta):
        kelvo.restore(image, "disk:1", max_iter=2, **inner)

    try:
        kelvo.restore(image, "disk:1", max_iter=3, callback=restore_inside, **outer)
    except RuntimeError as error:
        print(error)
    """


@pytest.mark.parametrize("outer, inner", [("exact", "exact"), ("exact", "fast"), ("fast", "exact")])
def test_restore_in_a_callback_that_would_wait_for_its_caller(outer, inner):
    # The inner restoration would wait for the turn its own caller holds: it is refused instead.
    done = subprocess.run([sys.executable, "-c", RESTORE_INSIDE_A_CALLBACK, outer, inner],
                          capture_output=True, text=True, timeout=PROGRAM_TIMEOUT)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == ("kelvo.restore was called from inside a restoration's callback on the "
                           "same thread; exact mode runs one restoration at a time, so this one "
                           "would wait for its own caller forever (only a fast restoration may "
                           "run inside a fast one's callback).\n")
