# tarsek_helpers(<target> <helper targets...>)
# For a test or benchmark that runs other programs (or preloads a module) of
# this build: each helper is built before <target>, and its path reaches the
# code as a compile definition named after it, upper case, '-' as '_', with
# _PATH after it: tarsek-test-server gives TARSEK_TEST_SERVER_PATH.
function(tarsek_helpers target)
  foreach(helper IN LISTS ARGN)
    string(TOUPPER "${helper}_PATH" definition)
    string(REPLACE "-" "_" definition "${definition}")
    target_compile_definitions(${target} PRIVATE ${definition}="$<TARGET_FILE:${helper}>")
    add_dependencies(${target} ${helper})
  endforeach()
endfunction()
