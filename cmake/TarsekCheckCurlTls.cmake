# The client is built for libcurl's OpenSSL back end; stop the build early,
# with a clear message, when the libcurl found uses another TLS library.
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
    "The libcurl found (${CURL_LIBRARIES}) does not use OpenSSL. "
    "On Debian install libcurl4-openssl-dev (not libcurl4-gnutls-dev or libcurl4-nss-dev).")
endif()
