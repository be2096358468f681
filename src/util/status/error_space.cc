/*
 * Lets a status carry an error code from a named family next to its canonical code, by storing the
 * family's name and the code as a payload. Building a status encodes that payload; reading or
 * printing one decodes it and looks the name up in a process-wide registry, with the unknown space
 * as the fallback. Registrations are only queued until the first lookup of a name other than
 * "generic", which freezes them into a map read without a lock; later ones go to a second map
 * under the mutex. The message and code operations build a new status and carry the old one's
 * details over.
 */
#include "util/status/error_space.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "base/strerror.h"
#include "util/coding/varint.h"
#include "util/status/status.h"

namespace util {
namespace {

constexpr char kGenericSpaceName[] = "generic";

std::string GenericName() { return kGenericSpaceName; }
absl::StatusCode GenericCanonicalCode(int code) {
  // The range is checked before the cast, so 17 or -3 becomes UNKNOWN and not an enum value
  // without a name.
  return code >= 0 && code <= 16 ? static_cast<absl::StatusCode>(code)
                                 : absl::StatusCode::kUnknown;
}

std::string PosixName() { return "util::PosixErrorSpace"; }
std::string PosixCodeToString(int code) { return base::StrError(code); }
absl::StatusCode PosixCanonicalCode(int code) {
  return absl::ErrnoToStatusCode(code);
}

std::string UnknownName() { return "UnknownErrorSpace"; }
std::string UnknownCodeToString(int code) {
  return code == 0 ? std::string("OK")
                   : absl::StrCat("UNKNOWN (code=", code, ")");
}
absl::StatusCode UnknownCanonicalCode(int code) {
  return code == 0 ? absl::StatusCode::kOk : absl::StatusCode::kUnknown;
}

// The records are constant-initialized, so static initializers in any file can use them, whatever
// order those run in.
constexpr ErrorSpace kGenericSpace = {&GenericName, &GenericSpaceCodeToString,
                                      &GenericCanonicalCode};
constexpr ErrorSpace kPosixSpace = {&PosixName, &PosixCodeToString,
                                    &PosixCanonicalCode};
constexpr ErrorSpace kUnknownSpace = {&UnknownName, &UnknownCodeToString,
                                      &UnknownCanonicalCode};

using SpaceMap = absl::flat_hash_map<std::string, const ErrorSpace*>;

// Spaces registered at load are queued and frozen into `main` by the first
// lookup, which then reads it without a lock; later ones go to `late`.
struct Registry {
  // Guards `pending` and `late`, and makes sure that `main` is built once.
  absl::Mutex mu;
  std::vector<ErrorSpaceGetter>* pending ABSL_GUARDED_BY(mu) = nullptr;
  // Null until the first lookup. Once stored, neither the pointer nor the map behind it changes,
  // which is what lets readers go without the lock.
  std::atomic<const SpaceMap*> main{nullptr};
  SpaceMap* late ABSL_GUARDED_BY(mu) = nullptr;
};

Registry& GetRegistry() {
  // Built on first use, so static initializers of other files can register before this file's own
  // have run. It is never deleted, so lookups during exit still work.
  static Registry* registry = new Registry;
  return *registry;
}

const ErrorSpace* LookUpRegistered(absl::string_view name) {
  Registry& registry = GetRegistry();
  // Pairs with the release store below: a thread that sees the pointer also sees the filled map.
  const SpaceMap* main = registry.main.load(std::memory_order_acquire);
  if (main == nullptr) {
    absl::MutexLock lock(&registry.mu);
    // Another thread may have built the map while this one waited for the mutex. The mutex already
    // gives the ordering, so a relaxed load is enough.
    main = registry.main.load(std::memory_order_relaxed);
    if (main == nullptr) {
      auto* built = new SpaceMap;
      if (registry.pending != nullptr) {
        // The getters and name() run with the mutex held, so they must not register or look up a
        // space themselves: the mutex is not reentrant.
        for (ErrorSpaceGetter getter : *registry.pending) {
          const ErrorSpace* space = getter();
          std::string space_name = space->name();
          if (space_name != kGenericSpaceName) {
            (*built)[std::move(space_name)] = space;
          }
        }
        delete registry.pending;
        registry.pending = nullptr;
      }
      main = built;
      registry.main.store(main, std::memory_order_release);
    }
  }
  auto found = main->find(name);
  if (found != main->end()) return found->second;
  // Names missing from `main` come here, registered or not. A shared lock is enough because this
  // only reads; RegisterErrorSpace, which writes `late`, takes the lock exclusively.
  absl::ReaderMutexLock lock(&registry.mu);
  if (registry.late == nullptr) return nullptr;
  auto late = registry.late->find(name);
  return late == registry.late->end() ? nullptr : late->second;
}

// Reads a varint of at most five bytes from [*pos, end); the fifth byte
// carries the top four bits only.
bool ReadVarint32(const std::string& bytes, size_t* pos, uint32_t* value) {
  uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    if (*pos >= bytes.size()) return false;
    const uint8_t byte = static_cast<uint8_t>(bytes[(*pos)++]);
    // Four bytes have supplied 28 bits, so four remain. A fifth byte of 0x10 would set bit 32, and
    // one of 0x80 or more would announce a sixth byte.
    if (i == 4 && byte > 0x0f) return false;
    // For 0xAC 0x02: 0x2c, then 2 << 7, giving 44 + 256 = 300.
    result |= static_cast<uint32_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

// A status has no setter for its code, so the message and each payload are copied into a new one.
// The source locations are not copied separately here.
absl::Status RebuildWithCode(absl::StatusCode code,
                             const absl::Status& status) {
  absl::Status rebuilt(code, status.message());
  // An OK status holds no payloads, so there is nothing to carry over.
  if (rebuilt.ok()) return rebuilt;
  status.ForEachPayload(
      [&rebuilt](absl::string_view type_url, const absl::Cord& payload) {
        rebuilt.SetPayload(type_url, payload);
      });
  return rebuilt;
}

// A non-zero code is a failure whatever its space says.
absl::StatusCode FailureCode(const ErrorSpace* space, int code) {
  // Without this, code 5 in a space that maps it to OK would become an OK status, and the failure
  // would be lost with its message.
  const absl::StatusCode canonical = space->canonical_code(code);
  return canonical == absl::StatusCode::kOk ? absl::StatusCode::kUnknown
                                            : canonical;
}

}  // namespace

const ErrorSpace* GenericErrorSpace() { return &kGenericSpace; }
const ErrorSpace* PosixErrorSpace() { return &kPosixSpace; }
const ErrorSpace* UnknownErrorSpace() { return &kUnknownSpace; }

std::string GenericSpaceCodeToString(int code) {
  if (code == 0) return "OK";
  if (code == 20) return "UNKNOWN";
  if (code >= 1 && code <= 16) {
    return absl::StatusCodeToString(static_cast<absl::StatusCode>(code));
  }
  return absl::StrCat(code);
}

bool RegisterErrorSpace(ErrorSpaceGetter getter) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  // `main` is stored only with the mutex held, so a relaxed load under the mutex sees the current
  // value.
  if (registry.main.load(std::memory_order_relaxed) == nullptr) {
    if (registry.pending == nullptr) {
      registry.pending = new std::vector<ErrorSpaceGetter>;
    }
    // The getter is not called yet, so it may depend on statics that are still to be initialized.
    registry.pending->push_back(getter);
    return true;
  }
  const ErrorSpace* space = getter();
  std::string name = space->name();
  if (name == kGenericSpaceName) return true;
  if (registry.late == nullptr) registry.late = new SpaceMap;
  (*registry.late)[std::move(name)] = space;
  return true;
}

const ErrorSpace* FindErrorSpace(absl::string_view name) {
  // Answered before the registry is touched, so this name alone does not freeze the queue of
  // registrations.
  if (name == kGenericSpaceName) return &kGenericSpace;
  return LookUpRegistered(name);
}

absl::optional<DecodedErrorSpacePayload> DecodeErrorSpacePayload(
    const absl::Cord& payload) {
  // A cord may be split into chunks; the copy gives contiguous bytes to index.
  const std::string bytes(payload);
  absl::optional<uint32_t> code;
  absl::optional<std::string> name;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // A tag is the field number times 8 plus the wire type: 0x08 is field 1 as a varint, 0x12
    // field 2 as length-prefixed bytes.
    const uint8_t tag = static_cast<uint8_t>(bytes[pos++]);
    uint32_t value;
    if (tag == 0x08) {
      if (!ReadVarint32(bytes, &pos, &value)) return absl::nullopt;
      code = value;
    } else if (tag == 0x12) {
      if (!ReadVarint32(bytes, &pos, &value)) return absl::nullopt;
      // `pos` is at most size() here, so the subtraction cannot wrap, while pos + value could
      // where size_t has 32 bits.
      if (bytes.size() - pos < value) return absl::nullopt;
      name = bytes.substr(pos, value);
      pos += value;
    } else {
      return absl::nullopt;
    }
  }
  // Presence is tested, not value: code 0 and an empty name are both valid.
  if (!code.has_value() || !name.has_value()) return absl::nullopt;
  return DecodedErrorSpacePayload{*std::move(name), static_cast<int>(*code)};
}

void EncodeErrorSpacePayload(const ErrorSpace* space, int code,
                             absl::Status* status) {
  if (space == &kGenericSpace || status->ok()) return;
  const std::string name = space->name();
  // Two one-byte tags and two varints, then the name.
  constexpr size_t kFieldsSize = 2 + 2 * kMaxVarint32Bytes;
  char local[128];
  std::unique_ptr<char[]> heap;
  char* bytes = local;
  // 128 - 12 = 116: names of up to 116 bytes use the stack buffer, longer ones the heap.
  if (name.size() > sizeof(local) - kFieldsSize) {
    heap = std::make_unique<char[]>(name.size() + kFieldsSize);
    bytes = heap.get();
  }
  char* end = bytes;
  *end++ = 0x08;
  // The cast keeps a negative code within the five bytes reserved: -1 is written as FF FF FF FF
  // 0F.
  end = EncodeVarint32(end, static_cast<uint32_t>(code));
  *end++ = 0x12;
  end = EncodeVarint32(end, static_cast<uint32_t>(name.size()));
  std::memcpy(end, name.data(), name.size());
  end += name.size();
  // The cord copies the bytes, so both buffers may go away on return.
  status->SetPayload(
      kErrorSpacePayloadTypeUrl,
      absl::Cord(absl::string_view(bytes, static_cast<size_t>(end - bytes))));
}

ErrorSpaceAndCode GetErrorSpaceAndCode(const absl::Status& status) {
  absl::optional<absl::Cord> payload =
      status.GetPayload(kErrorSpacePayloadTypeUrl);
  if (payload.has_value()) {
    absl::optional<DecodedErrorSpacePayload> decoded =
        DecodeErrorSpacePayload(*payload);
    if (decoded.has_value()) {
      const ErrorSpace* space = FindErrorSpace(decoded->name);
      // For an unregistered name the code survives, but the result no longer tells what the name
      // was.
      return {space != nullptr ? space : &kUnknownSpace, decoded->code};
    }
  }
  return {&kGenericSpace, static_cast<int>(status.code())};
}

absl::Status MakeStatusInSpace(const ErrorSpace* space, int code,
                               absl::string_view message,
                               absl::optional<absl::StatusCode> canonical_code,
                               uint32_t line, const char* file) {
  // `canonical_code` is ignored on this path. With code 0 the space is ignored too, and the result
  // is OK.
  if (space == &kGenericSpace || code == 0) {
    return MakeLocatedStatus(static_cast<absl::StatusCode>(code), message, line,
                             file);
  }
  const absl::StatusCode canonical =
      canonical_code.has_value() ? *canonical_code : FailureCode(space, code);
  absl::Status status = MakeLocatedStatus(canonical, message, line, file);
  EncodeErrorSpacePayload(space, code, &status);
  return status;
}

absl::Status ReplaceStatusMessage(const absl::Status& status,
                                  absl::string_view message) {
  const ErrorSpaceAndCode in_space = GetErrorSpaceAndCode(status);
  // Passing status.code() keeps a canonical code that was chosen by hand: ENOENT made as ABORTED
  // stays ABORTED and does not fall back to NOT_FOUND. No location is given, since the trace is
  // copied from `status` below.
  absl::Status replaced = MakeStatusInSpace(in_space.space, in_space.code,
                                            message, status.code(), 0, nullptr);
  CopyStatusPayloads(&replaced, status);
  CopySourceLocations(&replaced, status);
  return replaced;
}

absl::Status AnnotateStatus(const absl::Status& status,
                            absl::string_view text) {
  if (status.ok() || text.empty()) return status;
  if (status.message().empty()) return ReplaceStatusMessage(status, text);
  return ReplaceStatusMessage(status,
                              absl::StrCat(status.message(), "; ", text));
}

void RestoreStatusCode(absl::StatusCode code_before, absl::Status* status) {
  if (status->code() == code_before) return;
  const ErrorSpaceAndCode in_space = GetErrorSpaceAndCode(*status);
  if (in_space.space == &kGenericSpace) return;
  // OK cannot be restored onto a failure, so the space's mapping decides: a POSIX ENOENT becomes
  // NOT_FOUND, whatever canonical code it had before.
  const absl::StatusCode code = code_before == absl::StatusCode::kOk
                                    ? FailureCode(in_space.space, in_space.code)
                                    : code_before;
  *status = RebuildWithCode(code, *status);
}

absl::optional<std::string> ErrorSpacePayloadPrinter(
    absl::string_view type_url, const absl::Cord& payload) {
  if (type_url != kErrorSpacePayloadTypeUrl) return absl::nullopt;
  absl::optional<DecodedErrorSpacePayload> decoded =
      DecodeErrorSpacePayload(payload);
  // With nullopt the status text shows the payload's escaped bytes instead.
  if (!decoded.has_value()) return absl::nullopt;
  const ErrorSpace* space = FindErrorSpace(decoded->name);
  if (space == nullptr) space = &kUnknownSpace;
  return absl::StrCat(space->name(),
                      "::", space->code_to_string(decoded->code));
}

namespace {

const ErrorSpace* GetPosixSpace() { return &kPosixSpace; }
const ErrorSpace* GetGenericSpace() { return &kGenericSpace; }
const ErrorSpace* GetUnknownSpace() { return &kUnknownSpace; }

// At load: the three spaces, in this order. (The status file installs the
// payload printer, which defers to ErrorSpacePayloadPrinter.)
const bool posix_registered = RegisterErrorSpace(&GetPosixSpace);
// Accepted, but left out when the map is built.
const bool generic_registered = RegisterErrorSpace(&GetGenericSpace);
const bool unknown_registered = RegisterErrorSpace(&GetUnknownSpace);

}  // namespace
}  // namespace util
