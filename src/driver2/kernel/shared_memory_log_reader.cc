/*
 * Turns raw log entries from a firmware ring into formatted lines and passes them to a callback.
 * The base class runs the reader thread and calls ReadEntry with the buffer lock held. ReadEntry
 * checks the entry, converts its device timestamp through the reference clock, picks a severity
 * from the text and formats the line. The constructor starts the thread last and the destructor
 * stops it first, so the callback outlives its last use.
 */
#include "driver2/kernel/shared_memory_log_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/internal/endian.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "util/status/status_macros.h"

namespace platforms::kelvane::driver2 {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;

constexpr absl::Duration kLogFlushInterval = absl::Seconds(5);
// The tag and its separator, left out of lines without a core.
constexpr size_t kTagLength = 4;

}  // namespace

// Fields are read from fixed byte offsets, because the ring packs them without gaps: the timestamp
// sits at byte 4, where a compiler would usually pad the struct to put it at 8. The loads also
// work at unaligned addresses.
SharedMemoryLogReader::EntryHeader SharedMemoryLogReader::EntryHeader::Decode(
    const uint8_t* bytes) {
  EntryHeader header;
  header.reserved = absl::little_endian::Load16(bytes);
  header.length = absl::little_endian::Load16(bytes + 2);
  header.timestamp = absl::little_endian::Load64(bytes + 4);
  header.crc16 = absl::little_endian::Load16(bytes + 12);
  return header;
}

SharedMemoryLogReader::SharedMemoryLogReader(
    const DeviceInfo& device_info, int event_fd, void* mapping, uint64_t size,
    std::unique_ptr<ReferenceClockHandler> clock_handler,
    LogCallback log_callback, int core_id)
    : SharedMemoryBufferReader(device_info, event_fd, mapping, size,
                               std::move(clock_handler), kLogFlushInterval,
                               core_id),
      log_callback_(log_callback ? std::move(log_callback)
                                 : LogCallback(DefaultLogCallback)) {
  // The header format is set before the thread starts, since the first drain may run at once.
  // Starting the thread here, not in the base constructor, means that ReadEntry resolves to this
  // class and that log_callback_ already exists.
  SetEntryHeader<EntryHeader>();
  StartReader("SharedMemoryLogReader");
}

SharedMemoryLogReader::~SharedMemoryLogReader() {
  // The thread calls ReadEntry and log_callback_, both gone once this destructor ends, so it stops
  // before anything else.
  StopReader();
  DeregisterAndCloseEventFd(kd::kDeregisterLogEventFd, core_id_ == 0);
}

SharedMemoryLogReader::Severity SharedMemoryLogReader::ParseSeverity(
    absl::string_view text) {
  // A length beyond the end is clamped, so texts shorter than three characters, even empty ones,
  // are fine here.
  const absl::string_view tag = text.substr(0, 3);
  if (tag == "ERR" || tag == "FTL") return kError;
  if (tag == "WRN") return kWarning;
  if (tag == "INF") return kInfo;
  if (tag == "DBG") return kDebug;
  if (!text.empty() && text[0] == 'V') return kVerbose;
  return kInfo;
}

void SharedMemoryLogReader::DefaultLogCallback(Severity severity,
                                               absl::string_view line) {
  switch (severity) {
    case kError:
      LOG(ERROR) << line;
      break;
    case kWarning:
      LOG(WARNING) << line;
      break;
    case kInfo:
      LOG(INFO) << line;
      break;
    case kDebug:
      VLOG(1) << line;
      break;
    case kVerbose:
      VLOG(2) << line;
      break;
  }
}

absl::Status SharedMemoryLogReader::ReadEntry() {
  EntryHeader header;
  std::string text;
  ASSIGN_OR_RETURN(const bool crc_ok, ReadHeaderAndContent(&header, &text));
  // An entry with a bad checksum is skipped with an OK status and never reaches the callback.
  if (!crc_ok) return absl::OkStatus();

  absl::StatusOr<uint64_t> host_ns =
      reference_clock_handler_->GetHostTime(header.timestamp);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!host_ns.ok()) {
    LOG(ERROR) << "Unable to get host time from reference timestamp.";
    return absl::OkStatus();
  }
  // Taken while the tag is still in the text; the branch for core id -1 cuts it off below.
  const Severity severity = ParseSeverity(text);
  // Entries written before the reader existed wrap around, as the trace
  // reader's do.
  const double seconds =
      static_cast<double>(*host_ns - base_host_time_ns_) / 1000000000.0;
  std::string line;
  if (core_id_ == -1) {
    // The size check keeps substr within range: "ERR" has three characters, so cutting four would
    // throw, and the message becomes empty instead.
    const absl::string_view message =
        text.size() > kTagLength ? absl::string_view(text).substr(kTagLength)
                                 : absl::string_view();
    line = absl::StrFormat("%.6fs: %s", seconds, message);
  } else {
    line = absl::StrFormat("[%s][%s%d] %.6fs: %s", device_info_.device_path,
                           is_tevo_core_ ? "tevo" : "core", core_id_, seconds,
                           text);
  }
  log_callback_(severity, line);
  return absl::OkStatus();
}

}  // namespace platforms::kelvane::driver2
