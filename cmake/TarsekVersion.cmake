# Reads the library's version from the TARSEK_VERSION_* macros of the public
# header into tarsek_version ("MAJOR.MINOR.PATCH"), before project() so that
# the project, the shared library, the CMake package and tarsek.pc all take
# it from the one place callers see too.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../include/tarsek/curl.hpp" tarsek_version_lines
     REGEX "^#define TARSEK_VERSION_(MAJOR|MINOR|PATCH) [0-9]+$")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "TARSEK_VERSION_${part} ([0-9]+)" tarsek_version_match "${tarsek_version_lines}")
  if(NOT tarsek_version_match)
    message(FATAL_ERROR "include/tarsek/curl.hpp defines no TARSEK_VERSION_${part}")
  endif()
  set(tarsek_version_${part} "${CMAKE_MATCH_1}")
endforeach()
set(tarsek_version "${tarsek_version_MAJOR}.${tarsek_version_MINOR}.${tarsek_version_PATCH}")
