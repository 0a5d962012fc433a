"""The package installed as users install it, into virtual environments of Debian's Python with
its packages (numpy): by cmake --install, and by pip from the sources, offline. Each installed
package must give the command line's bytes."""
import os
import shutil
import subprocess
import sys

from conftest import SOURCE_DIR, run_kelvo

# What the installed package runs: restore a picture as the command line does.
PROGRAM = """if True:
    import sys, kelvo
    print(kelvo.__file__)
    kelvo.write_image(sys.argv[2], kelvo.restore(kelvo.read_image(sys.argv[1]), "disk:2", lam=500))
"""


def _environment(folder, pip=False):
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", folder]
                   + ([] if pip else ["--without-pip"]), check=True)
    return os.path.join(folder, "bin", "python")


def _check_installed(python, prefix, pictures, tmp_path):
    # Without the build tree's PYTHONPATH: the environment's interpreter must find the package
    # by itself.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([python, "-c", PROGRAM, pictures["colour"], tmp_path / "installed.png"],
                          capture_output=True, text=True, env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(str(prefix))
    run_kelvo("K:disk:2", "lambda:500", pictures["colour"], tmp_path / "command.png")
    assert (tmp_path / "installed.png").read_bytes() == (tmp_path / "command.png").read_bytes()


def test_cmake_install(pictures, tmp_path):
    prefix = tmp_path / "prefix"
    python = _environment(prefix)
    subprocess.run(["cmake", "--install", os.environ["KELVO_BUILD_DIR"], "--prefix", prefix],
                   check=True, capture_output=True)
    _check_installed(python, prefix, pictures, tmp_path)


def test_pip_install(pictures, tmp_path):
    # From a copy of the sources, since pip builds in the tree it is given.
    sources = tmp_path / "sources"
    shutil.copytree(SOURCE_DIR, sources,
                    ignore=lambda folder, names: [n for n in names if os.path.samefile(folder, SOURCE_DIR)
                                                  and n in ("build", ".git")])
    prefix = tmp_path / "environment"
    python = _environment(prefix, pip=True)
    done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                           "--no-cache-dir", sources], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    _check_installed(python, prefix, pictures, tmp_path)
