# The Debian package pelmot_<version>_<architecture>.deb (scripts/release.sh), amd64 or, from the
# AArch64 cross build, arm64: the machines where the tools search for them, the tools and their
# manual pages, the LV2 bundle, and the package's copyright and changelog. Dependencies come from
# dpkg-shlibdeps over the installed binaries.

set(doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/pelmot")
set(changelog "${PROJECT_BINARY_DIR}/package/changelog.gz")
add_custom_command(OUTPUT "${changelog}"
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1.new\" && mv \"$1.new\" \"$1\"" "${PROJECT_SOURCE_DIR}/package/changelog" "${changelog}"
  DEPENDS "${PROJECT_SOURCE_DIR}/package/changelog"
  COMMENT "Compressing the package's changelog" VERBATIM)
add_custom_target(pelmot_package_changelog ALL DEPENDS "${changelog}")
install(FILES "${PROJECT_SOURCE_DIR}/package/copyright" "${changelog}" DESTINATION "${doc}" COMPONENT doc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelmot)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_PACKAGE_CONTACT "pelmot developers <maintainers@users.noreply.c-seed-4682d585.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stereo delay and drive machines, as LV2 plug-ins and tools")
# One text: a CMake list would lose the semicolons.
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "pelmot Tarvel is a stereo delay with feedback, a stepped limiter and\n"
  "low- and high-pass filters on the echoes, and pelmot Brumex is a drive.\n"
  "Both come as machine libraries for a tick-based audio host and as the\n"
  "LV2 bundle pelmot.lv2 for Linux LV2 hosts.\n"
  ".\n"
  "pelmot-render runs audio files through a chain of machines as the host\n"
  "drives them, and pelmot-validate checks any machine library of the format.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack would name the build machine's architecture.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# As Debian's LV2 plug-in packages do, for hosts and metapackages that ask for any LV2 plug-in.
set(CPACK_DEBIAN_PACKAGE_PROVIDES lv2-plugin)
set(CPACK_STRIP_FILES ON)
# The folders the install makes are 0755; those CPack makes around them follow the umask, which
# release.sh therefore sets to 022.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/package")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
include(CPack)
