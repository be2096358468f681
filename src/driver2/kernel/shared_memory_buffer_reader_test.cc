/*
 * Runs the shared-memory ring reader against a ring held in ordinary memory, and the mapping
 * function against a simulated driver. In the ring tests a writer object plays the firmware: it
 * appends entries and moves the tail, the reader drains them and moves the head, and the test
 * compares both indices, the recorded contents, the log lines and the number of clock reads. Most
 * drains are called directly on the test thread, so they are deterministic; the loop tests start
 * the reader thread and wake it through an eventfd. Global hooks into the device calls are
 * installed and removed by the fixture, so a reader must be destroyed before they go.
 */
#include "driver2/kernel/shared_memory_buffer_reader.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/internal/endian.h"
#include "absl/base/log_severity.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "driver2/reference_clock_handler.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"
#include "platform/qel_driver/mcu_ring_writer.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "testing/guarded_buffer.h"
#include "testing/log_capture.h"
#include "testing/simulated_device_fixture.h"
#include "testing/wait.h"
#include "util/status/status_macros.h"

namespace platforms::kelvane::driver2 {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;
using qel_sim::EncodeLogEntry;
using qel_sim::EntryCrc;
using qel_sim::McuRingWriter;
using qel_testing::GuardedBuffer;
using qel_testing::ScopedLogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A small ring keeps the index arithmetic easy to follow: the position mask is 511 and the wrap
// flag is 512. Positions 384 to 511 can be expressed by an index but lie outside the queue, which
// the malformed-ring cases use.
constexpr uint32_t kRingSize = 512;
constexpr uint32_t kQueueSize = kRingSize - kRingHeaderSize;  // 384
constexpr uint32_t kHeaderSize = 14;

// The 14-byte header of the log ring: reserved, length, timestamp, crc16.
struct TestEntryHeader {
  static constexpr size_t kSize = kHeaderSize;
  // Bytes 0 and 1 are skipped. The CRC must stay in the last two bytes, because the reader
  // computes its checksum over the header bytes in front of them.
  static TestEntryHeader Decode(const uint8_t* bytes) {
    return {absl::little_endian::Load16(bytes + 2),
            absl::little_endian::Load64(bytes + 4),
            absl::little_endian::Load16(bytes + 12)};
  }
  uint16_t length;
  uint64_t timestamp;
  uint16_t crc16;
};

// A counter source that can be told to fail its next reads. Thread-safe.
class CountingTimestampReader : public TimestampReader {
 public:
  absl::StatusOr<uint64_t> ReadTimestamp() override {
    // Counted before the failure check, so a failed snapshot counts as a read too.
    reads.fetch_add(1);
    if (failures.load() > 0) {
      failures.fetch_sub(1);
      return absl::Status(failure_code, "counter unavailable");
    }
    // A constant counter is enough here, since no test looks at converted times.
    return 1000;
  }
  std::atomic<int> reads{0};
  std::atomic<int> failures{0};
  // Not atomic, unlike the counters: set it only while no reader thread is running.
  absl::StatusCode failure_code = absl::StatusCode::kUnavailable;
};

// Records the content of every entry that passes its CRC.
class TestRingReader : public SharedMemoryBufferReader {
 public:
  // With the default interval of an hour a started reader practically never wakes by timeout, so a
  // test controls each drain through the eventfd or through destruction.
  TestRingReader(int event_fd, void* mapping, uint64_t size,
                 std::unique_ptr<ReferenceClockHandler> clock,
                 absl::Duration interval = absl::Hours(1))
      : SharedMemoryBufferReader(DeviceInfo{1, -1, -1, "/dev/qel", 0}, event_fd,
                                 mapping, size, std::move(clock), interval,
                                 -1) {
    SetEntryHeader<TestEntryHeader>();
  }
  // The thread must be joined here and not in the base destructor: it calls this class's ReadEntry
  // and uses mu_ and contents_, which are gone by the time the base destructor runs. Readers that
  // were never started pass through here as well.
  ~TestRingReader() override { StopReader(); }

  void Start(absl::Duration retry_delay) {
    // Must precede StartReader, because the thread reads the delay without a lock.
    set_retry_delay(retry_delay);
    StartReader("TestRingReader");
  }

  std::vector<std::string> contents() const {
    absl::MutexLock lock(&mu_);
    return contents_;
  }
  bool WaitForContents(size_t count) const {
    absl::MutexLock lock(&mu_);
    // Evaluated by the mutex with mu_ held, so reading contents_ needs no further locking. The
    // result is false if the count is not reached within 30 seconds.
    auto enough = [&] { return contents_.size() >= count; };
    return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(30));
  }

  using SharedMemoryBufferReader::GetSpaceToRead;

  // Each entry then takes this long to handle.
  void set_entry_delay(absl::Duration delay) { entry_delay_ = delay; }

 protected:
  absl::Status ReadEntry() override {
    TestEntryHeader header;
    std::string content;
    // A read failure is returned unchanged and ends the drain. A CRC mismatch arrives as false,
    // not as an error, so the entry is skipped below and the drain carries on.
    ASSIGN_OR_RETURN(const bool crc_ok,
                     ReadHeaderAndContent(&header, &content));
    // The head has already moved past this entry, so a concurrent writer can refill its space
    // during the pause while the drain is still going on.
    absl::SleepFor(entry_delay_);
    if (crc_ok) {
      absl::MutexLock lock(&mu_);
      contents_.push_back(content);
    }
    return absl::OkStatus();
  }

 private:
  absl::Duration entry_delay_;
  // Separate from the base's buffer lock, which is held for a whole drain; this way a test can
  // look at the contents while a drain is running.
  mutable absl::Mutex mu_;
  std::vector<std::string> contents_ ABSL_GUARDED_BY(mu_);
};

// The munmap of the device seam, recorded and optionally failing; the rest
// of the seam is libc's.
struct UnmapRecord {
  void* addr;
  size_t length;
};
// The device call table holds plain function pointers, so the hook reaches the current fixture's
// records through this global. It is null between tests.
std::vector<UnmapRecord>* g_unmaps = nullptr;
int g_unmap_error = 0;
// Leaves the memory mapped even when it reports success: the region belongs to the fixture's
// guarded buffer, which the tests go on using after a reader is destroyed.
int RecordingMunmap(void* addr, size_t length) {
  g_unmaps->push_back({addr, length});
  if (g_unmap_error != 0) {
    errno = g_unmap_error;
    return -1;
  }
  return 0;
}

class RingFixture : public ::testing::Test {
 protected:
  RingFixture()
      : ring_(kRingSize),
        writer_(ring_.data(), kRingSize),
        event_fd_(eventfd(0, EFD_CLOEXEC)) {
    // The head and tail are left to the writer; only the size word is stored here, then non-zero
    // filler goes into the rest of the header. Bytes 8 to 63 and 68 to 127 are filled, which
    // leaves the words at 0, 4 and 64 untouched.
    absl::little_endian::Store32(ring_.data() + kRingSizeOffset, kRingSize);
    memset(ring_.data() + 8, 0xA5, 56);
    memset(ring_.data() + 68, 0xA5, 60);
    // Copies the current table and replaces one entry, so the other calls keep working. The
    // installed pointer refers to this fixture's member and has to be withdrawn before the member
    // is destroyed.
    calls_ = kd::Device();
    calls_.munmap = RecordingMunmap;
    g_unmaps = &unmaps_;
    g_unmap_error = 0;
    kd::SetDeviceCalls(&calls_);
  }
  ~RingFixture() override {
    // The reader goes first: its destructor still needs the munmap hook, the g_unmaps list, the
    // ring and the event descriptor.
    reader_.reset();
    kd::SetDeviceCalls(nullptr);
    g_unmaps = nullptr;
    close(event_fd_);
  }

  // Replaces the previous reader, if there is one; the old one is destroyed only after the new one
  // exists. The timestamps_ pointer is borrowed from the new reader's clock handler and is valid
  // only until that reader is destroyed.
  TestRingReader& MakeReader(absl::Duration interval = absl::Hours(1)) {
    auto timestamps = std::make_unique<CountingTimestampReader>();
    timestamps_ = timestamps.get();
    reader_ = std::make_unique<TestRingReader>(
        event_fd_, ring_.data(), kRingSize,
        std::make_unique<ReferenceClockHandler>(
            std::move(timestamps), kDefaultReferenceFrequencyGhz, 0),
        interval);
    return *reader_;
  }

  // Both indices at `index`: an empty ring that starts there.
  void StartAt(uint32_t index) {
    writer_.SetHead(index);
    writer_.SetTail(index);
  }

  // Consecutive characters make a misplaced or repeated byte visible after a wrap: Text(3, 'B') is
  // "BCD".
  std::string Text(size_t length, char first) {
    std::string text(length, ' ');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + i);
    return text;
  }

  // Declared before writer_, which is constructed from this buffer's address.
  GuardedBuffer ring_;
  McuRingWriter writer_;
  const int event_fd_;
  kd::DeviceCalls calls_;
  std::vector<UnmapRecord> unmaps_;
  CountingTimestampReader* timestamps_ = nullptr;
  std::unique_ptr<TestRingReader> reader_;
};

TEST(Crc16, IsModbus) {
  const std::string check = "123456789";
  // The standard check value of this CRC variant for the digits 1 to 9.
  EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(check.data()), 9, 0xFFFF),
            0x4B37);
  // Chained calls equal one call over the whole.
  const uint16_t first =
      Crc16(reinterpret_cast<const uint8_t*>(check.data()), 4, 0xFFFF);
  EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(check.data()) + 4, 5, first),
            0x4B37);
  // With no bytes the starting value comes back unchanged and the null pointer is not
  // dereferenced.
  EXPECT_EQ(Crc16(nullptr, 0, 0x1234), 0x1234);
}

TEST(IsValidContextId, OddBytesOtherThanAllOnes) {
  struct Case {
    uint8_t context;
    bool valid;
  };
  // 0xFE fails because bit 0 is clear; 0xFF has bit 0 set and is excluded by value.
  const Case kCases[] = {{0x01, true},  {0xFD, true},  {0x03, true},
                         {0x00, false}, {0xFE, false}, {0xFF, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.context));
    EXPECT_EQ(IsValidContextId(c.context), c.valid);
  }
}

TEST_F(RingFixture, SpaceToReadFollowsTheWrapFlags) {
  ScopedLogCapture capture;
  TestRingReader& reader = MakeReader();
  const uint32_t flag = kRingSize;
  struct Case {
    uint32_t head;
    uint32_t tail;
    uint32_t space;  // or the message
    const char* error;
  };
  // With equal flags the space is tail minus head. With different flags it runs through the queue
  // end: head 300 and tail position 20 give 384 - 300 + 20 = 104. Head 10 with a wrapped tail at
  // 30 would give 404, more than the queue holds, so it is an error; 542 in its message is 512 +
  // 30.
  const Case kCases[] = {
      {0, 0, 0, nullptr},
      {10, 30, 20, nullptr},
      {flag | 10, flag | 30, 20, nullptr},
      {300, flag | 20, kQueueSize - 280, nullptr},
      {flag | 300, 20, kQueueSize - 280, nullptr},
      {100, flag | 100, kQueueSize, nullptr},  // full
      {30, 10, 0, "Invalid head and tail. head: 30 surpassed tail: 10."},
      {10, flag | 30, 0,
       "Invalid head and tail. tail: 542 surpassed head: 10."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat(c.head, " ", c.tail));
    absl::StatusOr<uint32_t> space = reader.GetSpaceToRead(c.head, c.tail);
    if (c.error == nullptr) {
      ASSERT_TRUE(space.ok()) << space.status();
      EXPECT_EQ(*space, c.space);
    } else {
      EXPECT_EQ(space.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(space.status().message(), c.error);
    }
  }
}

// Entries placed around the queue end are read back whole, in order, and
// the head ends where the firmware's tail is.
TEST_F(RingFixture, EntriesAcrossAndAtTheQueueEnd) {
  const uint32_t flag = kRingSize;
  struct Case {
    const char* name;
    uint32_t start;
    std::vector<size_t> lengths;
  };
  // The starts are chosen by arithmetic on the 384-byte queue. Start 350 with 14 + 20 bytes ends
  // at exactly 384; start 370 puts the content at position 0; start 379 leaves 5 header bytes
  // before the end and 9 after it; start 366 splits the content 4 to 26. The last case writes 320
  // + 64 = 384 bytes, so the tail returns to position 100 with the other flag, which must read as
  // full and not as empty.
  const Case kCases[] = {
      {"plain", 0, {5, 0, 40}},
      {"entry ends exactly at the end", kQueueSize - kHeaderSize - 20, {20, 3}},
      {"header ends exactly at the end", kQueueSize - kHeaderSize, {25, 1}},
      {"header split inside", kQueueSize - 5, {10}},
      {"content split", kQueueSize - kHeaderSize - 4, {30}},
      {"after a wrap", flag | (kQueueSize - 20), {40, 7}},
      {"whole queue", 100, {kQueueSize - 2 * kHeaderSize - 50, 50}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Moves both indices for each case, so whatever the previous case left in the queue is no
    // longer part of the ring.
    StartAt(c.start);
    std::vector<std::string> texts;
    char first = 'A';
    for (size_t length : c.lengths) {
      texts.push_back(Text(length, first++));
      ASSERT_TRUE(writer_.AppendLog(77, texts.back()));
    }
    TestRingReader& reader = MakeReader();
    ASSERT_TRUE(reader.DrainBuffer().ok());
    EXPECT_THAT(reader.contents(), ElementsAreArray(texts));
    EXPECT_EQ(writer_.head(), writer_.tail());
    EXPECT_EQ(timestamps_->reads.load(), 1);  // one snapshot per drain
  }
}

TEST_F(RingFixture, EntryEndingAtTheQueueEndWrapsTheHead) {
  StartAt(kQueueSize - kHeaderSize - 20);
  ASSERT_TRUE(writer_.AppendLog(1, Text(20, 'a')));
  // 350 + 14 + 20 reaches 384, which is stored as position 0 with the flag set, that is 512. A
  // head left at 384 would never compare equal to this tail.
  EXPECT_EQ(writer_.tail(), kRingSize);  // position 0, flag toggled
  TestRingReader& reader = MakeReader();
  ASSERT_TRUE(reader.DrainBuffer().ok());
  EXPECT_EQ(writer_.head(), kRingSize);
  EXPECT_THAT(reader.contents(), ElementsAre(Text(20, 'a')));
}

TEST_F(RingFixture, EmptyRingTakesNoSnapshot) {
  // Index 552 is position 40 with the flag set: emptiness depends on equal indices, not on zero
  // ones.
  StartAt(kRingSize | 40);
  TestRingReader& reader = MakeReader();
  ASSERT_TRUE(reader.DrainBuffer().ok());
  EXPECT_EQ(timestamps_->reads.load(), 0);
  EXPECT_THAT(reader.contents(), IsEmpty());
}

TEST_F(RingFixture, CrcMismatchDropsOneEntryAndTheDrainGoesOn) {
  ScopedLogCapture capture;
  // Start 376 leaves 8 header bytes before the queue end, so the CRC field at bytes 12 and 13 is
  // read from after the wrap.
  StartAt(kQueueSize - 8);  // the bad entry's header is split
  const std::string bad = EncodeLogEntry(5, "bad", EntryCrc::kWrong);
  ASSERT_TRUE(writer_.AppendRaw(bad));
  // A stored CRC of 0 means there is none, so this entry is delivered without a check.
  ASSERT_TRUE(writer_.AppendLog(6, "unchecked", EntryCrc::kNone));
  ASSERT_TRUE(writer_.AppendLog(7, "good", EntryCrc::kValid));
  TestRingReader& reader = MakeReader();
  ASSERT_TRUE(reader.DrainBuffer().ok());
  EXPECT_THAT(reader.contents(), ElementsAre("unchecked", "good"));
  EXPECT_EQ(writer_.head(), writer_.tail());

  // Both encodings differ only in the CRC field, so the valid one supplies the value the reader
  // must compute for the bad entry.
  const uint16_t wrong = absl::little_endian::Load16(bad.data() + 12);
  std::string valid = EncodeLogEntry(5, "bad", EntryCrc::kValid);
  const uint16_t computed = absl::little_endian::Load16(valid.data() + 12);
  const auto errors = capture.EntriesContaining("CRC check failed.");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, absl::LogSeverity::kError);
  EXPECT_EQ(
      errors[0].text,
      absl::StrFormat("CRC check failed. dest_crc16 is %ud, src_crc16 is %ud",
                      computed, wrong));
}

// An entry that cannot be read ends the drain before any snapshot; the head
// jumps to the tail, the loss is reported once with its size, and the ring
// is read again from there. A tail outside the queue leaves nowhere to
// resume: reported once, however many drains follow.
TEST_F(RingFixture, MalformedRingsResynchroniseAtTheTail) {
  const uint32_t flag = kRingSize;
  struct Case {
    const char* name;
    uint32_t head;
    uint32_t tail;
    std::string bytes;  // written at the head position
    const char* message;
    uint32_t dropped;  // kRingSize: no resynchronisation
  };
  // The entry really takes 14 + 5 = 19 bytes, but its length field now claims 200, so the reader
  // would need 214.
  std::string long_entry = EncodeLogEntry(1, "short", EntryCrc::kNone);
  absl::little_endian::Store16(long_entry.data() + 2, 200);
  // The explicit size keeps the zero bytes, at which a plain C string would end. A length of
  // 0xFFFF makes the total 65549, which needs more than 16 bits: a sum cut to 16 bits would be 13
  // and would wrongly fit the space.
  const std::string longest_header("\0\0\xFF\xFF\0\0\0\0\0\0\0\0\0\0", 14);
  // The dropped count is the distance from head to tail position around the queue, whatever the
  // flags say: head 100 and tail 50 lose 384 - 100 + 50 = 334 bytes, head 378 and tail 30 lose 6 +
  // 30 = 36. A head outside the queue gives no distance, so 0 is reported although the head still
  // moves.
  const Case kCases[] = {
      {"head beyond the queue", kQueueSize + 4, 8, "",
       "Invalid head and tail. head: 388 tail: 8 lie outside the queue of "
       "384 bytes.",
       0},
      {"tail beyond the queue", 0, flag - 1, "",
       "Invalid head and tail. head: 0 tail: 511 lie outside the queue of "
       "384 bytes.",
       kRingSize},
      {"tail behind head", 100, 50, "",
       "Invalid head and tail. head: 100 surpassed tail: 50.", kQueueSize - 50},
      {"tail passed head", 50, flag | 100, "",
       "Invalid head and tail. tail: 612 surpassed head: 50.", 50},
      {"less than a header", 10, 20, "",
       "Invalid space to read: 10 bytes between head: 10 and tail: 20, an "
       "entry header takes 14.",
       10},
      {"entry longer than the space", 10, 10 + 19, long_entry,
       "total_length <= *space_to_read", 19},
      {"length 0xFFFF", kQueueSize - 6, flag | 30, longest_header,
       "total_length <= *space_to_read", 36},
      // Equal positions, different flags: the whole queue goes.
      {"full ring, first entry unreadable", 40, flag | 40, longest_header,
       "total_length <= *space_to_read", kQueueSize},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture;
    const uint32_t position = c.head & (kRingSize - 1);
    // The modulo carries the bytes across the queue end: from position 378, six header bytes go to
    // the end and eight to the start. The bound on position keeps an outside head from placing
    // bytes at an unrelated spot.
    for (size_t i = 0; i < c.bytes.size() && position < kQueueSize; ++i) {
      writer_.queue()[(position + i) % kQueueSize] =
          static_cast<uint8_t>(c.bytes[i]);
    }
    writer_.SetHead(c.head);
    writer_.SetTail(c.tail);
    TestRingReader& reader = MakeReader();
    absl::Status status = reader.DrainBuffer();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(timestamps_->reads.load(), 0);  // no snapshot, no wake lock
    // kRingSize can serve as the marker because no loss can exceed the 384 bytes of the queue.
    const bool resynchronised = c.dropped != kRingSize;
    EXPECT_EQ(writer_.head(), resynchronised ? c.tail : c.head);
    EXPECT_EQ(reader.resyncs(), resynchronised ? 1u : 0u);
    EXPECT_EQ(reader.dropped_bytes(), resynchronised ? c.dropped : 0u);
    // After a resynchronisation head equals tail, so this drain finds an empty ring and succeeds.
    // With the tail still outside the queue it fails again, but must add no second report.
    EXPECT_EQ(reader.DrainBuffer().ok(), resynchronised);
    std::vector<qel_testing::CapturedLog> reports =
        capture.EntriesContaining(c.message);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].severity, absl::LogSeverity::kError);
    if (resynchronised) {
      EXPECT_THAT(reports[0].text,
                  HasSubstr(absl::StrCat("Dropped ", c.dropped, " bytes")));
      // Appending from the tail shows that the reader and the writer agree on the index again
      // after the jump.
      ASSERT_TRUE(writer_.AppendLog(1, "after"));
      ASSERT_TRUE(reader.DrainBuffer().ok());
      EXPECT_THAT(reader.contents(), ElementsAre("after"));
    } else {
      EXPECT_THAT(reader.contents(), IsEmpty());
    }
    EXPECT_EQ(capture.EntriesContaining(c.message).size(), 1u);
  }
}

// Bits above the wrap flag are no part of an index: nothing to report.
TEST_F(RingFixture, StrayIndexBitsAreIgnored) {
  ScopedLogCapture capture;
  TestRingReader& reader = MakeReader();
  writer_.SetHead(0);
  // Masked to position and flag, this tail is 0 and equals the head, so the ring counts as empty.
  writer_.SetTail(0x80000000);
  ASSERT_TRUE(reader.DrainBuffer().ok());
  EXPECT_EQ(timestamps_->reads.load(), 0);
  StartAt(0);
  ASSERT_TRUE(writer_.AppendLog(1, "entry"));
  writer_.SetTail(writer_.tail() | 0xF0000000);
  ASSERT_TRUE(reader.DrainBuffer().ok());
  EXPECT_THAT(reader.contents(), ElementsAre("entry"));
  // The head is written back without the stray bits. The mask 1023 keeps the nine position bits
  // and the flag bit.
  EXPECT_EQ(writer_.head(), writer_.tail() & (2 * kRingSize - 1));
  ASSERT_TRUE(reader.DrainBuffer().ok());
  // Of the three drains only the middle one had anything to read.
  EXPECT_EQ(timestamps_->reads.load(), 1);
  for (const qel_testing::CapturedLog& entry : capture.entries()) {
    EXPECT_LT(entry.severity, absl::LogSeverity::kError) << entry.text;
  }
}

// A firmware that keeps writing faster than the entries are handled cannot
// hold a drain: it ends with the entries that were there when it began.
TEST_F(RingFixture, DrainReadsOnlyWhatWasPresentWhenItBegan) {
  TestRingReader& reader = MakeReader();
  reader.set_entry_delay(absl::Microseconds(200));
  // Ten entries of 14 + 5 bytes take 190 of the 384 bytes, so all of them fit before the drain
  // starts.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(writer_.AppendLog(1, "early"));
  std::atomic<bool> stop{false};
  std::atomic<bool> stopped_by_itself{false};
  std::thread firmware([&] {
    // If a drain did follow the writer endlessly, the writer would give up after 20 seconds; the
    // drain could then finish and the test would fail instead of hanging.
    const absl::Time end = absl::Now() + absl::Seconds(20);
    while (!stop.load()) {
      if (absl::Now() > end) {
        stopped_by_itself = true;
        return;
      }
      writer_.AppendLog(2, "late", EntryCrc::kValid, absl::Milliseconds(1));
    }
  });
  ASSERT_TRUE(reader.DrainBuffer().ok());
  EXPECT_FALSE(stopped_by_itself.load());
  stop = true;
  firmware.join();
  std::vector<std::string> contents = reader.contents();
  // The ten early entries must all arrive. Late ones may get in before the tail is read, but a
  // full queue holds at most 384 / 14 = 27 entries.
  ASSERT_GE(contents.size(), 10u);
  EXPECT_LE(contents.size(), kQueueSize / kHeaderSize);
}

// Whatever the ring holds, the reader stays inside the queue (a guard page
// follows the region) and writes nothing but the head word.
TEST_F(RingFixture, RandomRingContentsStayInsideTheMapping) {
  ScopedLogCapture capture;  // keeps the error lines out of the output
  std::mt19937 random(12345);
  std::vector<uint8_t> before(kRingSize);
  for (int round = 0; round < 300; ++round) {
    for (uint32_t i = kRingHeaderSize; i < kRingSize; ++i) {
      ring_.data()[i] = static_cast<uint8_t>(random());
    }
    // Mostly small lengths, so that some entries parse.
    for (uint32_t i = kRingHeaderSize + 2; i < kRingSize; i += 17) {
      ring_.data()[i + 1] = static_cast<uint8_t>(random() % 2);
    }
    // Every second round limits the head to position and flag bits, and every third round does so
    // for the tail; the others use all 32 bits. Even limited indices can name positions 384 to
    // 511, outside the queue.
    const uint32_t head = static_cast<uint32_t>(random()) &
                          (round % 2 == 0 ? 2 * kRingSize - 1 : ~0u);
    const uint32_t tail = static_cast<uint32_t>(random()) &
                          (round % 3 == 0 ? 2 * kRingSize - 1 : ~0u);
    writer_.SetHead(head);
    writer_.SetTail(tail);
    memcpy(before.data(), ring_.data(), kRingSize);
    TestRingReader& reader = MakeReader();
    // Either result is acceptable for random contents; only the memory is judged.
    reader.DrainBuffer().IgnoreError();
    // Starts at byte 4 to leave out the head word, the one word the reader may write. The size
    // word, the tail and the queue must be unchanged.
    EXPECT_EQ(memcmp(before.data() + 4, ring_.data() + 4, kRingSize - 4), 0);
    reader_.reset();
  }
}

TEST_F(RingFixture, FailedSnapshotReadsNothing) {
  ASSERT_TRUE(writer_.AppendLog(1, "waits"));
  TestRingReader& reader = MakeReader();
  // The direct call makes a single attempt, so the failure comes back as it is, with the head
  // still in front of the entry. The next drain can therefore deliver it.
  timestamps_->failure_code = absl::StatusCode::kInternal;
  timestamps_->failures = 1;
  absl::Status status = reader.DrainBuffer();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(reader.contents(), IsEmpty());
  EXPECT_NE(writer_.head(), writer_.tail());
  ASSERT_TRUE(reader.DrainBuffer().ok());
  EXPECT_THAT(reader.contents(), ElementsAre("waits"));
}

// The first drain runs at once, without a signal; UNAVAILABLE is retried
// three times and the fourth result dropped, the entries waiting for the next
// wake-up; an event wakes the loop; the drain after the terminating
// interrupt still runs.
TEST_F(RingFixture, ReaderLoop) {
  ScopedLogCapture capture;
  ASSERT_TRUE(writer_.AppendLog(1, "before start"));
  TestRingReader& reader = MakeReader();
  // One attempt plus three retries use up exactly these four failures, so the entry is still
  // unread when the loop goes back to waiting.
  timestamps_->failures = 4;
  reader.Start(absl::Milliseconds(1));
  qel_testing::WaitFor([&] { return timestamps_->failures.load() <= 0; },
                       absl::Seconds(30));
  ASSERT_EQ(timestamps_->failures.load(), 0);
  const auto warnings = capture.EntriesContaining("Received temporary failure");
  // Each warning announces a retry; the fourth failure has none left and is dropped without one.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].text,
            "Received temporary failure: counter unavailable. Retrying for 3 "
            "times.");
  EXPECT_EQ(warnings[0].severity, absl::LogSeverity::kWarning);
  EXPECT_THAT(reader.contents(), IsEmpty());

  // An eventfd takes an 8-byte integer and becomes readable once its counter is above zero.
  uint64_t one = 1;
  ASSERT_EQ(write(event_fd_, &one, sizeof(one)), 8);
  ASSERT_TRUE(reader.WaitForContents(1));

  // No event is signalled for this entry and the flush interval is an hour, so only the drain that
  // follows termination can deliver it.
  ASSERT_TRUE(writer_.AppendLog(3, "at the end"));
  reader_.reset();  // terminate, join: the last drain reads it
  EXPECT_EQ(writer_.head(), writer_.tail());
  EXPECT_EQ(capture.EntriesContaining("Received temporary failure").size(), 3u);
}

// A destroy while a drain that keeps failing with UNAVAILABLE is being
// retried ends the pause at once instead of waiting out the retries.
TEST_F(RingFixture, DestroyDuringTheRetriesReturnsPromptly) {
  ScopedLogCapture capture;
  ASSERT_TRUE(writer_.AppendLog(1, "unreadable for now"));
  TestRingReader& reader = MakeReader();
  // More failures than the test can use up, so no drain succeeds before the reader is gone.
  timestamps_->failures = 1000;
  // Pauses of 2 s, each longer than the destroy may take.
  reader.Start(absl::Seconds(2));
  // The first warning shows that the reader has failed once and is at its first pause.
  ASSERT_TRUE(qel_testing::WaitFor(
      [&] {
        return !capture.EntriesContaining("Received temporary failure").empty();
      },
      absl::Seconds(30)));
  absl::Notification destroyed;
  // Destroying on another thread lets the test time the operation; the join below then ensures the
  // reader is gone before the ring and the log are checked.
  std::thread destroyer([&] {
    reader_.reset();
    destroyed.Notify();
  });
  EXPECT_TRUE(destroyed.WaitForNotificationWithTimeout(absl::Seconds(1)));
  destroyer.join();
  // Neither the interrupted retry nor the teardown's own drain is retried;
  // the entry stays in the ring.
  EXPECT_EQ(capture.EntriesContaining("Received temporary failure").size(), 1u);
  EXPECT_NE(writer_.head(), writer_.tail());
}

// A descriptor that polls as not readable and refuses writes: the read end
// of a pipe.
class UnwritableEventFd {
 public:
  // Writing to the read end of a pipe fails. The write end stays open for the object's lifetime,
  // because closing it would make poll report a hang-up on the read end.
  UnwritableEventFd() { EXPECT_EQ(pipe(fds_), 0); }
  ~UnwritableEventFd() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

using RingFixtureDeathTest = RingFixture;

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(RingFixtureDeathTest, FailedInterruptOrTerminateNamesTheCheck) {
  // This style runs the test anew in a fresh process instead of only forking, which matters
  // because the death statements start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Start interrupts the waiter once to trigger the first drain, and that write is refused by the
  // pipe.
  EXPECT_DEATH(
      {
        UnwritableEventFd unwritable;
        TestRingReader reader(unwritable.fd(), ring_.data(), kRingSize,
                              std::make_unique<ReferenceClockHandler>(
                                  std::make_unique<CountingTimestampReader>(),
                                  kDefaultReferenceFrequencyGhz, 0));
        reader.Start(absl::Milliseconds(1));
      },
      "Check failed: event_waiter_->InterruptOnce\\(\\) is OK Unable to "
      "interrupt the event waiter\\.");
  // Here the start must succeed with the real eventfd, so the descriptor is swapped only
  // afterwards and the failure falls on the terminating write in the destructor.
  EXPECT_DEATH(
      {
        TestRingReader& reader = MakeReader();
        reader.Start(absl::Milliseconds(1));
        // The reader keeps waiting on the event descriptor it polls; the
        // number now names one that refuses the terminating write.
        UnwritableEventFd unwritable;
        ASSERT_EQ(dup2(unwritable.fd(), event_fd_), event_fd_);
        reader_.reset();
      },
      "Check failed: event_waiter_->Terminate\\(\\) is OK Unable to "
      "terminate the event waiter\\.");
}

TEST_F(RingFixture, TimeoutStillDrains) {
  TestRingReader& reader = MakeReader(absl::Milliseconds(1));
  reader.Start(absl::Milliseconds(1));
  // Nothing is written to the eventfd. If the first drain has already passed, only a wait that
  // times out after 1 ms can lead to this entry being read.
  ASSERT_TRUE(writer_.AppendLog(1, "no signal"));
  ASSERT_TRUE(reader.WaitForContents(1));
}

TEST_F(RingFixture, DestructionUnmapsTheRegion) {
  ScopedLogCapture capture;
  MakeReader();
  reader_.reset();
  ASSERT_EQ(unmaps_.size(), 1u);
  EXPECT_EQ(unmaps_[0].addr, ring_.data());
  // The whole region is unmapped, including its 128 header bytes, not just the queue.
  EXPECT_EQ(unmaps_[0].length, kRingSize);
  EXPECT_THAT(capture.EntriesContaining("Munmap"), IsEmpty());

  // A destructor cannot return the failure, so the log line is its only trace; destruction still
  // completes.
  g_unmap_error = EINVAL;
  MakeReader();
  reader_.reset();
  const auto errors = capture.EntriesContaining("Failed to Munmap buffers: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, absl::LogSeverity::kError);
  EXPECT_THAT(errors[0].text,
              HasSubstr(absl::StrCat("Unable to munmap buffer_header_base_ ",
                                     absl::StrFormat("%p", ring_.data()), ": ",
                                     strerror(EINVAL))));
}

class MapBufferTest : public qel_testing::OpenedDeviceTest {
 protected:
  // A successful Map leaves the mapping to its caller, and no reader takes it over in these tests,
  // so what is left is released here before the base fixture closes down.
  void TearDown() override {
    for (const qel_sim::LiveMapping& mapping : driver_.mappings()) {
      kd::Device().munmap(mapping.addr, mapping.length);
    }
    OpenedDeviceTest::TearDown();
  }

  absl::StatusOr<void*> Map(uint32_t* mapped_size) {
    // The extra MAP_LOCKED makes the two mapping attempts distinguishable: the first must carry
    // it, a second one must not.
    return MapSharedMemoryBuffer(info_, kd::kMcuLogRingLength,
                                 kd::kMcuLogRingOffset, MAP_SHARED | MAP_LOCKED,
                                 mapped_size);
  }
  std::vector<qel_sim::DeviceCall> Mmaps() const {
    return CallsOfKind(qel_sim::CallKind::kMmap);
  }
};

TEST_F(MapBufferTest, MatchingSizeWordKeepsTheFirstMapping) {
  uint32_t mapped = 0;
  absl::StatusOr<void*> mapping = Map(&mapped);
  ASSERT_TRUE(mapping.ok()) << mapping.status();
  EXPECT_EQ(mapped, kd::kMcuLogRingLength);
  const auto mmaps = Mmaps();
  ASSERT_EQ(mmaps.size(), 1u);
  EXPECT_EQ(mmaps[0].flags, MAP_SHARED | MAP_LOCKED);
  EXPECT_EQ(mmaps[0].prot, PROT_READ | PROT_WRITE);
  EXPECT_EQ(mmaps[0].offset, kd::kMcuLogRingOffset);
}

TEST_F(MapBufferTest, DifferingSizeWordRemapsWithItAndSharedOnly) {
  driver_.SetRingSizeWord(qel_sim::DriverRegion::kMcuLog, 0x8000);
  uint32_t mapped = 0;
  absl::StatusOr<void*> mapping = Map(&mapped);
  ASSERT_TRUE(mapping.ok()) << mapping.status();
  EXPECT_EQ(mapped, 0x8000u);
  const auto mmaps = Mmaps();
  ASSERT_EQ(mmaps.size(), 2u);
  EXPECT_EQ(mmaps[1].length, 0x8000u);
  EXPECT_EQ(mmaps[1].flags, MAP_SHARED);
  EXPECT_EQ(mmaps[1].offset, kd::kMcuLogRingOffset);
  // Only the second mapping may remain; the first must have been unmapped before the region was
  // mapped with the new length.
  ASSERT_EQ(driver_.mappings().size(), 1u);
  EXPECT_EQ(driver_.mappings()[0].length, 0x8000u);
}

TEST_F(MapBufferTest, FailuresAreInternalAndLogged) {
  struct Case {
    const char* name;
    uint32_t size_word;
    bool fail_mmap;
    bool fail_munmap;
    std::string message;
  };
  // The size check and the mapping fail at different points. 0x20000 is a power of two and passes
  // the check, so the driver refuses the second mmap. 0, 128 and 0x3000, which has two bits set,
  // are refused without a second attempt.
  const Case kCases[] = {
      {"mmap fails", 0x10000, true, false,
       absl::StrCat("Unable to mmap buffer: ", strerror(ENOMEM))},
      {"size word beyond the region", 0x20000, false, false,
       absl::StrCat("Unable to mmap buffer: ", strerror(EINVAL))},
      {"size word 0", 0, false, false, "Invalid ring buffer size: 0"},
      {"size word 128", 128, false, false, "Invalid ring buffer size: 128"},
      {"size word not a power of two", 0x3000, false, false,
       "Invalid ring buffer size: 12288"},
      // The first mapping stays in place (released by TearDown).
      {"unmap for resizing fails", 0x8000, false, true,
       absl::StrCat("Unable to unmap buffer for resizing: ", strerror(EINVAL))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture;
    driver_.SetRingSizeWord(qel_sim::DriverRegion::kMcuLog, c.size_word);
    if (c.fail_mmap) driver_.FailNextMmap(kd::kMcuLogRingOffset, 1, ENOMEM);
    if (c.fail_munmap) driver_.FailNextMunmap(1, EINVAL);
    // The 7 is a marker: a failed call must leave the output untouched.
    uint32_t mapped = 7;
    absl::StatusOr<void*> mapping = Map(&mapped);
    EXPECT_EQ(mapping.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(mapping.status().message(), c.message);
    EXPECT_EQ(mapped, 7u);
    // After the other failures nothing may stay mapped, even where the first mapping had
    // succeeded.
    EXPECT_EQ(driver_.mappings().size(), c.fail_munmap ? 1u : 0u);
    const auto errors = capture.EntriesContaining(c.message);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].severity, absl::LogSeverity::kError);
  }
}

}  // namespace
}  // namespace platforms::kelvane::driver2
