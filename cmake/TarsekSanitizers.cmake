# Sanitizer builds: TARSEK_SANITIZE is a comma-separated list handed to
# -fsanitize=. It applies to every target defined below this directory
# (library, program, tests and their support code), so nothing in a
# sanitized build runs uninstrumented.
if(TARSEK_SANITIZE)
  if(TARSEK_SANITIZE MATCHES "thread" AND TARSEK_SANITIZE MATCHES "address")
    message(FATAL_ERROR "TARSEK_SANITIZE: thread cannot be combined with address")
  endif()
  add_compile_options(-fsanitize=${TARSEK_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${TARSEK_SANITIZE})
endif()
