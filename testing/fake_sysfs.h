// Sysfs for tests: a temporary directory of plain files named like the QEL
// driver's nodes, and a stats reader that maps the fixed node prefix
// "/sys/class/qel/qel/device/" to that directory.
//
//   qel_testing::FakeSysfs sysfs;
//   sysfs.Write("preempt_count", "1 2 3\n");
//   auto reader = sysfs.MakeReader();   // a QelKernelStatsReaderInterface
//   reader->ReadNumbers(kerneldriver::kSysfsPreemptCount);  // 1, 2, 3
#ifndef TESTING_FAKE_SYSFS_H_
#define TESTING_FAKE_SYSFS_H_

#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "testing/temp_dir.h"
#include "utils/log_trace_client/qel_kernel_stats_reader.h"

namespace qel_testing {

class FakeSysfs {
 public:
  FakeSysfs();  // creates the directory
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;
  ~FakeSysfs();  // removes it and its files

  const std::string& dir() const { return dir_.path(); }
  // The file that stands for `node` (a name like "dsp_usage_0").
  std::string PathOf(absl::string_view node) const;
  // Creates or replaces the node with `contents`, with permission `mode`.
  void Write(absl::string_view node, absl::string_view contents,
             int mode = 0644);
  void Remove(absl::string_view node);

  // A reader over this directory: paths under the node prefix are read from
  // here, other paths as they are. Must not outlive this object.
  std::unique_ptr<hardware::vorels::qel::utils::QelKernelStatsReaderInterface>
  MakeReader() const;

 private:
  ScopedTempDir dir_;
};

// The stats reader of FakeSysfs::MakeReader, over any directory.
class SysfsDirStatsReader
    : public hardware::vorels::qel::utils::QelKernelStatsReaderInterface {
 public:
  explicit SysfsDirStatsReader(std::string dir) : dir_(std::move(dir)) {}

  absl::StatusOr<std::vector<std::string>> ReadLines(absl::string_view path,
                                                     bool read_write) override;
  absl::StatusOr<std::vector<int32_t>> ReadNumbers(
      absl::string_view path) override;

  // `path` with the node prefix replaced by the directory.
  std::string Map(absl::string_view path) const;

 private:
  std::string dir_;
  hardware::vorels::qel::utils::QelKernelStatsReader reader_;
};

}  // namespace qel_testing

#endif  // TESTING_FAKE_SYSFS_H_
