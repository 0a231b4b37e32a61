# Where updates are announced and who signs them, fixed per build, and the
# release settings each kind of binary links: the program of a build tree,
# the one inside the Debian package (which records its kind), and the test
# build (which takes both from the test's environment).
#
# Expects MURMO_RELEASE_MANIFEST_URL and MURMO_UPDATER_PUBKEY to be set.

# https, or plain http to this machine itself (for tests).
function(murmo_check_manifest_url url)
  set(host_and_rest "[^/?#@ ]+(/[^ \"\\\\]*)?$")
  set(loopback "(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])(:[0-9]+)?(/[^ \"\\\\]*)?$")
  if(NOT url MATCHES "^https://${host_and_rest}" AND NOT url MATCHES "^http://${loopback}")
    message(FATAL_ERROR "MURMO_RELEASE_MANIFEST_URL must be an https URL (plain http only to a loopback "
                        "host), without blanks, quotes or backslashes: \"${url}\"")
  endif()
endfunction()

# The Base64 of a minisign public-key file: an untrusted comment, then the
# key line, which decodes to "Ed", the 8-byte key id and the 32-byte key.
function(murmo_check_updater_pubkey key)
  set(fail "MURMO_UPDATER_PUBKEY must be the Base64 of a minisign public-key file (the whole .pub file, "
           "as `base64 -w0 minisign.pub` prints it)")
  string(LENGTH "${key}" length)
  math(EXPR rest "${length} % 4")
  if(NOT key MATCHES "^[A-Za-z0-9+/]+=?=?$" OR NOT rest EQUAL 0)
    message(FATAL_ERROR "${fail}: not Base64")
  endif()
  set(work ${CMAKE_BINARY_DIR}/release-check)
  file(WRITE ${work}/pubkey.b64 "${key}")
  execute_process(COMMAND base64 -d ${work}/pubkey.b64 OUTPUT_FILE ${work}/pubkey RESULT_VARIABLE decoded
                  ERROR_QUIET)
  file(READ ${work}/pubkey text)
  if(NOT decoded EQUAL 0 OR NOT text MATCHES "^untrusted comment: [^\n]*\r?\n([A-Za-z0-9+/]+=?=?)\r?\n?$")
    message(FATAL_ERROR "${fail}: not a comment line and a key line")
  endif()
  file(WRITE ${work}/keyline.b64 "${CMAKE_MATCH_1}")
  execute_process(COMMAND base64 -d ${work}/keyline.b64 OUTPUT_FILE ${work}/keyline RESULT_VARIABLE decoded
                  ERROR_QUIET)
  file(READ ${work}/keyline bytes HEX)
  string(LENGTH "${bytes}" hex_length)
  # "Ed" (45 64) or "ED" (45 44), then 40 bytes: 84 hexadecimal digits in all.
  if(NOT decoded EQUAL 0 OR NOT hex_length EQUAL 84 OR NOT bytes MATCHES "^45(64|44)")
    message(FATAL_ERROR "${fail}: the key line is not an Ed25519 minisign key")
  endif()
endfunction()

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
