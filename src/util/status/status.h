// Located statuses: every error status is made with the source location of
// the statement that made it and gains one more at each annotated return.
//
//   return util::InternalError("no buffer", QEL_HERE);
//   RETURN_IF_ERROR(Map());                    // annotates on the way out
//   util::AddSourceLocationIfError(&status, QEL_HERE);
//
// The locations (and stack-trace records) ride inside the absl::Status as
// payloads of their own, holding the file names by value. Abseil's ToString,
// operator<< and gtest print them as the system's text (inside Abseil's
// " [key='...']" brackets) through the installed payload printer;
// util::StatusToString gives the system's own full text. Abseil's
// ForEachPayload and operator== still see them: walk payloads with
// util::ForEachOrdinaryPayload, and compare statuses by code and message.
#ifndef UTIL_STATUS_STATUS_H_
#define UTIL_STATUS_STATUS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"

// The (line, file) arguments of the located makers, for the current statement.
#define QEL_HERE __LINE__, __FILE__

// Makes every new error capture the stack (see MakeLocatedStatus). Off.
ABSL_DECLARE_FLAG(bool, util_status_save_stack_trace);

namespace util {

struct SourceLocation {
  uint32_t line;
  std::string file;
};

// Code OK: OK. Empty message and stack capture off: the code alone, with no
// location. Otherwise code and message with (line, file) as the first entry
// of the trace (when `file` is not empty), and, with capture on, one
// stack-trace record of the caller's stack.
absl::Status MakeLocatedStatus(absl::StatusCode code, absl::string_view message,
                               uint32_t line, const char* file);

absl::Status DeadlineExceededError(absl::string_view message, uint32_t line,
                                   const char* file);
absl::Status FailedPreconditionError(absl::string_view message, uint32_t line,
                                     const char* file);
absl::Status InternalError(absl::string_view message, uint32_t line,
                           const char* file);
absl::Status InvalidArgumentError(absl::string_view message, uint32_t line,
                                  const char* file);
absl::Status UnavailableError(absl::string_view message, uint32_t line,
                              const char* file);

// Appends (line, file) to the trace of a status with heap-held content (an
// error with a message or a payload) and a non-empty file; copies of the
// status keep their own trace (copy on write). Any other status comes back
// unchanged, without allocating.
absl::Status AddSourceLocation(absl::Status status, uint32_t line,
                               const char* file);

// OK: untouched. Otherwise *status = AddSourceLocation(*status, line, file).
void AddSourceLocationIfError(absl::Status* status, uint32_t line,
                              const char* file);

// The trace, oldest first; empty for OK and code-only statuses.
std::vector<SourceLocation> StatusSourceLocations(const absl::Status& status);

// AddSourceLocationIfError on `destination` for each entry of the trace of
// `source`, in order.
void CopySourceLocations(absl::Status* destination, const absl::Status& source);

// Sets every ordinary payload of `source` except the error-space payload on
// `destination` (nothing on an OK destination); then, when `source` has
// stack-trace records, the destination's records become those of `source`
// followed by the ones it had.
void CopyStatusPayloads(absl::Status* destination, const absl::Status& source);

// Calls `visitor` (type URL, payload) for each payload except the trace and
// the stack-trace records, in Abseil's order.
void ForEachOrdinaryPayload(
    const absl::Status& status,
    absl::FunctionRef<void(absl::string_view, const absl::Cord&)> visitor);

// Stack-trace records: the payload under this key holds records of
// kStackTraceRecordSize bytes, host order: uint64 frame count (at most
// kMaxStackTraceFrames), then kMaxStackTraceFrames uint64 return addresses.
inline constexpr char kStackTracePayloadKey[] = "AbslStatusStackTracePayload";
inline constexpr int kMaxStackTraceFrames = 20;
inline constexpr size_t kStackTraceRecordSize = 8 + 8 * kMaxStackTraceFrames;

// Captures the current stack (at most `max_frames`, capped at
// kMaxStackTraceFrames, after skipping `skip` frames) as the status's only
// stack-trace record. No frame captured, or an OK status: nothing changes.
void CaptureStatusStackTrace(absl::Status* status, int max_frames, int skip);

// The process-wide switch that makes MakeLocatedStatus capture a stack. Off at
// load; follows the flag --util_status_save_stack_trace.
bool StatusStackTraceCaptureEnabled();
void SetStatusStackTraceCapture(bool enabled);

// Mode bit of StatusRepToString: include the source-location trace.
// (absl::StatusToStringMode::kWithPayload is bit 0; kWithEverything has both.)
inline constexpr absl::StatusToStringMode kWithSourceLocations =
    static_cast<absl::StatusToStringMode>(1 << 1);

// The text of a status: "OK"; else the code name, ": ", the message; with
// kWithPayload each ordinary payload as " [url='text']" (the installed Abseil
// payload printer's text, else C-escaped bytes); with kWithSourceLocations
// and a non-empty trace "\n=== Source Location Trace: ===", maybe one blank
// (fixed per process: do not depend on it), "\n", then "file:line\n" per
// entry; always, when present, "\n" and the stack-trace records, each
// "== STACK ==\n" and one "    @ 0x<address> (<symbol>)\n" per frame.
std::string StatusRepToString(const absl::Status& status,
                              absl::StatusToStringMode mode);

// The full text (every mode bit). What a logged status prints.
std::string StatusToString(const absl::Status& status);

}  // namespace util

#endif  // UTIL_STATUS_STATUS_H_
