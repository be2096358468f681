#include "testing/fake_procfs.h"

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
    : previous_prefix_(absl::GetFlag(FLAGS_procfs_prefix)),
      dir_("fake_procfs") {
  absl::SetFlag(&FLAGS_procfs_prefix, dir_.path());
}

ScopedFakeProcfs::~ScopedFakeProcfs() {
  absl::SetFlag(&FLAGS_procfs_prefix, previous_prefix_);
}

void ScopedFakeProcfs::WriteFile(absl::string_view relative_path,
                                 absl::string_view contents) {
  const std::filesystem::path path =
      std::filesystem::path(dir_.path()) / std::string(relative_path);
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
