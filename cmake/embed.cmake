# corvane_embed(<target> <file> <name>): turns <file> into the byte array behind
# `std::string_view corvane::embedded::<name>() noexcept`, declared in the generated
# header <embedded/<name>.hpp>. The bytes are regenerated whenever the file changes.
set(CORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)
set(CORVANE_EMBED_DIR ${CMAKE_BINARY_DIR}/embedded)

function(corvane_embed target file name)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out_cpp ${CORVANE_EMBED_DIR}/embedded/${name}.cpp)
  set(out_hpp ${CORVANE_EMBED_DIR}/embedded/${name}.hpp)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_hpp}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT_CPP=${out_cpp} -DOUT_HPP=${out_hpp} -DNAME=${name}
            -P ${CORVANE_EMBED_SCRIPT}
    DEPENDS ${abs} ${CORVANE_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  # The rule lives in the calling folder while the library may be defined elsewhere: a target
  # of this folder carries the rule so it runs before the library builds.
  add_custom_target(embed_${name} DEPENDS ${out_cpp} ${out_hpp})
  add_dependencies(${target} embed_${name})
  target_sources(${target} PRIVATE ${out_cpp} ${out_hpp})
  target_include_directories(${target} PUBLIC ${CORVANE_EMBED_DIR})
endfunction()
