/* Preloaded into a program that a test starts, it stands for a slow start-up (a busy machine, a
 * sanitizer's runtime): its initialiser runs after the program's earliest start-up hooks and
 * before the program's own initialisers and main. It makes the file named by
 * QRVN_TEST_SLOW_START and waits until the test removes it (ten seconds at most). */
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

__attribute__((constructor)) static void WaitWhileLoading(void) {
  const char* gate = getenv("QRVN_TEST_SLOW_START");
  if (gate == NULL) return;
  const int fd = open(gate, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  close(fd);
  const struct timespec pause = {0, 1000000};
  for (int i = 0; i < 10000 && access(gate, F_OK) == 0; ++i) nanosleep(&pause, NULL);
}
