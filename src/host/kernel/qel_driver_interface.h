// What the library relies on of the QEL kernel driver: the device node, the
// request codes and their argument layouts, the memory regions and the sysfs
// nodes. Codes follow the Linux ioctl encoding (direction bits 30-31, size
// bits 16-29, type 0xEE bits 8-15, number bits 0-7) and are compared as
// unsigned 32-bit values.
#ifndef HOST_KERNEL_QEL_DRIVER_INTERFACE_H_
#define HOST_KERNEL_QEL_DRIVER_INTERFACE_H_

#include <cstddef>
#include <cstdint>

namespace hardware::vorels::qel::kerneldriver {

inline constexpr char kQelDevicePath[] = "/dev/qel";

// Request codes.
inline constexpr uint32_t kQelGetSpecs = 0x8010EE05u;
inline constexpr uint32_t kQelRegisterTelemetryEventfd = 0x4008EE0Fu;
inline constexpr uint32_t kQelUnregisterTelemetryEventfd = 0x4008EE10u;
inline constexpr uint32_t kQelReadGlobalCounter = 0x8008EE11u;
inline constexpr uint32_t kQelReleaseWakeLock = 0x4004EE13u;
inline constexpr uint32_t kQelAcquireWakeLock = 0x4014EE19u;
inline constexpr uint32_t kQelGetDriverVersion = 0x8044EE1Au;
inline constexpr uint32_t kQelRegisterMcuTelemetryEventfd = 0x4008EE1Cu;
inline constexpr uint32_t kQelUnregisterMcuTelemetryEventfd = 0x4008EE1Du;
// Takes a plain integer argument (kDeregisterLogEventFd or
// kDeregisterTraceEventFd), not a pointer.
inline constexpr uint32_t kDeregisterEventFd = 0x4004ED0Fu;
inline constexpr unsigned long kDeregisterLogEventFd = 0x1000;
inline constexpr unsigned long kDeregisterTraceEventFd = 0x1001;

// Fields of a request code.
constexpr uint32_t IoctlDirection(uint32_t code) { return code >> 30; }
constexpr uint32_t IoctlSize(uint32_t code) { return (code >> 16) & 0x3FFFu; }
constexpr uint32_t IoctlType(uint32_t code) { return (code >> 8) & 0xFFu; }
constexpr uint32_t IoctlNumber(uint32_t code) { return code & 0xFFu; }
inline constexpr uint32_t kIoctlDirectionWrite = 1;  // driver reads the arg
inline constexpr uint32_t kIoctlDirectionRead = 2;   // driver fills the arg

// QEL_GET_SPECS: 16 bytes. Byte 1 bit 0 a capability flag, bytes 4 and 5 two
// settings, bytes 2 and 3 the non-secure and secure core telemetry buffer
// sizes in units of kTelemetryBufferUnit.
struct QelSpecs {
  uint8_t bytes[16];
};
static_assert(sizeof(QelSpecs) == 16);
inline constexpr size_t kSpecsCapabilityByte = 1;
inline constexpr size_t kSpecsNonSecureSizeByte = 2;
inline constexpr size_t kSpecsSecureSizeByte = 3;
inline constexpr size_t kSpecsSettingByte0 = 4;
inline constexpr size_t kSpecsSettingByte1 = 5;
inline constexpr uint32_t kTelemetryBufferUnit = 0x30000;

// QEL_GET_DRIVER_VERSION: 68 bytes; only the first four are meaningful.
struct QelDriverVersion {
  uint16_t major;
  uint16_t minor;
  uint8_t reserved[64];
};
static_assert(sizeof(QelDriverVersion) == 68);
static_assert(offsetof(QelDriverVersion, major) == 0);
static_assert(offsetof(QelDriverVersion, minor) == 2);

// QEL_ACQUIRE_WAKE_LOCK: five unsigned 32-bit values, sent as 1, 1, 1, 0, 2.
struct QelAcquireWakeLock {
  uint32_t values[5];
};
static_assert(sizeof(QelAcquireWakeLock) == 20);
inline constexpr QelAcquireWakeLock kBlockWakeLock = {{1, 1, 1, 0, 2}};

// QEL_RELEASE_WAKE_LOCK: unsigned 32-bit, sent as 1.
inline constexpr uint32_t kReleaseWakeLockValue = 1;

// The argument of the four event-descriptor requests.
struct EventfdRegistration {
  uint32_t event_fd;
  uint8_t type;
  uint8_t padding[3];  // sent as zero
};
static_assert(sizeof(EventfdRegistration) == 8);
static_assert(offsetof(EventfdRegistration, event_fd) == 0);
static_assert(offsetof(EventfdRegistration, type) == 4);
static_assert(offsetof(EventfdRegistration, padding) == 5);
inline constexpr uint8_t kEventTypeCoreOrMcuLog = 0;
inline constexpr uint8_t kEventTypeMcuTrace = 1;

// Memory regions: mmap offsets of the device descriptor, mapped read-write
// and shared. As address ranges they overlap; the offset selects the region.
inline constexpr uint64_t kNonSecureTelemetryBufferOffset = 0x50000;
inline constexpr uint64_t kSecureTelemetryBufferOffset = 0x70000;
inline constexpr uint64_t kMcuLogRingOffset = 0x30000;
inline constexpr size_t kMcuLogRingLength = 0x10000;  // mapped locked
inline constexpr uint64_t kMcuTraceRingOffset = 0x40000;
inline constexpr size_t kMcuTraceRingLength = 0x40000;

// Sysfs nodes read for the daily metrics report.
inline constexpr char kSysfsDevicePrefix[] = "/sys/class/qel/qel/device/";
inline constexpr char kSysfsPreemptCount[] =
    "/sys/class/qel/qel/device/preempt_count";
inline constexpr char kSysfsContextSwitchCount[] =
    "/sys/class/qel/qel/device/context_switch_count";
inline constexpr char kSysfsDspUsage0[] =
    "/sys/class/qel/qel/device/dsp_usage_0";
inline constexpr char kSysfsDspUsage1[] =
    "/sys/class/qel/qel/device/dsp_usage_1";
inline constexpr char kSysfsDspUsage2[] =
    "/sys/class/qel/qel/device/dsp_usage_2";

}  // namespace hardware::vorels::qel::kerneldriver

#endif  // HOST_KERNEL_QEL_DRIVER_INTERFACE_H_
