/*
 * Keeps per-core counts in memory and publishes them as text files in a directory of its own. The
 * counting methods change only counts_ and raise a changed flag under mu_; Sync takes the same
 * lock, rewrites the nodes whose flag is up and lowers the flags. The flags start raised, so the
 * Sync in the constructor creates all the nodes.
 */
#include "platform/qel_driver/driver_sysfs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/logging.h"

namespace qel_sim {
namespace {

constexpr const char* kUsageNodes[DriverSysfs::kCores] = {
    "dsp_usage_0", "dsp_usage_1", "dsp_usage_2"};
constexpr char kPreemptNode[] = "preempt_count";
constexpr char kContextSwitchNode[] = "context_switch_count";

}  // namespace

DriverSysfs::DriverSysfs() {
  const char* base = getenv("TEST_TMPDIR");
  // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string. An empty
  // TEST_TMPDIR counts as unset.
  std::string pattern =
      absl::StrCat(base != nullptr && base[0] != '\0' ? base : "/tmp",
                   "/qel_driver_sysfs_XXXXXX");
  CHECK(mkdtemp(pattern.data()) != nullptr) << "mkdtemp " << pattern;
  dir_ = pattern;
  Sync();
}

DriverSysfs::~DriverSysfs() {
  // rmdir removes only an empty directory, so a node added to Sync must be listed here too.
  for (const char* node : {kPreemptNode, kContextSwitchNode, kUsageNodes[0],
                           kUsageNodes[1], kUsageNodes[2]}) {
    unlink(absl::StrCat(dir_, "/", node).c_str());
  }
  rmdir(dir_.c_str());
}

void DriverSysfs::CountPreemption(int core) {
  CHECK(core >= 0 && core < kCores) << core;
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.preemptions[core];
  preemptions_changed_ = true;
}

void DriverSysfs::CountContextSwitch(int core) {
  CHECK(core >= 0 && core < kCores) << core;
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.context_switches[core];
  context_switches_changed_ = true;
}

void DriverSysfs::AddUsage(int core, int32_t uid, int power_state,
                           int64_t time) {
  CHECK(core >= 0 && core < kCores) << core;
  CHECK(power_state >= 0 && power_state < kPowerStates) << power_state;
  std::lock_guard<std::mutex> lock(mu_);
  // A uid seen for the first time starts from a row of zeros.
  counts_.usage[core][uid][power_state] += time;
  usage_changed_[core] = true;
}

void DriverSysfs::Sync() {
  // Held during the file writes as well: two calls cannot share an aside file, and no count slips
  // in between a write and the lowering of its flag.
  std::lock_guard<std::mutex> lock(mu_);
  if (preemptions_changed_) WriteCounters(kPreemptNode, counts_.preemptions);
  if (context_switches_changed_) {
    WriteCounters(kContextSwitchNode, counts_.context_switches);
  }
  for (int core = 0; core < kCores; ++core) {
    if (usage_changed_[core]) WriteUsage(core);
  }
  preemptions_changed_ = context_switches_changed_ = false;
  usage_changed_ = {false, false, false};
}

DriverSysfs::Counts DriverSysfs::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

// One line: the three cores' values separated by single blanks.
void DriverSysfs::WriteCounters(
    const char* name, const std::array<int32_t, kCores>& values) const {
  WriteNode(name, absl::StrCat(absl::StrJoin(values, " "), "\n"));
}

// One line per application: its uid, then its time in each power state.
void DriverSysfs::WriteUsage(int core) const {
  std::string text;
  for (const auto& [uid, times] : counts_.usage[core]) {
    absl::StrAppend(&text, uid, " ", absl::StrJoin(times, " "), "\n");
  }
  WriteNode(kUsageNodes[core], text);
}

void DriverSysfs::WriteNode(const char* name,
                            const std::string& contents) const {
  const std::string path = absl::StrCat(dir_, "/", name);
  const std::string aside = absl::StrCat(path, ".new");
  const int fd =
      open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  CHECK(fd >= 0) << "open " << aside;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at done. Empty contents skip it and
  // leave an empty file, as for a core without usage.
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    CHECK(n > 0) << "write " << aside;
    done += static_cast<size_t>(n);
  }
  CHECK(close(fd) == 0) << "close " << aside;
  CHECK(rename(aside.c_str(), path.c_str()) == 0) << "rename to " << path;
}

}  // namespace qel_sim
