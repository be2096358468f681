/*
 * Makes error statuses that carry where they were made, adds locations as they travel up the call
 * chain, and renders it all as text. Locations and captured stacks are byte payloads under two
 * reserved keys, so copying a status takes them along. The located makers funnel into
 * MakeLocatedStatus, which writes the first trace entry and, when a process-wide switch is on, a
 * stack record. Decoders turn the bytes back into entries for StatusRepToString and for the
 * printer installed in Abseil during static initialization. A command-line flag drives the switch
 * through its update callback.
 */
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

// Each trace entry is the line and the file name's length, host order, then
// the name itself: a status may outlive the code that made it, so the trace
// holds no pointer into it.
constexpr char kSourceLocationPayloadKey[] = "QelStatusSourceLocationTrace";
struct EncodedLocationHeader {
  uint32_t line;
  uint32_t file_size;
};
static_assert(sizeof(EncodedLocationHeader) == 8, "trace entry layout");

// Relaxed access is enough because no other data is published through this switch. It is
// constant-initialized, so static initializers elsewhere can read it before those of this file
// have run.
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

// Fixed for the life of the process, varying between processes (the hash is
// seeded per process), so that nobody parses the header by its exact bytes.
bool TraceHeaderHasBlank() {
  static const bool blank = (absl::HashOf(42) & 1) != 0;
  return blank;
}

// Reads the existing trace, adds one entry at its end and stores it back, since setting a payload
// replaces it whole. Callers check beforehand that `file` is neither null nor empty. The name's
// bytes are copied, so the pointer need only stay valid for the call.
void AppendLocation(absl::Status* status, uint32_t line, const char* file) {
  const absl::string_view name(file);
  const EncodedLocationHeader header{line, static_cast<uint32_t>(name.size())};
  absl::Cord trace =
      status->GetPayload(kSourceLocationPayloadKey).value_or(absl::Cord());
  trace.Append(absl::string_view(reinterpret_cast<const char*>(&header),
                                 sizeof(header)));
  trace.Append(name);
  status->SetPayload(kSourceLocationPayloadKey, std::move(trace));
}

// Stops at a piece too short for its entry.
std::vector<SourceLocation> DecodeLocations(const absl::Cord& trace) {
  std::vector<SourceLocation> locations;
  // Flattened first, since a Cord may hold its bytes in several chunks and an entry could straddle
  // two of them.
  const std::string bytes(trace);
  size_t offset = 0;
  while (bytes.size() - offset >= sizeof(EncodedLocationHeader)) {
    EncodedLocationHeader header;
    // Copied rather than cast: names have any length, so later headers can sit at unaligned
    // offsets, such as 13 after a 5-character name.
    std::memcpy(&header, bytes.data() + offset, sizeof(header));
    offset += sizeof(header);
    // `offset` never passes bytes.size(), so the subtraction can't wrap. Comparing with what is
    // left also avoids a sum that a huge stored length could push past the end.
    if (bytes.size() - offset < header.file_size) break;
    locations.push_back({header.line, bytes.substr(offset, header.file_size)});
    offset += header.file_size;
  }
  return locations;
}

void AppendLocationsText(const std::vector<SourceLocation>& locations,
                         std::string* out) {
  out->append("\n=== Source Location Trace: ===");
  if (TraceHeaderHasBlank()) out->append(" ");
  out->append("\n");
  for (const SourceLocation& location : locations) {
    absl::StrAppend(out, location.file, ":", location.line, "\n");
  }
}

bool IsOrdinaryPayload(absl::string_view type_url) {
  return type_url != kSourceLocationPayloadKey &&
         type_url != kStackTracePayloadKey;
}

// The payload may hold several records, each 8 + 8 * 20 = 168 bytes whatever its frame count. A
// payload of 400 bytes has room for two; the 64 bytes left over are ignored.
void AppendStackTracePayloadText(const absl::Cord& payload, std::string* out) {
  const std::string bytes(payload);
  out->append("\n");
  for (size_t offset = 0; bytes.size() - offset >= kStackTraceRecordSize;
       offset += kStackTraceRecordSize) {
    uint64_t count;
    std::memcpy(&count, bytes.data() + offset, sizeof(count));
    // The count comes from payload bytes, so it is checked before it bounds the reads below. A
    // larger one ends the text here, dropping the records after it too.
    if (count > static_cast<uint64_t>(kMaxStackTraceFrames)) return;
    out->append("== STACK ==\n");
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t address;
      // Past the 8-byte count, frame i lies at 8 + 8 * i: frame 2 is at byte 24 of its record.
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

// Abseil's own printing (ToString, operator<<, gtest's messages) shows each
// payload through this: the system's text for the trace and the stack-trace
// records, the error-space printer's for the rest.
absl::optional<std::string> PrintStatusPayload(absl::string_view type_url,
                                               const absl::Cord& payload) {
  std::string text;
  if (type_url == kSourceLocationPayloadKey) {
    const std::vector<SourceLocation> locations = DecodeLocations(payload);
    // Returning nullopt makes Abseil print the escaped bytes instead of a trace header with
    // nothing under it.
    if (locations.empty()) return absl::nullopt;
    AppendLocationsText(locations, &text);
    return text;
  }
  if (type_url == kStackTracePayloadKey) {
    AppendStackTracePayloadText(payload, &text);
    return text;
  }
  return ErrorSpacePayloadPrinter(type_url, payload);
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
  // Clamping keeps the walk inside `frames` for an oversized request; a negative one becomes 0,
  // which yields no frames and leaves the status alone.
  const int depth = absl::GetStackTrace(
      frames, std::clamp(max_frames, 0, kMaxStackTraceFrames), skip);
  if (depth <= 0) return;
  // Zero-filled so that the record always has its full 168 bytes with defined contents: at depth
  // 3, slot 0 holds 3, slots 1 to 3 the addresses, and the other 17 stay 0.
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
  // Calls AppendLocation directly because AddSourceLocation would turn away an error with an empty
  // message and no payload, a case that gets here when capture is on.
  if (file != nullptr && file[0] != '\0') AppendLocation(&status, line, file);
  // The 2 skipped frames are CaptureStatusStackTrace and this function, so the record starts at
  // the caller. Both must stay out of line for that count to hold.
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
  // A bare code is turned away because a payload would move it to the heap. An error with an empty
  // message but some payload still gains an entry.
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
  if (status.ok()) return {};
  absl::optional<absl::Cord> trace =
      status.GetPayload(kSourceLocationPayloadKey);
  if (!trace.has_value()) return {};
  return DecodeLocations(*trace);
}

void CopySourceLocations(absl::Status* destination,
                         const absl::Status& source) {
  // The trace is decoded into its own strings before the first append, so passing one status as
  // both arguments ends after one round, with its trace doubled. A bare-code destination stays as
  // it was.
  for (const SourceLocation& location : StatusSourceLocations(source)) {
    AddSourceLocationIfError(destination, location.line, location.file.c_str());
  }
}

void CopyStatusPayloads(absl::Status* destination, const absl::Status& source) {
  if (destination->ok()) return;
  ForEachOrdinaryPayload(source, [destination](absl::string_view type_url,
                                               const absl::Cord& payload) {
    if (type_url == kErrorSpacePayloadTypeUrl) return;
    // Overwrites a payload the destination already has under the same key. The location trace is
    // not among those visited; CopySourceLocations handles it.
    destination->SetPayload(type_url, payload);
  });
  absl::optional<absl::Cord> records = source.GetPayload(kStackTracePayloadKey);
  if (!records.has_value()) return;
  absl::optional<absl::Cord> own =
      destination->GetPayload(kStackTracePayloadKey);
  // Source record A and destination record B become A, B. They are joined before the SetPayload
  // below because setting the key replaces its old value.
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
    if (!locations.empty()) AppendLocationsText(locations, &text);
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

// Declared ahead because flag and callback refer to each other: ABSL_FLAG names the callback,
// whose body reads the FLAGS_ variable that ABSL_FLAG defines.
void OnUtilStatusSaveStackTraceUpdate();

}  // namespace

ABSL_FLAG(bool, util_status_save_stack_trace, false,
          "Save and display the full stack trace of the point of error")
    .OnUpdate(OnUtilStatusSaveStackTraceUpdate);

namespace {

// The variable exists for its initializer, which installs the printer while this file's statics
// are initialized; a status printed before that does not get the system's text.
const bool printer_installed = [] {
  absl::status_internal::SetStatusPayloadPrinter(&util::PrintStatusPayload);
  return true;
}();

}  // namespace

namespace {

// Copies the flag into the atomic on an update, so making an error reads just the atomic and needs
// no flag lookup.
void OnUtilStatusSaveStackTraceUpdate() {
  util::SetStatusStackTraceCapture(
      absl::GetFlag(FLAGS_util_status_save_stack_trace));
}

}  // namespace
