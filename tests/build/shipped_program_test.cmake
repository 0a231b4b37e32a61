cmake_minimum_required(VERSION 3.25)
# The program users run holds nothing of the test build: none of its
# commands' names, its page choices or its functions. Each is looked for in
# the test build too, so a name the check could never find fails it.
#   cmake -DPROGRAM=<murmo> -DTEST_BUILD=<murmo_test_pages>
#         -DTEST_COMMANDS=<tests/test_build/test_commands.cpp> -P tests/build/shipped_program_test.cmake
file(STRINGS ${TEST_COMMANDS} entries REGEX "^ *{\"test_[a-z_]+\", CommandRun::")
set(markers MURMO_TEST_MAIN_PAGE MURMO_TEST_OVERLAY_PAGE MURMO_TEST_CALLS evaluate_page_script is_shown_on_screen
            set_fresh_client_stall_time set_shared_http_total_timeout)
foreach(entry ${entries})
  string(REGEX REPLACE "^ *{\"(test_[a-z_]+)\".*" "\\1" name "${entry}")
  list(APPEND markers ${name})
endforeach()
if(NOT "test_emit" IN_LIST markers)
  message(FATAL_ERROR "no test command found in ${TEST_COMMANDS}")
endif()
list(JOIN markers "|" pattern)

file(STRINGS ${PROGRAM} in_program LENGTH_MINIMUM 9 REGEX "${pattern}")
file(STRINGS ${TEST_BUILD} in_test_build LENGTH_MINIMUM 9 REGEX "${pattern}")
foreach(marker ${markers})
  set(program_hits ${in_program})
  list(FILTER program_hits INCLUDE REGEX "${marker}")
  set(test_build_hits ${in_test_build})
  list(FILTER test_build_hits INCLUDE REGEX "${marker}")
  if(program_hits)
    message(SEND_ERROR "${PROGRAM} holds \"${marker}\"")
  endif()
  if(NOT test_build_hits)
    message(SEND_ERROR "${TEST_BUILD} lacks \"${marker}\": the check cannot see it")
  endif()
endforeach()
