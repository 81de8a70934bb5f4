# Reads versions.txt (NAME=VERSION lines) into SUITE_MIN_<NAME> and checks
# that README.md lists the same lines, in the same order.
file(STRINGS "${CMAKE_SOURCE_DIR}/versions.txt" _suite_versions REGEX "^[A-Za-z0-9_.+-]+=[0-9][0-9.]*$")
if(NOT _suite_versions)
  message(FATAL_ERROR "versions.txt lists no NAME=VERSION line")
endif()
foreach(_line IN LISTS _suite_versions)
  string(REPLACE "=" ";" _pair "${_line}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _version)
  set(SUITE_MIN_${_name} "${_version}")
endforeach()

file(STRINGS "${CMAKE_SOURCE_DIR}/README.md" _readme_versions REGEX "^    [A-Za-z0-9_.+-]+=[0-9][0-9.]*$")
list(TRANSFORM _readme_versions STRIP)
if(NOT _readme_versions STREQUAL _suite_versions)
  string(REPLACE ";" "\n  " _want "${_suite_versions}")
  string(REPLACE ";" "\n  " _have "${_readme_versions}")
  message(FATAL_ERROR "README.md's library versions differ from versions.txt; versions.txt has\n  ${_want}\n"
                      "README.md has\n  ${_have}")
endif()
