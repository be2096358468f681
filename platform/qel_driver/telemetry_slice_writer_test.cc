/*
 * Checks packet placement, the refusal to overrun unread bytes, waiting, and header encoding,
 * mostly on a plain vector used as the slice and once through the simulated driver. The tests set
 * both indices by hand to reach a starting state, write a packet, then compare indices and raw
 * bytes. Expected packet offsets count from the start of the data area, so 64 is added when they
 * index slice memory.
 */
#include "platform/qel_driver/telemetry_slice_writer.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "host/kernel/device_calls.h"
#include "host/kernel/qel_driver_interface.h"

namespace qel_sim {
namespace {

namespace kd = ::hardware::vorels::qel::kerneldriver;

constexpr uint32_t kSliceSize = 0x10000;
constexpr uint32_t kDataSize = kSliceSize - 64;

// Goes from the highest byte down, so the bytes 34 12 give 0x12 and then 0x1234. This decodes
// without the writer's own Store helpers; `bytes` may be at most 8.
uint64_t LoadLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

class SliceTest : public ::testing::Test {
 protected:
  // The zeroed memory makes both indices 0, an empty slice. The writer keeps a raw pointer into
  // the vector, so memory_ must be declared before writer_ and must not be resized.
  SliceTest() : memory_(kSliceSize, 0), writer_(memory_.data(), kSliceSize) {}

  uint32_t HeaderWord(size_t offset) {
    return static_cast<uint32_t>(LoadLe(memory_.data() + offset, 4));
  }

  std::vector<uint8_t> memory_;
  TelemetrySliceWriter writer_;
};

struct PlacementCase {
  const char* name;
  uint32_t write_index;
  size_t length;
  uint32_t header_offset;
  uint32_t payload_offset;
  uint32_t next_index;
};

TEST_F(SliceTest, PlacesHeaderAndPayloadEachByTheWrapRule) {
  // kDataSize is 65472. A header at 65452 ends exactly there and stays; one at 65453 would end at
  // 65473 and moves to 0. In the payload case that wraps, the header at 65447 ends at 65467, and
  // 10 more bytes would reach 65477.
  const PlacementCase kCases[] = {
      {"AtStart", 0, 5, 0, 20, 25},
      {"EmptyPayload", 100, 0, 100, 120, 120},
      {"HeaderEndsAtEnd", kDataSize - 20, 0, kDataSize - 20, kDataSize,
       kDataSize},
      {"HeaderWithin19BytesOfEnd", kDataSize - 19, 3, 0, 20, 23},
      {"IndexAtEnd", kDataSize, 3, 0, 20, 23},
      {"IndexWithTopBitSet", 0x80000000u, 1, 0, 20, 21},
      {"PayloadThatDoesNotFitWrapsToStart", kDataSize - 25, 10, kDataSize - 25,
       0, 10},
      {"PayloadEndingAtEnd", kDataSize - 30, 10, kDataSize - 30, kDataSize - 10,
       kDataSize},
      {"LongestPayload", 1000, 255, 1000, 1020, 1275},
  };
  for (const PlacementCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the data area only, so bytes left by the previous case cannot satisfy this one.
    std::fill(memory_.begin() + 64, memory_.end(), 0);
    writer_.SetWriteIndex(c.write_index);
    // Equal indices make the slice empty wherever the case starts, so Write has room at once. For
    // the index with the top bit set, both values are clamped to the end and still give 0 used
    // bytes.
    writer_.SetReadIndex(c.write_index);
    const std::string payload(c.length, 'p');
    ASSERT_TRUE(writer_.Write(
        CounterPacket(0x1122334455667788u, 0x99AABBCCDDEEFF00u, payload)));
    EXPECT_EQ(HeaderWord(4), c.next_index);
    EXPECT_EQ(HeaderWord(8), c.write_index);  // read_index untouched
    const uint8_t* header = memory_.data() + 64 + c.header_offset;
    EXPECT_EQ(LoadLe(header, 2), 0xABCDu);
    EXPECT_EQ(header[2], kCounterPacketType);
    EXPECT_EQ(header[3], c.length);
    EXPECT_EQ(LoadLe(header + 4, 8), 0x1122334455667788u);
    EXPECT_EQ(LoadLe(header + 12, 8), 0x99AABBCCDDEEFF00u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(memory_.data()) + 64 +
                              c.payload_offset,
                          c.length),
              payload);
  }
}

TEST_F(SliceTest, NeverReachesUnreadBytes) {
  // 50 bytes free before read_index: a 20 + 30 byte packet would make the
  // slice look empty, a 20 + 29 byte one fits.
  writer_.SetReadIndex(100);
  writer_.SetWriteIndex(50);
  // Used is 65472 - 100 + 50 = 65422. Adding 50 reaches 65472 and is refused; adding 49 gives
  // 65471 and fits.
  EXPECT_FALSE(writer_.Write(LogPacket(1, 1, std::string(30, 'x'))));
  EXPECT_EQ(writer_.write_index(), 50u);
  // The first byte of a header would be 0xCD here, so a zero shows that the refused call copied
  // nothing.
  EXPECT_EQ(memory_[64 + 50], 0);
  EXPECT_TRUE(writer_.Write(LogPacket(1, 1, std::string(29, 'x'))));
  EXPECT_EQ(writer_.write_index(), 99u);

  // The skipped tail before a wrap counts as taken.
  writer_.SetReadIndex(10);
  writer_.SetWriteIndex(kDataSize - 10);
  // The header cannot start at 65462, so the packet takes the 10 tail bytes plus 20. With
  // read_index at 10, 65452 bytes are used and the total of 65482 is too much; with 21 it is 65441
  // + 30 = 65471, which fits.
  EXPECT_FALSE(writer_.Write(LogPacket(1, 1, "")));  // would end at 20
  writer_.SetReadIndex(21);
  EXPECT_TRUE(writer_.Write(LogPacket(1, 1, "")));
  EXPECT_EQ(writer_.write_index(), 20u);

  EXPECT_FALSE(writer_.Write(LogPacket(1, 1, std::string(256, 'x'))));
}

TEST_F(SliceTest, WaitsForTheReader) {
  writer_.SetReadIndex(100);
  writer_.SetWriteIndex(50);
  EXPECT_FALSE(writer_.WaitUntilDrained(absl::Milliseconds(1)));
  std::thread reader([this] {
    absl::SleepFor(absl::Milliseconds(5));
    writer_.SetReadIndex(50);
  });
  // Only 49 bytes can be taken while read_index is 100, so this 120-byte packet has to wait until
  // the thread stores 50 and empties the slice. Success therefore also proves that the thread's
  // store came before the store of 170 below.
  EXPECT_TRUE(
      writer_.Write(LogPacket(1, 1, std::string(100, 'x')), absl::Seconds(30)));
  EXPECT_EQ(writer_.write_index(), 170u);
  writer_.SetReadIndex(170);
  EXPECT_TRUE(writer_.WaitUntilDrained(absl::Seconds(30)));
  reader.join();
}

TEST(SlicePackets, BuildersFillTheFieldsOfEachType) {
  std::array<CounterBlockEntry, 8> block;
  // Each byte of the entry differs, so swapped fields or a wrong byte order would show. The other
  // seven entries keep their defaults, which the check of p[8], the second record's id, relies on.
  block[0] = {3, 4, 0x0506, 0x0708090A};
  const TelemetryPacketSpec counter_block = CounterBlockPacket(77, block);
  ASSERT_EQ(counter_block.payload.size(), 64u);
  EXPECT_EQ(counter_block.length, 64);
  const auto* p =
      reinterpret_cast<const uint8_t*>(counter_block.payload.data());
  EXPECT_EQ(p[0], 3);
  EXPECT_EQ(p[1], 4);
  EXPECT_EQ(LoadLe(p + 2, 2), 0x0506u);
  EXPECT_EQ(LoadLe(p + 4, 4), 0x0708090Au);
  EXPECT_EQ(p[8], kEmptyCounterSlot);

  const TelemetryPacketSpec log = LogPacket(4, 99, "text", 0xDEAD);
  EXPECT_EQ(log.arg_a, 0x0000DEAD00000004u);
  EXPECT_EQ(log.arg_b, 99u);
  EXPECT_EQ(FlowPacket(5, kFlowEnd, "f").arg_b, 1u);
  EXPECT_EQ(ContextPacket(0x0001000200000003u, "").arg_a, 0x0001000200000003u);
  EXPECT_EQ(SlicePacket(1, 2, "s").type, kSlicePacketType);
  EXPECT_EQ(EncodePacketHeader(BadMagicPacket(0x1234))[0], 0x34);
  EXPECT_EQ(InvalidTypePacket().type, 0);
  EXPECT_EQ(UnknownTypePacket(7, "ab").length, 2);
}

TEST(SlicePackets, RawHeaderKeepsItsLengthByte) {
  std::vector<uint8_t> memory(kSliceSize, 0);
  TelemetrySliceWriter writer(memory.data(), kSliceSize);
  TelemetryPacketSpec lying = LogPacket(1, 1, "abc");
  lying.length = 200;
  ASSERT_TRUE(writer.WriteRaw(EncodePacketHeader(lying), lying.payload));
  EXPECT_EQ(memory[64 + 3], 200);
  // The index advances by 20 + 3 payload bytes, not by the 200 that the header claims.
  EXPECT_EQ(writer.write_index(), 23u);
}

TEST(SliceOfDriver, HostMappingSeesTheFirmwareWrites) {
  SimulatedQelDriver driver;
  const int dev = kd::Device().open(kd::kQelDevicePath, O_RDWR);
  ASSERT_GE(dev, 0);
  const size_t length = driver.RegionLength(DriverRegion::kNonSecureCore);
  auto* host = static_cast<uint8_t*>(
      kd::Device().mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED,
                        dev, kd::kNonSecureTelemetryBufferOffset));
  ASSERT_NE(host, MAP_FAILED);
  TelemetrySliceWriter slice =
      TelemetrySliceWriter::ForSlice(driver, DriverRegion::kNonSecureCore, 1);
  EXPECT_EQ(slice.data_size(), length / 3 - 64);
  ASSERT_TRUE(slice.Write(SlicePacket(1, 2, "work")));
  const uint8_t* header = host + length / 3;
  // Slice 1 starts a third of the way into the region; 24 is the 20-byte header plus the four
  // bytes of "work".
  EXPECT_EQ(LoadLe(header + 4, 4), 24u);
  // Bytes 0 and 12 lie just outside the two index words, at 4 to 7 and 8 to 11, so they show that
  // the writer leaves the rest of the slice header alone.
  EXPECT_EQ(header[0], kReservedPattern);
  EXPECT_EQ(header[12], kReservedPattern);
  EXPECT_EQ(host[length / 3 + 64 + 2], kSlicePacketType);
  EXPECT_EQ(kd::Device().munmap(host, length), 0);
  EXPECT_EQ(kd::Device().close(dev), 0);
  EXPECT_TRUE(driver.IsClean()) << driver.DescribeState();
}

}  // namespace
}  // namespace qel_sim
