# The browser interface's files (every file below src/web/static/, the libraries of
# TARVENIX_UI_VENDOR_FILES: pairs of a served name and a file below node_modules/, and the
# files the build makes, TARVENIX_UI_GENERATED_FILES: pairs of a served name and its path) become
# byte arrays linked into tarvenix_web and are found by name through web/embedded.h.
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
    # The assembler pulls the bytes in with .incbin: converting them to C text in cmake
    # took seconds for the larger libraries. The array keeps the name the table declares
    # (g++'s mangling of a namespace-scope variable); the content's hash in the text makes
    # the compiler and ccache see a new file whenever its bytes change.
    file(SHA256 "${INPUT}" digest)
    string(LENGTH "${SYMBOL}" symbol_length)
    set(label "_ZN8tarvenix3web13embedded_data${symbol_length}${SYMBOL}E")
    get_filename_component(input_name "${INPUT}" NAME)
    write_if_changed("${OUTPUT}" "// Generated from ${input_name}; do not edit.
namespace tarvenix::web::embedded_data {
extern const unsigned char ${SYMBOL}[];
}  // namespace tarvenix::web::embedded_data
// A trailing NUL keeps the array non-empty for an empty file; it is not counted.
__asm__(\"# content sha256 ${digest}\\n\"
        \".section .rodata\\n\"
        \".global ${label}\\n\"
        \".type ${label}, @object\\n\"
        \".balign 16\\n\"
        \"${label}:\\n\"
        \".incbin \\\"${INPUT}\\\"\\n\"
        \".byte 0\\n\"
        \".size ${label}, . - ${label}\\n\"
        \".previous\\n\");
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
file(GLOB_RECURSE static_inputs LIST_DIRECTORIES false CONFIGURE_DEPENDS ${EMBED_SOURCE_DIR}/*)
list(SORT static_inputs)
if(NOT static_inputs)
  message(FATAL_ERROR "No interface files in ${EMBED_SOURCE_DIR}")
endif()

# Served name and file of each embedded file: the static folder's own, the libraries, then what
# the build makes.
set(embed_pairs_names "")
set(EMBED_INPUTS "")
foreach(input ${static_inputs})
  file(RELATIVE_PATH name ${EMBED_SOURCE_DIR} ${input})
  list(APPEND embed_pairs_names ${name})
  list(APPEND EMBED_INPUTS ${input})
endforeach()
list(LENGTH TARVENIX_UI_VENDOR_FILES vendor_length)
math(EXPR vendor_odd "${vendor_length} % 2")
if(vendor_odd)
  message(FATAL_ERROR "TARVENIX_UI_VENDOR_FILES must hold pairs of a served name and a file")
endif()
# A library or a generated file, under a name no other file has.
function(add_embedded name input)
  if(name IN_LIST embed_pairs_names)
    message(FATAL_ERROR "Interface file ${name} is named twice")
  endif()
  set(embed_pairs_names ${embed_pairs_names} ${name} PARENT_SCOPE)
  set(EMBED_INPUTS ${EMBED_INPUTS} ${input} PARENT_SCOPE)
endfunction()
set(missing_vendor "")
set(vendor_rest ${TARVENIX_UI_VENDOR_FILES})
while(vendor_rest)
  list(POP_FRONT vendor_rest name relative)
  set(input ${CMAKE_SOURCE_DIR}/node_modules/${relative})
  if(NOT EXISTS ${input})
    list(APPEND missing_vendor ${relative})
  endif()
  add_embedded(${name} ${input})
endwhile()
set(generated_rest ${TARVENIX_UI_GENERATED_FILES})
while(generated_rest)
  list(POP_FRONT generated_rest name input)
  add_embedded(${name} ${input})
endwhile()
if(missing_vendor)
  list(JOIN missing_vendor "\n  " missing_text)
  message(FATAL_ERROR "The browser interface's libraries are not installed; run scripts/install-deps. "
                      "Missing below node_modules/:\n  ${missing_text}")
endif()

# The table lists the files in byte order of their names.
set(embed_pairs "")
foreach(name input IN ZIP_LISTS embed_pairs_names EMBED_INPUTS)
  list(APPEND embed_pairs "${name}|${input}")
endforeach()
list(SORT embed_pairs)

set(EMBED_NAMES "")
set(EMBED_SYMBOLS "")
set(EMBED_SOURCES "")
set(EMBED_INPUTS "")
foreach(pair ${embed_pairs})
  string(FIND "${pair}" "|" bar)
  string(SUBSTRING "${pair}" 0 ${bar} name)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${pair}" ${after} -1 input)
  list(APPEND EMBED_INPUTS ${input})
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

# Each its own unit, out of the web library's batches: an edit of one interface file then
# compiles only its small array instead of a batch of route files.
set_source_files_properties(${EMBED_SOURCES} ${EMBED_TABLE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_sources(tarvenix_web PRIVATE ${EMBED_SOURCES} ${EMBED_TABLE})
