# The content codings the client undoes itself (src/decoding.cpp): zlib for
# gzip and deflate, libbrotlidec for br, libzstd for zstd. Each one found is
# built in and offered in Accept-Encoding; one missing is neither. Sets
#   tarsek_codecs            the ones found: ZLIB, BROTLI, ZSTD
#   tarsek_codec_<CODEC>     its link target
#   tarsek_codec_pc_modules  their pkg-config module names, for tarsek.pc
set(tarsek_codecs "")
set(tarsek_codec_pc_modules "")

find_package(ZLIB QUIET)
if(ZLIB_FOUND)
  list(APPEND tarsek_codecs ZLIB)
  set(tarsek_codec_ZLIB ZLIB::ZLIB)
  list(APPEND tarsek_codec_pc_modules zlib)
endif()

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(TARSEK_BROTLIDEC QUIET IMPORTED_TARGET libbrotlidec)
  if(TARSEK_BROTLIDEC_FOUND)
    list(APPEND tarsek_codecs BROTLI)
    set(tarsek_codec_BROTLI PkgConfig::TARSEK_BROTLIDEC)
    list(APPEND tarsek_codec_pc_modules libbrotlidec)
  endif()
  pkg_check_modules(TARSEK_ZSTD QUIET IMPORTED_TARGET libzstd)
  if(TARSEK_ZSTD_FOUND)
    list(APPEND tarsek_codecs ZSTD)
    set(tarsek_codec_ZSTD PkgConfig::TARSEK_ZSTD)
    list(APPEND tarsek_codec_pc_modules libzstd)
  endif()
endif()

message(STATUS "tarsek: content codings decoded with ${tarsek_codecs}")
