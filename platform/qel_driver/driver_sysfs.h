// The QEL driver's sysfs nodes as the simulated device keeps them: plain files
// named like the nodes under "/sys/class/qel/qel/device/", in a directory of
// their own, which the device rewrites from what it counted. A stats reader
// that maps the node prefix to dir() reads them as the library reads sysfs.
//
//   qel_sim::DriverSysfs sysfs;        // nodes of zero counts, no usage
//   sysfs.CountContextSwitch(1);
//   sysfs.AddUsage(/*core=*/1, /*uid=*/10001, /*power_state=*/3, 250);
//   sysfs.Sync();                      // the nodes now say so
//
// Each node is replaced whole (written aside, then renamed), so a reader
// never sees half of one. Thread-safe.
#ifndef PLATFORM_QEL_DRIVER_DRIVER_SYSFS_H_
#define PLATFORM_QEL_DRIVER_DRIVER_SYSFS_H_

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qel_sim {

class DriverSysfs {
 public:
  static constexpr int kCores = 3;
  static constexpr int kPowerStates = 7;

  // What the device counted, per MCU core.
  struct Counts {
    std::array<int32_t, kCores> preemptions{};
    std::array<int32_t, kCores> context_switches{};
    // Per core: each application's time in each power state.
    std::array<std::map<int32_t, std::array<int64_t, kPowerStates>>, kCores>
        usage;
  };

  // Creates the directory (under TEST_TMPDIR when set, else /tmp) and the
  // nodes. Fatal when it cannot.
  DriverSysfs();
  DriverSysfs(const DriverSysfs&) = delete;
  DriverSysfs& operator=(const DriverSysfs&) = delete;
  // Removes the nodes and the directory.
  ~DriverSysfs();

  const std::string& dir() const { return dir_; }

  // `core` is 0 to 2 and `power_state` 0 to 6; others are fatal.
  void CountPreemption(int core);
  void CountContextSwitch(int core);
  void AddUsage(int core, int32_t uid, int power_state, int64_t time);

  // Rewrites the nodes whose counts changed since the last call.
  void Sync();

  // The counts as of now (synced or not).
  Counts counts() const;

 private:
  void WriteNode(const char* name, const std::string& contents) const;
  void WriteCounters(const char* name,
                     const std::array<int32_t, kCores>& values) const;
  void WriteUsage(int core) const;

  std::string dir_;
  mutable std::mutex mu_;
  Counts counts_;
  bool preemptions_changed_ = true;
  bool context_switches_changed_ = true;
  std::array<bool, kCores> usage_changed_ = {true, true, true};
};

}  // namespace qel_sim

#endif  // PLATFORM_QEL_DRIVER_DRIVER_SYSFS_H_
