# Writes the build's mark: the SHA-256 digest of the program's sources (each file's path below
# ROOT and its own digest, in the order of the list file LIST), as the initializer of 32 bytes
# in the header OUT. The header is rewritten only when the mark changes, so an unchanged mark
# rebuilds nothing.
file(STRINGS ${LIST} files)
set(all "")
foreach(file IN LISTS files)
  file(SHA256 ${file} digest)
  file(RELATIVE_PATH name ${ROOT} ${file})
  string(APPEND all "${name} ${digest}\n")
endforeach()
string(SHA256 mark "${all}")
string(REGEX REPLACE "(..)" "0x\\1, " bytes ${mark})
string(STRIP "${bytes}" bytes)
string(REGEX REPLACE ",$" "" bytes "${bytes}")
set(text "// Generated from the program's sources; the mark of this build.\n#define CORVANE_BUILD_MARK ${bytes}\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
