# tarsek_warnings(<target>): this project's warning flags, on its own targets
# only (PRIVATE), so that nothing leaks into a parent project's build.
function(tarsek_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TARSEK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
