# The browser interface's files (every file below src/web/static/) become byte arrays
# linked into tarvenix_web and are found by name through web/embedded.h.
#
# Included from CMakeLists.txt, this file sets up the generation; run with -P, it is the
# generator. Each file gets a generated source of its own, so an edit recompiles only
# that file's array and the small table of names.

if(CMAKE_SCRIPT_MODE_FILE)
  # Writes OUTPUT only when its text changes, so an unchanged file compiles nothing.
  function(write_if_changed path text)
    if(EXISTS "${path}")
      file(READ "${path}" old)
      if(old STREQUAL text)
        return()
      endif()
    endif()
    file(WRITE "${path}" "${text}")
  endfunction()

  if(MODE STREQUAL "file")
    file(READ "${INPUT}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    # 32 bytes to a line, then each pair of digits as one 0xNN element.
    string(REPEAT "[0-9a-f]" 64 line_pattern)
    string(REGEX REPLACE "(${line_pattern})" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # A trailing NUL keeps the array non-empty for an empty file; it is not counted.
    get_filename_component(input_name "${INPUT}" NAME)
    write_if_changed("${OUTPUT}" "// Generated from ${input_name}; do not edit.
#include <cstddef>
namespace tarvenix::web::embedded_data {
extern const unsigned char ${SYMBOL}[];
const unsigned char ${SYMBOL}[${size} + 1] = {
${bytes}0x00};
}  // namespace tarvenix::web::embedded_data
")
  elseif(MODE STREQUAL "table")
    include("${MANIFEST}")  # NAMES, SYMBOLS, INPUTS
    set(declarations "")
    set(entries "")
    list(LENGTH NAMES count)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      list(GET NAMES ${i} name)
      list(GET SYMBOLS ${i} symbol)
      list(GET INPUTS ${i} input)
      file(SIZE "${input}" size)
      string(APPEND declarations "extern const unsigned char ${symbol}[];\n")
      string(APPEND entries "    {\"${name}\", embedded_data::${symbol}, ${size}},\n")
    endforeach()
    write_if_changed("${OUTPUT}" "// Generated from the files of src/web/static; do not edit.
#include \"web/embedded.h\"

namespace tarvenix::web {
namespace embedded_data {
${declarations}}  // namespace embedded_data
namespace {
constexpr EmbeddedFile kFiles[] = {
${entries}};
}  // namespace

constinit const std::span<const EmbeddedFile> EMBEDDED_UI_FILES{kFiles};

}  // namespace tarvenix::web
")
  endif()
  return()
endif()

set(EMBED_SOURCE_DIR ${CMAKE_SOURCE_DIR}/src/web/static)
set(EMBED_OUTPUT_DIR ${CMAKE_BINARY_DIR}/generated/embedded)
file(GLOB_RECURSE EMBED_INPUTS LIST_DIRECTORIES false CONFIGURE_DEPENDS ${EMBED_SOURCE_DIR}/*)
list(SORT EMBED_INPUTS)
if(NOT EMBED_INPUTS)
  message(FATAL_ERROR "No interface files in ${EMBED_SOURCE_DIR}")
endif()

set(EMBED_NAMES "")
set(EMBED_SYMBOLS "")
set(EMBED_SOURCES "")
foreach(input ${EMBED_INPUTS})
  file(RELATIVE_PATH name ${EMBED_SOURCE_DIR} ${input})
  if(name MATCHES "[\"\\\\]")
    message(FATAL_ERROR "Interface file name ${name} holds a quotation mark or a backslash")
  endif()
  string(MAKE_C_IDENTIFIER "file_${name}" symbol)
  if(symbol IN_LIST EMBED_SYMBOLS)
    message(FATAL_ERROR "Interface file names ${name} and another one map to the same symbol ${symbol}")
  endif()
  set(output ${EMBED_OUTPUT_DIR}/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DMODE=file -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${input} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Embedding ${name}"
    VERBATIM)
  list(APPEND EMBED_NAMES ${name})
  list(APPEND EMBED_SYMBOLS ${symbol})
  list(APPEND EMBED_SOURCES ${output})
endforeach()

# The list of files goes to the table's generator through a manifest, rewritten only
# when the list changes.
set(EMBED_MANIFEST ${EMBED_OUTPUT_DIR}/manifest.cmake)
set(manifest "set(NAMES [==[${EMBED_NAMES}]==])\nset(SYMBOLS [==[${EMBED_SYMBOLS}]==])\nset(INPUTS [==[${EMBED_INPUTS}]==])\n")
if(EXISTS ${EMBED_MANIFEST})
  file(READ ${EMBED_MANIFEST} old_manifest)
endif()
if(NOT old_manifest STREQUAL manifest)
  file(WRITE ${EMBED_MANIFEST} "${manifest}")
endif()

set(EMBED_TABLE ${EMBED_OUTPUT_DIR}/embedded_table.cpp)
add_custom_command(
  OUTPUT ${EMBED_TABLE}
  COMMAND ${CMAKE_COMMAND} -DMODE=table -DMANIFEST=${EMBED_MANIFEST} -DOUTPUT=${EMBED_TABLE}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${EMBED_MANIFEST} ${EMBED_INPUTS} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Listing the embedded interface files"
  VERBATIM)

target_sources(tarvenix_web PRIVATE ${EMBED_SOURCES} ${EMBED_TABLE})
