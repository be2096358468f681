// The text of an errno value, safe to call from any thread (unlike
// strerror, whose buffer is shared) and leaving errno as it was.
//
//   LOG(ERROR) << "open failed: " << base::StrError(errno);
#ifndef BASE_STRERROR_H_
#define BASE_STRERROR_H_

#include <string>

namespace base {

// The system's text for `errnum`, e.g. "No such file or directory"; for a
// value the system does not know, "Unknown error <errnum>".
std::string StrError(int errnum);

}  // namespace base

#endif  // BASE_STRERROR_H_
