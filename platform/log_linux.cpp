// The log file here: <system root>/outfile.txt, appended with one write per entry. Other
// processes are kept out with an exclusive flock(2) for the length of the write, the
// counterpart of Windows' deny-write sharing; a lock that stays taken loses the entry.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "os/codepage.h"
#include "os/registry.h"
#include "os/time.h"
#include "platform/log.h"

namespace vornik {

namespace {
std::string LogFileNarrow() { return os::RegistrySystemRoot() + "/outfile.txt"; }
}  // namespace

std::wstring LogFilePath() { return os::MultiByteToWide(CP_UTF8, LogFileNarrow()); }

namespace detail {

bool AppendToLogFile(const char* data, size_t n) {
  const std::string path = LogFileNarrow();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Another writer holds the file only for one write; give it a few milliseconds.
  bool locked = false;
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
      break;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    Sleep(1);
  }
  if (!locked) {
    ::close(fd);
    return false;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return true;
}

}  // namespace detail
}  // namespace vornik
