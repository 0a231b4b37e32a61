# Where updates are announced and who signs them, fixed per build, and the
# release settings each kind of binary links: the program of a build tree,
# the one inside the Debian package (which records its kind), and the test
# build (which takes both from the test's environment).
#
# Expects MURMO_RELEASE_MANIFEST_URL and MURMO_UPDATER_PUBKEY to be set.

include(${CMAKE_CURRENT_LIST_DIR}/release_settings_check.cmake)
murmo_check_manifest_url("${MURMO_RELEASE_MANIFEST_URL}")
murmo_check_updater_pubkey("${MURMO_UPDATER_PUBKEY}")

include(GNUInstallDirs)
set(MURMO_PACKAGE_HELPER ${CMAKE_INSTALL_FULL_LIBEXECDIR}/murmo/murmo-update)

# One definition of release_build() per kind of binary.
function(murmo_release_settings target kind helper)
  set(MURMO_RELEASE_INSTALLER_KIND "${kind}")
  set(MURMO_RELEASE_INSTALLER_HELPER "${helper}")
  set(source ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  configure_file(${PROJECT_SOURCE_DIR}/src/shell/release_build.cpp.in ${source} @ONLY)
  add_library(${target} OBJECT ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# The plain settings come with murmo_lib itself, so every program, test and
# benchmark has them; the package's and the test build's own objects,
# linked directly, take their place there.
murmo_release_settings(murmo_release_plain "" "")
add_library(murmo_release_plain_lib STATIC $<TARGET_OBJECTS:murmo_release_plain>)
murmo_release_settings(murmo_release_deb "deb" "${MURMO_PACKAGE_HELPER}")
add_library(murmo_release_test OBJECT ${PROJECT_SOURCE_DIR}/tests/test_build/release_build.cpp)
target_include_directories(murmo_release_test PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(murmo_release_test PRIVATE
  MURMO_RELEASE_MANIFEST_URL="${MURMO_RELEASE_MANIFEST_URL}" MURMO_UPDATER_PUBKEY="${MURMO_UPDATER_PUBKEY}")
