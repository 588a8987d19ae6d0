# tarsek_warnings(<target>): this project's warning flags, on its own targets
# only (PRIVATE), so that nothing leaks into a parent project's build.
function(tarsek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # GCC 12 reports -Wrestrict on plain std::string appends once optimised
  # (GCC bug 105329, fixed in 13); it would fail -Werror builds for nothing.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(TARSEK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
