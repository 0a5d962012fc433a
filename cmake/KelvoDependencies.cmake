# The libraries kelvo links, found in one way for its own build and for the programs that link the
# static library through the installed CMake package (KelvoConfig.cmake includes this file). In
# the build a missing one stops the configuration; in the package it makes find_package(Kelvo)
# fail with the reason (find_dependency), so the caller checks Kelvo_FOUND after the include.
# Defines the imported targets the static library's link interface names.

include(CMakeFindDependencyMacro)

# Stops the build's configuration, or makes find_package(Kelvo) fail, with the reason: the
# arguments put together.
macro(kelvo_missing_dependency)
  string(CONCAT KELVO_MISSING_REASON ${ARGN})
  if(CMAKE_FIND_PACKAGE_NAME STREQUAL "Kelvo")
    set(Kelvo_FOUND FALSE)
    set(Kelvo_NOT_FOUND_MESSAGE "${KELVO_MISSING_REASON}")
  else()
    message(FATAL_ERROR "${KELVO_MISSING_REASON}")
  endif()
endmacro()

macro(kelvo_find_dependency)
  if(CMAKE_FIND_PACKAGE_NAME STREQUAL "Kelvo")
    find_dependency(${ARGN})
  else()
    find_package(${ARGN} REQUIRED)
  endif()
endmacro()

set(THREADS_PREFER_PTHREAD_FLAG ON)
kelvo_find_dependency(Threads)
kelvo_find_dependency(PNG)
kelvo_find_dependency(JPEG)
# 4.5 for the open options that give a TIFF handle message handlers of its own.
kelvo_find_dependency(TIFF 4.5)
kelvo_find_dependency(ZLIB)
kelvo_find_dependency(PkgConfig)

# FFTW's single-precision library has a pkg-config file; its threads library, which fast mode
# needs, comes beside it in Debian's libfftw3-dev without one.
if(NOT TARGET PkgConfig::KELVO_FFTW3F)
  pkg_check_modules(KELVO_FFTW3F QUIET IMPORTED_TARGET fftw3f)
endif()
if(NOT TARGET Kelvo::fftw3f_threads)
  find_library(KELVO_FFTW3F_THREADS_LIBRARY NAMES fftw3f_threads HINTS ${KELVO_FFTW3F_LIBRARY_DIRS})
  if(KELVO_FFTW3F_THREADS_LIBRARY)
    add_library(Kelvo::fftw3f_threads UNKNOWN IMPORTED)
    set_target_properties(Kelvo::fftw3f_threads PROPERTIES
      IMPORTED_LOCATION "${KELVO_FFTW3F_THREADS_LIBRARY}")
  endif()
endif()
if(NOT TARGET PkgConfig::KELVO_FFTW3F OR NOT TARGET Kelvo::fftw3f_threads)
  kelvo_missing_dependency("FFTW's single-precision library and its threads library were not found "
                           "(Debian: apt-get install libfftw3-dev).")
endif()

# cfitsio, for FITS files, comes with a pkg-config file.
if(NOT TARGET PkgConfig::KELVO_CFITSIO)
  pkg_check_modules(KELVO_CFITSIO QUIET IMPORTED_TARGET cfitsio)
endif()
if(NOT TARGET PkgConfig::KELVO_CFITSIO)
  kelvo_missing_dependency("cfitsio was not found (Debian: apt-get install libcfitsio-dev).")
endif()

# Little CMS, for the colour profiles' transfer curves, comes with a pkg-config file.
if(NOT TARGET PkgConfig::KELVO_LCMS2)
  pkg_check_modules(KELVO_LCMS2 QUIET IMPORTED_TARGET lcms2)
endif()
if(NOT TARGET PkgConfig::KELVO_LCMS2)
  kelvo_missing_dependency("Little CMS 2 was not found (Debian: apt-get install liblcms2-dev).")
endif()
