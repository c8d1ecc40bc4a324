// Opening a file that this program appends to in a place others can write
// (the log in /tmp, a recording wherever the user names it).
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "alert_monitor_core/error.h"

namespace alert_monitor_tui {

// Opens `path` for appending, creating it with `create_mode` (less the
// umask) when missing, and never follows a symbolic link. Refused: a path
// that is a symbolic link, anything but a regular file (a FIFO planted under
// the name does not block the open), a file owned by another user, and a file
// with a second hard link (whoever prepared it, or holds the other name,
// could read what we write). An existing file that group or others may
// access is made private (their permission bits cleared), and refused when
// that fails. On success returns a blocking descriptor with
// close-on-exec that the caller owns; on failure an error whose message names
// the reason (the operating system's text for open failures).
alert_monitor_core::Result<int> open_private_append_file(const std::filesystem::path& path,
                                                         mode_t create_mode);

}  // namespace alert_monitor_tui
