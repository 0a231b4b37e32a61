# Configuring refuses a manifest URL that is not https (plain http only to a
# loopback host) and a public key that is not a minisign public-key file.
#   cmake -DSOURCE_DIR=<repository> -DWORK=<folder> -P tests/build/release_settings_test.cmake
set(check ${SOURCE_DIR}/cmake/release_settings_check.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# A real key pair, made as a release maker makes it.
execute_process(COMMAND minisign -G -W -p ${WORK}/key.pub -s ${WORK}/key.sec
                RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "minisign -G failed")
endif()
execute_process(COMMAND base64 -w0 ${WORK}/key.pub OUTPUT_VARIABLE good_key)
execute_process(COMMAND base64 -w0 ${WORK}/key.sec OUTPUT_VARIABLE secret_key)
file(WRITE ${WORK}/short.pub "untrusted comment: minisign public key 0\nRWQ=\n")
execute_process(COMMAND base64 -w0 ${WORK}/short.pub OUTPUT_VARIABLE short_key)
set(good_url "https://releases.example/storage/v1/object/public/releases/latest.json")

set(failures 0)
function(expect outcome url key)
  execute_process(COMMAND ${CMAKE_COMMAND} -DURL=${url} -DKEY=${key} -DWORK=${WORK} -P ${check}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if((outcome STREQUAL "accepted" AND NOT result EQUAL 0) OR (outcome STREQUAL "refused" AND result EQUAL 0))
    message(SEND_ERROR "expected ${outcome}: URL \"${url}\", key \"${key}\"")
  endif()
endfunction()

expect(accepted "${good_url}" "${good_key}")
expect(accepted "http://127.0.0.1:8080/storage/v1/object/public/releases/latest.json" "${good_key}")
expect(accepted "http://localhost/latest.json" "${good_key}")
expect(accepted "http://[::1]:9000/latest.json" "${good_key}")
foreach(url "http://releases.example/latest.json" "http://127.0.0.1.releases.example/latest.json"
            "http://localhost.releases.example/latest.json" "ftp://releases.example/latest.json"
            "https:///latest.json" "https://releases.example/a b" "https://releases.example/a\"b"
            "https://user@releases.example/latest.json" "releases.example/latest.json" "")
  expect(refused "${url}" "${good_key}")
endforeach()
foreach(key "${secret_key}" "${short_key}" "not base64!" "aGVsbG8K" "")
  expect(refused "${good_url}" "${key}")
endforeach()
