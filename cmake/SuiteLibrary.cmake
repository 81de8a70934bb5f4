# The two target shapes of the suite's folders.
#
# suite_library(<name> [IDENTITY] SOURCES <src>... [LIBS <lib>...])
#   A static library of the sources, linking LIBS publicly and seeing the
#   repository root, so that includes are rooted ("vidra/vidra_core.h"). While
#   it has no sources it is an interface target with the same requirements.
#   IDENTITY: the library defines its program's identity (tool_name,
#   tool_first_year, print_tool_help), which clikit reads; every target that
#   links it gets that identity, even when nothing of its own asks for it
#   before clikit does.
#
# suite_program(<name> SOURCES <src>... LIBS <lib>...)
#   One of the six programs: built into <build>/bin/ and installed.
function(suite_library name)
  cmake_parse_arguments(L "IDENTITY" "" "SOURCES;LIBS" ${ARGN})
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} ${scope} ${L_LIBS})
  if(L_IDENTITY)
    target_link_options(${name} INTERFACE "LINKER:--undefined=tool_name")
  endif()
endfunction()

function(suite_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# Adds every folder below the current source folder that has a CMakeLists.txt
# (the test groups, fuzz targets and benchmarks), in name order.
macro(suite_add_subfolders)
  file(GLOB _suite_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _suite_dirs)
  foreach(_suite_dir IN LISTS _suite_dirs)
    if(IS_DIRECTORY "${_suite_dir}" AND EXISTS "${_suite_dir}/CMakeLists.txt")
      add_subdirectory("${_suite_dir}")
    endif()
  endforeach()
endmacro()
