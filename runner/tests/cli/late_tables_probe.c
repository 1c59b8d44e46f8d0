// A program with the relay's entry and one table among the late tables, started by
// late_tables_test. It prints whether the table lies among them, the table's page protection
// before and after its first read, and what the read found:
//   touch  reads the table before the image is completed (the fault relocates it);
//   eager  completes the image first, as every command but the relay does;
//   crash  writes through a null pointer, a fault that is not the late tables';
//   sent   sends itself SIGSEGV before the read, a signal that is no fault at all;
//   write  writes to the table once it is relocated (it must stay read-only).

#include <signal.h>
#include <stdio.h>
#include <string.h>

void corvane_complete_image(void);
extern char corvane_late_start[] __attribute__((visibility("hidden")));
extern char corvane_late_end[] __attribute__((visibility("hidden")));

__attribute__((section(".data.rel.ro.late"))) static const char* const words[] = {"alpha", "beta",
                                                                                  "gamma"};
// Read through a pointer the compiler cannot see through, so that the read happens.
static const char* const* volatile table = words;

// The protection of the mapping that holds `at`, as /proc/self/maps spells it.
static void protection(const void* at, char spelled[5]) {
  strcpy(spelled, "?");
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps)
    return;
  unsigned long low, high;
  char perms[5];
  while (fscanf(maps, "%lx-%lx %4s%*[^\n]", &low, &high, perms) == 3)
    if ((unsigned long)at >= low && (unsigned long)at < high) {
      strcpy(spelled, perms);
      break;
    }
  fclose(maps);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "touch";
  const int inside =
      (const char*)words >= corvane_late_start && (const char*)words < corvane_late_end;
  char before[5], after[5];
  protection(words, before);
  if (strcmp(mode, "eager") == 0)
    corvane_complete_image();
  if (strcmp(mode, "crash") == 0)
    *(volatile int*)(argc - 2 + (char*)0) = 1;
  if (strcmp(mode, "sent") == 0)
    raise(SIGSEGV);
  const char* word = table[1];
  protection(words, after);
  printf("%d %s %s %s\n", inside, before, word, after);
  fflush(stdout);
  if (strcmp(mode, "write") == 0)
    ((const char* volatile*)table)[0] = 0;
  return 0;
}
