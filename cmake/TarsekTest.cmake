# tarsek_test(<name> SOURCES <files...> [LIBS <targets...>] [OWN_MAIN])
# The one way a test target is declared: a GoogleTest executable whose cases
# ctest lists one by one, each run in a process of its own. OWN_MAIN: a
# library in LIBS brings main() (the sandboxed cases' main, say) instead of
# GoogleTest's. no_proxy keeps a user's proxy settings from sending the
# tests' loopback traffic anywhere else.
find_package(GTest REQUIRED)
include(GoogleTest)

function(tarsek_test name)
  cmake_parse_arguments(arg "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest)
  if(NOT arg_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_compile_features(${name} PRIVATE cxx_std_20)
  tarsek_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 ENVIRONMENT "no_proxy=*")
endfunction()
