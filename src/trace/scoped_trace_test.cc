/*
 * Checks which markers trace sections write, using fake atrace libraries that record a begin as
 * "B:name;" and an end as "E;". Each test chooses a library variant through RunInChildWithAtrace
 * and goes on when that returns true. A first IsTracingEnabled() call makes the product load its
 * library; FakeAtrace then attaches to that same copy to set the tag mask and take the log. One
 * test drains a real SharedMemoryBufferReader over an empty ring to see the section it opens.
 */
#include "trace/scoped_trace.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/internal/endian.h"
#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "driver2/kernel/shared_memory_buffer_reader.h"
#include "driver2/reference_clock_handler.h"
#include "driver2/timestamp_reader.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/run_in_child.h"

namespace platforms::kelvane::driver2 {
namespace {

using qel_testing::ScopedLogCapture;

constexpr char kWarning[] =
    "Unabled to find either libcutil or libandroid. Do not enable tracing.";

// The entry points are looked up once per process, so each library variant
// runs in a child process whose library path holds only that variant's
// directory.
bool RunInChildWithAtrace(absl::string_view variant) {
  return qel_testing::RunInChildWithLibraryPath(
      absl::StrCat(QEL_FAKE_ATRACE_ROOT, "/", variant));
}

// The recording library's controls, from the library the product loaded.
struct FakeAtrace {
  explicit FakeAtrace(const char* library) {
    // RTLD_NOLOAD yields a handle only for a library already in the process, so this must run
    // after the first IsTracingEnabled(). Otherwise handle and the function pointers stay null and
    // ok() is false.
    handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return;
    set_tags = reinterpret_cast<void (*)(uint64_t)>(
        dlsym(handle, "FakeAtrace_SetTags"));
    log = reinterpret_cast<const char* (*)()>(dlsym(handle, "FakeAtrace_Log"));
    reset = reinterpret_cast<void (*)()>(dlsym(handle, "FakeAtrace_Reset"));
  }
  bool ok() const { return set_tags && log && reset; }
  // Copies the text before reset(), so each expectation sees what was written since the previous
  // call. Call it only when ok() is true.
  std::string TakeLog() {
    std::string text = log();
    reset();
    return text;
  }

  void* handle = nullptr;
  void (*set_tags)(uint64_t) = nullptr;
  const char* (*log)() = nullptr;
  void (*reset)() = nullptr;
};

// What a full library records; `library` is the one expected to be loaded.
void ExpectSectionsFollowLevelAndHalTag(const char* library) {
  ScopedLogCapture capture;
  EXPECT_FALSE(IsTracingEnabled());  // does the lookup; no tag set yet
  FakeAtrace fake(library);
  ASSERT_TRUE(fake.ok()) << library << " was not loaded";

  fake.set_tags(kTraceTagHal);
  EXPECT_TRUE(IsTracingEnabled());
  { ScopedTrace trace("Kelvane::Drain", 0); }
  EXPECT_EQ(fake.TakeLog(), "B:Kelvane::Drain;E;");
  {
    ScopedTrace outer("outer", 0);
    // Level -1 is below the threshold 0 and is begun too. Destruction runs in reverse order, so
    // inner ends before outer.
    ScopedTrace inner("inner", -1);
  }
  EXPECT_EQ(fake.TakeLog(), "B:outer;B:inner;E;E;");
  { ScopedTrace trace("too detailed", 1); }
  EXPECT_EQ(fake.TakeLog(), "");

  struct Case {
    const char* name;
    uint64_t tags_at_begin;
    uint64_t tags_at_end;
    const char* log;
  };
  // The mask changes between begin and end because each side asks for it separately: clearing the
  // HAL tag inside the scope leaves just "B:s;", and setting it there leaves just "E;". The first
  // case sets every bit except the HAL one.
  const Case kCases[] = {
      {"other tags only", ~kTraceTagHal, ~kTraceTagHal, ""},
      {"switched off inside", kTraceTagHal, 0, "B:s;"},
      {"switched on inside", 0, kTraceTagHal | 1, "E;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake.set_tags(c.tags_at_begin);
    {
      ScopedTrace trace("s", 0);
      fake.set_tags(c.tags_at_end);
    }
    EXPECT_EQ(fake.TakeLog(), c.log);
  }

  fake.set_tags(kTraceTagHal);
  BeginTraceSection("direct");
  EndTraceSection();
  EXPECT_EQ(fake.TakeLog(), "B:direct;E;");
  // The capture was opened before the lookup ran, so a warning from it would show up here.
  EXPECT_TRUE(capture.EntriesContaining("Unabled").empty());
}

TEST(ScopedTrace, WritesThroughLibcutils) {
  if (!RunInChildWithAtrace("cutils")) return;
  ExpectSectionsFollowLevelAndHalTag("libcutils.so");
}

TEST(ScopedTrace, FallsBackToLibandroid) {
  if (!RunInChildWithAtrace("android")) return;
  ExpectSectionsFollowLevelAndHalTag("libandroid.so");
}

// Every read fails, yet the drain of the empty ring below is expected to succeed.
class NoTimestamps : public TimestampReader {
 public:
  absl::StatusOr<uint64_t> ReadTimestamp() override {
    return absl::UnavailableError("no counter");
  }
};

// A reader over an empty ring that it owns (mapped here, unmapped by the
// reader's destruction).
class EmptyRingReader : public SharedMemoryBufferReader {
 public:
  static constexpr uint64_t kSize = 4096;
  EmptyRingReader()
      : SharedMemoryBufferReader(DeviceInfo{1, -1, -1, "/dev/qel", 0}, -1,
                                 MapEmptyRing(), kSize,
                                 std::make_unique<ReferenceClockHandler>(
                                     std::make_unique<NoTimestamps>(),
                                     kDefaultReferenceFrequencyGhz, 0),
                                 absl::Hours(1), -1) {}

 protected:
  absl::Status ReadEntry() override { return absl::OkStatus(); }

 private:
  // Static because it runs while the base class arguments are evaluated, before the object exists.
  static void* MapEmptyRing() {
    void* ring = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null.
    if (ring == MAP_FAILED) return nullptr;
    // Fresh anonymous pages read as zero, so the size is the one field that has to be written.
    absl::little_endian::Store32(static_cast<char*>(ring) + kRingSizeOffset,
                                 kSize);
    return ring;
  }
};

TEST(ScopedTrace, EveryDrainIsASection) {
  if (!RunInChildWithAtrace("cutils")) return;
  EXPECT_FALSE(IsTracingEnabled());
  FakeAtrace fake("libcutils.so");
  ASSERT_TRUE(fake.ok());
  fake.set_tags(kTraceTagHal);
  EmptyRingReader reader;
  ASSERT_TRUE(reader.DrainBuffer().ok());
  EXPECT_EQ(fake.TakeLog(),
            "B:Kelvane::SharedMemoryBufferReader::DrainBuffer;E;");
}

TEST(ScopedTrace, MissingEntryPointTurnsSectionsOffWithoutWarning) {
  if (!RunInChildWithAtrace("sync_only")) return;
  ScopedLogCapture capture;
  // The library loads but its set of entry points is incomplete, so usable stays false; the
  // warning is kept for the case where no library loads.
  EXPECT_FALSE(IsTracingEnabled());
  FakeAtrace fake("libcutils.so");
  ASSERT_TRUE(fake.ok());
  // Every tag is set, the HAL one included, to show that the mask cannot turn on an incomplete
  // set.
  fake.set_tags(~uint64_t{0});
  EXPECT_FALSE(IsTracingEnabled());
  { ScopedTrace trace("s", 0); }
  BeginTraceSection("direct");
  EndTraceSection();
  EXPECT_EQ(fake.TakeLog(), "");
  EXPECT_TRUE(capture.entries().empty());
}

TEST(ScopedTrace, NoLibraryWarnsOnceAndWritesNothing) {
  if (!RunInChildWithAtrace("none")) return;
  ScopedLogCapture capture;
  EXPECT_FALSE(IsTracingEnabled());
  { ScopedTrace trace("s", 0); }
  // This check reuses the stored result of the failed lookup, so the count of log entries below
  // stays at one.
  EXPECT_FALSE(IsTracingEnabled());
  const auto warnings = capture.EntriesContaining(kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, absl::LogSeverity::kWarning);
  EXPECT_EQ(capture.entries().size(), 1u);
}

}  // namespace
}  // namespace platforms::kelvane::driver2
