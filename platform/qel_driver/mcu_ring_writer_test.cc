/*
 * Checks the entry encodings and the index arithmetic of the ring writer, mostly on a small ring
 * in plain memory and at the end on the rings of a simulated driver. A ring is a 128-byte header
 * followed by the queue; head and tail each hold a position plus a wrap flag, the bit whose value
 * is the ring size. The ring tests set both indices by hand, append, and compare the new tail and
 * the queue bytes with what the encoding and the arithmetic predict.
 */
#include "platform/qel_driver/mcu_ring_writer.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace qel_sim {
namespace {

constexpr uint32_t kSize = 4096;
constexpr uint32_t kQueue = kSize - 128;

// Shifts in the highest byte first, so the result is little-endian on a host of either byte order:
// bytes 07 00 give 7.
uint64_t LoadLe(const void* data, int bytes) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST(Crc16Modbus, CheckValueAndChaining) {
  EXPECT_EQ(Crc16Modbus("123456789", 9), 0x4B37);
  EXPECT_EQ(Crc16Modbus("6789", 4, Crc16Modbus("12345", 5)), 0x4B37);
  EXPECT_EQ(Crc16Modbus("", 0), 0xFFFF);
}

TEST(McuEntries, LogAndTraceLayoutsWithTheirCrc) {
  const std::string log = EncodeLogEntry(0x0102030405060708u, "INF hi\n");
  ASSERT_EQ(log.size(), 14u + 7);
  EXPECT_EQ(LoadLe(&log[2], 2), 7u);
  EXPECT_EQ(LoadLe(&log[4], 8), 0x0102030405060708u);
  // The CRC sits in bytes 12 and 13 and covers the entry without itself, so those two bytes are
  // cut out first.
  std::string covered = log.substr(0, 12) + log.substr(14);
  EXPECT_EQ(LoadLe(&log[12], 2), Crc16Modbus(covered.data(), covered.size()));
  EXPECT_EQ(LoadLe(&EncodeLogEntry(1, "x", EntryCrc::kNone)[12], 2), 0u);

  McuTraceEntry entry;
  entry.tid = 9;
  entry.start_ticks = -2;
  entry.end_ticks = 300;
  entry.request_id = -1;
  entry.context_id = 0x0B;
  entry.name = "DVFS_800";
  const std::string trace = EncodeTraceEntry(entry);
  ASSERT_EQ(trace.size(), 37u + 8);
  EXPECT_EQ(LoadLe(&trace[0], 8), 9u);
  EXPECT_EQ(LoadLe(&trace[8], 8), static_cast<uint64_t>(-2));
  EXPECT_EQ(LoadLe(&trace[16], 8), 300u);
  EXPECT_EQ(LoadLe(&trace[24], 8), UINT64_MAX);
  EXPECT_EQ(LoadLe(&trace[32], 2), 8u);
  EXPECT_EQ(static_cast<uint8_t>(trace[34]), 0x0B);
  covered = trace.substr(0, 35) + trace.substr(37);
  const uint16_t valid = Crc16Modbus(covered.data(), covered.size());
  EXPECT_EQ(LoadLe(&trace[35], 2), valid);
  const uint64_t wrong =
      LoadLe(&EncodeTraceEntry(entry, EntryCrc::kWrong)[35], 2);
  // kNone stores zero, so a wrong CRC must differ from zero as well as from the valid value.
  EXPECT_NE(wrong, 0u);
  EXPECT_NE(wrong, valid);
}

class RingTest : public ::testing::Test {
 protected:
  RingTest() : memory_(kSize, 0), ring_(memory_.data(), kSize) {}

  // Wraps as a consumer would: position 3967 with n = 2 reads memory offsets 4095 and 128.
  std::string QueueBytes(uint32_t position, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(static_cast<char>(memory_[128 + (position + i) % kQueue]));
    }
    return out;
  }

  // Must stay declared before ring_, which takes its data pointer during construction.
  std::vector<uint8_t> memory_;
  McuRingWriter ring_;
};

struct IndexCase {
  const char* name;
  uint32_t head;
  uint32_t tail;
  uint32_t used;
};

// Equal positions mean empty when the flags agree and full when they differ. In TailWrapped, head
// 3958 leaves 10 bytes before the queue end and the tail adds 5 after it, so 15 are in use.
TEST_F(RingTest, EmptyAndFullByPositionAndWrapFlag) {
  const IndexCase kCases[] = {
      {"EmptyAtStart", 0, 0, 0},
      {"EmptyAfterWrap", kSize | 40, kSize | 40, 0},
      {"SameFlag", 10, 50, 40},
      {"FullSamePositionFlagsDiffer", 40, kSize | 40, kQueue},
      {"FullOtherWay", kSize | 40, 40, kQueue},
      {"TailWrapped", kQueue - 10, kSize | 5, 15},
  };
  for (const IndexCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ring_.SetHead(c.head);
    ring_.SetTail(c.tail);
    EXPECT_EQ(ring_.used(), c.used);
    const bool fits = ring_.AppendRaw(std::string(kQueue - c.used + 1, 'x'));
    EXPECT_FALSE(fits) << "one byte more than the free space";
  }
  ring_.SetHead(40);
  ring_.SetTail(kSize | 40);
  EXPECT_FALSE(ring_.AppendRaw("x"));
  ring_.SetTail(kSize | 39);  // one byte free
  EXPECT_TRUE(ring_.AppendRaw("x"));
  EXPECT_EQ(ring_.tail(), kSize | 40u);
  EXPECT_EQ(ring_.used(), kQueue);
}

TEST_F(RingTest, EntryEndingAtQueueEndLeavesPositionZeroWithFlagToggled) {
  const std::string entry = EncodeLogEntry(5, "WRN low battery");
  // The entry is 14 + 15 = 29 bytes, so it starts at 3939 and ends exactly at 3968. The tail must
  // then be the flag with position 0, not position 3968.
  const uint32_t start = kQueue - static_cast<uint32_t>(entry.size());
  ring_.SetHead(start);
  ring_.SetTail(start);
  ASSERT_TRUE(ring_.AppendLog(5, "WRN low battery"));
  EXPECT_EQ(ring_.tail(), kSize);
  EXPECT_EQ(QueueBytes(start, entry.size()), entry);

  // Again from the wrapped side: the flag toggles back.
  ring_.SetHead(kSize | start);
  ring_.SetTail(kSize | start);
  ASSERT_TRUE(ring_.AppendLog(5, "WRN low battery"));
  EXPECT_EQ(ring_.tail(), 0u);
}

TEST_F(RingTest, EntrySplitAtQueueEndContinuesAtZero) {
  McuTraceEntry trace;
  trace.name = "cmd_exec";
  const std::string entry = EncodeTraceEntry(trace);
  // The entry is 37 + 8 = 45 bytes. These splits fall after its first byte, inside the fixed part,
  // between fixed part and name, and inside the name.
  for (uint32_t before_end : {1u, 20u, 37u, 40u}) {
    SCOPED_TRACE(before_end);
    std::fill(memory_.begin() + 128, memory_.end(), 0);
    const uint32_t start = kQueue - before_end;
    ring_.SetHead(start);
    ring_.SetTail(start);
    ASSERT_TRUE(ring_.AppendTrace(trace));
    EXPECT_EQ(ring_.tail(), kSize | (entry.size() - before_end));
    EXPECT_EQ(QueueBytes(start, entry.size()), entry);
  }
}

TEST_F(RingTest, RefusesOrWaitsWhenTheRingLacksSpace) {
  const std::string entry = EncodeLogEntry(1, std::string(100, 'a'));
  ring_.SetHead(0);
  // Leaves 50 bytes free for a 114-byte entry; a refused append must not move the tail.
  ring_.SetTail(kQueue - 50);
  EXPECT_FALSE(ring_.AppendRaw(entry));
  EXPECT_EQ(ring_.tail(), kQueue - 50);
  EXPECT_FALSE(ring_.WaitUntilDrained(absl::Milliseconds(1)));

  std::thread host([this] {
    absl::SleepFor(absl::Milliseconds(5));
    ring_.SetHead(kQueue - 50);
  });
  EXPECT_TRUE(ring_.AppendRaw(entry, absl::Seconds(30)));
  host.join();
  ring_.SetHead(ring_.tail());
  EXPECT_TRUE(ring_.WaitUntilDrained(absl::Seconds(30)));

  // Indices no ring can hold: refused, whatever the space.
  ring_.SetHead(kQueue + 3);
  ring_.SetTail(0);
  EXPECT_FALSE(ring_.AppendRaw("x"));
  ring_.SetHead(50);
  ring_.SetTail(10);  // tail behind head with equal flags
  EXPECT_FALSE(ring_.AppendRaw("x"));
  EXPECT_FALSE(ring_.AppendRaw(std::string(kQueue + 1, 'x')));
}

TEST(RingOfDriver, SizedBySizeWord) {
  SimulatedQelDriverOptions options;
  options.mcu_log_ring_size_word = 0x8000;
  SimulatedQelDriver driver(options);
  McuRingWriter log = McuRingWriter::ForRegion(driver, DriverRegion::kMcuLog);
  EXPECT_EQ(log.size(), 0x8000u);
  McuRingWriter trace =
      McuRingWriter::ForRegion(driver, DriverRegion::kMcuTrace);
  EXPECT_EQ(trace.queue_size(), 0x40000u - 128);
  ASSERT_TRUE(log.AppendLog(1, "INF MCU booted\n"));
  // Offset 64 of the region holds the tail index: 14 fixed bytes plus 15 of text.
  EXPECT_EQ(LoadLe(driver.RegionBase(DriverRegion::kMcuLog) + 64, 4), 14u + 15);
}

}  // namespace
}  // namespace qel_sim
