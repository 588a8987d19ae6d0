# The tests and benchmarks share one process between libcurl and their own
# OpenSSL code (the test server, the test CA) and rely on libcurl's OpenSSL
# back end: its result codes for certificate failures, its reading of the
# system CA bundle the sandbox replaces, the allocations the memory tests
# make fail. The client itself works with any back end, so only builds with
# tests or benchmarks run this check.
include(CheckCXXSourceRuns)
include(CMakePushCheckState)

cmake_push_check_state(RESET)
set(CMAKE_REQUIRED_LIBRARIES CURL::libcurl)
check_cxx_source_runs([[
  #include <curl/curl.h>
  #include <cstring>
  int main() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0 ? 0 : 1;
  }
]] TARSEK_CURL_USES_OPENSSL)
cmake_pop_check_state()

if(NOT TARSEK_CURL_USES_OPENSSL)
  message(FATAL_ERROR
    "The tests and benchmarks need libcurl's OpenSSL back end, and the libcurl found "
    "(${CURL_LIBRARIES}) uses another TLS library. On Debian install libcurl4-openssl-dev, or "
    "configure with -DTARSEK_BUILD_TESTS=OFF -DTARSEK_BUILD_BENCHMARKS=OFF: the client itself does "
    "not need it.")
endif()
