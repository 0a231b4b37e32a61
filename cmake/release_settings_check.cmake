# The two release settings' checks, shared by the build (cmake/release.cmake)
# and by its test, which runs this file as a script:
#   cmake -DURL=<manifest URL> -DKEY=<public key> -DWORK=<folder> -P cmake/release_settings_check.cmake

# https, or plain http to this machine itself (for tests).
function(murmo_check_manifest_url url)
  set(host_and_rest "[^/?#@ \"\\\\]+(/[^ \"\\\\]*)?$")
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
  if(DEFINED WORK)
    set(work ${WORK})
  else()
    set(work ${CMAKE_BINARY_DIR}/release-check)
  endif()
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


if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  murmo_check_manifest_url("${URL}")
  murmo_check_updater_pubkey("${KEY}")
endif()
