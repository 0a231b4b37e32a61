# Build-time step: writes the text of INPUT into the C++ header OUTPUT as one
# string constant NAME in NAMESPACE, so the program carries the file as it is.
#
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<constant> -DNAMESPACE=<ns> -P embed_text.cmake
foreach(var INPUT OUTPUT NAME NAMESPACE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text.cmake: ${var} is not set")
  endif()
endforeach()
file(READ ${INPUT} text)
set(delimiter "EMBEDDED")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string end )${delimiter}\"")
endif()
get_filename_component(source_name ${INPUT} NAME)
file(WRITE ${OUTPUT}.tmp "#pragma once
// Generated at build time from ${source_name}; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {

inline constexpr std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";

}  // namespace ${NAMESPACE}
")
# Only a real change touches the header, so nothing rebuilds for nothing.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
