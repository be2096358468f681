// Facts the build writes into the library about itself, and the version code
// built from them that the tracing client library puts in its version text
// (perfetto::base::GetVersionString, sent when its producer connects).
//
//   base::BuildId();             // "3f1c0e52-6f7a-5d0b-9c1e-2b8f1a7d4e60"
//   base::TracingVersionCode();  // "cl/1234; plinth/3f1c0e52-..."
//
// Accessors read constant data and are safe from any thread, also during
// static initialisation.
#ifndef BASE_BUILD_STAMP_H_
#define BASE_BUILD_STAMP_H_

#include <cstdint>

#include "absl/strings/string_view.h"

namespace base {

// The build id: 36 characters, a UUID in its usual text form.
absl::string_view BuildId();

// The source revision the library was built from, as decimal text; the
// empty text when the build had no revision, "<unknown>" when the revision
// is not known.
absl::string_view BuildChangelist();

// The build target that produced the library.
absl::string_view BuildTargetLabel();

// Whether the build set its build property (builds here do not).
bool BuildPropertyFlag();

// "cl/" + BuildChangelist() + "; plinth/" + BuildId(), NUL-terminated. Built
// on the first call, thread-safe; every call returns the same pointer, which
// stays valid until the process ends.
const char* TracingVersionCode();

// A new copy of the version code, from strdup; the caller owns it.
char* MakeTracingVersionCode();

namespace build_stamp_internal {

// The changelist text for revision `number` stored as `text`: "" for -1,
// "<unknown>" for 0, else `text`.
absl::string_view ChangelistText(int64_t number, absl::string_view text);

// "cl/<changelist>; plinth/<build_id>", from strdup.
char* MakeTracingVersionCode(absl::string_view build_id,
                             absl::string_view changelist);

}  // namespace build_stamp_internal
}  // namespace base

#endif  // BASE_BUILD_STAMP_H_
