// The program's entry when it is linked as a static position-independent program. Before the C
// library relocates the program, the writable segment (the tables that relocation rewrites, the
// data and the zeroed data) is faulted in by one system call instead of one page fault per page:
// the hook relay starts at every tool call, and this virtual machine pays dearly for each fault.
// It runs before relocation and before thread-local storage exists, so it reads nothing that
// relocation would change, calls no function and is built without the stack protector.

#include <elf.h>
#include <link.h>
#include <sys/syscall.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

__attribute__((visibility("hidden"), used)) void corvane_populate_writable(void) {
  const char* image = (const char*)&__ehdr_start;
  const ElfW(Phdr)* headers = (const ElfW(Phdr)*)(image + __ehdr_start.e_phoff);
  for (int i = 0; i < __ehdr_start.e_phnum; ++i) {
    if (headers[i].p_type != PT_LOAD || (headers[i].p_flags & PF_W) == 0)
      continue;
    const unsigned long page = 4096;
    const unsigned long start = ((unsigned long)image + headers[i].p_vaddr) & ~(page - 1);
    const unsigned long end =
        ((unsigned long)image + headers[i].p_vaddr + headers[i].p_memsz + page - 1) & ~(page - 1);
    // An older kernel refuses the advice; the pages then fault in one by one, as before.
    long result;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"((long)SYS_madvise), "D"(start), "S"(end - start),
                       "d"((long)MADV_POPULATE_WRITE)
                     : "rcx", "r11", "memory");
    (void)result;
  }
}

// The kernel starts the program with the stack pointer at argc and, for a program without an
// interpreter, nothing in %rdx; both are kept for the C library's own _start.
__asm__(".text\n"
        ".globl corvane_start\n"
        ".type corvane_start, @function\n"
        "corvane_start:\n"
        "  mov %rsp, %r12\n"
        "  mov %rdx, %r13\n"
        "  and $-16, %rsp\n"
        "  call corvane_populate_writable\n"
        "  mov %r12, %rsp\n"
        "  mov %r13, %rdx\n"
        "  jmp _start\n"
        ".size corvane_start, . - corvane_start\n");
