// The program's entry when it is linked as a static position-independent program, and the one
// place that relocates it. The hook relay starts at every tool call, and this virtual machine
// pays dearly for each page the start writes:
//
// - The writable segment (the tables that relocation rewrites, the data and the zeroed data) is
//   faulted in by one system call instead of one page fault per page.
// - The tables that only the daemon's work uses (TLS, Unicode, the law engine, the parsers,
//   regular expressions, our own daemon's) lie on pages of their own (runner/bin/start.ld) and
//   are relocated only when the program needs them: at once for every command but the relay
//   (`corvane_complete_image`, from main), and for the relay at its first touch of them. Until
//   then those pages are unreadable, and the fault a touch raises relocates them and resumes the
//   touching instruction, so no code reads a pointer that is not yet relocated (both happen
//   while the program has one thread).
//
// The entry runs before relocation and before thread-local storage exists, so it reads nothing
// that relocation would change, calls no function and is built without the stack protector. The
// C library then applies what is left to it (its own few relocations with a symbol), which no
// longer includes the packed relative ones: the entry applied them.

#include <elf.h>
#include <link.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#ifndef DT_RELR
#define DT_RELR 36
#define DT_RELRSZ 35
#endif

extern const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));
extern ElfW(Dyn) _DYNAMIC[] __attribute__((visibility("hidden")));
// The page-aligned bounds of the tables relocated late (runner/bin/start.ld).
extern char corvane_late_start[] __attribute__((visibility("hidden")));
extern char corvane_late_end[] __attribute__((visibility("hidden")));

typedef unsigned long Word;

// What the entry found, for the late relocation. Written before relocation, by the entry only.
static Word image_base;
static const Word* packed;
static Word packed_count;
// Where the late tables stand: relocated, waiting, or being relocated.
enum { late_done, late_waiting, late_relocating };
static int late_state;
static struct sigaction fault_action_before;

static long raw_syscall3(long number, Word a, Word b, Word c) {
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "0"(number), "D"(a), "S"(b), "d"(c)
                   : "rcx", "r11", "memory");
  return result;
}

static long raw_syscall4(long number, Word a, Word b, Word c, Word d) {
  long result;
  register Word r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
}

static void on_fault(int signal_number, siginfo_t* info, void* context);

static void populate(Word start, Word end) {
  // An older kernel refuses the advice; the pages then fault in one by one, as before.
  if (start < end)
    (void)raw_syscall3(SYS_madvise, start, end - start, MADV_POPULATE_WRITE);
}

// Adds the base to every word the packed relative relocations name inside [low, high) when
// `inside`, or outside it when not. Each even entry names one word and the next; each odd entry
// is a bitmap of the 63 words after the last one named. A bitmap wholly on the side not asked for
// is passed over unread, and only the one or two that straddle a bound are checked word by word.
__attribute__((always_inline)) static inline void relocate(int inside, Word low, Word high) {
  Word* where = 0;
  for (Word i = 0; i < packed_count; ++i) {
    const Word entry = packed[i];
    if ((entry & 1) == 0) {
      where = (Word*)(image_base + entry);
      if (((Word)where >= low && (Word)where < high) == inside)
        *where += image_base;
      ++where;
      continue;
    }
    const Word first = (Word)where;
    const Word last = (Word)(where + 63);
    const int all_in = first >= low && last <= high;
    const int all_out = last <= low || first >= high;
    if (inside ? !all_out : !all_in) {
      const int each = !all_in && !all_out;
      for (Word bits = entry >> 1; bits != 0; bits &= bits - 1) {
        Word* at = where + __builtin_ctzl(bits);
        if (!each || (((Word)at >= low && (Word)at < high) == inside))
          *at += image_base;
      }
    }
    where += 63;
  }
}

__attribute__((visibility("hidden"), used)) void corvane_prepare_image(void) {
  const char* image = (const char*)&__ehdr_start;
  const Word page = 4096;
  const Word low = (Word)corvane_late_start;
  const Word high = (Word)corvane_late_end;
  const ElfW(Phdr)* headers = (const ElfW(Phdr)*)(image + __ehdr_start.e_phoff);
  for (int i = 0; i < __ehdr_start.e_phnum; ++i) {
    if (headers[i].p_type != PT_LOAD || (headers[i].p_flags & PF_W) == 0)
      continue;
    const Word start = ((Word)image + headers[i].p_vaddr) & ~(page - 1);
    const Word end =
        ((Word)image + headers[i].p_vaddr + headers[i].p_memsz + page - 1) & ~(page - 1);
    if (low < high && low >= start && high <= end) {
      populate(start, low);
      populate(high, end);
    } else {
      populate(start, end);
    }
  }

  ElfW(Dyn)* size_entry = 0;
  Word table = 0;
  for (ElfW(Dyn)* d = _DYNAMIC; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_RELR)
      table = d->d_un.d_ptr;
    else if (d->d_tag == DT_RELRSZ)
      size_entry = d;
  }
  if (table == 0 || size_entry == 0)
    return;
  image_base = (Word)image;
  packed = (const Word*)(image + table);
  packed_count = size_entry->d_un.d_val / sizeof(Word);
  relocate(0, low, high);
  // The C library finds nothing more of these to apply.
  size_entry->d_un.d_val = 0;
  late_state = low < high ? late_waiting : late_done;
}

// Ends the program at once: the late tables cannot be made what they must be.
__attribute__((noreturn)) static void broken(void) {
  __builtin_trap();
}

// Relocates the late tables, once. The program calls it before it starts a second thread, and
// the relay never starts one: while the tables are rewritten they are readable, so a read from
// another thread meanwhile would not wait. Signals stay blocked meanwhile, so that no handler on
// this thread reads them half done (a fault then ends the program); the pages' protection must
// change both ways, or the program ends.
void corvane_complete_image(void) {
  int expected = late_waiting;
  if (!__atomic_compare_exchange_n(&late_state, &expected, late_relocating, 0, __ATOMIC_ACQUIRE,
                                   __ATOMIC_ACQUIRE)) {
    while (__atomic_load_n(&late_state, __ATOMIC_ACQUIRE) == late_relocating)
      __builtin_ia32_pause();
    return;
  }
  sigset_t all, before;
  sigfillset(&all);
  if (raw_syscall4(SYS_rt_sigprocmask, SIG_SETMASK, (Word)&all, (Word)&before, _NSIG / 8) != 0)
    broken();
  const Word low = (Word)corvane_late_start;
  const Word high = (Word)corvane_late_end;
  if (raw_syscall3(SYS_mprotect, low, high - low, PROT_READ | PROT_WRITE) != 0)
    broken();
  relocate(1, low, high);
  if (raw_syscall3(SYS_mprotect, low, high - low, PROT_READ) != 0)
    broken();
  // Our action gives way to the one before it, unless another took its place meanwhile.
  struct sigaction now;
  if (sigaction(SIGSEGV, 0, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
      now.sa_sigaction == on_fault)
    sigaction(SIGSEGV, &fault_action_before, 0);
  __atomic_store_n(&late_state, late_done, __ATOMIC_RELEASE);
  (void)raw_syscall4(SYS_rt_sigprocmask, SIG_SETMASK, (Word)&before, 0, _NSIG / 8);
}

// The kernel's report of a touch of the late tables before their relocation: relocate them and
// let the instruction run again. A fault anywhere else goes back to the action before ours,
// which the same instruction then meets again; a SIGSEGV another process or this one sent is
// sent again to that action (it is delivered when this handler returns).
static void on_fault(int signal_number, siginfo_t* info, void* context) {
  (void)context;
  const Word at = (Word)info->si_addr;
  if (info->si_code == SEGV_ACCERR && __atomic_load_n(&late_state, __ATOMIC_ACQUIRE) != late_done &&
      at >= (Word)corvane_late_start && at < (Word)corvane_late_end) {
    corvane_complete_image();
    return;
  }
  sigaction(SIGSEGV, &fault_action_before, 0);
  if (info->si_code <= 0)
    raise(signal_number);
}

// After the C library has made the relocated tables read-only, and before any constructor:
// the late tables become unreadable until their relocation.
static void fence_late_tables(int argc, char** argv, char** environment) {
  (void)argc;
  (void)argv;
  (void)environment;
  if (late_state != late_waiting)
    return;
  struct sigaction action = {0};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &fault_action_before) != 0 ||
      mprotect(corvane_late_start, (size_t)(corvane_late_end - corvane_late_start), PROT_NONE) != 0)
    corvane_complete_image();
}

__attribute__((section(".preinit_array"),
               used)) static void (*const fence)(int, char**, char**) = fence_late_tables;

// The kernel starts the program with the stack pointer at argc and, for a program without an
// interpreter, nothing in %rdx; both are kept for the C library's own _start.
__asm__(".text\n"
        ".globl corvane_start\n"
        ".type corvane_start, @function\n"
        "corvane_start:\n"
        "  mov %rsp, %r12\n"
        "  mov %rdx, %r13\n"
        "  and $-16, %rsp\n"
        "  call corvane_prepare_image\n"
        "  mov %r12, %rsp\n"
        "  mov %r13, %rdx\n"
        "  jmp _start\n"
        ".size corvane_start, . - corvane_start\n");
