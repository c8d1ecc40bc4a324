#include "alert_monitor_tui/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace alert_monitor_tui {

using alert_monitor_core::Error;
using alert_monitor_core::Result;

Result<int> open_private_append_file(const std::filesystem::path& path, mode_t create_mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
             create_mode);
  if (fd < 0) {
    const int error = errno;
    // O_NOFOLLOW fails a final symbolic link with ELOOP.
    if (error == ELOOP) return Error("it is a symbolic link");
    // A FIFO without a reader (or a device that is absent) fails a
    // non-blocking open for writing with ENXIO; a regular file never does.
    if (error == ENXIO) return Error("it is not a regular file");
    return Error(std::strerror(error));
  }
  struct stat status {};
  const char* refusal = nullptr;
  if (::fstat(fd, &status) != 0) {
    refusal = "its status cannot be read";
  } else if (!S_ISREG(status.st_mode)) {
    refusal = "it is not a regular file";
  } else if (status.st_uid != ::geteuid()) {
    refusal = "it is owned by another user";
  } else if (status.st_nlink != 1) {
    refusal = "it has more than one hard link";
  } else if ((status.st_mode & 077) != 0 && ::fchmod(fd, status.st_mode & 07700) != 0) {
    // A file that group or others may read or write is made private: it
    // holds messages (and the log, texts that could not be decoded).
    refusal = "others may read it and it cannot be made private";
  }
  if (refusal != nullptr) {
    ::close(fd);
    return Error(refusal);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace alert_monitor_tui
