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

# corvane_hook_events(<target> <file>): the engine hook-events table <file> as constexpr C++ in
# the generated header <embedded/hook_events.hpp>, regenerated whenever the file changes.
set(CORVANE_HOOK_EVENTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/hook_events.cmake)
function(corvane_hook_events target file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(out ${CORVANE_EMBED_DIR}/embedded/hook_events.hpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DNAME_OF_IN=${file}
            -P ${CORVANE_HOOK_EVENTS_SCRIPT}
    DEPENDS ${abs} ${CORVANE_HOOK_EVENTS_SCRIPT}
    COMMENT "Writing the hook events of ${file} as C++"
    VERBATIM)
  add_custom_target(hook_events DEPENDS ${out})
  add_dependencies(${target} hook_events)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PUBLIC ${CORVANE_EMBED_DIR})
endfunction()
