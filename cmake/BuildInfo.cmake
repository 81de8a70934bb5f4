# Build-time facts the programs print: the version text, the compiler, the
# build year and the configuration string of the media libraries found at
# configure time (so the banner's mismatch check stays quiet on the machine
# the programs were built for).
string(TIMESTAMP SUITE_BUILD_YEAR "%Y" UTC)
set(SUITE_CC_IDENT "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(SUITE_CC_IDENT "gcc ${CMAKE_CXX_COMPILER_VERSION}")
endif()

set(_probe_src "${CMAKE_BINARY_DIR}/buildinfo/avconf_probe.c")
file(WRITE "${_probe_src}" [=[
#include <stdio.h>
#include <libavutil/avutil.h>
int main(void) { fputs(avutil_configuration(), stdout); return 0; }
]=])
try_run(_avconf_run _avconf_compile
  SOURCES "${_probe_src}"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${LIBAV_INCLUDE_DIRS}"
  LINK_LIBRARIES ${LIBAV_LINK_LIBRARIES}
  COMPILE_OUTPUT_VARIABLE _avconf_compile_out
  RUN_OUTPUT_VARIABLE SUITE_LIBAV_CONFIGURATION)
if(NOT _avconf_compile OR NOT _avconf_run EQUAL 0)
  message(FATAL_ERROR "could not read the media libraries' configuration:\n${_avconf_compile_out}")
endif()
string(STRIP "${SUITE_LIBAV_CONFIGURATION}" SUITE_LIBAV_CONFIGURATION)

set(SUITE_BUILDINFO_DIR "${CMAKE_BINARY_DIR}/buildinfo")
configure_file("${CMAKE_SOURCE_DIR}/cmake/suite_buildinfo.h.in" "${SUITE_BUILDINFO_DIR}/suite_buildinfo.h" @ONLY)
