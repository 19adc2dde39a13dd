// The process-wide registry of child processes: starting programs with
// their standard streams on pipes, given descriptors or /dev/null, reaping
// them in a background thread, liveness tests, stopping, and making sure at
// exit that no child is left running. All members are static.
#ifndef VORN_PROCS_H
#define VORN_PROCS_H
#include <sys/types.h>

#include <deque>
#include <set>
#include <string>

#include "tthread.h"

namespace Util {

class Procs {
 public:
  // Children started by StartPiped (or entered by remember) that have not
  // been seen to end. Guarded by plistMutex.
  static std::set<pid_t> plist;
  // Not recursive: nothing that holds it calls Count, remember and the like.
  static tthread::mutex plistMutex;
  // Descriptors every child closes right after the fork (listening sockets).
  // Changed only by the serving loops' thread.
  static std::set<int> socketList;
  static bool handler_set;
  static bool thread_handler;
  static tthread::thread* reaper_thread;

  static pid_t StartPiped(const char* const* argv, int* fdin, int* fdout, int* fderr);
  static pid_t StartPiped(std::deque<std::string>& args, int* fdin, int* fdout, int* fderr);
  static char** dequeToArgv(std::deque<std::string>& args);
  static std::string getOutputOf(char* const* argv);
  static std::string getOutputOf(std::deque<std::string>& args);
  static bool childRunning(pid_t pid);
  // Whether a process with this id exists (signal 0 succeeds). Ids of 0 or
  // below name no process: false, nothing signalled.
  static bool isRunning(pid_t pid);
  static bool isActive(pid_t pid);
  // SIGTERM and SIGKILL; ids of 0 or below are ignored, so that an id read
  // from shared memory can never signal a process group or every process.
  static void Stop(pid_t pid);
  static void Murder(pid_t pid);
  static void StopAll();
  static int Count();
  static void remember(pid_t pid);
  static void forget(pid_t pid);
  static void setHandler();
  static void exit_handler();
  static void grim_reaper(void* unused);
  static void childsig_handler(int signum);
};

}  // namespace Util

#endif  // VORN_PROCS_H
