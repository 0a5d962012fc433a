# cmake -DSOURCE=<project> -DBINARY=<build dir> -DPREFIX=<installed kelvo> -DLIBDIR=<lib dir>
#       -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=... -DFLAGS=<compile and link flags>
#       [-DVIA=find_package|pkg-config -DINPUT=<picture>] -P project.cmake
# Configures and builds a project against the installed prefix alone, in a fresh build directory.
# Without VIA it is the header check, whose linkage and umbrella programs then run; with VIA the
# consumer of examples/library, both of whose programs must write the bytes the installed kelvo
# command writes for the same picture and arguments.
file(REMOVE_RECURSE "${BINARY}")
set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
set(Configure "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
    "-DCMAKE_PREFIX_PATH=${PREFIX}" "-DKELVO_PREFIX=${PREFIX}" -DCMAKE_BUILD_TYPE=Release)
if(VIA)
  list(APPEND Configure "-DKELVO_VIA=${VIA}")
endif()
foreach(Step CONFIGURE BUILD)
  if(Step STREQUAL "BUILD")
    set(Command "${CMAKE_COMMAND}" --build "${BINARY}")
  else()
    set(Command ${Configure})
  endif()
  execute_process(COMMAND ${Command} RESULT_VARIABLE Failed OUTPUT_VARIABLE Out ERROR_VARIABLE Out)
  if(Failed)
    message(FATAL_ERROR "${Step} of ${SOURCE} failed:\n${Out}")
  endif()
endforeach()

# The shared library is found through LD_LIBRARY_PATH, as a prefix outside the loader's path needs.
set(Run "${CMAKE_COMMAND}" -E env "LD_LIBRARY_PATH=${PREFIX}/${LIBDIR}")
if(NOT VIA)
  foreach(Program linkage umbrella)
    execute_process(COMMAND ${Run} "${BINARY}/${Program}" RESULT_VARIABLE Failed OUTPUT_VARIABLE Out
                    ERROR_VARIABLE Out)
    if(Failed)
      message(FATAL_ERROR "${Program} failed (${Failed}):\n${Out}")
    endif()
  endforeach()
  return()
endif()
set(Expected "${BINARY}/kelvo.png")
execute_process(COMMAND ${Run} "${PREFIX}/bin/kelvo" K:disk:2 lambda:300 "${INPUT}" "${Expected}"
                RESULT_VARIABLE Failed OUTPUT_QUIET ERROR_QUIET)
if(Failed OR NOT EXISTS "${Expected}")
  message(FATAL_ERROR "The installed kelvo failed on ${INPUT}.")
endif()
foreach(Program restore restore_static)
  set(Output "${BINARY}/${Program}.png")
  execute_process(COMMAND ${Run} "${BINARY}/${Program}" "${INPUT}" "${Output}" 2 300
                  RESULT_VARIABLE Failed OUTPUT_VARIABLE Out ERROR_VARIABLE Out)
  if(Failed)
    message(FATAL_ERROR "${Program} failed:\n${Out}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${Expected}" "${Output}"
                  RESULT_VARIABLE Different)
  if(Different)
    message(FATAL_ERROR "${Program} (${VIA}) wrote other bytes than kelvo.")
  endif()
endforeach()
