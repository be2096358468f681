#include "utils/log_trace_client/qel_kernel_stats_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/strerror.h"
#include "util/status/status.h"
#include "util/status/status_macros.h"

namespace hardware::vorels::qel::utils {

absl::StatusOr<std::vector<std::string>> QelKernelStatsReader::ReadLines(
    absl::string_view path, bool read_write) {
  const std::string file_path(path);
  const int fd =
      open(file_path.c_str(), (read_write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return util::InvalidArgumentError(
        absl::StrFormat("Can't open the file %s, errno:%s", path,
                        base::StrError(error)),
        QEL_HERE);
  }
  // read(2) rather than a stream: a stream ends the same way at the end of
  // the file and at a read error (a sysfs attribute's EIO), and the latter
  // must not pass for an empty or short node.
  std::string contents;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got == 0) break;
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      close(fd);
      return util::InternalError(
          absl::StrFormat("Can't read the file %s, errno:%s", path,
                          base::StrError(error)),
          QEL_HERE);
    }
    contents.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  std::vector<std::string> lines;
  absl::string_view rest = contents;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == absl::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

absl::StatusOr<std::vector<int32_t>> QelKernelStatsReader::ReadNumbers(
    absl::string_view path) {
  ASSIGN_OR_RETURN(std::vector<std::string> lines, ReadLines(path, true));
  std::vector<int32_t> numbers;
  for (const std::string& line : lines) {
    for (absl::string_view piece : absl::StrSplit(line, ' ')) {
      int32_t number = 0;
      if (!absl::SimpleAtoi(piece, &number)) {
        return util::InvalidArgumentError(
            "Unable to convert file contents in numbers", QEL_HERE);
      }
      numbers.push_back(number);
    }
  }
  return numbers;
}

}  // namespace hardware::vorels::qel::utils
