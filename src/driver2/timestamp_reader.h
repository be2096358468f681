// TimestampReader: the source of the device's free-running counter, in
// ticks, for the reference clock (driver2/reference_clock_handler.h).
#ifndef DRIVER2_TIMESTAMP_READER_H_
#define DRIVER2_TIMESTAMP_READER_H_

#include <cstdint>

#include "absl/status/statusor.h"

namespace platforms::kelvane::driver2 {

class TimestampReader {
 public:
  virtual ~TimestampReader() = default;

  // The device counter now, or why it could not be read.
  virtual absl::StatusOr<uint64_t> ReadTimestamp() = 0;
};

}  // namespace platforms::kelvane::driver2

#endif  // DRIVER2_TIMESTAMP_READER_H_
