// A fresh directory for one test's files, under the test's own temporary
// directory ($TEST_TMPDIR when set, else the system's), removed with all it
// holds when the object goes. Concurrent runs never share a path.
//
//   qel_testing::ScopedTempDir dir("tracer_test");
//   WriteTrace(dir.PathOf("trace.pftrace"));
#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <string>

#include "absl/strings/string_view.h"

namespace qel_testing {

class ScopedTempDir {
 public:
  explicit ScopedTempDir(absl::string_view prefix);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // Empty when the directory could not be made (the test has failed then).
  const std::string& path() const { return path_; }
  // `name` inside the directory.
  std::string PathOf(absl::string_view name) const;

 private:
  std::string path_;
};

}  // namespace qel_testing

#endif  // TESTING_TEMP_DIR_H_
