// Reads the QEL driver's sysfs nodes: whole files as lines, or as integers.
//
//   QelKernelStatsReader reader;
//   ASSIGN_OR_RETURN(std::vector<int32_t> counts,
//                    reader.ReadNumbers(kerneldriver::kSysfsPreemptCount));
#ifndef UTILS_LOG_TRACE_CLIENT_QEL_KERNEL_STATS_READER_H_
#define UTILS_LOG_TRACE_CLIENT_QEL_KERNEL_STATS_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace hardware::vorels::qel::utils {

class QelKernelStatsReaderInterface {
 public:
  virtual ~QelKernelStatsReaderInterface() = default;

  // The file's lines in order, without line ends; empty lines are kept and a
  // last line without a line end counts. `read_write` opens the file for
  // reading and writing (so it needs both permissions), otherwise for
  // reading only. INVALID_ARGUMENT "Can't open the file <path>,
  // errno:<strerror>" when it cannot be opened; INTERNAL "Can't read the
  // file <path>, errno:<strerror>" when a read after the open fails.
  virtual absl::StatusOr<std::vector<std::string>> ReadLines(
      absl::string_view path, bool read_write) = 0;

  // Every integer of the file, line after line: each line is split at every
  // single blank and each piece must be a base-10 int32 (surrounding
  // whitespace and a sign allowed). An empty piece (two blanks in a row, a
  // trailing blank, an empty line) or anything else that is not an int32 is
  // INVALID_ARGUMENT "Unable to convert file contents in numbers". Opens the
  // file read-write; failures to open or read it are ReadLines'.
  virtual absl::StatusOr<std::vector<int32_t>> ReadNumbers(
      absl::string_view path) = 0;
};

// Stateless; any thread.
class QelKernelStatsReader : public QelKernelStatsReaderInterface {
 public:
  QelKernelStatsReader() = default;
  ~QelKernelStatsReader() override {}

  absl::StatusOr<std::vector<std::string>> ReadLines(absl::string_view path,
                                                     bool read_write) override;
  absl::StatusOr<std::vector<int32_t>> ReadNumbers(
      absl::string_view path) override;
};

}  // namespace hardware::vorels::qel::utils

#endif  // UTILS_LOG_TRACE_CLIENT_QEL_KERNEL_STATS_READER_H_
