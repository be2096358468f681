// Error spaces: named families of error codes (errno values, ...) with their
// own texts and a mapping onto the canonical codes. A status can carry its
// space and code in the error-space payload; the message operations below
// rebuild a status with a new message and keep space, payloads and trace.
//
//   absl::Status s = util::MakeStatusInSpace(util::PosixErrorSpace(), ENOENT,
//                                            "open", absl::nullopt, QEL_HERE);
//   // NOT_FOUND; prints [..util.ErrorSpacePayload='util::PosixErrorSpace::
//   // No such file or directory']
//   s = util::AnnotateStatus(s, "while mapping");   // "open; while mapping"
#ifndef UTIL_STATUS_ERROR_SPACE_H_
#define UTIL_STATUS_ERROR_SPACE_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"

namespace util {

// A constant record, one per space, compared by identity.
struct ErrorSpace {
  std::string (*name)();
  std::string (*code_to_string)(int code);
  absl::StatusCode (*canonical_code)(int code);
};

using ErrorSpaceGetter = const ErrorSpace* (*)();

// "generic": the canonical codes themselves. Never in the registry's maps;
// a status in it carries no payload.
const ErrorSpace* GenericErrorSpace();
// "util::PosixErrorSpace": errno values, their texts and canonical codes.
const ErrorSpace* PosixErrorSpace();
// "UnknownErrorSpace": stands for a space name that is not registered.
const ErrorSpace* UnknownErrorSpace();

// 0 "OK"; 1 to 16 the canonical names; 20 "UNKNOWN"; else signed decimal.
std::string GenericSpaceCodeToString(int code);

// Adds a space to the process-wide registry (a later space of the same name
// wins). Before the first lookup the getter is only queued; afterwards it is
// called at once. Always true, so that it can initialise a static.
bool RegisterErrorSpace(ErrorSpaceGetter getter);

// The space registered under `name`, or null. "generic" never touches the
// registry. Thread-safe; lock-free for spaces registered at load.
const ErrorSpace* FindErrorSpace(absl::string_view name);

// Type URL of the error-space payload: protobuf wire format, field 1 the code
// (varint), field 2 the space name (bytes).
inline constexpr char kErrorSpacePayloadTypeUrl[] =
    "type.googleapis.com/util.ErrorSpacePayload";

struct ErrorSpaceAndCode {
  const ErrorSpace* space;
  int code;
};

// From a decodable payload: the named space (UnknownErrorSpace when the name
// is not registered) and its code. Otherwise the generic space and the
// status's canonical code.
ErrorSpaceAndCode GetErrorSpaceAndCode(const absl::Status& status);

// The generic space or code 0: MakeLocatedStatus(code). Otherwise a located
// status of `canonical_code`, or else the space's mapping of `code` (UNKNOWN
// if that were OK), carrying the error-space payload.
absl::Status MakeStatusInSpace(const ErrorSpace* space, int code,
                               absl::string_view message,
                               absl::optional<absl::StatusCode> canonical_code,
                               uint32_t line, const char* file);

// Sets (replacing) the error-space payload of (space, code) on an error;
// nothing for the generic space or an OK status.
void EncodeErrorSpacePayload(const ErrorSpace* space, int code,
                             absl::Status* status);

struct DecodedErrorSpacePayload {
  std::string name;
  int code;
};

// Both fields, in either order (a later field replaces an earlier one), and
// nothing else; a varint is at most five bytes. Anything else: nullopt.
// Never reads past the payload.
absl::optional<DecodedErrorSpacePayload> DecodeErrorSpacePayload(
    const absl::Cord& payload);

// The same space, code and canonical code with `message`; keeps the other
// payloads, the stack-trace records and the source-location trace.
absl::Status ReplaceStatusMessage(const absl::Status& status,
                                  absl::string_view message);

// OK, or empty `text`: the status unchanged. Otherwise ReplaceStatusMessage
// with message + "; " + text (the text alone when the message is empty).
absl::Status AnnotateStatus(const absl::Status& status, absl::string_view text);

// After a message join: when the code of *status differs from
// `code_before` and its space is not the generic one, rebuilds it with
// `code_before` (for OK, the space's mapping of its code, UNKNOWN if that were
// OK), keeping message,
// payloads and trace.
void RestoreStatusCode(absl::StatusCode code_before, absl::Status* status);

// Abseil's payload printer, installed at load: for the error-space payload
// "<space name>::<code text>"; for anything else nullopt.
absl::optional<std::string> ErrorSpacePayloadPrinter(absl::string_view type_url,
                                                     const absl::Cord& payload);

}  // namespace util

#endif  // UTIL_STATUS_ERROR_SPACE_H_
