# ICU's data package holds what the program reads from it and nothing more. Debian's libicudata.a
# is 31 MB of locales, converters, break rules and dictionaries, which the relay would map at
# every start; of it the program opens one item, the UTS #46 mapping of host names. Case mapping,
# the character properties and NFC/NFD are built into libicuuc itself and read no package.
#
# A use of ICU that opens another item gets U_MISSING_RESOURCE_ERROR or U_FILE_ACCESS_ERROR:
# add the item here (`icupkg -l` lists the system's; under gdb, a breakpoint on
# udata_openChoice_<major> names what a program opens).
set(CORVANE_ICU_DATA_ITEMS uts46.nrm)

set(CORVANE_ICU_DATA_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/icu_data_cut.cmake)

# corvane_icu_data(<system data archive>): the object library corvane_icu_data, ICU's common
# data entry point over the cut package, rebuilt when the system's archive changes. Its object is
# linked as an object, not from an archive, which the linker would search before ICU's own
# archives ask for it.
function(corvane_icu_data archive)
  find_program(CORVANE_ICUPKG icupkg HINTS /usr/sbin /usr/local/sbin)
  if(NOT CORVANE_ICUPKG)
    message(FATAL_ERROR "icupkg (Debian's icu-devtools) is needed to cut ICU's data package")
  endif()
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_AR)
    message(FATAL_ERROR "ar and objcopy are needed to cut ICU's data package")
  endif()
  string(REGEX MATCH "^[0-9]+" major "${ICU_VERSION}")
  if(NOT major OR NOT CMAKE_C_BYTE_ORDER STREQUAL "LITTLE_ENDIAN")
    message(FATAL_ERROR "ICU's data can be cut for a little-endian ICU of known version only")
  endif()
  set(package icudt${major}l)
  set(dir ${CMAKE_BINARY_DIR}/icu_data)
  set(dat ${dir}/${package}.dat)
  string(REPLACE ";" "," items "${CORVANE_ICU_DATA_ITEMS}")
  add_custom_command(
    OUTPUT ${dat}
    COMMAND ${CMAKE_COMMAND} -DARCHIVE=${archive} -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY}
            -DICUPKG=${CORVANE_ICUPKG} -DPACKAGE=${package} -DITEMS=${items} -DOUT=${dat}
            -DWORK=${dir}/work -P ${CORVANE_ICU_DATA_SCRIPT}
    DEPENDS ${archive} ${CORVANE_ICU_DATA_SCRIPT} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Cutting ICU's data package to ${CORVANE_ICU_DATA_ITEMS}"
    VERBATIM)
  # The package as ICU's own entry point: the array its data loader looks for first.
  set(source ${dir}/icu_data.c)
  file(CONFIGURE OUTPUT ${source} CONTENT
"/* ICU's common data, cut to the items the program opens (cmake/icu_data.cmake). */
__asm__(\".section .rodata.icu_data,\\\"a\\\"\\n\"
        \".balign 16\\n\"
        \".globl icudt${major}_dat\\n\"
        \".type icudt${major}_dat, @object\\n\"
        \"icudt${major}_dat:\\n\"
        \".incbin \\\"${dat}\\\"\\n\"
        \".size icudt${major}_dat, . - icudt${major}_dat\\n\"
        \".previous\\n\");
")
  set_source_files_properties(${source} PROPERTIES OBJECT_DEPENDS ${dat})
  add_library(corvane_icu_data OBJECT ${source})
endfunction()
