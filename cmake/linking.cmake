# How the program takes its libraries. The hook relay is a new process at every tool call of
# every engine session, and each shared library costs it loading and symbol binding at every
# start. With CORVANE_STATIC_DEPS, fmt is used header-only, OpenSSL, RE2, ICU and yaml-cpp come
# from their static archives where the system has them (Debian's -dev packages ship them), and
# the program carries its own C++ runtime. Everything else falls back to the shared libraries
# found above.
#
# corvane_deps: the interface target that corvane_runner links for fmt, OpenSSL, ICU, RE2 and
# yaml-cpp.
# corvane_program(<target>): the link options of an executable started on the hook path.

add_library(corvane_deps INTERFACE)

# corvane_archives(<var> <archive>...): the paths of all the archives, or empty when one is
# missing. Cached under names of their own, so that a build folder first configured with the
# shared libraries picks the archives up.
function(corvane_archives var)
  set(found)
  foreach(archive IN LISTS ARGN)
    string(MAKE_C_IDENTIFIER ${archive} id)
    find_library(CORVANE_ARCHIVE_${id} NAMES ${archive})
    if(NOT CORVANE_ARCHIVE_${id})
      set(${var} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND found ${CORVANE_ARCHIVE_${id}})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# corvane_static_or_shared(<shared targets> <include target> <link deps> <archive>...): links the
# archives (in the order given, users first) with their own dependencies when all exist, else the
# shared targets.
function(corvane_static_or_shared shared include deps)
  set(archives)
  if(CORVANE_STATIC_DEPS)
    corvane_archives(archives ${ARGN})
  endif()
  if(archives)
    get_target_property(dirs ${include} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      target_include_directories(corvane_deps SYSTEM INTERFACE ${dirs})
    endif()
    target_link_libraries(corvane_deps INTERFACE ${archives} ${deps})
  else()
    target_link_libraries(corvane_deps INTERFACE ${shared})
  endif()
endfunction()

if(CORVANE_STATIC_DEPS)
  target_link_libraries(corvane_deps INTERFACE fmt::fmt-header-only)
else()
  target_link_libraries(corvane_deps INTERFACE fmt::fmt)
endif()
corvane_static_or_shared("OpenSSL::SSL;OpenSSL::Crypto" OpenSSL::Crypto
                         "${CMAKE_DL_LIBS};Threads::Threads" libssl.a libcrypto.a)
# ICU's data archive gives way to the items the program opens (cmake/icu_data.cmake).
set(icu_data)
if(CORVANE_STATIC_DEPS)
  corvane_archives(icu_data libicudata.a)
endif()
if(icu_data)
  include(${CMAKE_CURRENT_LIST_DIR}/icu_data.cmake)
  corvane_icu_data(${icu_data})
  set(icu_data $<TARGET_OBJECTS:corvane_icu_data>)
endif()
corvane_static_or_shared("ICU::i18n;ICU::uc" ICU::uc "${icu_data};${CMAKE_DL_LIBS}"
                         libicui18n.a libicuuc.a)
corvane_static_or_shared(PkgConfig::RE2 PkgConfig::RE2 Threads::Threads libre2.a)
corvane_static_or_shared(yaml-cpp yaml-cpp "" libyaml-cpp.a)
# libgit2 with its private archives; its ssh transport takes OpenSSL, whose archives stand above.
corvane_static_or_shared(PkgConfig::LIBGIT2 PkgConfig::LIBGIT2
                         "${CORVANE_ARCHIVE_libssl_a};${CORVANE_ARCHIVE_libcrypto_a};rt;${CMAKE_DL_LIBS};Threads::Threads"
                         libgit2.a libmbedtls.a libmbedx509.a libmbedcrypto.a libhttp_parser.a
                         libssh2.a libgpg-error.a libpcre2-8.a libz.a)
# The archive's Negotiate authentication wants GSSAPI, of which Debian ships no archive; each
# program linking the archive takes the stand-ins instead (cmake/no_gssapi.c).
if(CORVANE_STATIC_DEPS AND CORVANE_ARCHIVE_libgit2_a)
  target_sources(corvane_deps INTERFACE ${PROJECT_SOURCE_DIR}/cmake/no_gssapi.c)
endif()

# Unused code and data stay out of the program, which the relay maps at every start.
if(CORVANE_STATIC_DEPS)
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# Whether the program is linked with its own entry (runner/bin/start.c): a static
# position-independent program, without the sanitizers.
set(CORVANE_OWN_START OFF)
if(CORVANE_STATIC_DEPS AND CORVANE_STATIC_PIE AND NOT (CORVANE_SANITIZE OR CORVANE_TSAN)
   AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CORVANE_OWN_START ON)
endif()

function(corvane_program target)
  if(NOT CORVANE_STATIC_DEPS)
    return()
  endif()
  # Packed relative relocations: the loader reads a few hundred bytes instead of the tens of
  # kilobytes a position-independent program's relocations otherwise take.
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,-z,pack-relative-relocs)
  # The sanitizers' runtime stands in for parts of the C++ runtime; there it stays shared, and a
  # sanitized program (near a gigabyte) links with lld where it is installed: GNU ld takes a
  # minute and a half and near 10 GB for it, lld seconds.
  if(CORVANE_SANITIZE OR CORVANE_TSAN)
    if(CORVANE_TESTS_LINK_WITH_LLD)
      target_link_options(${target} PRIVATE -fuse-ld=lld)
    endif()
    return()
  endif()
  if(CORVANE_OWN_START)
    # A static position-independent program: no loader, no libc, libm or libstdc++ to map and
    # bind at each start, and the address still random. The C library's own name services
    # (files, dns) are built in; others are loaded from the system when a name is not found.
    # Its entry faults the writable segment in at once and relocates the program itself,
    # leaving the tables only the daemon's work uses for later (runner/bin/start.c, start.ld).
    if(NOT TARGET corvane_start)
      add_library(corvane_start OBJECT ${PROJECT_SOURCE_DIR}/runner/bin/start.c)
      target_compile_options(corvane_start PRIVATE -Wall -Wextra -Wpedantic -fno-stack-protector)
    endif()
    # The code the relay runs comes first in the text, gathered (runner/bin/relay_text.ld,
    # written by scripts/relay-text/generate).
    set(script ${PROJECT_SOURCE_DIR}/runner/bin/start.ld)
    set(relay_text ${PROJECT_SOURCE_DIR}/runner/bin/relay_text.ld)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:corvane_start>)
    target_link_options(${target} PRIVATE -static-pie -Wl,-e,corvane_start -Wl,-T,${script}
                        -Wl,-T,${relay_text})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script} ${relay_text})
  else()
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
