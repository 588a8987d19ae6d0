# Install rules: the header, the library, the program, a CMake package
# (find_package(tarsek) -> tarsek::curl) and a pkg-config file (tarsek.pc).
# Included from the top-level CMakeLists.txt when TARSEK_INSTALL is ON.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(tarsek_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/tarsek")
set(tarsek_pkg_dir "${PROJECT_BINARY_DIR}/tarsek-package")

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/tarsek"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
        FILES_MATCHING PATTERN "*.hpp")

install(TARGETS tarsek_curl EXPORT tarsek-targets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

if(TARGET tarsek-fetch)
  # With a shared library the installed program must find it under any prefix.
  if(BUILD_SHARED_LIBS)
    file(RELATIVE_PATH tarsek_bin_to_lib
         "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_LIBDIR}")
    set_target_properties(tarsek-fetch PROPERTIES
      INSTALL_RPATH "$ORIGIN/${tarsek_bin_to_lib}")
  endif()
  install(TARGETS tarsek-fetch RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

# ---- CMake package ---------------------------------------------------------
install(EXPORT tarsek-targets
        NAMESPACE tarsek::
        FILE tarsek-targets.cmake
        DESTINATION "${tarsek_cmake_dir}")
# A static library needs the codecs it decodes with at the consumer's link.
get_target_property(tarsek_library_type tarsek_curl TYPE)
if(tarsek_library_type STREQUAL "STATIC_LIBRARY")
  set(tarsek_static_codecs "${tarsek_codecs}")
else()
  set(tarsek_static_codecs "")
endif()
configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/tarsek-config.cmake.in"
  "${tarsek_pkg_dir}/tarsek-config.cmake"
  INSTALL_DESTINATION "${tarsek_cmake_dir}")
# Under 1.0 a minor release may break callers: find_package(tarsek 0.3)
# takes 0.3.x only.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(tarsek_compatibility SameMinorVersion)
else()
  set(tarsek_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(
  "${tarsek_pkg_dir}/tarsek-config-version.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY ${tarsek_compatibility})
install(FILES "${tarsek_pkg_dir}/tarsek-config.cmake"
              "${tarsek_pkg_dir}/tarsek-config-version.cmake"
        DESTINATION "${tarsek_cmake_dir}")

# ---- pkg-config ------------------------------------------------------------
# pkg-config needs absolute paths, and `cmake --install --prefix P` picks the
# prefix only at install time. So the file is made in two steps: everything
# but the prefix now, and the prefix when the install runs.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(tarsek_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(tarsek_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
get_target_property(tarsek_pc_libname tarsek_curl OUTPUT_NAME)
# A static library's codecs are needed at every link, a shared one's only
# for a static link of everything.
list(JOIN tarsek_codec_pc_modules " " tarsek_pc_codecs)
if(tarsek_static_codecs)
  set(tarsek_pc_requires " ${tarsek_pc_codecs}")
  set(tarsek_pc_requires_private "")
else()
  set(tarsek_pc_requires "")
  set(tarsek_pc_requires_private "${tarsek_pc_codecs}")
endif()
set(tarsek_pc_prefix "@CMAKE_INSTALL_PREFIX@") # filled in at install time
configure_file("${PROJECT_SOURCE_DIR}/cmake/tarsek.pc.in"
               "${tarsek_pkg_dir}/tarsek.pc.in" @ONLY)
install(CODE "configure_file(\"${tarsek_pkg_dir}/tarsek.pc.in\"
                             \"${tarsek_pkg_dir}/tarsek.pc\" @ONLY)")
install(FILES "${tarsek_pkg_dir}/tarsek.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
