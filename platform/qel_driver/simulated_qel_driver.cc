/*
 * Stands in for the QEL device inside the test process by swapping the host's table of device
 * calls for functions that forward to one installed object. That object answers open, close,
 * ioctl, mmap and munmap, using memfds both as device descriptors and as the memory behind the
 * telemetry regions, so the host and the firmware side share real pages. A seam call takes the
 * mutex, lets a pending injection decide the result, otherwise checks the request against the
 * simulated state, then logs a DeviceCall and sets errno last. Broken usage rules are collected as
 * violations, which count against IsClean along with open descriptors and live mappings. Private
 * helpers that touch shared state take no lock and rely on the caller holding it, except
 * SignalWhere, which locks for itself.
 */
#include "platform/qel_driver/simulated_qel_driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/logging.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"

namespace qel_sim {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;

// Copies the registration at `arg`; false when its padding is not zero.
bool ReadRegistration(const uint8_t* arg,
                      kd::EventfdRegistration* registration) {
  // Copied rather than cast, because the caller's bytes need not be aligned for the struct.
  std::memcpy(registration, arg, sizeof(*registration));
  return registration->padding[0] == 0 && registration->padding[1] == 0 &&
         registration->padding[2] == 0;
}

// Enough for any test or a long simulator run; older records are dropped.
constexpr size_t kMaxCallLog = 1 << 16;

// The forwarding functions below dereference this without a test, so it has to be set for as long
// as kSimCalls is in the host's table. The constructor therefore stores it before installing the
// table, and the destructor takes the table out before clearing it.
std::atomic<SimulatedQelDriver*> installed_driver{nullptr};

// The table holds plain function pointers, which cannot carry an object, so this and the next five
// functions find the driver through the global.
int SimOpen(const char* path, int flags) {
  return installed_driver.load(std::memory_order_acquire)->Open(path, flags);
}
int SimClose(int fd) {
  return installed_driver.load(std::memory_order_acquire)->Close(fd);
}
int SimIoctlPtr(int fd, uint32_t request, void* arg) {
  return installed_driver.load(std::memory_order_acquire)
      ->IoctlPtr(fd, request, arg);
}
int SimIoctlInt(int fd, uint32_t request, unsigned long arg) {
  return installed_driver.load(std::memory_order_acquire)
      ->IoctlInt(fd, request, arg);
}
void* SimMmap(void* addr, size_t length, int prot, int flags, int fd,
              off_t offset) {
  return installed_driver.load(std::memory_order_acquire)
      ->Mmap(addr, length, prot, flags, fd, offset);
}
int SimMunmap(void* addr, size_t length) {
  return installed_driver.load(std::memory_order_acquire)->Munmap(addr, length);
}

constexpr kd::DeviceCalls kSimCalls = {SimOpen,     SimClose, SimIoctlPtr,
                                       SimIoctlInt, SimMmap,  SimMunmap};

// CLOCK_BOOTTIME also advances while the system is suspended. The seconds are widened to 64 bits
// before the multiplication so that the product cannot overflow a 32-bit time_t.
int64_t BootTimeNs() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The pointer requests the driver answers, with their argument sizes taken
// from the code itself.
bool IsPointerRequest(uint32_t request) {
  // kDeregisterEventFd is absent because its argument is an integer. IoctlPtr reads and writes
  // argument bytes only for requests listed here, and answers others with ENOTTY before
  // HandleRequest sees them, so a new case there needs an entry here too.
  switch (request) {
    case kd::kQelGetSpecs:
    case kd::kQelRegisterTelemetryEventfd:
    case kd::kQelUnregisterTelemetryEventfd:
    case kd::kQelReadGlobalCounter:
    case kd::kQelReleaseWakeLock:
    case kd::kQelAcquireWakeLock:
    case kd::kQelGetDriverVersion:
    case kd::kQelRegisterMcuTelemetryEventfd:
    case kd::kQelUnregisterMcuTelemetryEventfd:
      return true;
    default:
      return false;
  }
}

bool IsEventfd(int fd) {
  char target[64] = {};
  const std::string link = absl::StrCat("/proc/self/fd/", fd);
  // readlink does not terminate the string and returns -1 on failure, so the comparison uses n as
  // the length and a descriptor that is not open yields false.
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 && absl::string_view(target, n) == "anon_inode:[eventfd]";
}

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

const char* RegionName(DriverRegion region) {
  switch (region) {
    case DriverRegion::kNonSecureCore:
      return "non-secure core buffer";
    case DriverRegion::kSecureCore:
      return "secure core buffer";
    case DriverRegion::kMcuLog:
      return "MCU log ring";
    case DriverRegion::kMcuTrace:
      return "MCU trace ring";
  }
  return "?";
}

// Matches the start offset of a region exactly; an offset inside a region is refused. On false,
// *region keeps its old value.
bool RegionAtOffset(uint64_t offset, DriverRegion* region) {
  switch (offset) {
    case kd::kNonSecureTelemetryBufferOffset:
      *region = DriverRegion::kNonSecureCore;
      return true;
    case kd::kSecureTelemetryBufferOffset:
      *region = DriverRegion::kSecureCore;
      return true;
    case kd::kMcuLogRingOffset:
      *region = DriverRegion::kMcuLog;
      return true;
    case kd::kMcuTraceRingOffset:
      *region = DriverRegion::kMcuTrace;
      return true;
    default:
      return false;
  }
}

// One byte of the specs gives the size in units of kTelemetryBufferUnit: a byte of 3 means three
// units, and 0 means an empty region. The byte is widened to size_t before the multiplication.
size_t CoreRegionLength(const std::array<uint8_t, 16>& specs, bool secure) {
  return size_t{specs[secure ? kd::kSpecsSecureSizeByte
                             : kd::kSpecsNonSecureSizeByte]} *
         kd::kTelemetryBufferUnit;
}

}  // namespace

SimulatedQelDriver::SimulatedQelDriver()
    : SimulatedQelDriver(SimulatedQelDriverOptions()) {}

SimulatedQelDriver::SimulatedQelDriver(
    const SimulatedQelDriverOptions& options) {
  std::lock_guard<std::mutex> lock(mu_);
  strict_ = options.strict;
  device_present_ = options.device_present;
  mcu_mode_ = options.mcu_mode;
  major_version_ = options.major_version;
  minor_version_ = options.minor_version;
  specs_ = options.specs;
  secure_buffer_available_ = options.secure_buffer_available;
  counter_offset_ = options.counter_offset;
  ticks_per_ns_ = options.ticks_per_ns;
  // The counter clock starts here, so a read right after construction gives about counter_offset_.
  counter_epoch_ns_ = BootTimeNs();

  MakeRegion(DriverRegion::kNonSecureCore, CoreRegionLength(specs_, false));
  MakeRegion(DriverRegion::kSecureCore, CoreRegionLength(specs_, true));
  MakeRegion(DriverRegion::kMcuLog, options.mcu_log_ring_length);
  MakeRegion(DriverRegion::kMcuTrace, options.mcu_trace_ring_length);
  InitCoreRegion(DriverRegion::kNonSecureCore);
  InitCoreRegion(DriverRegion::kSecureCore);
  InitRingRegion(DriverRegion::kMcuLog, options.mcu_log_ring_size_word);
  InitRingRegion(DriverRegion::kMcuTrace, options.mcu_trace_ring_size_word);

  // Publishing comes after the regions and settings are complete, since host calls can arrive as
  // soon as the table is installed. A second driver while one is alive fails the CHECK instead of
  // silently taking over its calls.
  SimulatedQelDriver* expected = nullptr;
  CHECK(installed_driver.compare_exchange_strong(expected, this))
      << "a simulated QEL driver is already installed";
  kd::SetDeviceCalls(&kSimCalls);
}

SimulatedQelDriver::~SimulatedQelDriver() {
  kd::SetDeviceCalls(nullptr);
  installed_driver.store(nullptr, std::memory_order_release);
  // IsClean and DescribeState lock mu_ themselves and std::mutex is not recursive, so both must
  // run before the lock below is taken.
  if (!IsClean()) {
    ABSL_RAW_LOG(ERROR, "simulated QEL driver destroyed while not clean:\n%s",
                 DescribeState().c_str());
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The duplicated event descriptors belong to the driver, so registrations the host never removed
  // are closed here.
  for (auto& [fd, descriptor] : descriptors_) {
    for (const EventRegistration& r : descriptor.registrations) {
      ::close(r.dup_fd);
    }
    descriptor.registrations.clear();
  }
  for (int i = kDriverRegionCount - 1; i >= 0; --i) {
    DropRegion(static_cast<DriverRegion>(i));
  }
}

SimulatedQelDriver* SimulatedQelDriver::Installed() {
  return installed_driver.load(std::memory_order_acquire);
}

// Creates the memory of a region and the firmware side's own view of it. MAP_SHARED on the memfd
// makes writes through base visible in the mappings that Mmap later hands to the host. A zero
// length gets a memfd but leaves base null, so code that writes through base checks the length
// first.
void SimulatedQelDriver::MakeRegion(DriverRegion region, size_t length) {
  Region& r = regions_[static_cast<int>(region)];
  r.length = length;
  r.memfd = memfd_create(RegionName(region), MFD_CLOEXEC);
  CHECK(r.memfd >= 0) << "memfd_create"
                      << ": " << std::strerror(errno);
  CHECK(ftruncate(r.memfd, static_cast<off_t>(length)) == 0)
      << "ftruncate"
      << ": " << std::strerror(errno);
  if (length == 0) return;
  void* base =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, r.memfd, 0);
  CHECK(base != MAP_FAILED)
      << "mmap of " << RegionName(region) << ": " << std::strerror(errno);
  r.base = static_cast<uint8_t*>(base);
}

void SimulatedQelDriver::DropRegion(DriverRegion region) {
  Region& r = regions_[static_cast<int>(region)];
  if (r.base != nullptr) ::munmap(r.base, r.length);
  if (r.memfd >= 0) ::close(r.memfd);
  // Resetting the entry lets MakeRegion fill it again, as SetSpecs does, and makes a second drop
  // do nothing.
  r = Region();
}

// Treats the region as three equal slices and fills the first 64 bytes of each with the reserved
// pattern, except bytes 4 to 11, which stay zero from the new memfd. A length of 12288 puts the
// headers at 0, 4096 and 8192. Below 192 bytes a slice cannot hold a header and the region is left
// alone, which also covers a null base.
void SimulatedQelDriver::InitCoreRegion(DriverRegion region) {
  Region& r = regions_[static_cast<int>(region)];
  const size_t slice_size = r.length / 3;
  if (slice_size < 64) return;
  for (int k = 0; k < 3; ++k) {
    uint8_t* header = r.base + k * slice_size;
    std::memset(header, kReservedPattern, 4);
    std::memset(header + 12, kReservedPattern, 52);
  }
}

// Writes the size word at bytes 4 to 7 and the reserved pattern over the rest of the 128-byte
// header, except bytes 0 to 3 and 64 to 67, which stay zero. The size word is stored as given and
// may differ from the region's real length.
void SimulatedQelDriver::InitRingRegion(DriverRegion region,
                                        uint32_t size_word) {
  Region& r = regions_[static_cast<int>(region)];
  if (r.length < 128) return;
  std::memcpy(r.base + 4, &size_word, 4);
  std::memset(r.base + 8, kReservedPattern, 56);
  std::memset(r.base + 68, kReservedPattern, 60);
}

void SimulatedQelDriver::AddViolation(std::string text) {
  // Raw logging keeps the driver's lines out of the tests' log captures.
  ABSL_RAW_LOG(ERROR, "simulated QEL driver: %s", text.c_str());
  violations_.push_back(std::move(text));
}

// Needs mu_ held. When 65536 records are stored, the older 32768 go at once and are counted in
// calls_dropped_. Dropping half at a time keeps the costly erase at the front of the vector rare.
void SimulatedQelDriver::AppendCall(DeviceCall call) {
  if (calls_.size() >= kMaxCallLog) {
    calls_.erase(calls_.begin(), calls_.begin() + kMaxCallLog / 2);
    calls_dropped_ += kMaxCallLog / 2;
  }
  calls_.push_back(std::move(call));
}

// Uses up one pending injection, if there is one. A positive value becomes the call's result with
// errno 0; otherwise the result is -1 with the chosen errno. With a count of 2, two calls are
// affected and the third runs normally. Callers copy errno immediately, because later logging or
// allocation may change it.
bool SimulatedQelDriver::TakeInjection(Injection& injection, int* result) {
  if (injection.count <= 0) return false;
  --injection.count;
  if (injection.value > 0) {
    *result = injection.value;
    errno = 0;
  } else {
    *result = -1;
    errno = injection.error;
  }
  return true;
}

bool SimulatedQelDriver::TakeIoctlInjection(uint32_t request, int* result,
                                            int* error) {
  // A spent injection stays in the map with count 0 and is then treated as absent. On false,
  // *result and *error are untouched, so the caller's starting values remain in force.
  auto injection = ioctl_injections_.find(request);
  if (injection == ioctl_injections_.end() ||
      !TakeInjection(injection->second, result)) {
    return false;
  }
  *error = errno;
  return true;
}

// ---- Settings ----

void SimulatedQelDriver::SetStrict(bool strict) {
  std::lock_guard<std::mutex> lock(mu_);
  strict_ = strict;
}

// Consulted only by Open, so descriptors that are already open keep working after the device goes
// away.
void SimulatedQelDriver::SetDevicePresent(bool present) {
  std::lock_guard<std::mutex> lock(mu_);
  device_present_ = present;
}

// Turning the mode off makes the MCU register and unregister requests fail with ENOTTY, but
// registrations made earlier stay and are still signalled.
void SimulatedQelDriver::SetMcuMode(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  mcu_mode_ = on;
}

void SimulatedQelDriver::SetDriverVersion(uint16_t major, uint16_t minor) {
  std::lock_guard<std::mutex> lock(mu_);
  major_version_ = major;
  minor_version_ = minor;
}

// Changes the specs bytes and rebuilds a core region only when its length changes; an unchanged
// length keeps the contents. After a rebuild, a pointer obtained earlier from RegionBase no longer
// points at the region.
void SimulatedQelDriver::SetSpecs(const std::array<uint8_t, 16>& specs) {
  std::lock_guard<std::mutex> lock(mu_);
  specs_ = specs;
  for (DriverRegion region :
       {DriverRegion::kNonSecureCore, DriverRegion::kSecureCore}) {
    const size_t length =
        CoreRegionLength(specs, region == DriverRegion::kSecureCore);
    if (length == regions_[static_cast<int>(region)].length) continue;
    // An existing host mapping would keep the pages of the old memfd while the firmware side wrote
    // to the new one, so a resize under a live mapping is stopped here.
    for (const auto& [addr, mapping] : mappings_) {
      CHECK(mapping.region != region)
          << "SetSpecs resizes the " << RegionName(region)
          << " while the host maps it";
    }
    DropRegion(region);
    MakeRegion(region, length);
    InitCoreRegion(region);
  }
}

void SimulatedQelDriver::SetSecureBufferAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mu_);
  secure_buffer_available_ = available;
}

// Changes only the word the host reads; the memory behind the ring keeps its length, so the two
// can be made to disagree.
void SimulatedQelDriver::SetRingSizeWord(DriverRegion ring,
                                         uint32_t size_word) {
  CHECK(ring == DriverRegion::kMcuLog || ring == DriverRegion::kMcuTrace);
  std::lock_guard<std::mutex> lock(mu_);
  Region& r = regions_[static_cast<int>(ring)];
  if (r.length >= 8) std::memcpy(r.base + 4, &size_word, 4);
}

void SimulatedQelDriver::SetCounterClock(uint64_t offset, double ticks_per_ns) {
  std::lock_guard<std::mutex> lock(mu_);
  counter_mode_ = CounterMode::kClock;
  counter_offset_ = offset;
  ticks_per_ns_ = ticks_per_ns;
  counter_epoch_ns_ = BootTimeNs();
}

// Reads return the values in order and then repeat the last one: {5, 9} gives 5, 9, 9 and so on.
// An empty list is refused because NextCounterValue indexes the vector without testing it.
void SimulatedQelDriver::SetCounterSequence(std::vector<uint64_t> values) {
  CHECK(!values.empty());
  std::lock_guard<std::mutex> lock(mu_);
  counter_mode_ = CounterMode::kSequence;
  counter_sequence_ = std::move(values);
  counter_next_ = 0;
}

void SimulatedQelDriver::SetCounterStuck(uint64_t value) {
  SetCounterSequence({value});
}

// Applies the clock formula to a chosen boot time, so a test can compute what a read at that
// moment would return. It ignores sequence mode and consumes nothing.
uint64_t SimulatedQelDriver::CounterAtBootNs(int64_t boot_ns) const {
  std::lock_guard<std::mutex> lock(mu_);
  const double ticks =
      static_cast<double>(boot_ns - counter_epoch_ns_) * ticks_per_ns_;
  // The negated test catches NaN as well as times at or before the epoch. The bound after it lies
  // just under 2^64, beyond which converting a double to uint64_t is undefined.
  if (!(ticks > 0)) return counter_offset_;
  if (ticks >= 1.8e19) return UINT64_MAX;
  return counter_offset_ + static_cast<uint64_t>(ticks);
}

int64_t SimulatedQelDriver::counter_epoch_boot_ns() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counter_epoch_ns_;
}

// Needs mu_ held; HandleRequest calls it under the lock of IoctlPtr. In sequence mode the index
// stops at the last element and never runs past the end.
uint64_t SimulatedQelDriver::NextCounterValue() {
  if (counter_mode_ == CounterMode::kSequence) {
    const uint64_t value = counter_sequence_[counter_next_];
    if (counter_next_ + 1 < counter_sequence_.size()) ++counter_next_;
    return value;
  }
  const double ticks =
      static_cast<double>(BootTimeNs() - counter_epoch_ns_) * ticks_per_ns_;
  if (!(ticks > 0)) return counter_offset_;
  if (ticks >= 1.8e19) return UINT64_MAX;
  return counter_offset_ + static_cast<uint64_t>(ticks);
}

// ---- Error injection ----

void SimulatedQelDriver::FailNextIoctl(uint32_t request, int count, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces a pending injection for the same request instead of adding to it. Injections are
  // tried before the descriptor is checked, so they also take effect on a descriptor the driver
  // does not know.
  ioctl_injections_[request] = Injection{count, error, 0};
}

void SimulatedQelDriver::ReturnNextIoctl(uint32_t request, int count,
                                         int value) {
  // TakeInjection reads a value of 0 as a request to fail, so only positive results can be
  // expressed this way.
  CHECK_GT(value, 0);
  std::lock_guard<std::mutex> lock(mu_);
  ioctl_injections_[request] = Injection{count, 0, value};
}

void SimulatedQelDriver::FailNextOpen(int count, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  open_injection_ = Injection{count, error, 0};
}

void SimulatedQelDriver::FailNextMmap(uint64_t offset, int count, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  mmap_injections_[offset] = Injection{count, error, 0};
}

// Used up only by a munmap whose address and length match a live mapping. The mapping stays in
// place and remains recorded, so the host can try again.
void SimulatedQelDriver::FailNextMunmap(int count, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  munmap_injection_ = Injection{count, error, 0};
}

// Used up only when a device descriptor has really been closed; the host then sees an error
// although the descriptor is gone.
void SimulatedQelDriver::FailNextClose(int count, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  close_injection_ = Injection{count, error, 0};
}

// ---- Observation ----

std::vector<DeviceCall> SimulatedQelDriver::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Matches both ioctl forms, so a request sent with the wrong kind of argument shows up here too.
std::vector<DeviceCall> SimulatedQelDriver::CallsOf(uint32_t request) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<DeviceCall> out;
  for (const DeviceCall& call : calls_) {
    if ((call.kind == CallKind::kIoctlPtr ||
         call.kind == CallKind::kIoctlInt) &&
        call.request == request) {
      out.push_back(call);
    }
  }
  return out;
}

void SimulatedQelDriver::ClearCallLog() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  calls_dropped_ = 0;
}

std::vector<int> SimulatedQelDriver::open_descriptors() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<int> out;
  for (const auto& [fd, descriptor] : descriptors_) out.push_back(fd);
  return out;
}

std::vector<EventRegistration> SimulatedQelDriver::registrations() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<EventRegistration> out;
  for (const auto& [fd, descriptor] : descriptors_) {
    out.insert(out.end(), descriptor.registrations.begin(),
               descriptor.registrations.end());
  }
  return out;
}

std::vector<LiveMapping> SimulatedQelDriver::mappings() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LiveMapping> out;
  for (const auto& [addr, mapping] : mappings_) out.push_back(mapping);
  return out;
}

// Returns 0 for a descriptor that is not open, the same as for an open one that holds no wake
// lock.
int SimulatedQelDriver::wake_lock_depth(int device_fd) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = descriptors_.find(device_fd);
  return it == descriptors_.end() ? 0 : it->second.wake_lock_depth;
}

int SimulatedQelDriver::total_wake_lock_depth() const {
  std::lock_guard<std::mutex> lock(mu_);
  int total = 0;
  for (const auto& [fd, descriptor] : descriptors_) {
    total += descriptor.wake_lock_depth;
  }
  return total;
}

int SimulatedQelDriver::registrations_dropped_at_close() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_dropped_at_close_;
}

int SimulatedQelDriver::wake_locks_dropped_at_close() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wake_locks_dropped_at_close_;
}

// Holds the integer arguments that IoctlInt accepted, in call order; rejected ones appear only in
// the call log.
std::vector<unsigned long> SimulatedQelDriver::deregistrations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return deregistrations_;
}

std::vector<std::string> SimulatedQelDriver::violations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return violations_;
}

// Registrations and wake locks live inside descriptors, so they count only while their descriptor
// is open. Closing a descriptor that still holds some leaves this true, and only the two
// dropped_at_close counters tell.
bool SimulatedQelDriver::IsClean() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!descriptors_.empty() || !mappings_.empty() || !violations_.empty()) {
    return false;
  }
  return true;
}

std::string SimulatedQelDriver::DescribeState() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& [fd, descriptor] : descriptors_) {
    absl::StrAppend(&out, "open descriptor ", fd, " (wake-lock depth ",
                    descriptor.wake_lock_depth, ")\n");
    for (const EventRegistration& r : descriptor.registrations) {
      absl::StrAppend(&out, "  registration: event fd ", r.event_fd,
                      r.mcu ? " MCU type " : " core telemetry",
                      r.mcu ? absl::StrCat(r.type) : "", "\n");
    }
  }
  for (const auto& [addr, mapping] : mappings_) {
    absl::StrAppendFormat(&out, "live mapping %p length %u of the %s\n",
                          mapping.addr, mapping.length,
                          RegionName(mapping.region));
  }
  for (const std::string& v : violations_) {
    absl::StrAppend(&out, "violation: ", v, "\n");
  }
  // The text is built from the same three containers that IsClean tests, so it is empty exactly
  // when IsClean would return true.
  if (out.empty()) out = "clean\n";
  return out;
}

// ---- Firmware side ----

uint8_t* SimulatedQelDriver::RegionBase(DriverRegion region) const {
  std::lock_guard<std::mutex> lock(mu_);
  return regions_[static_cast<int>(region)].base;
}

size_t SimulatedQelDriver::RegionLength(DriverRegion region) const {
  std::lock_guard<std::mutex> lock(mu_);
  return regions_[static_cast<int>(region)].length;
}

// Adds 1 to the eventfd of each matching registration and returns how many writes succeeded, so 0
// can mean that nobody is registered. The type is compared only for MCU registrations. Signals the
// host has not read yet accumulate in the eventfd's counter.
int SimulatedQelDriver::SignalWhere(bool mcu, uint8_t type) {
  std::lock_guard<std::mutex> lock(mu_);
  int signalled = 0;
  for (const auto& [fd, descriptor] : descriptors_) {
    for (const EventRegistration& r : descriptor.registrations) {
      if (r.mcu != mcu || (mcu && r.type != type)) continue;
      const uint64_t one = 1;
      if (::write(r.dup_fd, &one, sizeof(one)) == sizeof(one)) ++signalled;
    }
  }
  return signalled;
}

int SimulatedQelDriver::SignalTelemetry() { return SignalWhere(false, 0); }

int SimulatedQelDriver::SignalMcu(uint8_t type) {
  return SignalWhere(true, type);
}

// ---- Seam entry points ----

int SimulatedQelDriver::Open(const char* path, int flags) {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceCall call;
  call.kind = CallKind::kOpen;
  call.path = path == nullptr ? "" : path;
  call.open_flags = flags;
  int result = -1;
  int error = 0;
  // The order decides which error wins: an injection, then a missing device or wrong path, then
  // the access mode, which is checked only in strict mode.
  if (TakeInjection(open_injection_, &result)) {
    error = errno;
  } else if (!device_present_ || call.path != kd::kQelDevicePath) {
    error = ENOENT;
  } else if (strict_ && (flags & O_ACCMODE) != O_RDWR) {
    AddViolation(absl::StrFormat("open of %s without O_RDWR (flags 0x%x)",
                                 call.path, flags));
    error = EACCES;
  } else {
    // An empty memfd gives the host a genuine kernel descriptor with a unique number, which the
    // real close can later release.
    result = memfd_create("qel", MFD_CLOEXEC);
    if (result < 0) {
      error = errno;
    } else {
      Descriptor& descriptor = descriptors_[result];
      descriptor = Descriptor();
      descriptor.open_flags = flags;
    }
  }
  call.fd = result;
  call.result = result < 0 ? -1 : result;
  call.error = result < 0 ? error : 0;
  AppendCall(std::move(call));
  // errno is set after logging, since building and storing the record may overwrite it. The other
  // seam calls follow the same order.
  if (result < 0) errno = error;
  return result;
}

int SimulatedQelDriver::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceCall call;
  call.kind = CallKind::kClose;
  call.fd = fd;
  auto it = descriptors_.find(fd);
  int result;
  int error = 0;
  if (it == descriptors_.end()) {
    // Not ours (or already closed): what the kernel says.
    result = ::close(fd);
    if (result != 0) error = errno;
  } else {
    // The driver's per-file cleanup, then the real close.
    for (const EventRegistration& r : it->second.registrations) {
      ::close(r.dup_fd);
      ++registrations_dropped_at_close_;
    }
    // Adds the depth, not one per descriptor: closing with two unreleased acquires counts 2.
    wake_locks_dropped_at_close_ += it->second.wake_lock_depth;
    descriptors_.erase(it);
    result = ::close(fd);
    if (result != 0) error = errno;
    // The injection comes after the real close and the erase, so the host gets a failure for a
    // descriptor that no longer exists. Closing the same number again takes the branch for unknown
    // descriptors.
    int injected;
    if (result == 0 && TakeInjection(close_injection_, &injected)) {
      result = injected;
      error = errno;
    }
  }
  call.result = result;
  call.error = result != 0 ? error : 0;
  AppendCall(std::move(call));
  if (result != 0) errno = error;
  return result;
}

int SimulatedQelDriver::IoctlPtr(int fd, uint32_t request, void* arg) {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceCall call;
  call.kind = CallKind::kIoctlPtr;
  call.fd = fd;
  call.request = request;
  auto* bytes = static_cast<uint8_t*>(arg);
  const size_t size = kd::IoctlSize(request);
  const bool known = IsPointerRequest(request);
  // Handlers write their answer into the caller's buffer, so the input is copied before the call
  // and the output again afterwards. The size comes from the request code, so the buffer must be
  // at least that long.
  if (known && bytes != nullptr) call.arg_in.assign(bytes, bytes + size);

  int result = 0;
  int error = 0;
  // An injected result skips the handler, so the buffer and the driver's state stay unchanged.
  // Otherwise an unknown descriptor is reported first, then a bad request, then a null pointer.
  if (!TakeIoctlInjection(request, &result, &error)) {
    auto it = descriptors_.find(fd);
    if (it == descriptors_.end()) {
      error = EBADF;
    } else if (request == kd::kDeregisterEventFd) {
      AddViolation(
          "the deregistration request takes an integer, not a "
          "pointer");
      error = EINVAL;
    } else if (!known) {
      error = ENOTTY;
    } else if (bytes == nullptr) {
      error = EFAULT;
    } else {
      error = HandleRequest(fd, it->second, request, bytes);
    }
    result = error == 0 ? 0 : -1;
  }
  if (known && bytes != nullptr) call.arg_out.assign(bytes, bytes + size);
  call.result = result;
  call.error = error;
  AppendCall(std::move(call));
  // An injected positive result also lands here, with error 0, so the caller sees errno 0.
  if (result != 0) errno = error;
  return result;
}

int SimulatedQelDriver::IoctlInt(int fd, uint32_t request, unsigned long arg) {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceCall call;
  call.kind = CallKind::kIoctlInt;
  call.fd = fd;
  call.request = request;
  call.int_arg = arg;
  int result = 0;
  int error = 0;
  if (!TakeIoctlInjection(request, &result, &error)) {
    if (descriptors_.find(fd) == descriptors_.end()) {
      error = EBADF;
    } else if (request == kd::kDeregisterEventFd) {
      // Only the request is recorded. Registrations made through Register are not removed by it.
      if (arg == kd::kDeregisterLogEventFd ||
          arg == kd::kDeregisterTraceEventFd) {
        deregistrations_.push_back(arg);
      } else {
        error = EINVAL;
      }
    } else if (IsPointerRequest(request)) {
      AddViolation(absl::StrFormat(
          "request 0x%08x takes a pointer, sent an integer", request));
      error = EFAULT;
    } else {
      error = ENOTTY;
    }
    result = error == 0 ? 0 : -1;
  }
  call.result = result;
  call.error = error;
  AppendCall(std::move(call));
  if (result != 0) errno = error;
  return result;
}

// Returns 0 or an errno value, which IoctlPtr turns into a result of 0 or -1. Needs mu_ held and
// arg pointing to as many bytes as the request code states.
int SimulatedQelDriver::HandleRequest(int fd, Descriptor& descriptor,
                                      uint32_t request, uint8_t* arg) {
  switch (request) {
    case kd::kQelGetDriverVersion: {
      // The pattern goes in first, so bytes beyond the two version numbers reach the host as
      // non-zero filler rather than as leftovers from its own buffer.
      std::memset(arg, kReservedPattern, sizeof(kd::QelDriverVersion));
      std::memcpy(arg, &major_version_, 2);
      std::memcpy(arg + 2, &minor_version_, 2);
      return 0;
    }
    case kd::kQelGetSpecs:
      std::memcpy(arg, specs_.data(), specs_.size());
      return 0;
    case kd::kQelRegisterTelemetryEventfd:
      return Register(fd, descriptor, false, arg);
    case kd::kQelUnregisterTelemetryEventfd:
      return Unregister(descriptor, false, arg);
    case kd::kQelRegisterMcuTelemetryEventfd:
      // ENOTTY is also what an unknown request gets, so with the mode off the host cannot tell the
      // MCU requests from ones that do not exist.
      if (!mcu_mode_) return ENOTTY;
      return Register(fd, descriptor, true, arg);
    case kd::kQelUnregisterMcuTelemetryEventfd:
      if (!mcu_mode_) return ENOTTY;
      return Unregister(descriptor, true, arg);
    case kd::kQelAcquireWakeLock: {
      kd::QelAcquireWakeLock values;
      std::memcpy(&values, arg, sizeof(values));
      // The whole struct has to equal kBlockWakeLock; a difference in one field is enough for
      // EINVAL.
      if (std::memcmp(&values, &kd::kBlockWakeLock, sizeof(values)) != 0) {
        return EINVAL;
      }
      ++descriptor.wake_lock_depth;
      return 0;
    }
    case kd::kQelReleaseWakeLock: {
      if (Load32(arg) != kd::kReleaseWakeLockValue) return EINVAL;
      // Keeps the depth from going below zero. The host gets EINVAL in both modes, but only strict
      // mode records a violation.
      if (descriptor.wake_lock_depth == 0) {
        if (strict_) AddViolation("wake lock released without acquire");
        return EINVAL;
      }
      --descriptor.wake_lock_depth;
      return 0;
    }
    case kd::kQelReadGlobalCounter: {
      // The wake lock must be held on this same descriptor; one acquired through another
      // descriptor does not count. Outside strict mode the read succeeds without it.
      if (strict_ && descriptor.wake_lock_depth == 0) {
        AddViolation(absl::StrCat("global counter read on descriptor ", fd,
                                  " without the wake lock"));
        return EPERM;
      }
      const uint64_t value = NextCounterValue();
      std::memcpy(arg, &value, sizeof(value));
      return 0;
    }
    default:
      return ENOTTY;
  }
}

// Validates in steps and stores nothing until they have all passed. Needs mu_ held; returns 0 or
// an errno value.
int SimulatedQelDriver::Register(int fd, Descriptor& descriptor, bool mcu,
                                 const uint8_t* arg) {
  kd::EventfdRegistration registration;
  if (!ReadRegistration(arg, &registration)) return EINVAL;
  // MCU registrations may use types up to kEventTypeMcuTrace, while a core registration has to
  // carry exactly kEventTypeCoreOrMcuLog.
  if (mcu ? registration.type > kd::kEventTypeMcuTrace
          : registration.type != kd::kEventTypeCoreOrMcuLog) {
    return EINVAL;
  }
  const int event_fd = static_cast<int>(registration.event_fd);
  if (event_fd < 0 || fcntl(event_fd, F_GETFD) < 0) return EBADF;
  if (!IsEventfd(event_fd)) return EINVAL;
  // Strict mode allows one core registration per descriptor. MCU registrations are not limited,
  // even when they repeat the same type.
  if (!mcu && strict_) {
    for (const EventRegistration& r : descriptor.registrations) {
      if (!r.mcu) return EBUSY;
    }
  }
  // The duplicate keeps the eventfd alive if the host closes its own descriptor, so signalling
  // cannot hit an unrelated file that was given the same number. From here on the registration
  // owns it.
  const int dup_fd = fcntl(event_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return errno;
  descriptor.registrations.push_back(
      EventRegistration{fd, event_fd, dup_fd, mcu, registration.type});
  return 0;
}

// Finds the registration by the host's original descriptor number, not by the file behind it, so
// the eventfd need not still be open. One call removes one match: a registration made twice has to
// be removed twice.
int SimulatedQelDriver::Unregister(Descriptor& descriptor, bool mcu,
                                   const uint8_t* arg) {
  kd::EventfdRegistration registration;
  if (!ReadRegistration(arg, &registration)) return EINVAL;
  auto& regs = descriptor.registrations;
  for (auto it = regs.begin(); it != regs.end(); ++it) {
    if (it->mcu == mcu &&
        it->event_fd == static_cast<int>(registration.event_fd) &&
        it->type == registration.type) {
      ::close(it->dup_fd);
      regs.erase(it);
      return 0;
    }
  }
  return EINVAL;
}

void* SimulatedQelDriver::Mmap(void* addr, size_t length, int prot, int flags,
                               int fd, off_t offset) {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceCall call;
  call.kind = CallKind::kMmap;
  call.fd = fd;
  call.length = length;
  call.offset = static_cast<uint64_t>(offset);
  call.prot = prot;
  call.flags = flags;
  void* mapped = MAP_FAILED;
  int error = 0;
  DriverRegion region = DriverRegion::kNonSecureCore;
  // Receives the -1 from the injection; the failure itself is conveyed by mapped staying
  // MAP_FAILED.
  int unused;
  auto injection = mmap_injections_.find(call.offset);
  // The sharing type is a field of several bits, so it is masked out and compared whole. A private
  // mapping is refused, as its writes would never reach the firmware side.
  const int type = flags & MAP_TYPE;
  if (injection != mmap_injections_.end() &&
      TakeInjection(injection->second, &unused)) {
    error = errno;
  } else if (descriptors_.find(fd) == descriptors_.end()) {
    error = EBADF;
  } else if (type != MAP_SHARED && type != MAP_SHARED_VALIDATE) {
    error = EINVAL;
  } else if (!RegionAtOffset(call.offset, &region)) {
    error = EINVAL;
  } else if (region == DriverRegion::kSecureCore && !secure_buffer_available_) {
    error = ENXIO;
  } else if (length == 0 ||
             length > regions_[static_cast<int>(region)].length) {
    // Touching past a memory object's end raises SIGBUS; refuse instead.
    error = EINVAL;
  } else {
    // The memlock limit is not the tests' business.
    mapped = ::mmap(addr, length, prot, flags & ~MAP_LOCKED,
                    regions_[static_cast<int>(region)].memfd, 0);
    // The device offset has only selected the region. Each region has a memfd of its own, which is
    // mapped from offset 0, and a length shorter than the region is accepted.
    if (mapped == MAP_FAILED) {
      error = errno;
    } else {
      // Keyed by address so that Munmap can find it. The entry is independent of the descriptor:
      // Close leaves it in place, and it counts against IsClean until it is unmapped.
      mappings_[reinterpret_cast<uintptr_t>(mapped)] =
          LiveMapping{mapped, length, region, fd, flags};
    }
  }
  call.addr = mapped;
  call.result = mapped == MAP_FAILED ? -1 : 0;
  call.error = error;
  AppendCall(std::move(call));
  if (mapped == MAP_FAILED) errno = error;
  return mapped;
}

// Accepts only a whole mapping, by its exact start address and length. Anything else is recorded
// as a violation, in strict mode or not, and never reaches the real munmap.
int SimulatedQelDriver::Munmap(void* addr, size_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  DeviceCall call;
  call.kind = CallKind::kMunmap;
  call.addr = addr;
  call.length = length;
  int result = -1;
  int error = 0;
  auto it = mappings_.find(reinterpret_cast<uintptr_t>(addr));
  call.fd = it == mappings_.end() ? -1 : it->second.device_fd;
  if (it == mappings_.end()) {
    AddViolation(absl::StrFormat(
        "munmap of %p (length %u), which is not a live device mapping", addr,
        length));
    error = EINVAL;
  } else if (it->second.length != length) {
    AddViolation(absl::StrFormat(
        "munmap of %p with length %u; the mapping is %u bytes long", addr,
        length, it->second.length));
    error = EINVAL;
  } else if (TakeInjection(munmap_injection_, &result)) {
    error = errno;
  } else {
    result = ::munmap(addr, length);
    // The record goes only when the kernel has really removed the mapping; after a failure it
    // stays live and can be unmapped again.
    if (result == 0) {
      mappings_.erase(it);
    } else {
      error = errno;
    }
  }
  call.result = result;
  call.error = result == 0 ? 0 : error;
  AppendCall(std::move(call));
  if (result != 0) errno = error;
  return result;
}

}  // namespace qel_sim
