#include "testing/fake_sysfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "host/kernel/qel_driver_interface.h"

namespace qel_testing {

FakeSysfs::FakeSysfs() : dir_("qel_sysfs") {}

FakeSysfs::~FakeSysfs() = default;

std::string FakeSysfs::PathOf(absl::string_view node) const {
  return dir_.PathOf(node);
}

void FakeSysfs::Write(absl::string_view node, absl::string_view contents,
                      int mode) {
  const std::string path = PathOf(node);
  unlink(path.c_str());
  {
    std::ofstream out(path, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    EXPECT_TRUE(out.good()) << path;
  }
  EXPECT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
}

void FakeSysfs::Remove(absl::string_view node) { unlink(PathOf(node).c_str()); }

std::unique_ptr<hardware::vorels::qel::utils::QelKernelStatsReaderInterface>
FakeSysfs::MakeReader() const {
  return std::make_unique<SysfsDirStatsReader>(dir_.path());
}

std::string SysfsDirStatsReader::Map(absl::string_view path) const {
  absl::string_view prefix =
      hardware::vorels::qel::kerneldriver::kSysfsDevicePrefix;
  if (!absl::StartsWith(path, prefix)) return std::string(path);
  return absl::StrCat(dir_, "/", path.substr(prefix.size()));
}

absl::StatusOr<std::vector<std::string>> SysfsDirStatsReader::ReadLines(
    absl::string_view path, bool read_write) {
  return reader_.ReadLines(Map(path), read_write);
}

absl::StatusOr<std::vector<int32_t>> SysfsDirStatsReader::ReadNumbers(
    absl::string_view path) {
  return reader_.ReadNumbers(Map(path));
}

}  // namespace qel_testing
