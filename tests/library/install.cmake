# cmake -DBUILD=<build tree> -DPREFIX=<scratch prefix> -DLIBDIR=<lib dir> -DSOVERSION=<n> -P install.cmake
# Installs the build into an empty prefix and checks the shared library's name and what it exports.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE Failed
                OUTPUT_QUIET)
if(Failed)
  message(FATAL_ERROR "cmake --install failed.")
endif()

set(Library "${PREFIX}/${LIBDIR}/libkelvo.so.${SOVERSION}")
foreach(File "${Library}" "${PREFIX}/${LIBDIR}/libkelvo.so" "${PREFIX}/${LIBDIR}/libkelvo.a"
             "${PREFIX}/${LIBDIR}/pkgconfig/kelvo.pc" "${PREFIX}/${LIBDIR}/cmake/Kelvo/KelvoConfig.cmake"
             "${PREFIX}/include/kelvo/vesk.h" "${PREFIX}/bin/kelvo")
  if(NOT EXISTS "${File}")
    message(FATAL_ERROR "The installation lacks ${File}.")
  endif()
endforeach()

# Only the C names of the public headers leave the shared library; a C++ name there would be an
# internal function or a template instance that escaped.
find_program(NM nm)
if(NM)
  execute_process(COMMAND "${NM}" -D --defined-only "${Library}" OUTPUT_VARIABLE Symbols
                  RESULT_VARIABLE Failed)
  if(Failed)
    message(FATAL_ERROR "nm failed on ${Library}.")
  endif()
  string(REGEX MATCHALL " _Z[^\n]*" Escaped "${Symbols}")
  if(Escaped)
    message(FATAL_ERROR "The shared library exports C++ names:${Escaped}")
  endif()
  foreach(Name TvRestore KelvoSetMessageHandler ReadImage KelvoVersion)
    if(NOT Symbols MATCHES " ${Name}\n")
      message(FATAL_ERROR "The shared library does not export ${Name}.")
    endif()
  endforeach()
else()
  message(STATUS "nm not found: the exported names are not checked.")
endif()
