// The programs of the stream-start tests. A test copies this file's program
// into a temporary folder, with symbolic links named VornIn<name> to it:
//
// Called as VornIn<name> (an input): writes its arguments, each ended by a
// zero byte, to "args.VornIn<name>" in its folder and the kinds of its
// descriptors 0 and 1 to "fds.VornIn<name>", takes the input lock of the
// stream given after "-s", and holds it until the file "release" exists in
// its folder (at most 10 s).
//
// Called as "stream_helper start <name> <source> fork|nofork <level>":
// sets the print level and calls Util::startInput; prints "result 1" or
// "result 0". Then creates "release" and reaps its children, printing
// "child <exit status>" for each. With "nofork" it creates "release" first,
// as it becomes the input itself.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "bit.h"
#include "config.h"
#include "folders.h"
#include "shm.h"
#include "stream.h"

namespace {
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void touch(const std::string& path) { std::ofstream out(path); }

std::string fdKind(int fd) {
  struct stat st, null;
  if (fstat(fd, &st) != 0) return "closed";
  if (stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev) {
    return "null";
  }
  return "other";
}

int input(int argc, char** argv, const std::string& self) {
  const std::string dir = Util::getMyPath();
  {
    std::ofstream args(dir + "args." + self, std::ios::binary);
    for (int i = 0; i < argc; ++i) args << argv[i] << '\0';
    std::ofstream fds(dir + "fds." + self);
    fds << fdKind(0) << " " << fdKind(1);
  }
  std::string stream;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-s") == 0) stream = argv[i + 1];
  }
  std::string name = "/VrnInpt" + stream;
  if (name.size() > 199) name.resize(199);
  IPC::semaphore lock(name.c_str(), O_CREAT | O_RDWR, 0777, 1);
  bool held = lock && lock.tryWait();
  for (int i = 0; i < 1000 && !exists(dir + "release"); ++i) Util::sleep(10);
  if (held) lock.post();
  return 0;
}

int start(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string dir = Util::getMyPath();
  const bool fork = strcmp(argv[4], "fork") == 0;
  Util::Config::printDebugLevel = (uint32_t)atoi(argv[5]);
  if (!fork) touch(dir + "release");
  bool ok = Util::startInput(argv[2], argv[3], fork);
  std::cout << "result " << (ok ? 1 : 0) << std::endl;
  touch(dir + "release");
  int status;
  pid_t pid;
  while ((pid = wait(&status)) > 0 || (pid < 0 && errno == EINTR)) {
    if (pid > 0)
      std::cout << "child " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << std::endl;
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  size_t slash = self.rfind('/');
  if (slash != std::string::npos) self = self.substr(slash + 1);
  if (self.compare(0, 6, "VornIn") == 0) return input(argc, argv, self);
  if (argc > 1 && strcmp(argv[1], "start") == 0) return start(argc, argv);
  return 2;
}
