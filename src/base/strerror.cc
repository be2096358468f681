#include "base/strerror.h"

#include <string.h>

#include <cerrno>
#include <string>

#include "absl/strings/str_cat.h"

namespace base {
namespace {

// The two strerror_r flavours: GNU returns the text, which may or may not be
// in the buffer; XSI fills the buffer and returns 0 on success.
[[maybe_unused]] const char* ErrorText(char* text, const char*) { return text; }
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}

}  // namespace

std::string StrError(int errnum) {
  const int saved_errno = errno;
  char buffer[256];
  buffer[0] = '\0';
  const char* text =
      ErrorText(strerror_r(errnum, buffer, sizeof(buffer)), buffer);
  std::string result = text != nullptr && text[0] != '\0'
                           ? std::string(text)
                           : absl::StrCat("Unknown error ", errnum);
  errno = saved_errno;
  return result;
}

}  // namespace base
