/*
 * Turns the build's macros into one constant record, served by small accessors, and joins the
 * build id and changelist into a version code. The record is a compile-time constant, so the
 * accessors depend on no initialisation order; only the shared version code is built at run time,
 * on first use.
 */
#include "base/build_stamp.h"

#include <string.h>

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

// The build passes the stamp as compile definitions of this file
// (src/base/targets.cmake); a build that does not gets these.
#ifndef QEL_BUILD_ID
#define QEL_BUILD_ID "00000000-0000-0000-0000-000000000000"
#endif
#ifndef QEL_BUILD_CHANGELIST
#define QEL_BUILD_CHANGELIST 0
#endif
#ifndef QEL_BUILD_TARGET_LABEL
#define QEL_BUILD_TARGET_LABEL ""
#endif
#ifndef QEL_BUILD_PROPERTY
#define QEL_BUILD_PROPERTY 0
#endif

#define QEL_BUILD_STAMP_STRING(x) #x
// The # operator does not expand its argument, so this extra level is needed to get "1234" rather
// than "QEL_BUILD_CHANGELIST".
#define QEL_BUILD_STAMP_EXPANDED_STRING(x) QEL_BUILD_STAMP_STRING(x)

namespace base {
namespace {

struct BuildStamp {
  char build_id[37];
  int64_t changelist;
  const char* changelist_text;
  const char* target_label;
  int32_t build_property;
};

constexpr BuildStamp kBuildStamp = {
    QEL_BUILD_ID,
    QEL_BUILD_CHANGELIST,
    QEL_BUILD_STAMP_EXPANDED_STRING(QEL_BUILD_CHANGELIST),
    QEL_BUILD_TARGET_LABEL,
    QEL_BUILD_PROPERTY,
};
// A longer literal would not fit build_id anyway, but a shorter one would be padded with NULs
// without an error. Only the length is checked.
static_assert(sizeof(QEL_BUILD_ID) == 37, "a build id is a 36-character UUID");

}  // namespace

namespace build_stamp_internal {

// The number decides, not the text: a build without a changelist has the text "0" but reports
// "<unknown>". Otherwise the result views the caller's text, which must outlive it.
absl::string_view ChangelistText(int64_t number, absl::string_view text) {
  if (number == -1) return "";
  if (number == 0) return "<unknown>";
  return text;
}

char* MakeTracingVersionCode(absl::string_view build_id,
                             absl::string_view changelist) {
  const std::string code =
      absl::StrCat("cl/", changelist, "; plinth/", build_id);
  return strdup(code.c_str());
}

}  // namespace build_stamp_internal

absl::string_view BuildId() { return kBuildStamp.build_id; }

absl::string_view BuildChangelist() {
  return build_stamp_internal::ChangelistText(kBuildStamp.changelist,
                                              kBuildStamp.changelist_text);
}

absl::string_view BuildTargetLabel() { return kBuildStamp.target_label; }

bool BuildPropertyFlag() { return kBuildStamp.build_property != 0; }

char* MakeTracingVersionCode() {
  return build_stamp_internal::MakeTracingVersionCode(BuildId(),
                                                      BuildChangelist());
}

const char* TracingVersionCode() {
  // Initialised once, even with concurrent first calls, and never freed, which keeps the returned
  // pointer valid.
  static const char* const code = MakeTracingVersionCode();
  return code;
}

}  // namespace base
