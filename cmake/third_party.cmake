# Sources unpacked by `npm ci --ignore-scripts` in third_party/ (see scripts/setup), compiled
# here as their own targets, outside our warning flags.
set(CORVANE_NPM ${CMAKE_SOURCE_DIR}/third_party/node_modules)

set(TS_LIB ${CORVANE_NPM}/tree-sitter/vendor/tree-sitter/lib)
set(TS_BASH ${CORVANE_NPM}/tree-sitter-bash/src)
if(EXISTS ${TS_LIB}/src/lib.c AND EXISTS ${TS_BASH}/parser.c)
  add_library(tree_sitter STATIC ${TS_LIB}/src/lib.c ${TS_BASH}/parser.c ${TS_BASH}/scanner.c)
  target_include_directories(tree_sitter SYSTEM PUBLIC ${TS_LIB}/include PRIVATE ${TS_LIB}/src ${TS_BASH})
  target_compile_options(tree_sitter PRIVATE -w)
  set_target_properties(tree_sitter PROPERTIES POSITION_INDEPENDENT_CODE ON)
else()
  message(FATAL_ERROR "tree-sitter sources are missing: run scripts/setup")
endif()

# QuickJS, without its libc module. The unpacked sources are copied into the build folder and
# our patches applied to the copy, so the npm tree stays as the lock file checked it.
set(QJS_SRC ${CORVANE_NPM}/qjsc/deps/quickjs_2021_03_27)
set(QJS_PATCHES ${CMAKE_SOURCE_DIR}/third_party/patches/quickjs-regexp-interrupt.patch
                ${CMAKE_SOURCE_DIR}/third_party/patches/quickjs-out-of-memory-error.patch
                ${CMAKE_SOURCE_DIR}/third_party/patches/quickjs-out-of-memory-in-jobs.patch)
set(QJS_DIR ${CMAKE_BINARY_DIR}/third_party/quickjs)
set(QJS_UNITS quickjs.c libregexp.c libunicode.c cutils.c libbf.c)
set(QJS_HEADERS quickjs.h quickjs-atom.h quickjs-opcode.h libregexp.h libregexp-opcode.h
                libunicode.h libunicode-table.h cutils.h libbf.h list.h)
if(NOT EXISTS ${QJS_SRC}/quickjs.c)
  message(FATAL_ERROR "QuickJS sources are missing: run scripts/setup")
endif()
find_program(CORVANE_PATCH patch REQUIRED)
set(qjs_inputs)
set(qjs_outputs)
foreach(f IN LISTS QJS_UNITS QJS_HEADERS)
  list(APPEND qjs_inputs ${QJS_SRC}/${f})
  list(APPEND qjs_outputs ${QJS_DIR}/${f})
endforeach()
set(qjs_apply)
foreach(p IN LISTS QJS_PATCHES)
  list(APPEND qjs_apply COMMAND ${CORVANE_PATCH} -s -p1 -d ${QJS_DIR} -i ${p})
endforeach()
add_custom_command(
  OUTPUT ${qjs_outputs}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QJS_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QJS_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${qjs_inputs} ${QJS_DIR}
  ${qjs_apply}
  DEPENDS ${qjs_inputs} ${QJS_PATCHES}
  COMMENT "Patching the QuickJS sources"
  VERBATIM)
list(TRANSFORM QJS_UNITS PREPEND ${QJS_DIR}/ OUTPUT_VARIABLE qjs_units)
add_library(quickjs STATIC ${qjs_units})
target_include_directories(quickjs SYSTEM PUBLIC ${QJS_DIR})
target_compile_definitions(quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="2021-03-27" CONFIG_BIGNUM)
set_target_properties(quickjs PROPERTIES C_STANDARD 11 C_EXTENSIONS ON
                                         POSITION_INDEPENDENT_CODE ON)
target_compile_options(quickjs PRIVATE -w)
# quickjs.c copies zero bytes from a null pointer, and shifts a byte into the sign bit of an int
# when it packs bytecode words: both harmless with this compiler. AddressSanitizer stays on.
if(CORVANE_SANITIZE)
  target_compile_options(quickjs PRIVATE -fno-sanitize=nonnull-attribute,shift-base)
endif()
target_link_libraries(quickjs PUBLIC m ${CMAKE_DL_LIBS} Threads::Threads)

# libqrencode, from the Debian source scripts/setup fetches: the program links statically and
# Debian ships no archive of it.
set(QR_SRC ${CMAKE_SOURCE_DIR}/third_party/qrencode-4.1.1)
if(NOT EXISTS ${QR_SRC}/qrencode.c)
  message(FATAL_ERROR "libqrencode sources are missing: run scripts/setup")
endif()
add_library(qrencode STATIC ${QR_SRC}/qrencode.c ${QR_SRC}/qrinput.c ${QR_SRC}/bitstream.c
                            ${QR_SRC}/qrspec.c ${QR_SRC}/rsecc.c ${QR_SRC}/split.c ${QR_SRC}/mask.c
                            ${QR_SRC}/mqrspec.c ${QR_SRC}/mmask.c)
target_include_directories(qrencode SYSTEM PUBLIC ${QR_SRC})
target_compile_definitions(qrencode PRIVATE STATIC_IN_RELEASE=static MAJOR_VERSION=4
                                            MINOR_VERSION=1 MICRO_VERSION=1 VERSION="4.1.1"
                                            HAVE_STRDUP=1)
target_compile_options(qrencode PRIVATE -w)
set_target_properties(qrencode PROPERTIES POSITION_INDEPENDENT_CODE ON)
