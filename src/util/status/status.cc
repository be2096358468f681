#include "util/status/status.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/hash/hash.h"
#include "absl/status/status_payload_printer.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/types/optional.h"
#include "util/status/error_space.h"

namespace util {
namespace {

// Each trace entry is the file pointer and the line; the pointer stays valid
// because files have static lifetime and the payload never leaves the process.
constexpr char kSourceLocationPayloadKey[] = "QelStatusSourceLocationTrace";
struct EncodedLocation {
  uint64_t file;
  uint32_t line;
  uint32_t reserved;
};
static_assert(sizeof(EncodedLocation) == 16, "trace entry layout");

std::atomic<bool> stack_trace_capture{false};

bool HasPayload(const absl::Status& status) {
  bool found = false;
  status.ForEachPayload(
      [&found](absl::string_view, const absl::Cord&) { found = true; });
  return found;
}

// Abseil keeps an error with no message and no payload inline; only the
// others can carry a trace.
bool IsHeapHeld(const absl::Status& status) {
  return !status.ok() && (!status.message().empty() || HasPayload(status));
}

void AppendLocation(absl::Status* status, uint32_t line, const char* file) {
  EncodedLocation entry{reinterpret_cast<uintptr_t>(file), line, 0};
  absl::Cord trace =
      status->GetPayload(kSourceLocationPayloadKey).value_or(absl::Cord());
  trace.Append(
      absl::string_view(reinterpret_cast<const char*>(&entry), sizeof(entry)));
  status->SetPayload(kSourceLocationPayloadKey, std::move(trace));
}

bool IsOrdinaryPayload(absl::string_view type_url) {
  return type_url != kSourceLocationPayloadKey &&
         type_url != kStackTracePayloadKey;
}

// Fixed for the life of the process, varying between processes (the hash is
// seeded per process), so that nobody parses the header by its exact bytes.
bool TraceHeaderHasBlank() {
  static const bool blank = (absl::HashOf(42) & 1) != 0;
  return blank;
}

void AppendStackTracePayloadText(const absl::Cord& payload, std::string* out) {
  const std::string bytes(payload);
  out->append("\n");
  for (size_t offset = 0; bytes.size() - offset >= kStackTraceRecordSize;
       offset += kStackTraceRecordSize) {
    uint64_t count;
    std::memcpy(&count, bytes.data() + offset, sizeof(count));
    if (count > static_cast<uint64_t>(kMaxStackTraceFrames)) return;
    out->append("== STACK ==\n");
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t address;
      std::memcpy(&address, bytes.data() + offset + 8 + 8 * i, sizeof(address));
      char symbol[1024];
      const char* name = "unknown";
      if (absl::Symbolize(reinterpret_cast<const void*>(address), symbol,
                          sizeof(symbol))) {
        name = symbol;
      }
      absl::StrAppendFormat(out, "    @ 0x%08x (%s)\n", address, name);
    }
  }
}

}  // namespace

bool StatusStackTraceCaptureEnabled() {
  return stack_trace_capture.load(std::memory_order_relaxed);
}

void SetStatusStackTraceCapture(bool enabled) {
  stack_trace_capture.store(enabled, std::memory_order_relaxed);
}

// Kept out of line so that `skip` counts the same frames wherever it is
// called from.
ABSL_ATTRIBUTE_NOINLINE void CaptureStatusStackTrace(absl::Status* status,
                                                     int max_frames, int skip) {
  if (status->ok()) return;
  void* frames[kMaxStackTraceFrames];
  const int depth = absl::GetStackTrace(
      frames, std::clamp(max_frames, 0, kMaxStackTraceFrames), skip);
  if (depth <= 0) return;
  uint64_t record[1 + kMaxStackTraceFrames] = {};
  record[0] = static_cast<uint64_t>(depth);
  for (int i = 0; i < depth; ++i) {
    record[1 + i] = reinterpret_cast<uintptr_t>(frames[i]);
  }
  static_assert(sizeof(record) == kStackTraceRecordSize, "record layout");
  status->SetPayload(
      kStackTracePayloadKey,
      absl::Cord(absl::string_view(reinterpret_cast<const char*>(record),
                                   sizeof(record))));
}

ABSL_ATTRIBUTE_NOINLINE absl::Status MakeLocatedStatus(
    absl::StatusCode code, absl::string_view message, uint32_t line,
    const char* file) {
  if (code == absl::StatusCode::kOk) return absl::OkStatus();
  const bool capture = StatusStackTraceCaptureEnabled();
  absl::Status status(code, message);
  if (message.empty() && !capture) return status;
  if (file != nullptr && file[0] != '\0') AppendLocation(&status, line, file);
  if (capture) CaptureStatusStackTrace(&status, kMaxStackTraceFrames, 2);
  return status;
}

absl::Status DeadlineExceededError(absl::string_view message, uint32_t line,
                                   const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kDeadlineExceeded, message, line,
                           file);
}
absl::Status FailedPreconditionError(absl::string_view message, uint32_t line,
                                     const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kFailedPrecondition, message, line,
                           file);
}
absl::Status InternalError(absl::string_view message, uint32_t line,
                           const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kInternal, message, line, file);
}
absl::Status InvalidArgumentError(absl::string_view message, uint32_t line,
                                  const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kInvalidArgument, message, line,
                           file);
}
absl::Status UnavailableError(absl::string_view message, uint32_t line,
                              const char* file) {
  return MakeLocatedStatus(absl::StatusCode::kUnavailable, message, line, file);
}

absl::Status AddSourceLocation(absl::Status status, uint32_t line,
                               const char* file) {
  if (file == nullptr || file[0] == '\0' || !IsHeapHeld(status)) return status;
  AppendLocation(&status, line, file);
  return status;
}

void AddSourceLocationIfError(absl::Status* status, uint32_t line,
                              const char* file) {
  if (status->ok()) return;
  *status = AddSourceLocation(std::move(*status), line, file);
}

std::vector<SourceLocation> StatusSourceLocations(const absl::Status& status) {
  std::vector<SourceLocation> locations;
  if (status.ok()) return locations;
  absl::optional<absl::Cord> trace =
      status.GetPayload(kSourceLocationPayloadKey);
  if (!trace.has_value()) return locations;
  const std::string bytes(*trace);
  locations.reserve(bytes.size() / sizeof(EncodedLocation));
  for (size_t offset = 0; bytes.size() - offset >= sizeof(EncodedLocation);
       offset += sizeof(EncodedLocation)) {
    EncodedLocation entry;
    std::memcpy(&entry, bytes.data() + offset, sizeof(entry));
    locations.push_back({entry.line, reinterpret_cast<const char*>(
                                         static_cast<uintptr_t>(entry.file))});
  }
  return locations;
}

void CopySourceLocations(absl::Status* destination,
                         const absl::Status& source) {
  for (const SourceLocation& location : StatusSourceLocations(source)) {
    AddSourceLocationIfError(destination, location.line, location.file);
  }
}

void CopyStatusPayloads(absl::Status* destination, const absl::Status& source) {
  if (destination->ok()) return;
  ForEachOrdinaryPayload(source, [destination](absl::string_view type_url,
                                               const absl::Cord& payload) {
    if (type_url == kErrorSpacePayloadTypeUrl) return;
    destination->SetPayload(type_url, payload);
  });
  absl::optional<absl::Cord> records = source.GetPayload(kStackTracePayloadKey);
  if (!records.has_value()) return;
  absl::optional<absl::Cord> own =
      destination->GetPayload(kStackTracePayloadKey);
  if (own.has_value()) records->Append(*own);
  destination->SetPayload(kStackTracePayloadKey, *std::move(records));
}

void ForEachOrdinaryPayload(
    const absl::Status& status,
    absl::FunctionRef<void(absl::string_view, const absl::Cord&)> visitor) {
  status.ForEachPayload(
      [visitor](absl::string_view type_url, const absl::Cord& payload) {
        if (IsOrdinaryPayload(type_url)) visitor(type_url, payload);
      });
}

std::string StatusRepToString(const absl::Status& status,
                              absl::StatusToStringMode mode) {
  if (status.ok()) return "OK";
  std::string text = absl::StrCat(absl::StatusCodeToString(status.code()), ": ",
                                  status.message());
  if ((mode & absl::StatusToStringMode::kWithPayload) ==
      absl::StatusToStringMode::kWithPayload) {
    const absl::status_internal::StatusPayloadPrinter printer =
        absl::status_internal::GetStatusPayloadPrinter();
    ForEachOrdinaryPayload(
        status, [&](absl::string_view type_url, const absl::Cord& payload) {
          absl::optional<std::string> printed;
          if (printer != nullptr) printed = printer(type_url, payload);
          absl::StrAppend(&text, " [", type_url, "='",
                          printed.has_value()
                              ? *printed
                              : absl::CHexEscape(std::string(payload)),
                          "']");
        });
  }
  if ((mode & kWithSourceLocations) == kWithSourceLocations) {
    const std::vector<SourceLocation> locations = StatusSourceLocations(status);
    if (!locations.empty()) {
      text.append("\n=== Source Location Trace: ===");
      if (TraceHeaderHasBlank()) text.append(" ");
      text.append("\n");
      for (const SourceLocation& location : locations) {
        absl::StrAppend(&text, location.file, ":", location.line, "\n");
      }
    }
  }
  absl::optional<absl::Cord> records = status.GetPayload(kStackTracePayloadKey);
  if (records.has_value()) AppendStackTracePayloadText(*records, &text);
  return text;
}

std::string StatusToString(const absl::Status& status) {
  return StatusRepToString(status, absl::StatusToStringMode::kWithEverything);
}

}  // namespace util

namespace {

void OnUtilStatusSaveStackTraceUpdate();

}  // namespace

ABSL_FLAG(bool, util_status_save_stack_trace, false,
          "Save and display the full stack trace of the point of error")
    .OnUpdate(OnUtilStatusSaveStackTraceUpdate);

namespace {

void OnUtilStatusSaveStackTraceUpdate() {
  util::SetStatusStackTraceCapture(
      absl::GetFlag(FLAGS_util_status_save_stack_trace));
}

}  // namespace
