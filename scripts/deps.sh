#!/usr/bin/env bash
# Installs the Debian packages that building and testing kelvo need, when any is missing.
# Sourced by the other scripts; `kelvo_ensure_deps [extra packages...]`.
# What the Python module (python/, -DKELVO_BUILD_PYTHON=ON) needs to build, and its tests besides:
# pytest, the Dask cluster they start, PIL for the test pictures, venv for the pip installation,
# and independent readers of what the writers keep of a file's metadata: astropy (FITS cards),
# libtiff's tiffinfo, and Ghostscript's ICC profiles as real colour profiles to carry.
KELVO_PYTHON_DEPS=(pybind11-dev python3-dev python3-numpy)
KELVO_PYTHON_TEST_DEPS=(python3-pytest python3-dask python3-distributed python3-pil python3-venv
                        python3-setuptools python3-wheel python3-astropy libgs-common libtiff-tools)
kelvo_ensure_deps() {
  local pkgs=(cmake g++ make pkg-config libfftw3-dev libjpeg-dev libpng-dev libtiff-dev zlib1g-dev libcfitsio-dev liblcms2-dev
              libgtest-dev libbenchmark-dev "$@")
  local missing=()
  local p
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "Installing missing packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q >/dev/null && apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null \
      || { echo "apt-get failed to install: ${missing[*]}" >&2; return 1; }
  else
    echo "Missing packages: ${missing[*]}" >&2
    echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}
