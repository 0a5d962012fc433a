"""pip install . builds the Python package kelvo with the project's own CMake build.

The compiled module comes from the same sources and flags as the kelvo command (the library's
results depend on them), so setuptools only runs CMake and copies the module beside the
package's Python files. Offline, with Debian's interpreter and its setuptools, wheel and numpy:

    /usr/bin/python3 -m venv --system-site-packages env && env/bin/pip install --no-build-isolation .

(pip's default isolated build would fetch setuptools from the network.) Needs cmake, a C++17
compiler, pybind11-dev, python3-dev and the library's own packages (scripts/deps.sh).
"""
import importlib.util
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(ROOT, "include", "kelvo", "version.h")) as header:
        text = header.read()
    return ".".join(re.search(r"#define KELVO_VERSION_%s (\d+)" % part, text).group(1)
                    for part in ("MAJOR", "MINOR", "PATCH"))


def check_wheel_command():
    """Stops with the reason when this interpreter cannot make a wheel: setuptools before 70.1
    takes its bdist_wheel command (which pip's metadata step needs too) from the wheel package,
    and without that pip says only "invalid command 'bdist_wheel'". Another interpreter than
    Debian's first on the PATH (pyenv's, say) is the usual cause, and it lacks numpy too, which
    pip would then try to download."""
    if not {"bdist_wheel", "dist_info", "editable_wheel"} & set(sys.argv[1:]):
        return
    if importlib.util.find_spec("wheel") or importlib.util.find_spec("setuptools.command.bdist_wheel"):
        return
    missing = ["wheel"] + ([] if importlib.util.find_spec("numpy") else ["numpy"])
    python = sys.executable
    if sys.prefix != sys.base_prefix:
        python += " (an environment of the Python in %s)" % sys.base_prefix
    sys.exit("kelvo: %s lacks %s, which pip install --no-build-isolation takes from the "
             "interpreter itself. Use Debian's interpreter, which has them (python3-wheel, "
             "python3-numpy): /usr/bin/python3 -m venv --system-site-packages env && "
             "env/bin/pip install --no-build-isolation . (or install them for this one)"
             % (python, " and ".join(missing)))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DKELVO_BUILD_TESTS=OFF", "-DKELVO_BUILD_PYTHON=ON",
                        "-DPython3_EXECUTABLE=" + sys.executable], check=True)
        # The processors this process may use (a taskset counts), unless told otherwise.
        jobs = str(self.parallel or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL")
                   or len(os.sched_getaffinity(0)))
        subprocess.run(["cmake", "--build", build, "--target", "_kelvo", "-j", jobs], check=True)
        package = os.path.join(build, "python", "kelvo")
        built = [name for name in os.listdir(package) if name.startswith("_kelvo.") and name.endswith(".so")]
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(package, built[0]), target)


check_wheel_command()
setup(
    version=version(),
    packages=["kelvo"],
    package_dir={"kelvo": "python/kelvo"},
    package_data={"kelvo": ["_kelvo.pyi", "py.typed"]},
    ext_modules=[Extension("kelvo._kelvo", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
