/*
 * Builds the version text on the first call and never frees it, so the returned pointer stays
 * valid.
 */
#include <string>

#include "base/build_stamp.h"
#include "perfetto/ext/base/version.h"

namespace perfetto {
namespace base {

const char* GetVersionString() {
  static const std::string* const version = new std::string(
      std::string("Perfetto stand-in (") + ::base::TracingVersionCode() + ")");
  return version->c_str();
}

}  // namespace base
}  // namespace perfetto
