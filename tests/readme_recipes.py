"""Runs the recipes of README.md as a reader copies them, so that they cannot drift from what works.

    readme_recipes.py RECIPE --readme README.md --scratch DIR --kelvo KELVO
                      [--prefix PREFIX] [--sources DIR] [--python PYTHON --pythonpath DIR]

A recipe is the code block after an HTML comment `<!-- recipe: NAME -->` in README.md (which a
rendered page does not show); where it says `<prefix>`, the scratch installation PREFIX stands
in. RECIPE is what this runs:

    cmake       restore.c in the CMake project of C alone, built by the cmake lines, against
                PREFIX: the program with the shared library and the one with the static library
    pkg-config  restore.c built by the pkg-config lines against PREFIX
    pip         the virtual environment and pip line, in a copy of the sources
    dask        the Dask snippet as a script, with PYTHON and the package in --pythonpath

Each program is run as its reader would run it, without LD_LIBRARY_PATH, on pictures made here,
and what it writes must be byte for byte what the kelvo command writes for the same picture and
parameters. Uses the standard library alone, so any Python 3 runs it.
"""
import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import zlib

# The blocks README.md marks, and the recipes that use each: a block no recipe runs is a recipe
# left untested.
BLOCKS = {
    "restore.c": ("cmake", "pkg-config"),
    "CMakeLists.txt": ("cmake",),
    "cmake": ("cmake",),
    "pkg-config": ("pkg-config",),
    "pip": ("pip",),
    "dask": ("dask",),
}
# What the README's C program and Dask snippet restore with, as command-line parameters.
C_PROGRAM = ("K:disk:3", "lambda:1000")
DASK_SNIPPET = ("K:disk:2", "lambda:500")
DASK_PICTURES = 8
# A cluster that restarts its workers forever never ends: the timeout makes that a failure.
DASK_TIMEOUT = 120
# Variables that would let a recipe work for another reason than what it says.
FOREIGN = ("LD_LIBRARY_PATH", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "PYTHONPATH", "PYTHONHOME")


class Failure(Exception):
    pass


def blocks(readme):
    """The marked blocks of README.md: name -> text. A block is fenced (```) or indented by four
    spaces, after the marker and any blank lines."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    found = {}
    for number, line in enumerate(lines):
        marker = re.fullmatch(r"\s*<!-- recipe: (\S+) -->\s*", line)
        if not marker:
            continue
        name = marker.group(1)
        if name in found:
            raise Failure("README.md marks two blocks %r." % name)
        at = number + 1
        while at < len(lines) and not lines[at].strip():
            at += 1
        text = []
        if at < len(lines) and lines[at].startswith("```"):
            at += 1
            while at < len(lines) and not lines[at].startswith("```"):
                text.append(lines[at])
                at += 1
            if at == len(lines):
                raise Failure("The block %r of README.md has no closing ```." % name)
        else:
            while at < len(lines) and (lines[at].startswith("    ") or not lines[at].strip()):
                text.append(lines[at][4:])
                at += 1
        while text and not text[-1].strip():
            text.pop()
        if not text:
            raise Failure("README.md marks %r, but no code block follows the marker." % name)
        found[name] = "\n".join(text) + "\n"
    return found


def recipe_blocks(readme, recipe):
    found = blocks(readme)
    unknown = sorted(set(found) - set(BLOCKS))
    if unknown:
        raise Failure("README.md marks blocks that no test runs: %s (known: %s)."
                      % (", ".join(unknown), ", ".join(sorted(BLOCKS))))
    wanted = [name for name, users in BLOCKS.items() if recipe in users]
    missing = [name for name in wanted if name not in found]
    if missing:
        raise Failure("README.md has no block marked %s." % ", ".join(
            "<!-- recipe: %s -->" % name for name in missing))
    return {name: found[name] for name in wanted}


def png(path, width, height, seed):
    """An 8-bit RGB PNG of squares on a gradient with pseudo-random noise, other for every seed."""
    state = seed * 2654435761 + 12345
    rows = []
    for y in range(height):
        row = bytearray(b"\0")  # filter type 0 for the row
        for x in range(width):
            for channel in range(3):
                state = (state * 1103515245 + 12345) & 0x7FFFFFFF
                noise = (state >> 16) % 17 - 8
                square = 60 if ((x + seed) // 8 + y // 8 + channel) % 2 else 0
                value = 40 + (x * 150) // width + (y * 40) // height + square + noise
                row.append(max(0, min(255, value)))
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def environment(**extra):
    env = {name: value for name, value in os.environ.items() if name not in FOREIGN}
    env.update(extra)
    return env


def excerpt(output, limit=6000):
    """The start of the output, where the first error usually is, and its end."""
    if len(output) <= limit:
        return output
    return output[:limit // 2] + "\n[...]\n" + output[-limit // 2:]


def run(command, cwd, what, env=None, timeout=None):
    """Runs a command (a list, or a shell script for bash); its failure is the test's."""
    if isinstance(command, str):
        command = ["bash", "-e", "-c", command]
    done = subprocess.Popen(command, cwd=cwd, env=env or environment(), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    try:
        output, _ = done.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # The whole session: a cluster's worker processes too.
        os.killpg(done.pid, signal.SIGKILL)
        output, _ = done.communicate()
        raise Failure("%s did not end within %d s:\n%s" % (what, timeout, excerpt(output)))
    if done.returncode:
        raise Failure("%s failed (exit status %d):\n%s" % (what, done.returncode, excerpt(output)))
    return output


def expect_same(kelvo, parameters, picture, written, folder):
    """The file a program wrote must be what the kelvo command writes for the same picture."""
    expected = os.path.join(folder, "kelvo-" + os.path.basename(written))
    run([kelvo, "quiet", *parameters, picture, expected], folder, "kelvo on %s" % picture)
    if not os.path.exists(written):
        raise Failure("%s was not written." % written)
    with open(written, "rb") as a, open(expected, "rb") as b:
        if a.read() != b.read():
            raise Failure("%s differs from what `kelvo %s` writes." % (written, " ".join(parameters)))


def shell(text, args):
    return text.replace("<prefix>", args.prefix)


def c_program(args, recipe, found):
    """restore.c built by a recipe; each program it names reads blurry.png and writes restored.png
    in its folder."""
    folder = os.path.join(args.scratch, "project")
    os.makedirs(folder)
    with open(os.path.join(folder, "restore.c"), "w") as out:
        out.write(found["restore.c"])
    if recipe == "cmake":
        with open(os.path.join(folder, "CMakeLists.txt"), "w") as out:
            out.write(found["CMakeLists.txt"])
        programs = ["build/restore", "build/restore_static"]
    else:
        programs = ["./restore"]
    run(shell(found[recipe], args), folder, "The %s recipe" % recipe)
    picture = os.path.join(folder, "blurry.png")
    png(picture, 48, 40, 1)
    for program in programs:
        if not os.access(os.path.join(folder, program), os.X_OK):
            raise Failure("The %s recipe made no %s." % (recipe, program))
        written = os.path.join(folder, "restored.png")
        if os.path.exists(written):
            os.remove(written)
        run([program], folder, program)
        os.rename(written, os.path.join(folder, os.path.basename(program) + ".png"))
        expect_same(args.kelvo, C_PROGRAM, picture, os.path.join(folder, os.path.basename(program) + ".png"),
                    folder)


def pip(args, found):
    """The pip line in a copy of the sources (pip builds in the tree it is given), then the
    environment's interpreter restores a picture with the package it installed."""
    sources = os.path.join(args.scratch, "sources")
    shutil.copytree(args.sources, sources, ignore=lambda folder, names: [
        name for name in names if os.path.samefile(folder, args.sources) and name in ("build", ".git")])
    # Offline: what is missing fails at once instead of after the retries of an unreachable index.
    env = environment(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
    run(found["pip"], sources, "The pip recipe", env=env)
    picture = os.path.join(args.scratch, "blurry.png")
    png(picture, 48, 40, 2)
    program = ("import sys, kelvo\nprint(kelvo.__file__)\n"
               "kelvo.write_image('restored.png', kelvo.restore(kelvo.read_image('blurry.png'), 'disk:3', lam=1000))\n")
    output = run([os.path.join(sources, "env", "bin", "python"), "-c", program], args.scratch,
                 "The environment's package")
    if not output.startswith(os.path.join(sources, "env")):
        raise Failure("The environment's interpreter imported another kelvo: %s" % output)
    expect_same(args.kelvo, C_PROGRAM, picture, os.path.join(args.scratch, "restored.png"), args.scratch)


def dask(args, found):
    """The snippet as a script, in a folder with the pictures it reads."""
    os.makedirs(os.path.join(args.scratch, "blurry"))
    for index in range(DASK_PICTURES):
        png(os.path.join(args.scratch, "blurry", "%d.png" % index), 32, 32, 10 + index)
    script = os.path.join(args.scratch, "restore_stack.py")
    with open(script, "w") as out:
        out.write(found["dask"])
    run([args.python, script], args.scratch, "The Dask snippet",
        env=environment(PYTHONPATH=args.pythonpath, PYTHONDONTWRITEBYTECODE="1"), timeout=DASK_TIMEOUT)
    for index in range(DASK_PICTURES):
        expect_same(args.kelvo, DASK_SNIPPET, os.path.join(args.scratch, "blurry", "%d.png" % index),
                    os.path.join(args.scratch, "restored", "%d.png" % index), args.scratch)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("recipe", choices=["cmake", "pkg-config", "pip", "dask"])
    parser.add_argument("--readme", required=True)
    parser.add_argument("--scratch", required=True, help="a folder of the test's own, emptied first")
    parser.add_argument("--kelvo", required=True, help="the kelvo command that gives the expected files")
    parser.add_argument("--prefix", help="the installed kelvo, for <prefix>")
    parser.add_argument("--sources", help="kelvo's source tree, for pip")
    parser.add_argument("--python", help="the interpreter with numpy and Dask, for the snippet")
    parser.add_argument("--pythonpath", help="where that interpreter finds the package")
    args = parser.parse_args(argv)
    needs = {"cmake": ["prefix"], "pkg-config": ["prefix"], "pip": ["sources"], "dask": ["python", "pythonpath"]}
    for name in needs[args.recipe]:
        if not getattr(args, name):
            parser.error("the %s recipe needs --%s" % (args.recipe, name))
    args.scratch = os.path.abspath(args.scratch)
    shutil.rmtree(args.scratch, ignore_errors=True)
    os.makedirs(args.scratch)
    try:
        found = recipe_blocks(args.readme, args.recipe)
        if args.recipe in ("cmake", "pkg-config"):
            c_program(args, args.recipe, found)
        elif args.recipe == "pip":
            pip(args, found)
        else:
            dask(args, found)
    except Failure as failure:
        print(failure, file=sys.stderr)
        return 1
    print("The %s recipe of README.md works as written." % args.recipe)
    # The scratch folder goes only when the recipe worked, so that a failure can be looked into.
    shutil.rmtree(args.scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
