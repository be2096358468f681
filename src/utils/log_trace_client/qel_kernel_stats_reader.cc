#include "utils/log_trace_client/qel_kernel_stats_reader.h"

#include <cerrno>
#include <fstream>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "base/strerror.h"
#include "util/status/status.h"
#include "util/status/status_macros.h"

namespace hardware::vorels::qel::utils {

absl::StatusOr<std::vector<std::string>> QelKernelStatsReader::ReadLines(
    absl::string_view path, bool read_write) {
  errno = 0;
  const std::string file_path(path);
  std::ios_base::openmode mode =
      read_write ? std::ios_base::in | std::ios_base::out : std::ios_base::in;
  std::fstream stream(file_path, mode);
  if (!stream.is_open()) {
    const int error = errno;
    return util::InvalidArgumentError(
        absl::StrFormat("Can't open the file %s, errno:%s", path,
                        base::StrError(error)),
        QEL_HERE);
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(stream, line, '\n')) lines.push_back(line);
  stream.clear();
  stream.close();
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
