// The process-wide registry of child processes: starting programs with
// their standard streams on pipes, given descriptors or /dev/null, reaping
// them in a background thread, liveness tests, stopping, and making sure at
// exit that no child is left running. All members are static.
#ifndef VORN_PROCS_H
#define VORN_PROCS_H
#include <stddef.h>
#include <sys/types.h>

#include <deque>
#include <set>
#include <string>

#include "tthread.h"

#pragma GCC visibility push(default)

namespace Util {

// The registry. Every member may be called from any thread; plist and the
// reaper's state are guarded by plistMutex. Ids of 0 or below name no
// process anywhere here: they are never signalled, waited for or listed, so
// an id read from shared memory can never reach a process group or every
// process.
//
// A process forked from the one that started the reaper (by fork() of any
// kind, not by StartPiped) starts with an empty registry and no reaper of
// its own: its parent's children are not its business, and its exit
// handler leaves them alone.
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
  // The reaper, the SIGCHLD handler and the exit handler are installed.
  // Guarded by plistMutex.
  static bool handler_set;
  // The reaper keeps running while true. Guarded by plistMutex.
  static bool thread_handler;
  static tthread::thread* reaper_thread;

  // Starts argv[0], searched on PATH, with the arguments argv (ending with a
  // null pointer). Each of fdin, fdout and fderr, for standard input, output
  // and error:
  //   null            the child gets /dev/null
  //   points to -1    a new pipe; the parent's end (close-on-exec, so later
  //                   children never hold it) is written back through it
  //   points to 0/1/2 the child uses that descriptor of ours; a stream's own
  //                   number means "inherit unchanged"
  //   other           that descriptor, which the child closes after
  //                   duplicating it; the parent keeps its own
  // Streams may be swapped or shared (fdout and fderr both pointing to 2).
  // fdout and fderr may be one variable holding -1: one pipe then carries
  // both. An fdin that is the same variable as an output gets that
  // output's end, and the child's input is at end of file.
  // Returns the child's id, listed in plist before the reaper can see it
  // end. Returns 0 with an ERROR message when a pipe, /dev/null or the fork
  // fails; everything opened for the start is closed again and the pointers
  // are left as they were. A program that cannot be executed gives a child
  // that writes an ERROR line to its standard error and exits with 42.
  static pid_t StartPiped(const char* const* argv, int* fdin, int* fdout, int* fderr);
  // As above; args must stay unchanged until the call returns.
  static pid_t StartPiped(std::deque<std::string>& args, int* fdin, int* fdout, int* fderr);
  // One pointer into each of args' strings, then a null pointer. The array
  // is the caller's, to be released with delete[]; it is valid while args
  // stays unchanged.
  static char** dequeToArgv(std::deque<std::string>& args);
  // Runs a command with our standard input, standard error on a copy of
  // descriptor 0 and standard output on a pipe; returns all it wrote once it
  // has ended, "" when it could not be started.
  static std::string getOutputOf(char* const* argv);
  static std::string getOutputOf(std::deque<std::string>& args);
  // Reaps the child if it has ended (HIGH "Process %d fully terminated with
  // code %d" when it was listed, else "Child process %d exited with code
  // %d"; the code is the exit status or minus the signal number) and
  // returns false; otherwise whether a process with this id exists.
  static bool childRunning(pid_t pid);
  // Whether a process with this id exists (signal 0 succeeds or is refused
  // because the process belongs to another user). Ids of 0 or
  // below name no process: false, nothing signalled.
  static bool isRunning(pid_t pid);
  // isRunning, tested while holding plistMutex.
  static bool isActive(pid_t pid);
  // SIGTERM and SIGKILL; ids of 0 or below are ignored, so that an id read
  // from shared memory can never signal a process group or every process.
  static void Stop(pid_t pid);
  static void Murder(pid_t pid);
  // SIGTERM to every listed child, sent without holding plistMutex.
  static void StopAll();
  static int Count();
  static void remember(pid_t pid);
  static void forget(pid_t pid);
  // Once per process: starts the reaper, which every 500 ms reaps every
  // ended child of the process (listed or not), installs childsig_handler
  // for SIGCHLD (no flags: blocking calls see EINTR) and registers
  // exit_handler with atexit. StartPiped calls it.
  static void setHandler();
  // Stops the reaper, then gives the listed children half a second, sends
  // SIGINT and waits up to 5 s, sends SIGKILL and waits up to 1 s, logging
  // each step (WARN, INFO, ERROR, FAIL). Does nothing in a forked copy of
  // the process that registered it.
  static void exit_handler();
  static void grim_reaper(void* unused);
  // Does nothing; it keeps SIGCHLD from being ignored, so ended children
  // stay waitable for the reaper.
  static void childsig_handler(int signum);
};

// One diagnostic line exactly as DIAG_MSG writes it, built in a fixed
// buffer and written with a single write(2): no allocation, lock or stdio,
// so it may be used in signal handlers and between fork and exec. Text
// beyond the buffer (about 500 bytes) is cut. Nothing is written when the
// print level is below the line's level.
class SignalSafeLine {
 public:
  explicit SignalSafeLine(int level);
  SignalSafeLine& text(const char* s);
  SignalSafeLine& number(long long n);
  void write();

 private:
  bool enabled_;
  size_t len_ = 0;
  char buf_[512];
};

}  // namespace Util

#pragma GCC visibility pop
#endif  // VORN_PROCS_H
