#include "procs.h"

#include <signal.h>

bool Util::Procs::isRunning(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

void Util::Procs::Stop(pid_t pid) {
  if (pid > 0) kill(pid, SIGTERM);
}

void Util::Procs::Murder(pid_t pid) {
  if (pid > 0) kill(pid, SIGKILL);
}
