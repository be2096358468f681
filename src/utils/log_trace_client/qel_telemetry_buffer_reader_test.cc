/*
 * Checks the slice reader against memory that the test lays out itself, so that a layout mistake
 * in the reader is not repeated in the expectations. TestSlice plays the firmware: Write places a
 * packet and publishes the write index, ReadPacket consumes it, and progress comes back through
 * the read index in the slice header. Single packets come first, then streams over many wraps and
 * a writer on another thread. The last tests cover the factory that cuts a buffer into three
 * slices, and the helpers for workload names, contexts and counter records.
 */
#include "utils/log_trace_client/qel_telemetry_buffer_reader.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "testing/guarded_buffer.h"
#include "testing/log_capture.h"

namespace hardware::vorels::qel::utils {
namespace {

constexpr uint32_t kDataSize = 400;
// All sixteen bytes of the two arguments differ, so a swapped byte order, a shifted offset or an
// exchange of the two shows in the comparison.
constexpr uint64_t kArgA = 0x1122334455667788;
constexpr uint64_t kArgB = 0x99AABBCCDDEEFF01;

void PutLe(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// A slice written as the firmware lays it out, independent of the reader:
// header at offset 0 (indices at 4 and 8), data area from 64, ending at a
// PROT_NONE page.
class TestSlice {
 public:
  explicit TestSlice(uint32_t data_size = kDataSize)
      : buffer_(kTelemetrySliceHeaderSize + data_size), data_size_(data_size) {
    memset(data(), 0xEE, data_size);  // never a valid header
  }

  uint8_t* base() { return buffer_.data(); }
  uint64_t size() const { return buffer_.size(); }
  uint8_t* data() { return buffer_.data() + kTelemetrySliceHeaderSize; }

  void SetIndices(uint32_t write_index, uint32_t read_index) {
    PutLe(base() + 4, write_index, 4);
    PutLe(base() + 8, read_index, 4);
  }
  uint32_t read_index() { return GetLe32(base() + 8); }

  void PutHeader(uint32_t offset, uint16_t magic, uint8_t type, uint8_t length,
                 uint64_t arg_a = kArgA, uint64_t arg_b = kArgB) {
    uint8_t* at = data() + offset;
    PutLe(at, magic, 2);
    at[2] = type;
    at[3] = length;
    PutLe(at + 4, arg_a, 8);
    PutLe(at + 12, arg_b, 8);
  }
  void PutBytes(uint32_t offset, const std::string& bytes) {
    memcpy(data() + offset, bytes.data(), bytes.size());
  }

  // Appends a packet at `write_index` with the firmware's wrap rules and
  // publishes it.
  void Write(uint8_t type, uint64_t arg_a, uint64_t arg_b,
             const std::string& payload) {
    // Header and payload wrap separately and neither is split. With 400 data bytes, a header due
    // at 385 would end at 405 and goes to 0; one at 370 ends at 390, and a 21-byte payload after
    // it would reach 411, so the payload alone goes to 0 and the write index becomes 21.
    uint32_t at = write_index_;
    if (at + kTelemetryPacketHeaderSize > data_size_) at = 0;
    PutHeader(at, kTelemetryPacketMagic, type,
              static_cast<uint8_t>(payload.size()), arg_a, arg_b);
    at += kTelemetryPacketHeaderSize;
    // An exact fit does not wrap: a payload ending at 400 leaves the write index at 400, and the
    // next header is what moves to 0.
    if (at + payload.size() > data_size_) at = 0;
    PutBytes(at, payload);
    write_index_ = at + static_cast<uint32_t>(payload.size());
    // The index is stored last and with release order, so a thread that acquires the new value
    // also sees the packet's bytes.
    __atomic_store_n(reinterpret_cast<uint32_t*>(base() + 4), write_index_,
                     __ATOMIC_RELEASE);
  }
  uint32_t AcquireReadIndex() {
    return __atomic_load_n(reinterpret_cast<uint32_t*>(base() + 8),
                           __ATOMIC_ACQUIRE);
  }
  uint32_t write_index() const { return write_index_; }

 private:
  qel_testing::GuardedBuffer buffer_;
  uint32_t data_size_;
  uint32_t write_index_ = 0;
};

TEST(QelTelemetryBufferReader, PlacementRules) {
  constexpr uint16_t kMagic = kTelemetryPacketMagic;
  // One packet, one read. For a good packet with a payload, expect_read_index is payload_at plus
  // the length, as in 60 + 5 = 65; with no payload it is the end of the header.
  struct Case {
    const char* name;
    uint32_t read_index;
    uint32_t write_index;
    uint32_t header_at;  // where the test writes the header
    uint16_t magic;
    uint8_t type;
    std::string payload;  // its length is the header's length
    uint32_t payload_at;
    bool expect_packet;  // else the empty result
    uint32_t expect_read_index;
    bool null_base = false;
  };
  const std::string k255(255, 'p');
  // A header moves to 0 when fewer than 20 bytes remain. The huge read indices test the bound
  // against overflow: 0xFFFFFFFF + 20 is 19 in 32 bits, which would pass for in range. The payload
  // rows straddle the other bound: after a header at 360, 20 bytes end at 400 and stay, 21 wrap.
  // The corrupt rows expect the read index at 0, their write index, instead of 125 past the
  // packet.
  const Case kCases[] = {
      {"equal indices", 100, 100, 100, kMagic, 1, "abc", 120, false, 100},
      {"in place", 40, 0, 40, kMagic, 1, "hello", 60, true, 65},
      {"write index not consulted", 40, 7, 40, kMagic, 2, "x", 60, true, 61},
      {"header 19 bytes from end", kDataSize - 19, 0, 0, kMagic, 1, "xy", 20,
       true, 22},
      {"header index at end", kDataSize, 0, 0, kMagic, 1, "xy", 20, true, 22},
      {"header index beyond end", 1000, 0, 0, kMagic, 1, "xy", 20, true, 22},
      {"header index top bit", 0x80000000u, 0, 0, kMagic, 1, "xy", 20, true,
       22},
      {"header index all ones", 0xFFFFFFFFu, 0, 0, kMagic, 4, "xy", 20, true,
       22},
      {"header exactly at end, length 0", kDataSize - 20, 0, kDataSize - 20,
       kMagic, 1, "", 0, true, kDataSize},
      {"payload wraps", kDataSize - 40, 0, kDataSize - 40, kMagic, 1,
       std::string(21, 'w'), 0, true, 21},
      {"longest payload wraps", 300, 0, 300, kMagic, 5, k255, 0, true, 255},
      {"payload ends at exact end", kDataSize - 40, 0, kDataSize - 40, kMagic,
       1, std::string(20, 'e'), kDataSize - 20, true, kDataSize},
      {"length 0", 100, 0, 100, kMagic, 6, "", 0, true, 120},
      {"bad magic", 100, 0, 100, 0x1234, 1, "abcde", 120, true, 0},
      {"byte-swapped magic", 100, 0, 100, 0xCDAB, 1, "abcde", 120, true, 0},
      {"type 0", 100, 0, 100, kMagic, 0, "abcde", 120, true, 0},
      {"null base", 40, 0, 40, kMagic, 1, "hello", 60, false, 40, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestSlice slice;
    slice.SetIndices(c.write_index, c.read_index);
    slice.PutHeader(c.header_at, c.magic, c.type,
                    static_cast<uint8_t>(c.payload.size()));
    slice.PutBytes(c.payload_at, c.payload);
    QelTelemetryBufferReader reader(c.null_base ? nullptr : slice.base(),
                                    slice.size());

    // Non-empty at the start, so leftover text handed back as a payload would fail the checks for
    // an empty one.
    std::string payload = "previous contents";
    const TelemetryPacket packet = reader.ReadPacket(payload);
    EXPECT_EQ(slice.read_index(), c.expect_read_index);
    if (!c.expect_packet) {
      const TelemetryPacketHeader zero = {};
      EXPECT_EQ(memcmp(&packet.header, &zero, sizeof(zero)), 0);
      EXPECT_EQ(packet.payload.data(), nullptr);
      EXPECT_TRUE(packet.payload.empty());
      continue;
    }
    EXPECT_EQ(packet.header.magic, c.magic);
    EXPECT_EQ(packet.header.type, c.type);
    EXPECT_EQ(packet.header.length, c.payload.size());
    EXPECT_EQ(uint64_t{packet.header.arg_a}, kArgA);
    EXPECT_EQ(uint64_t{packet.header.arg_b}, kArgB);
    // A corrupt header is still returned as it was read, but without a payload.
    const bool corrupt = c.magic != kMagic || c.type == 0;
    if (corrupt || c.payload.empty()) {
      EXPECT_TRUE(packet.payload.empty());
    } else {
      EXPECT_EQ(packet.payload, c.payload);
      // The view points into the caller's string and not into the slice, so it outlives the
      // firmware's reuse of the space but lasts no longer than that string stays unchanged.
      EXPECT_EQ(packet.payload.data(), payload.data());
    }
  }
}

// Read packet by packet, and in bounded passes, which must never take a
// healthy stream for one whose write_index is off the packet chain.
TEST(QelTelemetryBufferReader, ReadsAStreamAcrossManyWraps) {
  for (const bool in_passes : {false, true}) {
    SCOPED_TRACE(in_passes ? "in passes" : "unbounded");
    TestSlice slice;
    QelTelemetryBufferReader reader(slice.base(), slice.size());
    std::string payload;
    int written = 0;
    int read = 0;
    for (int round = 0; round < 90; ++round) {
      // Two packets of at most 139 bytes, plus what a wrap skips, stay below
      // the data area: nothing unread is overwritten.
      for (int i = 0; i < 2; ++i, ++written) {
        // Types run from 1 to 6, as 0 counts as corrupt. 37 and 120 share no factor, so 120
        // packets in a row take every length from 0 to 119 and carry 9540 bytes with headers, over
        // 23 times the data area.
        slice.Write(1 + written % 6, written, ~static_cast<uint64_t>(written),
                    std::string((written * 37) % 120, 'a' + written % 26));
      }
      if (in_passes) reader.BeginPass();
      for (;;) {
        const TelemetryPacket packet = reader.ReadPacket(payload);
        if (packet.header.magic != kTelemetryPacketMagic) break;
        SCOPED_TRACE(read);
        EXPECT_EQ(packet.header.type, 1 + read % 6);
        EXPECT_EQ(uint64_t{packet.header.arg_a}, static_cast<uint64_t>(read));
        EXPECT_EQ(packet.payload,
                  std::string((read * 37) % 120, 'a' + read % 26));
        ++read;
      }
      // Fatal, because the next round's writes count on an empty slice and could otherwise
      // overwrite unread packets.
      ASSERT_EQ(read, written);
      // The raw values must match: after an exact fit both are 400, since 0 against 400 would read
      // as data waiting.
      ASSERT_EQ(slice.read_index(), slice.write_index());
    }
    EXPECT_EQ(reader.resyncs(), 0u);
  }
}

TEST(QelTelemetryBufferReader, ConcurrentFirmwareWriter) {
  TestSlice slice;
  QelTelemetryBufferReader reader(slice.base(), slice.size());
  constexpr int kPackets = 3000;
  std::thread firmware([&slice] {
    for (int i = 0; i < kPackets; ++i) {
      // Writes only into an empty slice: the reader has released every byte.
      while (slice.AcquireReadIndex() != slice.write_index()) {
        std::this_thread::yield();
      }
      slice.Write(kLogPacket, i, 0, absl::StrCat("line ", i));
    }
  });
  std::string payload;
  // In bounded passes, each begun when the last found nothing more.
  reader.BeginPass();
  for (int i = 0; i < kPackets;) {
    const TelemetryPacket packet = reader.ReadPacket(payload);
    // A zero magic means that this pass found nothing more, so a new pass is begun before trying
    // again.
    if (packet.header.magic == 0) {
      std::this_thread::yield();
      reader.BeginPass();
      continue;
    }
    ASSERT_EQ(uint64_t{packet.header.arg_a}, static_cast<uint64_t>(i));
    ASSERT_EQ(packet.payload, absl::StrCat("line ", i));
    ++i;
  }
  // The writer does not wait after its last packet, so the join cannot hang once all 3000 have
  // been read.
  firmware.join();
  EXPECT_EQ(reader.resyncs(), 0u);
}

TEST(QelTelemetryBufferReader, SliceTooSmallForALongestPacketIsCorrupt) {
  for (uint32_t data_size : {kTelemetryMinDataSize - 1, uint32_t{20}}) {
    SCOPED_TRACE(data_size);
    qel_testing::ScopedLogCapture capture;
    TestSlice slice(data_size);
    // The indices differ, so the zero header must come from the size check and not from an empty
    // slice. The 255-byte length set below would lead a reader that went on past the 20-byte area
    // into the guard page.
    slice.SetIndices(0, 10);
    slice.PutHeader(0, kTelemetryPacketMagic, 1, 255);
    QelTelemetryBufferReader reader(slice.base(), slice.size());
    std::string payload;
    EXPECT_EQ(reader.ReadPacket(payload).header.magic, 0);
    EXPECT_EQ(slice.read_index(), 10u);
    EXPECT_EQ(capture.EntriesContaining("Corrupt telemetry slice").size(), 1u);
  }
  // Shorter than the slice header itself.
  qel_testing::GuardedBuffer tiny(10);
  // The 10 bytes are fewer than the 64 of the slice header, so a data size taken as size minus 64
  // would wrap round to a huge unsigned value.
  QelTelemetryBufferReader reader(tiny.data(), tiny.size());
  std::string payload;
  EXPECT_EQ(reader.ReadPacket(payload).header.magic, 0);
}

TEST(MakeTelemetryBufferReader, CutsTheBufferIntoThreeSlices) {
  constexpr int32_t kBufferSize = 2 * 0x30000;
  constexpr uint32_t kSliceSize = 0x20000;
  qel_testing::GuardedBuffer buffer(kBufferSize);
  std::vector<std::unique_ptr<QelTelemetryBufferReader>> readers;
  for (uint32_t k = 0; k < 3; ++k) {
    // Created before the packets are written, so a reader must look at the indices when it reads
    // and not when it is made.
    readers.push_back(MakeTelemetryBufferReader(buffer.data(), kBufferSize, k));
    EXPECT_EQ(readers[k]->slice_base(), buffer.data() + k * kSliceSize);
    EXPECT_EQ(readers[k]->data_size(), kSliceSize - 64);
    // A packet written at the start of slice k's data area.
    uint8_t* const slice = buffer.data() + k * kSliceSize;
    // Slice k holds a 20-byte header and k payload bytes, so 20 + k is the write index here and
    // the expected read index later.
    PutLe(slice + 4, 20 + k, 4);
    uint8_t* const header = slice + 64;
    PutLe(header, kTelemetryPacketMagic, 2);
    header[2] = kCounterPacket;
    header[3] = static_cast<uint8_t>(k);
    PutLe(header + 4, 100 + k, 8);
    memset(header + 20, 'k', k);
  }
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    std::string payload;
    const TelemetryPacket packet = readers[k]->ReadPacket(payload);
    EXPECT_EQ(uint64_t{packet.header.arg_a}, 100 + k);
    EXPECT_EQ(packet.payload, std::string(k, 'k'));
    EXPECT_EQ(GetLe32(buffer.data() + k * kSliceSize + 8), 20 + k);
  }
}

TEST(MakeTelemetryBufferReader, UnusableSizesGiveReadersWithoutSlice) {
  qel_testing::ScopedLogCapture capture;
  qel_testing::GuardedBuffer buffer(4096);
  // Too small for one byte per slice (2 / 3 is 0), or negative, which taken as unsigned would look
  // huge. A reader comes back all the same and returns the zero header.
  for (int32_t size : {0, 2, -196608}) {
    SCOPED_TRACE(size);
    auto reader = MakeTelemetryBufferReader(buffer.data(), size, 1);
    std::string payload;
    EXPECT_EQ(reader->ReadPacket(payload).header.magic, 0);
  }
  // 196608 is 3 * 65536 and divides evenly, so the null buffer is what counts. Adding slice 2's
  // offset of 131072 to it would give a base that is no longer null.
  auto reader = MakeTelemetryBufferReader(nullptr, 196608, 2);
  EXPECT_EQ(reader->slice_base(), nullptr);
}

TEST(MakeTelemetryBufferReaderDeathTest, SliceIndexAboveTwoIsABug) {
  EXPECT_DEATH(MakeTelemetryBufferReader(nullptr, 196608, 3), "slice_index");
}

TEST(WorkloadTypeName, TableOf26ThenUnspecified) {
  std::set<absl::string_view> names;
  for (uint16_t i = 0; i <= 25; ++i) {
    SCOPED_TRACE(i);
    const absl::string_view name = WorkloadTypeName(i);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "Unspecified");
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 26u);
  EXPECT_EQ(WorkloadTypeName(26), "Unspecified");
  EXPECT_EQ(WorkloadTypeName(65535), "Unspecified");
  EXPECT_EQ(WorkloadTypeName(WorkloadVirtualDeviceId(kInitialWorkloadContext)),
            "Unspecified");
}

TEST(WorkloadContext, Fields) {
  constexpr WorkloadContext kContext = 0x1234'0019'89ABCDEF;
  EXPECT_EQ(WorkloadLowWord(kContext), 0x89ABCDEFu);
  EXPECT_EQ(WorkloadVirtualDeviceId(kContext), 0x19);
  EXPECT_EQ(WorkloadProcessKey(kContext), 0x1234);
}

TEST(ReadCounterBlockRecord, LittleEndianAtAnyAlignment) {
  // The first byte is padding: the record begins at bytes + 1, whatever the array's own alignment.
  // Multi-byte fields are low byte first, so 34 12 is read as 0x1234.
  const char bytes[] = "\x01\x05\x02\x34\x12\x78\x56\x34\x12";
  const CounterBlockRecord record = ReadCounterBlockRecord(bytes + 1);
  EXPECT_EQ(record.counter_id, 5);
  EXPECT_EQ(record.sub_id_0, 2);
  EXPECT_EQ(record.sub_id_1, 0x1234);
  EXPECT_EQ(record.value, 0x12345678u);
}

}  // namespace
}  // namespace hardware::vorels::qel::utils
