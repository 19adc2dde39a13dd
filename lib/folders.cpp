#include "folders.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

std::string Util::getMyPath() {
  // Paths longer than the area are cut to what fits, as readlink does.
  char path[500];
  ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (len <= 0) return std::string();
  std::string exe(path, (size_t)len);
  size_t sep = exe.rfind('/');
  if (sep == std::string::npos) sep = exe.rfind('\\');
  if (sep == std::string::npos) return std::string();
  return exe.substr(0, sep + 1);
}

void Util::getMyExec(std::deque<std::string>& execs) {
  std::string folder = getMyPath();
  if (folder.empty()) return;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (struct dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, "Vorn", 4) == 0) execs.push_back(entry->d_name);
  }
  closedir(dir);
}

std::string Util::getTmpFolder() {
  const char* base = getenv("TMP");
  if (!base) base = getenv("TEMP");
  if (!base) base = getenv("TMPDIR");
  std::string folder = std::string(base ? base : "/tmp") + "/vorn";
  if (access(folder.c_str(), F_OK) != 0) mkdir(folder.c_str(), 0777);
  return folder + "/";
}
