/*
 * Asks the system afresh on each call: getMyExec scans the folder getMyPath derives from the
 * executable's link, while getTmpFolder starts from the environment.
 */
#include "folders.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

std::string Util::getMyPath() {
  // The whole path or nothing: a path cut short would name some parent
  // folder, and the suite's programs would then be looked for there.
  std::string path(512, '\0');
  for (;;) {
    ssize_t len = readlink("/proc/self/exe", &path[0], path.size());
    if (len <= 0) return std::string();
    // readlink cuts silently and adds no terminator, so only a result shorter than the buffer is
    // surely whole: 512 bytes in 512 means another try with 1024.
    if ((size_t)len < path.size()) {
      path.resize((size_t)len);
      break;
    }
    if (path.size() >= 65536) return std::string();
    path.resize(path.size() * 2);
  }
  size_t sep = path.rfind('/');
  if (sep == std::string::npos) sep = path.rfind('\\');
  if (sep == std::string::npos) return std::string();
  return path.substr(0, sep + 1);
}

void Util::getMyExec(std::deque<std::string>& execs) {
  std::string folder = getMyPath();
  if (folder.empty()) return;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  while (struct dirent* entry = readdir(dir)) {
    // The deque gets its own string, as the next readdir may overwrite the entry.
    if (strncmp(entry->d_name, "Vorn", 4) == 0) execs.push_back(entry->d_name);
  }
  closedir(dir);
}

std::string Util::getTmpFolder() {
  const char* base = getenv("TMP");
  if (!base) base = getenv("TEMP");
  if (!base) base = getenv("TMPDIR");
  std::string folder = std::string(base ? base : "/tmp") + "/vorn";
  // mkdir makes one level, so the base must already exist; the umask narrows 0777.
  if (access(folder.c_str(), F_OK) != 0) mkdir(folder.c_str(), 0777);
  return folder + "/";
}
