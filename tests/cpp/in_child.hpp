// Runs a test body in a forked child, so that a hang or a crash there fails the test instead of the
// whole run.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

// Runs `body` in a forked child that an alarm ends after `seconds`; true when it returned true there.
template <class Body>
bool InChild(Body body, unsigned seconds = 10) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
