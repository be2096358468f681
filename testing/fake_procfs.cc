#include "testing/fake_procfs.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/proc_maps.h"
#include "gtest/gtest.h"

namespace qel_testing {

ScopedFakeProcfs::ScopedFakeProcfs()
    : previous_prefix_(absl::GetFlag(FLAGS_procfs_prefix)) {
  const char* tmp = getenv("TEST_TMPDIR");
  std::string pattern = absl::StrCat(
      tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "/fake_procfs.XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
  }
  root_ = pattern;
  absl::SetFlag(&FLAGS_procfs_prefix, root_);
}

ScopedFakeProcfs::~ScopedFakeProcfs() {
  absl::SetFlag(&FLAGS_procfs_prefix, previous_prefix_);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void ScopedFakeProcfs::WriteFile(absl::string_view relative_path,
                                 absl::string_view contents) {
  const std::filesystem::path path =
      std::filesystem::path(root_) / std::string(relative_path);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void ScopedFakeProcfs::WriteOwnMaps(absl::string_view contents) {
  const pid_t pid = getpid();
  WriteFile(absl::StrCat("proc/", pid, "/task/", pid, "/maps"), contents);
}

}  // namespace qel_testing
