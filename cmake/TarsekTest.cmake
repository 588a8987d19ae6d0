# tarsek_test(<name> LABEL <kind> SOURCES <files...> [LIBS <targets...>]
#             [HELPERS <targets...>] [OWN_MAIN])
# The one way a test target is declared: a GoogleTest executable whose cases
# ctest lists one by one, each run in a process of its own.
#   LABEL    the ctest label of every case (ctest -L <kind>), one of:
#              client     the client, over the wire or by its rules alone
#              stress     the client under load
#              allocator  the client with operator new replaced
#              program    the program's own code, in process
#              sandboxed  cases inside a network namespace of their own
#              testbed    the test bed's own checks
#            scripts/valgrind runs client and stress; allocator tests stay
#            out, since valgrind puts its own operator new in place of theirs.
#   HELPERS  programs (or modules) the cases run: see tarsek_helpers().
#   OWN_MAIN a library in LIBS brings main() (the sandboxed cases' main, say)
#            instead of GoogleTest's.
# TARSEK_TEST_LAUNCHER, when set, runs every test binary under that command
# (valgrind, say), its listing of cases included; the allocator tests run as
# they are. no_proxy keeps a user's proxy settings from sending the tests'
# loopback traffic anywhere else.
find_package(GTest REQUIRED)
include(GoogleTest)
include(TarsekHelpers)

set(TARSEK_TEST_LAUNCHER "" CACHE STRING "A command (a list) every test binary runs under, e.g. valgrind")
set(TARSEK_TEST_TIMEOUT 120 CACHE STRING "Seconds each test case may take")
set(tarsek_test_kinds client stress allocator program sandboxed testbed)

# One precompiled header for every test target: GoogleTest, the public
# headers, the test server's and the standard headers the tests use. Made
# with the first test target; each test reuses it.
function(tarsek_test_pch)
  if(TARGET tarsek_test_pch)
    return()
  endif()
  set(stub "${PROJECT_BINARY_DIR}/tarsek_test_pch.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "// The translation unit that builds the tests' precompiled header.\n")
  endif()
  add_library(tarsek_test_pch OBJECT "${stub}")
  target_link_libraries(tarsek_test_pch PRIVATE tarsek::curl tarsek::testbed GTest::gtest)
  target_compile_features(tarsek_test_pch PRIVATE cxx_std_20)
  tarsek_warnings(tarsek_test_pch)
  target_precompile_headers(tarsek_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <chrono> <cstdint> <functional> <map> <memory> <optional> <set> <string>
    <string_view> <thread> <tuple> <vector>
    "${PROJECT_SOURCE_DIR}/include/tarsek/curl.hpp" "${PROJECT_SOURCE_DIR}/testbed/test_server.hpp")
endfunction()

function(tarsek_test name)
  cmake_parse_arguments(arg "OWN_MAIN" "LABEL" "SOURCES;LIBS;HELPERS" ${ARGN})
  if(NOT arg_LABEL IN_LIST tarsek_test_kinds)
    message(FATAL_ERROR "tarsek_test(${name}): LABEL must be one of ${tarsek_test_kinds}, not '${arg_LABEL}'")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest)
  if(NOT arg_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_compile_features(${name} PRIVATE cxx_std_20)
  tarsek_warnings(${name})
  tarsek_helpers(${name} ${arg_HELPERS})
  tarsek_test_pch()
  target_precompile_headers(${name} REUSE_FROM tarsek_test_pch)
  if(TARSEK_TEST_LAUNCHER AND NOT arg_LABEL STREQUAL "allocator")
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${TARSEK_TEST_LAUNCHER})
  endif()
  # Cases are named by their own parameter names (Table/Faults.Case/stall_http),
  # without gtest's "# GetParam() = ..." after them.
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${TARSEK_TEST_TIMEOUT} LABELS ${arg_LABEL} ENVIRONMENT "no_proxy=*")
endfunction()
