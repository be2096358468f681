// A fake /proc tree in a temporary directory, reached through --procfs_prefix
// for the lifetime of the object. Paths given to WriteFile are relative to
// the prefix: WriteFile("proc/12/task/12/maps", text). One at a time per
// process.
#ifndef TESTING_FAKE_PROCFS_H_
#define TESTING_FAKE_PROCFS_H_

#include <string>

#include "absl/strings/string_view.h"
#include "testing/temp_dir.h"

namespace qel_testing {

class ScopedFakeProcfs {
 public:
  ScopedFakeProcfs();
  ~ScopedFakeProcfs();
  ScopedFakeProcfs(const ScopedFakeProcfs&) = delete;
  ScopedFakeProcfs& operator=(const ScopedFakeProcfs&) = delete;

  // The directory that --procfs_prefix names.
  const std::string& root() const { return dir_.path(); }

  // Creates the file (and its directories) with `contents`.
  void WriteFile(absl::string_view relative_path, absl::string_view contents);

  // Writes the memory map that ProcMapsIterator(0) reads.
  void WriteOwnMaps(absl::string_view contents);

 private:
  std::string previous_prefix_;
  ScopedTempDir dir_;
};

}  // namespace qel_testing

#endif  // TESTING_FAKE_PROCFS_H_
