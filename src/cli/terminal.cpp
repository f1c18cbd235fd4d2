#include "cli/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

namespace korvanta::cli {

bool isTerminal() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace korvanta::cli
