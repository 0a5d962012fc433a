"""Prints where the Python running it looks for packages under a prefix, relative to the prefix.

The first site-packages or dist-packages directory of sys.path under <prefix>/lib* (Debian:
lib/python3/dist-packages for /usr, lib/python3.X/dist-packages for /usr/local); for a prefix
outside sys.path, the install scheme's platlib there (lib/python3.X/site-packages, where a
virtual environment of this Python looks).

usage: python3 site_dir.py PREFIX
"""
import os
import sys
import sysconfig


def site_dir(prefix):
    prefix = os.path.realpath(prefix)
    for entry in sys.path:
        if os.path.basename(entry) in ("site-packages", "dist-packages"):
            relative = os.path.relpath(os.path.realpath(entry), prefix)
            if relative.startswith("lib"):
                return relative
    platlib = sysconfig.get_path("platlib", "posix_prefix", {"base": prefix, "platbase": prefix})
    return os.path.relpath(platlib, prefix)


if __name__ == "__main__":
    print(site_dir(sys.argv[1]), end="")
