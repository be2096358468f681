#include "utils/log_trace_client/qel_log_trace_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "platform/qel_driver/telemetry_slice_writer.h"
#include "testing/log_capture.h"
#include "testing/wait.h"
#include "util/status/status.h"
#include "utils/log_trace_client/qel_device_host_clock_handler.h"
#include "utils/log_trace_client/qel_log_trace_kernel_interface.h"

namespace hardware::vorels::qel::utils {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr absl::Duration kDay = absl::Milliseconds(86400000);
constexpr absl::Duration kDeadline = absl::Seconds(30);
constexpr uint64_t kHostOffsetNs = 1000000;
constexpr uint32_t kBufferSize = 0x30000;  // three 0x10000-byte slices
constexpr uint32_t kSliceSize = kBufferSize / 3;
constexpr uint32_t kDataSize = kSliceSize - 64;

// A mapped telemetry buffer written the way the firmware writes it: packets
// placed at write_index with the header and the payload each wrapping to the
// start of the data area on their own.
class FirmwareBuffer {
 public:
  FirmwareBuffer() {
    base_ =
        static_cast<uint8_t*>(mmap(nullptr, kBufferSize, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
  }
  ~FirmwareBuffer() { munmap(base_, kBufferSize); }

  uint8_t* base() const { return base_; }
  void Reset() { std::memset(base_, 0, kBufferSize); }

  void Write(int slice, uint8_t type, uint64_t arg_a, uint64_t arg_b,
             const std::string& payload, uint16_t magic = 0xABCD) {
    uint8_t* s = base_ + slice * kSliceSize;
    uint8_t* data = s + 64;
    uint32_t at = WriteIndex(slice);
    if (at + 20 > kDataSize) at = 0;
    uint8_t header[20];
    const uint8_t length = static_cast<uint8_t>(payload.size());
    std::memcpy(header, &magic, 2);
    header[2] = type;
    header[3] = length;
    std::memcpy(header + 4, &arg_a, 8);
    std::memcpy(header + 12, &arg_b, 8);
    std::memcpy(data + at, header, 20);
    at += 20;
    if (length > 0) {
      if (at + length > kDataSize) at = 0;
      std::memcpy(data + at, payload.data(), length);
      at += length;
    }
    __atomic_store_n(reinterpret_cast<uint32_t*>(s + 4), at, __ATOMIC_RELEASE);
  }

  uint32_t WriteIndex(int slice) const {
    return __atomic_load_n(
        reinterpret_cast<uint32_t*>(base_ + slice * kSliceSize + 4),
        __ATOMIC_ACQUIRE);
  }
  uint32_t ReadIndex(int slice) const {
    return __atomic_load_n(
        reinterpret_cast<uint32_t*>(base_ + slice * kSliceSize + 8),
        __ATOMIC_ACQUIRE);
  }

 private:
  uint8_t* base_;
};

std::string CounterBlock(
    const std::vector<std::tuple<uint8_t, uint8_t, uint16_t, uint32_t>>& rs) {
  std::string out;
  for (const auto& [id, sub0, sub1, value] : rs) {
    char record[8];
    record[0] = static_cast<char>(id);
    record[1] = static_cast<char>(sub0);
    std::memcpy(record + 2, &sub1, 2);
    std::memcpy(record + 4, &value, 4);
    out.append(record, 8);
  }
  return out;
}

// Device ticks are nanoseconds since the clock's first snapshot; host time is
// kHostOffsetNs later. Waits follow a script of outcomes; past its end a wait
// blocks on a real event descriptor and the reader's wake descriptor until
// Signal or Notify writes the one, or the reader the other. Ticks in
// `failing_ticks` fail to convert.
class FakeKernelInterface : public QelKernelInterface {
 public:
  struct Record {
    std::vector<absl::Duration> waits;
    int inits = 0;
    int deinits = 0;
    int notifies = 0;
    int blocked = 0;  // waits that ran past the script
  };

  // Init, Deinit and Notify are appended to `journal`, which outlives the
  // fake.
  FakeKernelInterface(TelemetryBuffers buffers,
                      std::deque<absl::StatusCode> script,
                      std::shared_ptr<std::vector<std::string>> journal)
      : buffers_(buffers),
        script_(std::move(script)),
        journal_(std::move(journal)) {
    event_fd_ = eventfd(0, EFD_CLOEXEC);
    EXPECT_GE(event_fd_, 0);
  }
  ~FakeKernelInterface() override {
    close(event_fd_);
    for (int fd : lost_) {
      if (fd >= 0) close(fd);
    }
  }

  void FailInit(absl::Status status) { init_status_ = std::move(status); }
  void FailAddWakeDescriptor(absl::Status status) {
    add_wake_status_ = std::move(status);
  }
  // Notify fails without waking the wait.
  void FailNotify() {
    absl::MutexLock lock(&mu_);
    fail_notify_ = true;
  }
  // A blocked wait returns only once Notify has been called, whatever else
  // writes the event descriptor meanwhile.
  void HoldWaitsUntilNotify() {
    absl::MutexLock lock(&mu_);
    hold_until_notify_ = true;
  }
  // The event descriptor is gone: writes to it fail and a wait never sees
  // it readable, until RescueLostWait. Before the first wait.
  void LoseEventDescriptor() {
    ASSERT_EQ(pipe(lost_), 0);
    ASSERT_EQ(dup2(lost_[0], event_fd_), event_fd_);
  }
  // Ends a wait on a lost descriptor.
  void RescueLostWait() {
    const uint64_t one = 1;
    EXPECT_EQ(write(lost_[1], &one, sizeof(one)), 8);
  }
  void FailTick(uint64_t tick) {
    absl::MutexLock lock(&mu_);
    failing_ticks_.insert(tick);
  }

  absl::StatusOr<TelemetryBuffers> Init() override {
    absl::MutexLock lock(&mu_);
    ++record_.inits;
    journal_->push_back("Init");
    if (!init_status_.ok()) return init_status_;
    return buffers_;
  }
  absl::Status Deinit() override {
    absl::MutexLock lock(&mu_);
    ++record_.deinits;
    journal_->push_back("Deinit");
    return absl::OkStatus();
  }
  absl::Status WaitForEvent(absl::Duration timeout) override {
    {
      absl::MutexLock lock(&mu_);
      record_.waits.push_back(timeout);
      if (!script_.empty()) {
        absl::StatusCode code = script_.front();
        script_.pop_front();
        if (code == absl::StatusCode::kOk) return absl::OkStatus();
        return util::MakeLocatedStatus(code, "scripted", QEL_HERE);
      }
      ++record_.blocked;
    }
    for (;;) {
      pollfd p[2] = {{event_fd_, POLLIN, 0}, {wake_fd_.load(), POLLIN, 0}};
      while (poll(p, 2, -1) < 0) {
      }
      for (const pollfd& fired : p) {
        if ((fired.revents & POLLIN) == 0) continue;
        uint64_t counter;
        EXPECT_EQ(read(fired.fd, &counter, sizeof(counter)), 8);
      }
      absl::MutexLock lock(&mu_);
      if (!hold_until_notify_ || record_.notifies > 0) break;
    }
    return absl::OkStatus();
  }
  absl::StatusOr<uint64_t> DeviceTickToHostNs(uint64_t tick) override {
    absl::MutexLock lock(&mu_);
    if (failing_ticks_.count(tick) > 0) {
      return util::InternalError("clock lost", QEL_HERE);
    }
    return tick + kHostOffsetNs;
  }
  absl::StatusOr<absl::Duration> DeviceTickToDuration(uint64_t tick) override {
    absl::MutexLock lock(&mu_);
    if (failing_ticks_.count(tick) > 0) {
      return util::InternalError("clock lost", QEL_HERE);
    }
    return absl::Nanoseconds(tick);
  }
  absl::Status Notify() override {
    {
      absl::MutexLock lock(&mu_);
      journal_->push_back("Notify");
      if (fail_notify_) return util::InternalError("no wake-up", QEL_HERE);
      ++record_.notifies;
    }
    Signal();
    return absl::OkStatus();
  }
  absl::Status AddWakeDescriptor(int wake_fd) override {
    if (!add_wake_status_.ok()) return add_wake_status_;
    wake_fd_.store(wake_fd);
    return absl::OkStatus();
  }
  int event_fd() const { return event_fd_; }

  // Makes the blocked (or the next) wait past the script return OK.
  void Signal() {
    const uint64_t one = 1;
    EXPECT_EQ(write(event_fd_, &one, sizeof(one)), 8);
  }
  // Waits until Notify has been called.
  bool AwaitNotified() {
    absl::MutexLock lock(&mu_);
    auto notified = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu_) {
      return record_.notifies > 0;
    };
    return mu_.AwaitWithTimeout(absl::Condition(&notified), kDeadline);
  }
  // Waits until `count` waits have run past the script.
  bool AwaitBlocked(int count) {
    absl::MutexLock lock(&mu_);
    auto reached = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu_) {
      return record_.blocked >= count;
    };
    return mu_.AwaitWithTimeout(absl::Condition(&reached), kDeadline);
  }
  Record record() const {
    absl::MutexLock lock(&mu_);
    return record_;
  }

 private:
  const TelemetryBuffers buffers_;
  absl::Status init_status_;
  absl::Status add_wake_status_;
  int event_fd_;
  std::atomic<int> wake_fd_{-1};
  int lost_[2] = {-1, -1};
  bool fail_notify_ ABSL_GUARDED_BY(mu_) = false;
  bool hold_until_notify_ ABSL_GUARDED_BY(mu_) = false;
  mutable absl::Mutex mu_;
  std::deque<absl::StatusCode> script_ ABSL_GUARDED_BY(mu_);
  std::set<uint64_t> failing_ticks_ ABSL_GUARDED_BY(mu_);
  Record record_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<std::vector<std::string>> journal_ ABSL_GUARDED_BY(mu_);
};

class RecordingLogOutput : public LogOutput {
 public:
  explicit RecordingLogOutput(std::vector<std::string>* lines)
      : lines_(lines) {}
  void Log(const char* message, size_t length, uint32_t severity) override {
    EXPECT_EQ(std::strlen(message), length);
    lines_->push_back(
        absl::StrCat(severity, "|", std::string(message, length)));
  }

 private:
  std::vector<std::string>* lines_;
};

class RecordingTracer : public QelPerfettoTracerInterface {
 public:
  explicit RecordingTracer(std::vector<std::string>* events)
      : events_(events) {}
  void Init(absl::string_view name, absl::string_view data_source) override {
    events_->push_back(absl::StrCat("init ", name, "|", data_source));
  }
  void EmitTrace(int64_t process_key, int64_t virtual_device_id, int8_t core,
                 absl::string_view name, uint64_t start,
                 uint64_t end) override {
    events_->push_back(absl::StrCat("slice ", process_key, " ",
                                    virtual_device_id, " ", core, " ", name,
                                    " ", start, "-", end));
  }
  void EmitCounter(int64_t process_key, int8_t core, absl::string_view name,
                   uint64_t value, uint64_t time) override {
    events_->push_back(absl::StrCat("counter ", process_key, " ", core, " ",
                                    name, "=", value, " @", time));
  }
  void EmitFlowBegin(int64_t process_key, int64_t virtual_device_id,
                     int8_t core, absl::string_view name, uint64_t flow_id,
                     uint64_t time) override {
    events_->push_back(absl::StrCat("flow_begin ", process_key, " ",
                                    virtual_device_id, " ", core, " ", name,
                                    " #", absl::Hex(flow_id), " @", time));
  }
  void EmitFlowEnd(int64_t process_key, int64_t virtual_device_id, int8_t core,
                   absl::string_view name, uint64_t flow_id,
                   uint64_t time) override {
    events_->push_back(absl::StrCat("flow_end ", process_key, " ",
                                    virtual_device_id, " ", core, " ", name,
                                    " #", absl::Hex(flow_id), " @", time));
  }
  void Flush() override { events_->push_back("flush"); }

 private:
  std::vector<std::string>* events_;
};

// Counts passes; only the reader thread calls ProcessBuffers, and the tests
// destroy the reader only while its thread waits, so no pass can run once the
// derived part is gone.
class CountingReader : public QelLogTraceReader {
 public:
  using QelLogTraceReader::QelLogTraceReader;
  bool ProcessBuffers() override {
    passes_.fetch_add(1);
    return QelLogTraceReader::ProcessBuffers();
  }
  int passes() const { return passes_.load(); }

 private:
  std::atomic<int> passes_{0};
};

std::vector<std::string> ErrorTexts(const qel_testing::ScopedLogCapture& c) {
  std::vector<std::string> texts;
  for (const auto& e : c.entries()) {
    if (e.severity == absl::LogSeverity::kError) texts.push_back(e.text);
  }
  return texts;
}

class PollPeriodProperty {
 public:
  explicit PollPeriodProperty(const char* value) {
    __system_property_set("vendor.qel.telemetry_poll_frequency", value);
  }
  ~PollPeriodProperty() {
    __system_property_set("vendor.qel.telemetry_poll_frequency", "");
  }
};

// A started reader over one or two in-memory buffers. The trace events and
// log lines are written by the reader thread and read by the test only while
// that thread is blocked in a wait (AwaitBlocked gives the ordering).
class ReaderTest : public ::testing::Test {
 protected:
  // A kernel interface over the buffers asked for; kernel_ points to it.
  std::unique_ptr<FakeKernelInterface> MakeKernel(
      bool secure = false, std::deque<absl::StatusCode> script = {},
      bool null_non_secure = false) {
    TelemetryBuffers buffers{};
    if (!null_non_secure) {
      buffers.non_secure_buffer = non_secure_.base();
      buffers.non_secure_size = kBufferSize;
    }
    if (secure) {
      buffers.secure_buffer = secure_.base();
      buffers.secure_size = kBufferSize;
    }
    auto kernel = std::make_unique<FakeKernelInterface>(
        buffers, std::move(script), journal_);
    kernel_ = kernel.get();
    return kernel;
  }
  void Build(bool with_log, bool with_tracer, bool secure = false,
             std::deque<absl::StatusCode> script = {},
             bool null_non_secure = false) {
    auto kernel = MakeKernel(secure, std::move(script), null_non_secure);
    reader_ = std::make_unique<CountingReader>(
        std::move(kernel),
        with_log ? std::make_unique<RecordingLogOutput>(&lines_) : nullptr,
        with_tracer ? std::make_unique<RecordingTracer>(&events_) : nullptr);
  }
  void StartAndIdle() {
    ASSERT_TRUE(reader_->Start().ok());
    ASSERT_TRUE(kernel_->AwaitBlocked(1));
    events_.clear();  // the tracer's init
  }
  // Wakes the reader for one burst and waits until it polls again.
  void Burst() {
    int blocked = kernel_->record().blocked;
    kernel_->Signal();
    ASSERT_TRUE(kernel_->AwaitBlocked(blocked + 1));
  }

  // Requests a drain of a packet written now and waits until the reader
  // thread has done it and polls again.
  void DrainOnePacket() {
    const int blocked = kernel_->record().blocked;
    non_secure_.Write(1, 1, 0, 1000, "pending");
    reader_->RequestDrain();
    ASSERT_TRUE(kernel_->AwaitBlocked(blocked + 1));
    EXPECT_EQ(lines_.size(), 1u);
    EXPECT_EQ(
        capture_.EntriesContaining("Successfully flushed the buffers").size(),
        1u);
  }

  bool WaitForErrors(size_t count) {
    return qel_testing::WaitFor(
        [&] { return ErrorTexts(capture_).size() >= count; }, kDeadline);
  }

  qel_testing::ScopedLogCapture capture_;
  FirmwareBuffer non_secure_;
  FirmwareBuffer secure_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
  std::shared_ptr<std::vector<std::string>> journal_ =
      std::make_shared<std::vector<std::string>>();
  FakeKernelInterface* kernel_ = nullptr;
  std::unique_ptr<CountingReader> reader_;
};

TEST_F(ReaderTest, LogLineBeforeAnyContext) {
  Build(/*with_log=*/true, /*with_tracer=*/true);
  StartAndIdle();
  non_secure_.Write(0, 1, 0xAAAAAAAA00000002ull, 123000, "hello");
  Burst();
  EXPECT_THAT(
      lines_,
      ElementsAre(
          "2|[0.000123s] 0:65535:65535:4294967295:[Unspecified,],hello "));
}

// The seconds read as "%.6f" prints them from a double, whatever the
// duration: exact halves of a microsecond, past 2^20 s, past int64.
TEST_F(ReaderTest, LogTimesPrintAsTheirDoubleSecondsDo) {
  const uint64_t kTicks[] = {0,
                             499,
                             500,
                             501,
                             2500,
                             999999499,
                             999999500,
                             999999501,
                             1000000500,
                             1234567890123,
                             (uint64_t{1} << 20) * 1000000000 - 1,
                             (uint64_t{1} << 20) * 1000000000,
                             (uint64_t{1} << 20) * 1000000000 + 500,
                             uint64_t{1} << 62,
                             (uint64_t{1} << 63) + 1,
                             ~uint64_t{0}};
  Build(/*with_log=*/true, /*with_tracer=*/false);
  StartAndIdle();
  std::vector<std::string> expected;
  for (uint64_t tick : kTicks) {
    non_secure_.Write(0, 1, 3, tick, "t");
    expected.push_back(
        absl::StrFormat("3|[%.6fs] 0:65535:65535:4294967295:[Unspecified,],t ",
                        absl::ToDoubleSeconds(absl::Nanoseconds(tick))));
  }
  Burst();
  EXPECT_THAT(lines_, ElementsAreArray(expected));
  EXPECT_EQ(lines_[3],
            "3|[0.000001s] 0:65535:65535:4294967295:[Unspecified,],t ");
}

struct Packet {
  int slice;
  uint8_t type;
  uint64_t arg_a;
  uint64_t arg_b;
  std::string payload;
};

TEST_F(ReaderTest, EveryPacketTypeReachesItsSink) {
  // process key 7, virtual device 2, low word 0x1234
  constexpr uint64_t kCtx = 0x0007000200001234ull;
  const std::string type2(WorkloadTypeName(2));
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<std::string> lines;
    std::vector<std::string> events;
  };
  const Case kCases[] = {
      {"context then log",
       {{1, 3, kCtx, 0, "camera"}, {1, 1, 3, 2500000, "x=1"}},
       {"3|[0.002500s] 1:7:2:4660:[" + type2 + ",camera],x=1 "},
       {}},
      {"empty context name",
       {{2, 3, kCtx, 0, ""}, {2, 1, 0xFFFFFFFF, 0, ""}},
       {"4294967295|[0.000000s] 2:7:2:4660:[" + type2 +
        ",no_active_workload], "},
       {}},
      {"context is per buffer",
       {{0, 3, kCtx, 0, "a"}, {1, 1, 1, 1000, "b"}},
       {"1|[0.000001s] 1:65535:65535:4294967295:[Unspecified,],b "},
       {}},
      {"slice",
       {{0, 3, kCtx, 0, "w"}, {0, 2, 100, 250, "op"}},
       {},
       {"slice 7 2 0 op 1000100-1000250"}},
      {"slice before any context",
       {{1, 2, 5, 6, "op"}},
       {},
       {"slice 65535 65535 1 op 1000005-1000006"}},
      {"counter",
       {{0, 3, kCtx, 0, "w"}, {0, 4, 40, 0xFFFFFFFFFFull, "temp"}},
       {},
       {"counter 7 0 temp=1099511627775 @1000040"}},
      {"counter block skips empty slots",
       {{2, 5, 9, 0,
         CounterBlock({{1, 2, 300, 10},
                       {0xFF, 0, 0, 11},
                       {3, 4, 5, 0xFFFFFFFF},
                       {0xFF, 1, 1, 1},
                       {0xFF, 1, 1, 1},
                       {0xFF, 1, 1, 1},
                       {0xFF, 1, 1, 1},
                       {8, 0, 65535, 0}})}},
       {},
       {"counter 65535 2 Counter 1 - 2:300=10 @1000009",
        "counter 65535 2 Counter 3 - 4:5=4294967295 @1000009",
        "counter 65535 2 Counter 8 - 0:65535=0 @1000009"}},
      {"counter block of three records",
       {{0, 5, 9, 0, CounterBlock({{1, 0, 0, 1}, {2, 0, 0, 2}, {3, 0, 0, 3}})}},
       {},
       {"counter 65535 0 Counter 1 - 0:0=1 @1000009",
        "counter 65535 0 Counter 2 - 0:0=2 @1000009",
        "counter 65535 0 Counter 3 - 0:0=3 @1000009"}},
      {"counter block drops a partial record",
       {{0, 5, 9, 0,
         CounterBlock({{1, 0, 0, 1}, {2, 0, 0, 2}}) + std::string(7, '\1')}},
       {},
       {"counter 65535 0 Counter 1 - 0:0=1 @1000009",
        "counter 65535 0 Counter 2 - 0:0=2 @1000009"}},
      {"counter block reads at most eight records",
       {{0, 5, 9, 0,
         CounterBlock({{1, 0, 0, 1},
                       {0xFF, 0, 0, 0},
                       {0xFF, 0, 0, 0},
                       {0xFF, 0, 0, 0},
                       {0xFF, 0, 0, 0},
                       {0xFF, 0, 0, 0},
                       {0xFF, 0, 0, 0},
                       {0xFF, 0, 0, 0},
                       {9, 0, 0, 9}})}},
       {},
       {"counter 65535 0 Counter 1 - 0:0=1 @1000009"}},
      {"counter block of empty slots",
       {{0, 5, 9, 0, CounterBlock({{0xFF, 1, 2, 3}, {0xFF, 4, 5, 6}})}},
       {},
       {}},
      {"flow kinds",
       {{1, 3, kCtx, 0, "w"},
        {1, 6, 20, 0, "f"},
        {1, 6, 21, 0xABCDEF01ull, "f"},
        {1, 6, 22, 2, "none"},
        {1, 6, 23, 0x100, "f"}},
       {},
       {"flow_begin 7 2 1 f #7000200001234 @1000020",
        "flow_end 7 2 1 f #7000200001234 @1000021",
        "flow_begin 7 2 1 f #7000200001234 @1000023"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reader_.reset();
    lines_.clear();
    events_.clear();
    Build(true, true);
    StartAndIdle();
    for (const Packet& p : c.packets) {
      non_secure_.Write(p.slice, p.type, p.arg_a, p.arg_b, p.payload);
    }
    Burst();
    EXPECT_THAT(lines_, ElementsAreArray(c.lines));
    EXPECT_THAT(events_, ElementsAreArray(c.events));
    for (int s = 0; s < 3; ++s) {
      EXPECT_EQ(non_secure_.ReadIndex(s), non_secure_.WriteIndex(s));
    }
    EXPECT_THAT(ErrorTexts(capture_), IsEmpty());
  }
}

TEST_F(ReaderTest, AbsentSinksConsumeTheirPackets) {
  Build(/*with_log=*/false, /*with_tracer=*/false);
  StartAndIdle();
  non_secure_.Write(0, 1, 0, 1, "line");
  non_secure_.Write(0, 2, 1, 2, "slice");
  non_secure_.Write(1, 4, 1, 2, "counter");
  non_secure_.Write(1, 5, 1, 0, CounterBlock({{1, 2, 3, 4}}));
  non_secure_.Write(2, 6, 1, 0, "flow");
  non_secure_.Write(2, 3, 5, 0, "w");
  kernel_->FailTick(1);  // a sink that is absent converts nothing
  Burst();
  EXPECT_THAT(lines_, IsEmpty());
  EXPECT_THAT(events_, IsEmpty());
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(non_secure_.ReadIndex(s), non_secure_.WriteIndex(s));
  }
  EXPECT_THAT(ErrorTexts(capture_), IsEmpty());
  EXPECT_TRUE(reader_->IsRunning());
}

TEST_F(ReaderTest, SecureBufferAddsCoresThreeToFive) {
  Build(true, true, /*secure=*/true);
  StartAndIdle();
  secure_.Write(0, 2, 1, 2, "s");
  secure_.Write(2, 1, 3, 4000, "t");
  non_secure_.Write(2, 4, 5, 6, "c");
  Burst();
  EXPECT_THAT(
      lines_,
      ElementsAre("3|[0.000004s] 5:65535:65535:4294967295:[Unspecified,],t "));
  EXPECT_THAT(events_, ElementsAre("counter 65535 2 c=6 @1000005",
                                   "slice 65535 65535 3 s 1000001-1000002"));
  EXPECT_TRUE(capture_.EntriesContaining("Secure telemetry").empty());
}

TEST_F(ReaderTest, WithoutSecureBufferWarnsAndKeepsThreeBuffers) {
  Build(true, true);
  ASSERT_TRUE(reader_->Start().ok());
  ASSERT_TRUE(kernel_->AwaitBlocked(1));
  auto warnings = capture_.EntriesContaining(
      "Secure telemetry is not supported by the qel kernel driver. Please "
      "ignore if working on Z31 device.");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, absl::LogSeverity::kWarning);
  EXPECT_THAT(events_, ElementsAre("init Tiravo Firmware|tiravo.firmware"));
}

TEST_F(ReaderTest, ConversionFailureDropsThePacketAndEndsTheReader) {
  constexpr uint64_t kBad = 666;
  struct Case {
    Packet packet;
    std::string error;
  };
  const Case kCases[] = {
      {{0, 1, 0, kBad, "log"}, "clock lost"},
      {{0, 2, kBad, 1, "s"},
       "Unable to convert start_time device_tick to host tick, error "
       "status:INTERNAL: clock lost"},
      {{0, 2, 1, kBad, "s"},
       "Unable to convert end_time device_tick to host ticks, "
       "error_status:INTERNAL: clock lost"},
      {{0, 4, kBad, 1, "c"},
       "Unable to convert timestamp device_tick to host tick, error "
       "status:INTERNAL: clock lost"},
      {{0, 5, kBad, 0, CounterBlock({{1, 1, 1, 1}})},
       "Unable to convert timestamp device_tick to host tick, error status: "
       "INTERNAL: clock lost"},
      {{0, 6, kBad, 0, "f"},
       "Unable to convert timestamp device_tick to host tick, error status: "
       "INTERNAL: clock lost"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    reader_.reset();
    capture_.Clear();
    lines_.clear();
    events_.clear();
    non_secure_.Reset();
    Build(true, true);
    kernel_->FailTick(kBad);
    StartAndIdle();
    const Packet& p = c.packet;
    non_secure_.Write(p.slice, p.type, p.arg_a, p.arg_b, p.payload);
    non_secure_.Write(0, 1, 0, 1, "after");
    non_secure_.Write(1, 1, 0, 1, "other buffer");
    kernel_->Signal();
    ASSERT_TRUE(WaitForErrors(2));
    std::vector<std::string> errors = ErrorTexts(capture_);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors[0], HasSubstr(c.error));
    EXPECT_EQ(errors[1],
              " Error encountered by QelLogTraceReader. All future reads will "
              "be abandoned. Please restart the qel_logging service for QEL "
              "logs/traces.");
    EXPECT_THAT(lines_, IsEmpty());
    EXPECT_THAT(events_, IsEmpty());
    EXPECT_EQ(reader_->passes(), 1);
  }
}

TEST_F(ReaderTest, UnknownTypesCountAcrossPassesUntilTheThreshold) {
  const std::string kUnknown =
      "Unknown qel packet type read, the telemetry buffersmay have been "
      "corrupted.";
  Build(true, true);
  StartAndIdle();
  for (int n = 0; n < 5; ++n) non_secure_.Write(0, 7 + n, 0, 0, "?");
  non_secure_.Write(0, 1, 0, 1000, "still read");
  Burst();
  for (int n = 0; n < 3; ++n) non_secure_.Write(1, 255, 0, 0, "");
  Burst();
  EXPECT_EQ(ErrorTexts(capture_), std::vector<std::string>(8, kUnknown));
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(reader_->IsRunning());

  non_secure_.Write(2, 200, 0, 0, "ninth");
  non_secure_.Write(2, 1, 0, 1000, "never read");
  kernel_->Signal();
  ASSERT_TRUE(WaitForErrors(11));
  std::vector<std::string> errors = ErrorTexts(capture_);
  EXPECT_EQ(errors[8], kUnknown);
  EXPECT_EQ(errors[9],
            "Threshold for invalid qel telemetry packetsreached. Stopping the "
            "telemetry reader to avoid corrupted telemetry buffers from "
            "spewing logs &/thrashing service.");
  EXPECT_THAT(errors[10], HasSubstr(" Error encountered by QelLogTraceReader"));
  EXPECT_FALSE(reader_->IsRunning());
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(ReaderTest, BadMagicAndTypeZeroEndTheBufferForThePass) {
  Build(true, true);
  StartAndIdle();
  non_secure_.Write(0, 1, 0, 1000, "first");
  non_secure_.Write(0, 1, 0, 1000, "bad", /*magic=*/0xABCE);
  non_secure_.Write(0, 1, 0, 1000, "lost");
  non_secure_.Write(1, 0, 0, 1000, "type zero");
  non_secure_.Write(2, 1, 0, 1000, "third");
  Burst();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[0], HasSubstr("first"));
  EXPECT_THAT(lines_[1], HasSubstr("third"));
  EXPECT_EQ(non_secure_.ReadIndex(0), 0u);
  EXPECT_EQ(non_secure_.ReadIndex(1), 0u);
  EXPECT_THAT(ErrorTexts(capture_), IsEmpty());
}

std::deque<absl::StatusCode> Script(
    std::vector<std::pair<absl::StatusCode, int>> runs) {
  std::deque<absl::StatusCode> script;
  for (auto [code, count] : runs) script.insert(script.end(), count, code);
  return script;
}

TEST_F(ReaderTest, BurstPollsUntilTwoIdleSecondsThenFlushes) {
  constexpr auto kOk = absl::StatusCode::kOk;
  constexpr auto kTimeout = absl::StatusCode::kDeadlineExceeded;
  struct Case {
    const char* poll_property;
    absl::Duration poll;
    std::vector<std::pair<absl::StatusCode, int>> script;
    int passes;  // each pass is followed by one poll
    int flushes;
    bool blocked_in_long_wait;
  };
  const Case kCases[] = {
      {"", absl::Milliseconds(100), {{kOk, 1}, {kTimeout, 20}}, 20, 1, true},
      {"250", absl::Milliseconds(250), {{kOk, 1}, {kTimeout, 8}}, 8, 1, true},
      {"300", absl::Milliseconds(300), {{kOk, 1}, {kTimeout, 7}}, 7, 1, true},
      {"2000", absl::Seconds(2), {{kOk, 1}, {kTimeout, 1}}, 1, 1, true},
      {"5000", absl::Seconds(5), {{kOk, 1}, {kTimeout, 1}}, 1, 1, true},
      {"",
       absl::Milliseconds(100),
       {{kOk, 1}, {kTimeout, 19}, {kOk, 1}, {kTimeout, 20}},
       40,
       1,
       true},
      {"",
       absl::Milliseconds(100),
       {{kOk, 1}, {kTimeout, 20}, {kOk, 1}, {kTimeout, 20}},
       40,
       2,
       true},
      {"", absl::Milliseconds(100), {{kTimeout, 3}}, 0, 3, true},
      // A zero period never accumulates idle time: no flush, still polling.
      {"0", absl::ZeroDuration(), {{kOk, 1}, {kTimeout, 50}}, 51, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat("poll=", c.poll_property, " passes=", c.passes));
    reader_.reset();
    events_.clear();
    PollPeriodProperty property(c.poll_property);
    Build(true, true, false, Script(c.script));
    ASSERT_TRUE(reader_->Start().ok());
    ASSERT_TRUE(kernel_->AwaitBlocked(1));
    EXPECT_EQ(reader_->passes(), c.passes);
    std::vector<absl::Duration> waits = kernel_->record().waits;
    int polls = 0;
    int long_waits = 0;
    for (absl::Duration w : waits) {
      if (w == kDay) {
        ++long_waits;
      } else {
        EXPECT_EQ(w, c.poll);
        ++polls;
      }
    }
    EXPECT_EQ(polls, c.passes);
    EXPECT_EQ(waits.back() == kDay, c.blocked_in_long_wait);
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "flush"), c.flushes);
  }
}

TEST_F(ReaderTest, WaitFailuresEndTheThread) {
  constexpr auto kOk = absl::StatusCode::kOk;
  constexpr auto kTimeout = absl::StatusCode::kDeadlineExceeded;
  constexpr auto kInternal = absl::StatusCode::kInternal;
  struct Case {
    std::vector<std::pair<absl::StatusCode, int>> script;
    std::string error;
    int passes;
  };
  const Case kCases[] = {
      {{{kInternal, 1}},
       "QelLogTraceReader aborted due to kernel interface error, status: "
       "INTERNAL: scripted",
       0},
      {{{kOk, 1}, {kTimeout, 1}, {kInternal, 1}},
       "Kernel Interface Error, error status: INTERNAL: scripted",
       2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    reader_.reset();
    capture_.Clear();
    Build(true, true, false, Script(c.script));
    ASSERT_TRUE(reader_->Start().ok());
    ASSERT_TRUE(WaitForErrors(1));
    std::vector<std::string> errors = ErrorTexts(capture_);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr(c.error));
    EXPECT_EQ(reader_->passes(), c.passes);
    EXPECT_EQ(kernel_->record().blocked, 0);
  }
}

TEST_F(ReaderTest, DestructionStopsWakesJoinsThenDeinitialises) {
  Build(true, true);
  StartAndIdle();
  reader_.reset();
  EXPECT_THAT(*journal_, ElementsAre("Init", "Notify", "Deinit"));
}

TEST_F(ReaderTest, StartFailures) {
  struct Case {
    const char* name;
    const char* poll_property;
    absl::Status init;
    bool null_non_secure;
    absl::StatusCode code;
    std::string message;
    std::vector<std::string> journal;  // through the reader's destruction
    absl::Status add_wake = absl::OkStatus();
  };
  const Case kCases[] = {
      {"poll period not an integer",
       "abc",
       absl::OkStatus(),
       false,
       absl::StatusCode::kInvalidArgument,
       "Expected integer value for property "
       "vendor.qel.telemetry_poll_frequency, but found \"abc\"",
       {}},
      {"negative poll period",
       "-5",
       absl::OkStatus(),
       false,
       absl::StatusCode::kInvalidArgument,
       "Expected integer value for property "
       "vendor.qel.telemetry_poll_frequency, but found \"-5\"",
       {}},
      {"kernel interface",
       "",
       util::InternalError("no device", QEL_HERE),
       false,
       absl::StatusCode::kInternal,
       "no device",
       {"Init"}},
      // Nothing may stay mapped once the start has failed.
      {"no non-secure buffer",
       "",
       absl::OkStatus(),
       true,
       absl::StatusCode::kInvalidArgument,
       "Non secure buffer pointer & size cannot be null or zero respectively",
       {"Init", "Deinit"}},
      {"wake descriptor refused",
       "",
       absl::OkStatus(),
       false,
       absl::StatusCode::kInternal,
       "epoll full",
       {"Init", "Deinit"},
       util::InternalError("epoll full", QEL_HERE)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PollPeriodProperty property(c.poll_property);
    reader_.reset();
    journal_->clear();
    events_.clear();
    Build(true, true, false, {}, c.null_non_secure);
    kernel_->FailInit(c.init);
    kernel_->FailAddWakeDescriptor(c.add_wake);
    absl::Status status = reader_->Start();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_FALSE(reader_->IsRunning());
    reader_.reset();
    EXPECT_THAT(*journal_, ElementsAreArray(c.journal));
    EXPECT_THAT(events_, IsEmpty());  // neither initialised nor flushed
  }
}

TEST_F(ReaderTest, DrainRequestRunsOnePassOnTheReaderThread) {
  Build(true, true);
  StartAndIdle();
  DrainOnePacket();

  // A plain event is no drain: nothing more is reported.
  non_secure_.Write(1, 1, 0, 1000, "later");
  Burst();
  EXPECT_EQ(lines_.size(), 2u);
  EXPECT_EQ(capture_.EntriesContaining("Successfully flushed").size(), 1u);
}

TEST_F(ReaderTest, FailedDrainIsReported) {
  Build(true, true);
  kernel_->FailTick(9);
  StartAndIdle();
  non_secure_.Write(0, 4, 9, 1, "c");
  reader_->RequestDrain();
  ASSERT_TRUE(WaitForErrors(3));
  std::vector<std::string> errors = ErrorTexts(capture_);
  EXPECT_THAT(errors[0], HasSubstr("Unable to convert timestamp"));
  EXPECT_EQ(errors[1],
            "Error encountered while trying to flush QELLogTraceReader");
  EXPECT_THAT(errors[2], HasSubstr(" Error encountered by QelLogTraceReader"));
}

// Runs `destroy` on a thread of its own; true when it returned within
// `bound`. Otherwise `rescue` must make it return, and the result is false.
bool ReturnsWithin(absl::Duration bound, const std::function<void()>& destroy,
                   const std::function<void()>& rescue) {
  absl::Notification done;
  std::thread destroyer([&] {
    destroy();
    done.Notify();
  });
  const bool in_time = done.WaitForNotificationWithTimeout(bound);
  if (!in_time) rescue();
  destroyer.join();
  return in_time;
}

constexpr absl::Duration kPromptly = absl::Seconds(2);

TEST_F(ReaderTest, WriteIndexOffThePacketChainEndsThePassAndResynchronises) {
  struct Case {
    const char* name;
    uint32_t write_index;
    uint32_t read_index;
    bool firmware_goes_on;
  };
  const Case kCases[] = {
      {"write_index inside the first packet", 1, 0, true},
      // Found by fuzzing one pass: both indices beyond the data area.
      {"indices beyond the data area", 0xFFFFFFFF, 0xFFFEFFFF, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    reader_.reset();
    capture_.Clear();
    lines_.clear();
    non_secure_.Reset();
    Build(true, true);
    StartAndIdle();
    // A ring after one lap: every byte of the data area in valid packets.
    qel_sim::TelemetrySliceWriter firmware(non_secure_.base(), kSliceSize);
    size_t packets = 0;
    while (firmware.Write(qel_sim::LogPacket(2, 1000, "lap"))) ++packets;
    ASSERT_GT(packets, 1000u);
    firmware.SetWriteIndex(c.write_index);
    firmware.SetReadIndex(c.read_index);
    non_secure_.Write(1, 1, 0, 1000, "other slice");

    const int blocked = kernel_->record().blocked;
    kernel_->Signal();
    if (!kernel_->AwaitBlocked(blocked + 1)) {
      ADD_FAILURE() << "the pass does not end";
      while (!kernel_->AwaitBlocked(blocked + 1)) {
        firmware.SetWriteIndex(non_secure_.ReadIndex(0));
      }
    }
    EXPECT_LE(lines_.size(), packets + 1);
    EXPECT_THAT(lines_.back(), HasSubstr("other slice"));
    EXPECT_EQ(non_secure_.ReadIndex(0), c.write_index);
    std::vector<std::string> errors = ErrorTexts(capture_);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], HasSubstr("write_index off the packet chain: "
                                     "resynchronised 1 slice(s)"));

    if (!c.firmware_goes_on) continue;
    // The firmware goes on from its write_index, and so does the reader.
    ASSERT_TRUE(firmware.Write(qel_sim::LogPacket(2, 1000, "after")));
    Burst();
    EXPECT_THAT(lines_.back(), HasSubstr("after"));
    EXPECT_EQ(ErrorTexts(capture_).size(), 1u);
  }
}

// A log sink that takes a millisecond a line.
class SlowLogOutput : public LogOutput {
 public:
  explicit SlowLogOutput(std::atomic<int>* lines) : lines_(lines) {}
  void Log(const char*, size_t, uint32_t) override {
    absl::SleepFor(absl::Milliseconds(1));
    lines_->fetch_add(1);
  }

 private:
  std::atomic<int>* lines_;
};

TEST_F(ReaderTest, ReleaseReturnsPromptlyWhileTheFirmwareKeepsUpWithASlowSink) {
  auto kernel = MakeKernel();
  std::atomic<int> logged{0};
  // Not a CountingReader: it is destroyed while its thread is in a pass, so
  // no override may be torn down under it.
  auto reader = std::make_unique<QelLogTraceReader>(
      std::move(kernel), std::make_unique<SlowLogOutput>(&logged), nullptr);
  ASSERT_TRUE(reader->Start().ok());
  ASSERT_TRUE(kernel_->AwaitBlocked(1));

  // The firmware's own reference to the event, as the driver keeps one: it
  // outlives the reader's.
  const int event = dup(kernel_->event_fd());
  ASSERT_GE(event, 0);
  std::atomic<bool> stop{false};
  std::thread firmware([&] {
    qel_sim::TelemetrySliceWriter writer(non_secure_.base(), kSliceSize);
    // Never pauses while the reader runs; stops by itself in the end.
    const absl::Time end = absl::Now() + kDeadline;
    while (!stop.load() && absl::Now() < end) {
      if (writer.Write(qel_sim::LogPacket(2, 1000, "flood"),
                       absl::Milliseconds(1))) {
        const uint64_t one = 1;
        EXPECT_EQ(write(event, &one, sizeof(one)), 8);
      }
    }
  });
  ASSERT_TRUE(
      qel_testing::WaitFor([&] { return logged.load() >= 20; }, kDeadline));
  EXPECT_TRUE(ReturnsWithin(
      kPromptly, [&] { reader.reset(); }, [&] { stop = true; }));
  stop = true;
  firmware.join();
  close(event);
  EXPECT_THAT(*journal_, ElementsAre("Init", "Notify", "Deinit"));
}

// Neither a failed Notify nor a driver descriptor that is gone holds a
// release; a drain request still reaches the reader thread.
TEST_F(ReaderTest, ReleaseReturnsPromptlyWhenTheWakeUpFails) {
  for (const bool descriptor_gone : {false, true}) {
    SCOPED_TRACE(descriptor_gone ? "descriptor gone" : "Notify fails");
    journal_->clear();
    lines_.clear();
    capture_.Clear();
    Build(true, true);
    kernel_->FailNotify();
    if (descriptor_gone) kernel_->LoseEventDescriptor();
    StartAndIdle();
    DrainOnePacket();
    EXPECT_TRUE(ReturnsWithin(
        kPromptly, [&] { reader_.reset(); },
        [&] {
          if (descriptor_gone) {
            kernel_->RescueLostWait();
          } else {
            kernel_->Signal();
          }
        }));
    EXPECT_THAT(*journal_, ElementsAre("Init", "Notify", "Deinit"));
  }
}

TEST_F(ReaderTest, DrainRequestedAsTheReaderStopsIsDoneByTheDestruction) {
  Build(true, true);
  kernel_->HoldWaitsUntilNotify();
  StartAndIdle();
  non_secure_.Write(1, 1, 0, 1000, "pending");
  // The thread wakes for the destruction's Notify only, so it sees the
  // reader stopped before it sees the request.
  reader_->RequestDrain();
  reader_.reset();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("pending"));
  EXPECT_EQ(
      capture_.EntriesContaining("Successfully flushed the buffers").size(),
      1u);
  EXPECT_THAT(*journal_, ElementsAre("Init", "Notify", "Deinit"));
}

// A log sink whose first line waits for the destruction's Notify, which
// comes after its stop, so the drain in progress is cut short after that
// line. Counts the lines, and those written after a drain was reported a
// success.
class HeldUntilNotifyLogOutput : public LogOutput {
 public:
  struct Counts {
    int lines = 0;
    int after_success = 0;
  };
  HeldUntilNotifyLogOutput(FakeKernelInterface* kernel,
                           const qel_testing::ScopedLogCapture* capture,
                           absl::Notification* entered, Counts* counts)
      : kernel_(kernel),
        capture_(capture),
        entered_(entered),
        counts_(counts) {}
  void Log(const char*, size_t, uint32_t) override {
    if (counts_->lines == 0) {
      entered_->Notify();
      EXPECT_TRUE(kernel_->AwaitNotified());
    }
    ++counts_->lines;
    if (!capture_->EntriesContaining("Successfully flushed").empty()) {
      ++counts_->after_success;
    }
  }

 private:
  FakeKernelInterface* const kernel_;
  const qel_testing::ScopedLogCapture* const capture_;
  absl::Notification* const entered_;
  Counts* const counts_;  // written by the reader thread, read after the join
};

TEST_F(ReaderTest, DrainCutShortByTheReleaseIsFinishedByTheDestruction) {
  auto kernel = MakeKernel();
  absl::Notification entered;
  HeldUntilNotifyLogOutput::Counts counts;
  // Not a CountingReader: it is destroyed while its thread is in a pass.
  auto reader = std::make_unique<QelLogTraceReader>(
      std::move(kernel),
      std::make_unique<HeldUntilNotifyLogOutput>(kernel_, &capture_, &entered,
                                                 &counts),
      nullptr);
  ASSERT_TRUE(reader->Start().ok());
  ASSERT_TRUE(kernel_->AwaitBlocked(1));
  constexpr int kPending = 300;
  for (int i = 0; i < kPending; ++i) {
    non_secure_.Write(i % 3, 1, 0, 1000, absl::StrCat("pending ", i));
  }
  reader->RequestDrain();
  entered.WaitForNotification();
  reader.reset();
  EXPECT_EQ(counts.lines, kPending);
  EXPECT_EQ(counts.after_success, 0);
  EXPECT_EQ(
      capture_.EntriesContaining("Successfully flushed the buffers").size(),
      1u);
  EXPECT_THAT(ErrorTexts(capture_), IsEmpty());
  EXPECT_THAT(*journal_, ElementsAre("Init", "Notify", "Deinit"));
}

TEST_F(ReaderTest, DrainRequestedAfterTheThreadEndedOnAnErrorDoesNothing) {
  Build(true, true, false, {absl::StatusCode::kInternal});
  ASSERT_TRUE(reader_->Start().ok());
  ASSERT_TRUE(WaitForErrors(1));
  non_secure_.Write(1, 1, 0, 1000, "abandoned");
  reader_->RequestDrain();
  reader_.reset();
  EXPECT_THAT(lines_, IsEmpty());
  EXPECT_THAT(capture_.EntriesContaining("flush"), IsEmpty());
}

// Host time frozen at the first snapshot, so the span the clock's first
// conversion waits for never comes: the wait ends only at the wake
// descriptor, or at a deadline far past any release. `on_woken` runs on the
// waiting thread when the wake descriptor ends a wait, before it returns.
class FrozenHostClock : public HostClock {
 public:
  struct Waits {
    absl::Mutex mu;
    int entered ABSL_GUARDED_BY(mu) = 0;
    int woken ABSL_GUARDED_BY(mu) = 0;
    int timed_out ABSL_GUARDED_BY(mu) = 0;

    // Waits until a wait has begun; false at the deadline.
    bool AwaitEntered() {
      absl::MutexLock lock(&mu);
      auto begun = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return entered > 0; };
      return mu.AwaitWithTimeout(absl::Condition(&begun), kDeadline);
    }
  };
  explicit FrozenHostClock(std::shared_ptr<Waits> waits,
                           std::function<void()> on_woken = nullptr)
      : waits_(std::move(waits)), on_woken_(std::move(on_woken)) {}

  int64_t NowNs() override { return int64_t{100} * 1000000000; }
  bool WaitNs(int64_t, int wake_fd) override {
    {
      absl::MutexLock lock(&waits_->mu);
      ++waits_->entered;
    }
    pollfd watched = {wake_fd, POLLIN, 0};
    const bool woken =
        poll(&watched, 1,
             static_cast<int>(absl::ToInt64Milliseconds(kDeadline))) > 0;
    if (woken && on_woken_ != nullptr) on_woken_();
    absl::MutexLock lock(&waits_->mu);
    ++(woken ? waits_->woken : waits_->timed_out);
    return woken;
  }

 private:
  const std::shared_ptr<Waits> waits_;
  const std::function<void()> on_woken_;
};

// The reader over the simulated driver and the real kernel interface, its
// clock frozen; logging into `lines_`, a slice of core 1 to write to.
class ReaderOverTheDriver : public ::testing::Test {
 protected:
  std::unique_ptr<QelLogTraceReader> MakeReader(
      std::function<void()> on_woken = nullptr) {
    return std::make_unique<QelLogTraceReader>(
        std::make_unique<QelLogTraceKernelInterface>(
            std::make_unique<FrozenHostClock>(waits_, std::move(on_woken))),
        std::make_unique<RecordingLogOutput>(&lines_), nullptr);
  }

  qel_testing::ScopedLogCapture capture_;
  qel_sim::SimulatedQelDriver driver_;
  qel_sim::TelemetrySliceWriter slice_ =
      qel_sim::TelemetrySliceWriter::ForSlice(
          driver_, qel_sim::DriverRegion::kNonSecureCore, 1);
  const std::shared_ptr<FrozenHostClock::Waits> waits_ =
      std::make_shared<FrozenHostClock::Waits>();
  // Written by the reader thread, read after the join.
  std::vector<std::string> lines_;
};

// A release while the first packet waits for the clock's first span: the
// wait ends at the release's wake-up, the packet in hand is finished on the
// first snapshot alone, and the release returns, all while host time stands
// still.
TEST_F(ReaderOverTheDriver, AReleaseDoesNotWaitForTheClocksFirstSpan) {
  auto reader = MakeReader();
  ASSERT_TRUE(reader->Start().ok());
  ASSERT_TRUE(slice_.Write(qel_sim::LogPacket(3, 1000, "first")));
  driver_.SignalTelemetry();
  ASSERT_TRUE(waits_->AwaitEntered());
  reader.reset();
  {
    absl::MutexLock lock(&waits_->mu);
    EXPECT_EQ(waits_->entered, 1);
    EXPECT_EQ(waits_->woken, 1);
    EXPECT_EQ(waits_->timed_out, 0);
  }
  EXPECT_THAT(lines_, ElementsAre(HasSubstr("first")));
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

// A drain (SIGINT's) and a release both in the clock's first span, the
// release's Notify lost (consumed here, as when it fails): the drain waits
// for the span with the drain request's wake-up already read, the release
// ends that wait and cuts the drain short after the packet in hand, the
// reader's last wait reads the only wake-up left, the release's, and the
// destruction finishes the drain. None of its conversions may wait.
TEST_F(ReaderOverTheDriver, ADrainTheReleaseCutShortDoesNotWaitForTheClock) {
  // Only the reader thread touches it, and the test after the join.
  int lost_notifies = 0;
  auto lose_notify = [&] {
    for (const qel_sim::EventRegistration& registration :
         driver_.registrations()) {
      pollfd event = {registration.dup_fd, POLLIN, 0};
      if (registration.mcu || poll(&event, 1, 0) != 1) continue;
      uint64_t count = 0;
      EXPECT_EQ(read(registration.dup_fd, &count, sizeof(count)), 8);
      ++lost_notifies;
    }
  };
  auto reader = MakeReader(lose_notify);
  ASSERT_TRUE(reader->Start().ok());
  ASSERT_TRUE(slice_.Write(qel_sim::LogPacket(3, 1000, "first")));
  ASSERT_TRUE(slice_.Write(qel_sim::LogPacket(3, 2000, "second")));
  // No telemetry event: the drain request's wake-up alone starts the pass.
  reader->RequestDrain();
  ASSERT_TRUE(waits_->AwaitEntered());
  reader.reset();
  EXPECT_EQ(lost_notifies, 1);
  {
    absl::MutexLock lock(&waits_->mu);
    EXPECT_EQ(waits_->entered, 2);
    EXPECT_EQ(waits_->woken, 2);
    EXPECT_EQ(waits_->timed_out, 0);
  }
  EXPECT_THAT(lines_, ElementsAre(HasSubstr("first"), HasSubstr("second")));
  EXPECT_EQ(
      capture_.EntriesContaining("Successfully flushed the buffers").size(),
      1u);
  EXPECT_THAT(ErrorTexts(capture_), IsEmpty());
  EXPECT_TRUE(driver_.IsClean()) << driver_.DescribeState();
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
