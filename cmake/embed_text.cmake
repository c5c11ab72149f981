# Writes a C++ source that holds a text file as a string_view, so that a page ships inside the
# program and is served without reading anything at run time.
#
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -DFUNCTION=name -DNAMESPACE=ns -P embed_text.cmake
#
# The text goes into a raw string literal as it is; a file holding the literal's closing
# delimiter is refused rather than cut.
foreach(required INPUT OUTPUT FUNCTION NAMESPACE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "embed_text.cmake: ${required} is not set")
  endif()
endforeach()

file(READ "${INPUT}" text)
set(delimiter "embedded_text")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embed_text.cmake: ${INPUT} holds the delimiter )${delimiter}\"")
endif()

get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Made from ${source_name} by cmake/embed_text.cmake at build time; edit that file instead.\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "std::string_view ${FUNCTION}() {\n"
  "  static constexpr std::string_view kText = R\"${delimiter}(${text})${delimiter}\";\n"
  "  return kText;\n"
  "}\n\n"
  "}  // namespace ${NAMESPACE}\n")
