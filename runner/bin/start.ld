/* The tables of the libraries that only the daemon's work uses, and our own tables placed in a
   section named .data.rel.ro.late, on pages of their own at the start of the tables that
   relocation rewrites, so that the relay need not relocate them (runner/bin/start.c). Placed
   before the other tables so that these patterns take the libraries' sections first. */
SECTIONS
{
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
    . = ALIGN(CONSTANT(MAXPAGESIZE));
    HIDDEN(corvane_late_end = .);
  }
}
INSERT BEFORE .data.rel.ro;
