"""pip install . builds the Python package kelvo with the project's own CMake build.

The compiled module comes from the same sources and flags as the kelvo command (the library's
results depend on them), so setuptools only runs CMake and copies the module beside the
package's Python files. Offline, with Debian's setuptools and wheel:

    pip install --no-build-isolation .

(pip's default isolated build would fetch setuptools from the network.) Needs cmake, a C++17
compiler, pybind11-dev, python3-dev and the library's own packages (scripts/deps.sh).
"""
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


setup(
    version=version(),
    packages=["kelvo"],
    package_dir={"kelvo": "python/kelvo"},
    package_data={"kelvo": ["_kelvo.pyi", "py.typed"]},
    ext_modules=[Extension("kelvo._kelvo", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
