// A simulated QEL kernel driver behind the device seam, for tests and tools.
//
// It is stricter than the real driver: a wrong argument, a leaked
// registration, an unbalanced wake lock or a bad munmap is recorded as a
// violation and makes IsClean() false, so a test that ends with
//
//   qel_sim::SimulatedQelDriver driver;          // installs itself
//   ... run the library against it ...
//   EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
//
// catches it. The object installs its call table into the seam of
// host/kernel/device_calls.h on construction and removes it on destruction;
// only one can be installed at a time, and it must outlive every library
// object that uses the device.
//
// Descriptors are real (one memfd per open), so close and number reuse
// behave as they do on the phone. Each memory region is its own shared
// memory object, mapped at its offset 0 whatever mmap offset selected it.
// The firmware side (RegionBase, Signal*) works on the driver's own mapping
// of each region, without taking the driver's lock, as firmware would; the
// packet and ring writers live in telemetry_slice_writer.h and
// mcu_ring_writer.h.
//
// Thread-safe: one lock guards the driver's state; the seam may be called
// from any thread.
#ifndef PLATFORM_QEL_DRIVER_SIMULATED_QEL_DRIVER_H_
#define PLATFORM_QEL_DRIVER_SIMULATED_QEL_DRIVER_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qel_sim {

// The regions of the device node, selected by mmap offset.
enum class DriverRegion {
  kNonSecureCore,  // offset 0x50000, specs byte 2 x 0x30000 bytes
  kSecureCore,     // offset 0x70000, specs byte 3 x 0x30000 bytes
  kMcuLog,         // offset 0x30000, 64 KiB by default
  kMcuTrace,       // offset 0x40000, 256 KiB by default
};
inline constexpr int kDriverRegionCount = 4;

// The byte that fills everything callers must not read: the unused part of
// the driver-version answer and the reserved bytes of slice and ring headers.
inline constexpr uint8_t kReservedPattern = 0xA5;

struct SimulatedQelDriverOptions {
  // Strict mode: open requires O_RDWR, a second live core telemetry
  // registration on one descriptor is EBUSY, reading the global counter
  // requires the wake lock held on that descriptor.
  bool strict = true;
  bool device_present = true;  // false: open gives ENOENT
  bool mcu_mode = true;        // false: the MCU event requests give ENOTTY
  uint16_t major_version = 1;
  uint16_t minor_version = 13;
  // Byte 2 and 3 size the non-secure and secure core buffers in units of
  // 0x30000 bytes.
  std::array<uint8_t, 16> specs = {0, 1, 1, 1, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0};
  // false: mapping the secure region fails with ENXIO.
  bool secure_buffer_available = true;
  // Length of each ring's memory object (what mmap may map) and the size
  // word written at its offset 4 (what the firmware claims; may be invalid).
  uint32_t mcu_log_ring_length = 0x10000;
  uint32_t mcu_log_ring_size_word = 0x10000;
  uint32_t mcu_trace_ring_length = 0x40000;
  uint32_t mcu_trace_ring_size_word = 0x40000;
  // Global counter: counter_offset + (boot-time ns since the driver was made)
  // x ticks_per_ns, unless scripted (SetCounterSequence).
  uint64_t counter_offset = 1000000;
  double ticks_per_ns = 0.024576;
};

enum class CallKind { kOpen, kClose, kIoctlPtr, kIoctlInt, kMmap, kMunmap };

// One call that reached the driver through the seam.
struct DeviceCall {
  CallKind kind = CallKind::kOpen;
  int fd = -1;           // the descriptor; for kOpen the one returned (or -1)
  std::string path;      // kOpen
  int open_flags = 0;    // kOpen
  uint32_t request = 0;  // ioctls
  // Pointer requests of a known code: the argument bytes as the caller
  // passed them and as they were on return. Empty for unknown codes.
  std::vector<uint8_t> arg_in;
  std::vector<uint8_t> arg_out;
  unsigned long int_arg = 0;  // kIoctlInt
  void* addr = nullptr;  // kMmap: the mapping made (or MAP_FAILED); kMunmap
  size_t length = 0;     // kMmap, kMunmap
  uint64_t offset = 0;   // kMmap
  int prot = 0;          // kMmap
  int flags = 0;         // kMmap, as passed (MAP_LOCKED included)
  int result = 0;        // -1 on failure; kMmap: 0 or -1
  int error = 0;         // errno on failure (0 for an injected positive result)
};

// A live event registration. `event_fd` is the number the host passed;
// `dup_fd` is the driver's own reference, through which it signals.
struct EventRegistration {
  int device_fd;
  int event_fd;
  int dup_fd;
  bool mcu;      // false: core telemetry
  uint8_t type;  // MCU: 0 log, 1 trace
};

struct LiveMapping {
  void* addr;
  size_t length;
  DriverRegion region;
  int device_fd;
  int flags;  // as passed
};

class SimulatedQelDriver {
 public:
  SimulatedQelDriver();
  explicit SimulatedQelDriver(const SimulatedQelDriverOptions& options);
  // Removes the table from the seam. Logs an ERROR with DescribeState() when
  // not clean. Leaves host descriptors and mappings alone (a leak is the
  // test's failure to report, not the driver's to mend); closes the
  // driver's own dups and region objects.
  ~SimulatedQelDriver();

  SimulatedQelDriver(const SimulatedQelDriver&) = delete;
  SimulatedQelDriver& operator=(const SimulatedQelDriver&) = delete;

  // The installed driver, or null.
  static SimulatedQelDriver* Installed();

  // ---- Settings (any time) ----
  void SetStrict(bool strict);
  void SetDevicePresent(bool present);
  void SetMcuMode(bool on);
  void SetDriverVersion(uint16_t major, uint16_t minor);
  // Changes the answer of the specs request. Core regions whose size changes
  // are made anew (zeroed); none of them may be mapped by the host then, and
  // firmware pointers into them become invalid.
  void SetSpecs(const std::array<uint8_t, 16>& specs);
  void SetSecureBufferAvailable(bool available);
  // Rewrites the size word of a ring region (any value, for validation).
  void SetRingSizeWord(DriverRegion ring, uint32_t size_word);

  // Global counter. Clock mode: offset + (boot ns - epoch) x ticks_per_ns,
  // epoch = the boot time of this call. Sequence: each read returns the next
  // value; the last repeats once they are used up. Stuck: always `value`.
  void SetCounterClock(uint64_t offset, double ticks_per_ns);
  void SetCounterSequence(std::vector<uint64_t> values);
  void SetCounterStuck(uint64_t value);
  // The value clock mode gives at boot-time `boot_ns`.
  uint64_t CounterAtBootNs(int64_t boot_ns) const;
  int64_t counter_epoch_boot_ns() const;

  // ---- Error injection ----
  // The next `count` calls of `request` (ioctl_ptr or ioctl_int) fail with
  // -1 and `error`, before the driver looks at them (descriptor and
  // argument unchecked, no effect).
  void FailNextIoctl(uint32_t request, int count, int error);
  // The next `count` calls of `request` return `value` (> 0) with errno 0
  // and have no effect.
  void ReturnNextIoctl(uint32_t request, int count, int value);
  // The next `count` opens of the device fail with `error`.
  void FailNextOpen(int count, int error);
  // The next `count` mmaps at `offset` fail with `error`.
  void FailNextMmap(uint64_t offset, int count, int error);
  // The next `count` munmaps of device mappings fail with `error`; the
  // mapping stays live, as after a failed munmap.
  void FailNextMunmap(int count, int error);
  // The next `count` closes of device descriptors return -1 with `error`.
  // The descriptor is released all the same, as Linux does.
  void FailNextClose(int count, int error);

  // ---- Observation ----
  std::vector<DeviceCall> calls() const;
  // The ioctl calls (pointer or integer) of one request, in order.
  std::vector<DeviceCall> CallsOf(uint32_t request) const;
  void ClearCallLog();
  std::vector<int> open_descriptors() const;
  std::vector<EventRegistration> registrations() const;
  std::vector<LiveMapping> mappings() const;
  // The wake-lock depth of an open descriptor (0 when unknown).
  int wake_lock_depth(int device_fd) const;
  int total_wake_lock_depth() const;
  // What the per-file cleanup of close dropped so far.
  int registrations_dropped_at_close() const;
  int wake_locks_dropped_at_close() const;
  // Deregistration requests received (their integer arguments).
  std::vector<unsigned long> deregistrations() const;
  // Rule breaks seen so far, one text each.
  std::vector<std::string> violations() const;
  // No open descriptor, live mapping, registration, held wake lock or
  // violation.
  bool IsClean() const;
  // Everything IsClean() looks at, as text for a failure message.
  std::string DescribeState() const;

  // ---- Firmware side ----
  // The driver's own mapping of a region (its whole length) and the length.
  // Valid until the driver dies or SetSpecs remakes the region.
  uint8_t* RegionBase(DriverRegion region) const;
  size_t RegionLength(DriverRegion region) const;
  // Writes 1 to every dup registered for core telemetry / for MCU events of
  // `type`. Returns how many were signalled.
  int SignalTelemetry();
  int SignalMcu(uint8_t type);

  // Seam entry points (public for the table in the .cc).
  int Open(const char* path, int flags);
  int Close(int fd);
  int IoctlPtr(int fd, uint32_t request, void* arg);
  int IoctlInt(int fd, uint32_t request, unsigned long arg);
  void* Mmap(void* addr, size_t length, int prot, int flags, int fd,
             off_t offset);
  int Munmap(void* addr, size_t length);

 private:
  struct Descriptor {
    int open_flags = 0;
    int wake_lock_depth = 0;
    std::vector<EventRegistration> registrations;
  };
  struct Region {
    int memfd = -1;
    uint8_t* base = nullptr;  // the firmware's mapping
    size_t length = 0;
  };
  struct Injection {
    int count = 0;
    int error = 0;
    int value = 0;  // > 0: return it with errno 0
  };
  enum class CounterMode { kClock, kSequence };

  void MakeRegion(DriverRegion region, size_t length);
  void DropRegion(DriverRegion region);
  void InitCoreRegion(DriverRegion region);
  void InitRingRegion(DriverRegion region, uint32_t size_word);
  void AddViolation(std::string text);
  void AppendCall(DeviceCall call);
  // Takes one injected outcome from `injection` if armed; sets *result.
  static bool TakeInjection(Injection& injection, int* result);
  // Takes one injected outcome armed for ioctl `request`; sets *result and
  // *error (the errno it stands for).
  bool TakeIoctlInjection(uint32_t request, int* result, int* error);
  // The request handlers: return 0 or an errno.
  int HandleRequest(int fd, Descriptor& descriptor, uint32_t request,
                    uint8_t* arg);
  int Register(int fd, Descriptor& descriptor, bool mcu, const uint8_t* arg);
  int Unregister(Descriptor& descriptor, bool mcu, const uint8_t* arg);
  uint64_t NextCounterValue();
  int SignalWhere(bool mcu, uint8_t type);

  // A plain mutex: this lock is contended by many threads in tests, and the
  // Mutex of our Abseil release draws false ThreadSanitizer reports there.
  // Everything below is guarded by it; the helpers above run with it held.
  mutable std::mutex mu_;
  bool strict_;
  bool device_present_;
  bool mcu_mode_;
  uint16_t major_version_;
  uint16_t minor_version_;
  std::array<uint8_t, 16> specs_;
  bool secure_buffer_available_;
  std::array<Region, kDriverRegionCount> regions_;

  CounterMode counter_mode_ = CounterMode::kClock;
  uint64_t counter_offset_;
  double ticks_per_ns_;
  int64_t counter_epoch_ns_;
  std::vector<uint64_t> counter_sequence_;
  size_t counter_next_ = 0;

  std::map<uint32_t, Injection> ioctl_injections_;
  std::map<uint64_t, Injection> mmap_injections_;
  Injection open_injection_;
  Injection munmap_injection_;
  Injection close_injection_;

  std::map<int, Descriptor> descriptors_;
  std::map<uintptr_t, LiveMapping> mappings_;
  std::vector<DeviceCall> calls_;
  size_t calls_dropped_ = 0;
  std::vector<std::string> violations_;
  std::vector<unsigned long> deregistrations_;
  int registrations_dropped_at_close_ = 0;
  int wake_locks_dropped_at_close_ = 0;
};

}  // namespace qel_sim

#endif  // PLATFORM_QEL_DRIVER_SIMULATED_QEL_DRIVER_H_
