# Turns every file of the shell integration's scripts folder into a byte array in one header,
# so the program carries the script texts while they stay real files that tests can lint.
# Run with -D SCRIPTS_DIR=<folder> -D OUTPUT=<header>.
file(GLOB scripts LIST_DIRECTORIES false RELATIVE ${SCRIPTS_DIR} ${SCRIPTS_DIR}/*)
list(SORT scripts)
set(body "")
set(table "")
foreach(name IN LISTS scripts)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ ${SCRIPTS_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "inline constexpr char ${id}_bytes[] = {${bytes}};\n")
  string(APPEND body "inline constexpr std::string_view ${id}{${id}_bytes, ${size}};\n")
  string(APPEND table "    EmbeddedScript{\"${name}\", ${id}},\n")
endforeach()
set(content "// Generated from src/shell/scripts at build time; do not edit.
#pragma once
#include <array>
#include <string_view>

#include \"shell/detail/scripts.hpp\"

namespace velto::shell::embedded {
${body}
inline constexpr std::array all{
${table}};
}  // namespace velto::shell::embedded
")
# Rewritten only when it changes, so an unchanged script set recompiles nothing.
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
