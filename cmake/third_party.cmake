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
