// Where the suite's things are: the folder of the running executable, the
// suite's executables in it, and the suite's temporary folder. No state;
// callable from any thread. Nothing here reports failures.
#ifndef VORN_FOLDERS_H
#define VORN_FOLDERS_H
#include <deque>
#include <string>

#pragma GCC visibility push(default)

namespace Util {
// Folder of the running executable, ending with its separator; "" when the
// path is unknown, longer than 64 KiB or has no separator.
std::string getMyPath();
// Appends the names (without folder) of the entries of getMyPath() that
// begin with "Vorn", in the order the system lists them. The match is
// case-sensitive, as file names are on this system.
void getMyExec(std::deque<std::string>& execs);
// $TMP, $TEMP or $TMPDIR (the first set) or /tmp, plus "/vorn/". Creates the
// last folder level when it is missing.
std::string getTmpFolder();
}  // namespace Util

#pragma GCC visibility pop
#endif  // VORN_FOLDERS_H
