// SharedMemoryLogReader: drains a firmware log ring (see
// shared_memory_buffer_reader.h). Each entry is one text line with a device
// timestamp; the reader converts the timestamp through its clock, takes the
// severity from the line's tag, formats the line with the seconds since the
// reader was made and hands both to a sink.
//
//   auto reader = std::make_unique<SharedMemoryLogReader>(
//       device_info, event_fd, mapping, size, std::move(clock),
//       [](SharedMemoryLogReader::Severity severity, absl::string_view line) {
//         ...
//       },
//       /*core_id=*/-1);
//   ...
//   reader.reset();  // stops the thread after its last drain, unmaps
//
// Entry header (14 bytes, little-endian): reserved u16, length u16,
// timestamp u64, crc16 u16. With core id -1 a line is "<s.ffffff>s: <text
// after its four-character tag>"; with any other core id
// "[<device path>][core<id>] <s.ffffff>s: <whole text>".
#ifndef DRIVER2_KERNEL_SHARED_MEMORY_LOG_READER_H_
#define DRIVER2_KERNEL_SHARED_MEMORY_LOG_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "driver2/kernel/shared_memory_buffer_reader.h"
#include "driver2/reference_clock_handler.h"

namespace platforms::kelvane::driver2 {

class SharedMemoryLogReader : public SharedMemoryBufferReader {
 public:
  enum Severity : int32_t {
    kError = -2,    // "ERR" or "FTL"
    kWarning = -1,  // "WRN"
    kInfo = 0,      // "INF" and anything unmatched
    kDebug = 1,     // "DBG"
    kVerbose = 2,   // first character "V"
  };

  // Receives each formatted line on the reader thread, inside a drain (the
  // buffer lock held): it must not destroy the reader or call into it. The
  // view is valid during the call only; it points into a NUL-terminated
  // string.
  using LogCallback = std::function<void(Severity, absl::string_view)>;

  struct EntryHeader {
    static constexpr size_t kSize = 14;
    static EntryHeader Decode(const uint8_t* bytes);
    uint16_t reserved;
    uint16_t length;
    uint64_t timestamp;
    uint16_t crc16;
  };

  // Takes ownership of `event_fd` (closed at destruction) and of the
  // mapping of `size` bytes (the length mapped; unmapped at destruction).
  // Without a callback, lines go to DefaultLogCallback. Starts the reader
  // thread, whose first drain runs at once; drains then follow every event
  // and at least every 5 seconds.
  SharedMemoryLogReader(const DeviceInfo& device_info, int event_fd,
                        void* mapping, uint64_t size,
                        std::unique_ptr<ReferenceClockHandler> clock_handler,
                        LogCallback log_callback, int core_id);
  // Stops the thread after its last drain, closes the eventfd, unmaps.
  // Core id 0 also deregisters the eventfd with the driver.
  ~SharedMemoryLogReader() override;

  // The severity that the first three characters of `text` select.
  static Severity ParseSeverity(absl::string_view text);

  // ERROR, WARNING and INFO records for -2, -1 and 0, verbose levels 1 and
  // 2 for 1 and 2; nothing for any other value.
  static void DefaultLogCallback(Severity severity, absl::string_view line);

 protected:
  absl::Status ReadEntry() override
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(buffer_mutex_);

 private:
  LogCallback log_callback_;
  bool is_tevo_core_ = false;
};

}  // namespace platforms::kelvane::driver2

#endif  // DRIVER2_KERNEL_SHARED_MEMORY_LOG_READER_H_
