// Runs a program one instruction at a time under ptrace and prints, once each and in the order
// first run, the addresses of the instructions it ran, as offsets into the program's file
// mapping. Standard input and output are the program's own; the addresses go to the file named
// first.
//   trace <out> <program> [arguments...]
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

static uint64_t* slots;
static size_t slot_count = 1u << 24;

static int seen(uint64_t a) {
  size_t i = (size_t)((a * 0x9E3779B97F4A7C15ull) >> 40) & (slot_count - 1);
  while (slots[i]) {
    if (slots[i] == a)
      return 1;
    i = (i + 1) & (slot_count - 1);
  }
  slots[i] = a;
  return 0;
}

static int mapping_of(pid_t pid, const char* program, uint64_t* start, uint64_t* end) {
  char path[64], line[4096], real[4096];
  if (!realpath(program, real))
    return 0;
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  FILE* maps = fopen(path, "r");
  if (!maps)
    return 0;
  int found = 0;
  while (fgets(line, sizeof line, maps)) {
    unsigned long from, to, offset;
    char name[4096] = "";
    if (sscanf(line, "%lx-%lx %*s %lx %*s %*s %4095s", &from, &to, &offset, name) < 3)
      continue;
    if (strcmp(name, real) != 0)
      continue;
    if (!found || from - offset < *start)
      *start = from - offset;
    if (!found || to > *end)
      *end = to;
    found = 1;
  }
  fclose(maps);
  return found;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: trace <out> <program> [arguments...]\n");
    return 2;
  }
  FILE* out = fopen(argv[1], "w");
  slots = calloc(slot_count, sizeof *slots);
  if (!out || !slots)
    return 2;
  pid_t pid = fork();
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0); // stopped at its exec
  uint64_t base = 0, end = 0;
  if (!mapping_of(pid, argv[2], &base, &end)) {
    fprintf(stderr, "trace: the program's mapping is not in its maps\n");
    kill(pid, SIGKILL);
    return 1;
  }
  ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_EXITKILL);
  unsigned long steps = 0;
  int signal = 0;
  for (;;) {
    if (ptrace(PTRACE_SINGLESTEP, pid, 0, signal) != 0)
      break;
    if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
      break;
    signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    struct user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, pid, 0, &regs) != 0)
      break;
    ++steps;
    if (regs.rip >= base && regs.rip < end && !seen(regs.rip))
      fprintf(out, "%llx\n", (unsigned long long)(regs.rip - base));
  }
  fclose(out);
  fprintf(stderr, "trace: %lu steps\n", steps);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
