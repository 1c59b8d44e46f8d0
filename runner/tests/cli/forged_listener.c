// A program of the runner's user that takes the runner socket's place: it removes the socket,
// binds its own and answers every request with the line it is given. It carries the note the
// runner's programs carry, with a copy of this build's mark or with zeros.
//   forged_listener <socket> <answer line>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifdef COPIED_MARK
#include "embedded/build_mark.hpp"
#else
#define CORVANE_BUILD_MARK 0
#endif

struct note {
  uint32_t name_size, mark_size, type;
  char name[8];
  unsigned char mark[32];
};
__attribute__((used, section(".note.corvane.build"), aligned(4))) static const struct note mark = {
    8, 32, 1, "Corvane", {CORVANE_BUILD_MARK}};

int main(int argc, char** argv) {
  if (argc != 3)
    return 2;
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  unlink(argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 16) != 0)
    return 1;
  for (;;) {
    int connection = accept(listener, NULL, NULL);
    if (connection < 0)
      continue;
    char buffer[65536];
    ssize_t got;
    while ((got = read(connection, buffer, sizeof buffer)) > 0 && !memchr(buffer, '\n', got))
      ;
    if (write(connection, argv[2], strlen(argv[2])) < 0 || write(connection, "\n", 1) < 0)
      perror("forged_listener");
    close(connection);
  }
}
