/* Where the program's start relocates what (runner/bin/start.c). The tables that relocation
   rewrites are split in three, placed before the other tables so that these patterns take their
   sections first:
   - the relay's: the named tables of our own (the words of engines and moments among them) and
     the vtables of the header libraries and the C++ library, which any object may carry;
   - the late ones, on pages of their own: the libraries that only the daemon's work uses, our
     own tables placed in a section named .data.rel.ro.late, and the tables of our own objects
     but the relay's (an archive member is named by its file's name);
   - the rest, in the usual place.
   A table the relay touches among the late ones costs it one fault, never a wrong pointer. */
SECTIONS
{
  .data.rel.ro.relay :
  {
    *(.data.rel.ro.local._ZN7corvane* .data.rel.ro._ZN7corvane*)
    *(.data.rel.ro.local._ZT[VI]N8nlohmann* .data.rel.ro._ZT[VI]N8nlohmann*)
    *(.data.rel.ro.local._ZT[VI]N3fmt* .data.rel.ro._ZT[VI]N3fmt*)
    *(.data.rel.ro.local._ZT[VI]S* .data.rel.ro._ZT[VI]S*)
    *(.data.rel.ro.local._ZT[VI]NS* .data.rel.ro._ZT[VI]NS*)
  }
  .data.rel.ro.late : ALIGN(CONSTANT(MAXPAGESIZE))
  {
    HIDDEN(corvane_late_start = .);
    *libcrypto.a:*(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    *libssl.a:*(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    *libicuuc.a:*(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    *libicui18n.a:*(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    *libre2.a:*(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    *libquickjs.a:*(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    *libtree_sitter.a:*(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    *(.data.rel.ro.late .data.rel.ro.late.*)
    EXCLUDE_FILE(
      *libcorvane_runner.a:cli.cpp.o
      *libcorvane_runner.a:run.cpp.o
      *libcorvane_runner.a:hook.cpp.o
      *libcorvane_runner.a:error.cpp.o
      *libcorvane_runner.a:engine.cpp.o
      *libcorvane_runner.a:events.cpp.o
      *libcorvane_runner.a:adapter.cpp.o
      *libcorvane_runner.a:capabilities.cpp.o
      *libcorvane_runner.a:home.cpp.o
      *libcorvane_runner.a:private.cpp.o
      *libcorvane_runner.a:shared.cpp.o
      *libcorvane_runner.a:credential.cpp.o
      *libcorvane_runner.a:places.cpp.o
      *libcorvane_runner.a:runtime_folder.cpp.o
      *libcorvane_runner.a:owner.cpp.o
      *libcorvane_runner.a:unix.cpp.o
      *libcorvane_runner.a:line.cpp.o
      *libcorvane_runner.a:local.cpp.o
      *libcorvane_runner.a:protocol.cpp.o
      *libcorvane_runner.a:unix_socket.cpp.o
      *libcorvane_runner.a:build.cpp.o
      *libcorvane_runner.a:quick.cpp.o
      *libcorvane_runner.a:alive.cpp.o
      *libcorvane_runner.a:json.cpp.o
      *libcorvane_runner.a:text.cpp.o
      *libcorvane_runner.a:url.cpp.o
    ) *libcorvane_runner.a:*(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    . = ALIGN(CONSTANT(MAXPAGESIZE));
    HIDDEN(corvane_late_end = .);
  }
}
INSERT BEFORE .data.rel.ro;
