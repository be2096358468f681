/*
 * Checks how the handler pairs host nanoseconds with device ticks and converts between the two in
 * both directions. Most tests script both the host clock and the counter, so expected values
 * follow from exact arithmetic; the handle test runs on the handler's own clock. TakeSnapshot
 * reads the host time, may skip, and then brackets the counter read with two more host reads. The
 * first stored pair stays as the anchor while later ones replace the last pair, so the order of
 * snapshots in a test decides which line is in use. A host_ns of 0 is read here as nothing stored.
 */
#include "driver2/reference_clock_handler.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/log_control.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "util/status/status.h"

namespace platforms::kelvane::driver2 {
namespace {

using qel_testing::ScopedLogCapture;
using ::testing::ElementsAre;

// Returns the scripted values in order (the last one repeats), or the
// scripted error; counts its reads.
class ScriptedTimestampReader : public TimestampReader {
 public:
  absl::StatusOr<uint64_t> ReadTimestamp() override {
    // Counted before the error check, so failed reads count too.
    ++reads;
    if (!error.ok()) return error;
    // Popping stops at one element, so {5, 9} reads as 5, 9, 9; an empty script reads as 0.
    if (values.size() > 1) {
      const uint64_t value = values.front();
      values.pop_front();
      return value;
    }
    return values.empty() ? 0 : values.front();
  }

  std::deque<uint64_t> values;
  absl::Status error;
  int reads = 0;
};

// A handler on a host clock that the test sets. Each read of the clock
// returns `now`, then advances it by `step` (so the pairing's two reads
// straddle the counter read).
class TestClockHandler : public ReferenceClockHandler {
 public:
  explicit TestClockHandler(uint64_t min_interval_ns = 0,
                            HandleProvider* provider = nullptr)
      : TestClockHandler(std::make_unique<ScriptedTimestampReader>(),
                         min_interval_ns, provider) {}

  uint64_t GetCurrentHostTimeNs() override {
    const uint64_t value = now;
    now += step;
    return value;
  }

  // Stores the pair (host, device) through the ordinary snapshot path.
  absl::Status Snapshot(uint64_t host, uint64_t device) {
    now = host;
    // With no step the host reads around the counter read are equal, so their midpoint is exactly
    // `host`. A scripted `error` is left in place and still makes the snapshot fail.
    step = 0;
    reader_->values = {device};
    return TakeSnapshot();
  }

  ScriptedTimestampReader* reader() { return reader_; }

  uint64_t now = 1;
  uint64_t step = 0;

 private:
  // The argument is empty once it has moved into the base, so the raw pointer is fetched back
  // through timestamp_reader(). The downcast holds because the parameter type fixes what was
  // passed in.
  TestClockHandler(std::unique_ptr<ScriptedTimestampReader> reader,
                   uint64_t min_interval_ns, HandleProvider* provider)
      : ReferenceClockHandler(std::move(reader), kDefaultReferenceFrequencyGhz,
                              min_interval_ns, provider),
        reader_(static_cast<ScriptedTimestampReader*>(timestamp_reader())) {}

  // Not owned; the base handler holds the reader.
  ScriptedTimestampReader* reader_;
};

TEST(ReferenceClockHandler, FirstSnapshotAloneUsesTheDefaultFrequency) {
  TestClockHandler clock;
  constexpr uint64_t kHost = 50000000;
  constexpr uint64_t kDevice = 1000000;
  ASSERT_TRUE(clock.Snapshot(kHost, kDevice).ok());
  struct Case {
    uint64_t ticks;
    uint64_t host_ns;
  };
  // In the last case the subtraction wraps around to a huge unsigned value. The expected 0 relies
  // on the distance from kDevice being taken as -2,000,000 ticks, or -80 ms, which is earlier than
  // host time 0 when counted back from 50 ms.
  const Case kCases[] = {
      {kDevice, kHost},
      {kDevice + 25, kHost + 1000},  // 25 ticks at 25 MHz: 1 us
      {kDevice - 25, kHost - 1000},  // before the first snapshot
      {0, kHost - 40000000},
      {kDevice - 2000000, 0},  // before boot: saturates at 0
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ticks);
    absl::StatusOr<uint64_t> host = clock.GetHostTime(c.ticks);
    ASSERT_TRUE(host.ok()) << host.status();
    EXPECT_EQ(*host, c.host_ns);
  }
  // One pair gives no slope, so durations also use 25 ticks per 1000 ns.
  EXPECT_EQ(clock.TicksToNs(25), 1000u);
  EXPECT_EQ(clock.NsToTicks(1000), 25u);
  EXPECT_EQ(clock.GetDeviceTime(kHost + 1000), kDevice + 25);
}

TEST(ReferenceClockHandler, TwoSnapshotsFitALine) {
  TestClockHandler clock;
  ASSERT_TRUE(clock.Snapshot(1000000000, 0).ok());
  // 50,000,000 ticks in 1 s make a tick 20 ns long, so tick 25,000,000 falls 0.5 s after the first
  // pair, at 1.5 s.
  ASSERT_TRUE(clock.Snapshot(2000000000, 50000000).ok());  // 0.05 GHz
  EXPECT_EQ(clock.time_snapshots().last_snapshot.host_ns, 2000000000u);
  EXPECT_EQ(*clock.GetHostTime(25000000), 1500000000u);
  EXPECT_THAT(clock.GetHostTimes({0, 50000000, 100000000, 25000000}),
              ElementsAre(1000000000u, 2000000000u, 3000000000u, 1500000000u));
  EXPECT_TRUE(clock.GetHostTimes({}).empty());
  EXPECT_EQ(clock.GetDeviceTime(1500000000), 25000000u);
  // Host time 0 is 1 s before the first pair and would be tick -50,000,000.
  EXPECT_EQ(clock.GetDeviceTime(0), 0u);  // before the counter started
  EXPECT_EQ(clock.TicksToNs(50), 1000u);
  EXPECT_EQ(clock.NsToTicks(1000), 50u);

  // A later snapshot replaces the last one; the line keeps the first.
  ASSERT_TRUE(clock.Snapshot(3000000000, 50000000).ok());  // 0.025 GHz
  // The slope is now 50,000,000 ticks over 2 s, or 40 ns per tick, which moves the same tick from
  // 1.5 s to 2 s.
  EXPECT_EQ(*clock.GetHostTime(25000000), 2000000000u);
  EXPECT_EQ(clock.time_snapshots().first_snapshot.host_ns, 1000000000u);
}

TEST(ReferenceClockHandler, DegenerateSnapshotsFallBackToTheDefault) {
  struct Case {
    const char* name;
    TimeSnapshot second;
  };
  // No usable slope comes from a host span of zero or a tick span of zero or less. Such a snapshot
  // still returns OK, but conversions run from the first pair at 25 MHz: tick 125 is 25 ticks past
  // 100, so it lands 25 * 40 = 1000 ns after 1 s.
  const Case kCases[] = {
      {"same host time", {1000000000, 999}},
      {"counter did not move", {2000000000, 100}},
      {"counter went backwards", {2000000000, 50}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestClockHandler clock;
    ASSERT_TRUE(clock.Snapshot(1000000000, 100).ok());
    ASSERT_TRUE(
        clock.Snapshot(c.second.host_ns, c.second.device_timestamp).ok());
    EXPECT_EQ(*clock.GetHostTime(125), 1000001000u);
    EXPECT_EQ(*clock.GetHostTime(100 + 25000000), 2000000000u);  // +1 s
    EXPECT_EQ(clock.TicksToNs(25), 1000u);
    EXPECT_EQ(clock.NsToTicks(1000), 25u);
  }
}

TEST(ReferenceClockHandler, ResultsOutsideTheirRangeSaturate) {
  TestClockHandler clock;
  ASSERT_TRUE(clock.Snapshot(1, 0).ok());
  // One tick lasts 1e18 ns. A million ticks would need 1e24 ns, above the 64-bit limit of about
  // 1.8e19, and 1000 ticks exceed the 32-bit duration. The longest 32-bit duration, about 4.3 s,
  // is a tiny fraction of a tick and gives 0.
  ASSERT_TRUE(clock.Snapshot(1000000000000000001u, 1).ok());  // 1e-18 GHz
  EXPECT_EQ(*clock.GetHostTime(1000000), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(clock.TicksToNs(1000), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(clock.NsToTicks(std::numeric_limits<uint32_t>::max()), 0u);
}

TEST(ReferenceClockHandler, PairIsTheMidpointAroundTheCounterRead) {
  TestClockHandler clock;
  clock.now = 1000;
  // The three reads return 1000, 1301 and 1602. The first stays out of the pair, and the midpoint
  // of the other two, 1451.5, is rounded down to 1451.
  clock.step = 301;  // TakeSnapshot's own read, then the pair's two reads
  clock.reader()->values = {42};
  ASSERT_TRUE(clock.TakeSnapshot().ok());
  const TimeSnapshot first = clock.time_snapshots().first_snapshot;
  EXPECT_EQ(first.host_ns, (1301u + 1602u) >> 1);
  EXPECT_EQ(first.device_timestamp, 42u);
}

TEST(ReferenceClockHandler, SnapshotsCloserThanTheIntervalAreSkipped) {
  ScopedLogCapture capture;
  // Raised so that the skip message counted below is logged. The setting outlives the test, so the
  // old level is put back at the end.
  const int previous = base_logging::SetVLogLevel("reference_clock_handler", 6);
  constexpr uint64_t kMs = 1000000;
  TestClockHandler clock(/*min_interval_ns=*/100 * kMs);
  struct Step {
    uint64_t host_ns;
    bool stored;
  };
  // The first two are never skipped, however close.
  const Step kSteps[] = {
      {1000 * kMs, true},  {1001 * kMs, true}, {1051 * kMs, false},
      {1100 * kMs, false}, {1151 * kMs, true},
  };
  int reads = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.host_ns);
    // A skipped snapshot is not an error and still returns OK.
    ASSERT_TRUE(clock.Snapshot(step.host_ns, step.host_ns / 40).ok());
    if (step.stored) ++reads;
    EXPECT_EQ(clock.reader()->reads, reads);  // skips do not touch the device
  }
  EXPECT_EQ(clock.time_snapshots().first_snapshot.host_ns, 1000 * kMs);
  EXPECT_EQ(clock.time_snapshots().last_snapshot.host_ns, 1151 * kMs);
  EXPECT_EQ(capture
                .EntriesContaining("Timestamp snapshot is being taken too "
                                   "frequently. Will not snapshot the "
                                   "timestamp.")
                .size(),
            2u);
  base_logging::SetVLogLevel("reference_clock_handler", previous);
}

TEST(ReferenceClockHandler, FailuresStoreNothing) {
  ScopedLogCapture capture;
  TestClockHandler clock;
  clock.reader()->error = absl::UnavailableError("counter asleep");
  // A read error reaches the caller with its code and text unchanged.
  absl::Status status = clock.TakeSnapshot();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(status.message(), "counter asleep");
  EXPECT_EQ(clock.time_snapshots().first_snapshot.host_ns, 0u);
  clock.reader()->error = absl::OkStatus();

  ASSERT_TRUE(clock.Snapshot(5000, 100).ok());
  // Host time may not run back past the anchor. An equal time is accepted, as the degenerate cases
  // show; an earlier one is refused with the broken condition as its text, and the last pair stays
  // empty.
  status = clock.Snapshot(4000, 200);  // older than the first snapshot
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(),
            "host_ns >= time_snapshots_.first_snapshot.host_ns");
  EXPECT_EQ(clock.time_snapshots().last_snapshot.host_ns, 0u);
  const auto logged =
      capture.EntriesContaining("host_ns >= time_snapshots_.first_snapshot");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].severity, absl::LogSeverity::kError);
}

// Keeps only a weak reference to the handle it gives out, so `last` expires as soon as the handler
// drops its copy. The void pointer shares ownership with the int pointer, which lets the weak
// reference follow it.
class TestHandleProvider : public HandleProvider {
 public:
  absl::StatusOr<std::shared_ptr<void>> AcquireHandle() override {
    if (!error.ok()) return error;
    auto handle = std::make_shared<int>(0);
    last = handle;
    return std::shared_ptr<void>(handle);
  }
  absl::Status error;
  std::weak_ptr<int> last;
};

// Reads the counter and records whether the provider's handle was alive.
class HandleCheckingReader : public TimestampReader {
 public:
  explicit HandleCheckingReader(TestHandleProvider* provider)
      : provider_(provider) {}
  absl::StatusOr<uint64_t> ReadTimestamp() override {
    held = !provider_->last.expired();
    return 7;
  }
  // Starts false, so the test also fails if the counter is never read.
  bool held = false;

 private:
  TestHandleProvider* provider_;
};

TEST(ReferenceClockHandler, ProviderHandleIsHeldWhileTheCounterIsRead) {
  TestHandleProvider provider;
  auto reader = std::make_unique<HandleCheckingReader>(&provider);
  // Taken before the move; valid for as long as `clock` lives.
  HandleCheckingReader* raw = reader.get();
  ReferenceClockHandler clock(std::move(reader), kDefaultReferenceFrequencyGhz,
                              0, &provider);
  ASSERT_TRUE(clock.TakeSnapshot().ok());
  EXPECT_TRUE(raw->held);
  EXPECT_TRUE(provider.last.expired());  // released once the pair is formed
  EXPECT_EQ(clock.time_snapshots().first_snapshot.device_timestamp, 7u);
  EXPECT_GT(clock.time_snapshots().first_snapshot.host_ns, 0u);

  provider.error = absl::FailedPreconditionError("no handle");
  // The provider's error code is passed on and no second pair is stored.
  EXPECT_EQ(clock.TakeSnapshot().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(clock.time_snapshots().last_snapshot.host_ns, 0u);
}

}  // namespace
}  // namespace platforms::kelvane::driver2
