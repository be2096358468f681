/*
 * Tests the zone-data fallback from the factory up to Abseil's public loading call. The
 * table-driven test swaps Abseil's loader for FakeDefaultFactory, then tells the source's origin
 * from the bytes ReadAll returns and from the warnings RawWarningCapture counts. CriticalSource
 * gives the next tests the built-in data directly, to check its read limits, while another test
 * walks the TZif layout by hand. The last tests load zones through Abseil in child processes,
 * because TZDIR and Abseil's cache of loaded zones belong to the whole process.
 */
#include "base/time/zone_info_source.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "base/time/critical_zones.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace base {
namespace {

using ::absl::time_internal::cctz::ZoneInfoSource;

constexpr char kCriticalZone[] = "America/Los_Angeles";
// Size in bytes of the built-in file. The read and skip tests compute their positions from it, so
// replacing the zone data means updating this together with the counts in
// HoldsLosAngelesAsVersion2TZif.
constexpr size_t kCriticalZoneSize = 2852;
constexpr char kFallbackWarning[] =
    "Falling back to critical America/Los_Angeles zoneinfo data";

// A source that reads "fake:<name>", so a test can tell where a source came
// from.
class FakeSource : public ZoneInfoSource {
 public:
  explicit FakeSource(std::string name) : data_("fake:" + name) {}
  size_t Read(void* ptr, size_t size) override {
    // Clamping to what is left keeps pos_ at or below data_.size(), so the subtraction cannot
    // wrap. At the end it yields 0, which stops ReadAll.
    size = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, size);
    pos_ += size;
    return size;
  }
  // The tests only read from a fake source, so skipping just reports failure.
  int Skip(size_t) override { return -1; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Abseil's loader, as far as the factory sees it: knows the names it is
// given and records every request.
class FakeDefaultFactory {
 public:
  explicit FakeDefaultFactory(std::vector<std::string> known)
      : known_(std::move(known)) {}

  // The function holds a pointer to this object, which must outlive it. Copies of the function all
  // record into the same requests_.
  DefaultZoneInfoSourceFactory AsFunction() {
    return [this](const std::string& name) -> ZoneInfoSourcePtr {
      requests_.push_back(name);
      for (const std::string& k : known_) {
        if (k == name) return std::make_unique<FakeSource>(name);
      }
      return nullptr;
    };
  }
  const std::vector<std::string>& requests() const { return requests_; }

 private:
  std::vector<std::string> known_;
  std::vector<std::string> requests_;
};

// Reads from the source's current position to its end and leaves it there, so a second call on the
// same source returns an empty string.
std::string ReadAll(ZoneInfoSource& source) {
  std::string out;
  char buffer[1000];
  size_t n;
  while ((n = source.Read(buffer, sizeof(buffer))) > 0) out.append(buffer, n);
  return out;
}

// Raw log lines go to stderr today; the logging glue may route them to the
// logging front end instead. Either place counts.
class RawWarningCapture {
 public:
  RawWarningCapture() { testing::internal::CaptureStderr(); }
  // googletest allows one stderr capture at a time, so a capture that Count did not collect must
  // be ended here, or the next CaptureStderr would abort.
  ~RawWarningCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  // Collecting the text ends the capture, so this can be called only once per object, after the
  // code under test has run.
  int Count(const std::string& needle) {
    taken_ = true;
    const std::string err = testing::internal::GetCapturedStderr();
    int count = static_cast<int>(logs_.EntriesContaining(needle).size());
    // Finds every occurrence in the text, not just the first, so a warning written twice gives 2.
    for (size_t pos = err.find(needle); pos != std::string::npos;
         pos = err.find(needle, pos + 1)) {
      ++count;
    }
    return count;
  }

 private:
  qel_testing::ScopedLogCapture logs_;
  bool taken_ = false;
};

// Each row names the zone asked for, what the default loader knows, and where the source must come
// from. The expected request is stated even for rows served by the built-in data, because the
// default loader is asked first.
TEST(FallbackZoneInfoSourceFactory, ChoosesTheSourceByName) {
  enum class From { kNone, kDefault, kCritical };
  struct Case {
    std::string name;
    std::vector<std::string> default_knows;
    From from;
    std::string default_request;  // the one name the default loader is asked
    std::string default_served;   // the name the fake source was made for
  };
  const std::string la = kCriticalZone;
  // "Etc/Unknown" is renamed before the loader is asked, so a loader that knows only "Etc/Unknown"
  // finds nothing. The "crit:" prefix is not removed for the loader, so one that knows only the
  // plain name is passed over for the built-in data. Only one prefix is stripped, hence the
  // failure of "crit:crit:". In the last row sizeof counts the terminator, which makes the name
  // "America/Los_Angeles", a NUL and "x"; comparing it as a C string would wrongly match.
  const Case kCases[] = {
      {"Etc/Unknown", {"Etc/GMT"}, From::kDefault, "Etc/GMT", "Etc/GMT"},
      {"Etc/Unknown", {"Etc/Unknown"}, From::kNone, "Etc/GMT", ""},
      {"Etc/GMT", {"Etc/GMT"}, From::kDefault, "Etc/GMT", "Etc/GMT"},
      {la, {la}, From::kDefault, la, la},
      {la, {}, From::kCritical, la, ""},
      {"crit:" + la, {}, From::kCritical, "crit:" + la, ""},
      {"crit:" + la,
       {"crit:" + la},
       From::kDefault,
       "crit:" + la,
       "crit:" + la},
      {"crit:" + la, {la}, From::kCritical, "crit:" + la, ""},
      {"Europe/Nowhere", {la}, From::kNone, "Europe/Nowhere", ""},
      {"America/Los_Angele", {}, From::kNone, "America/Los_Angele", ""},
      {la + "s", {}, From::kNone, la + "s", ""},
      {la + "/x", {}, From::kNone, la + "/x", ""},
      {"America", {}, From::kNone, "America", ""},
      {"", {}, From::kNone, "", ""},
      {"crit:", {}, From::kNone, "crit:", ""},
      {"crit:crit:" + la, {}, From::kNone, "crit:crit:" + la, ""},
      {"mem:" + la, {}, From::kNone, "mem:" + la, ""},
      {std::string(kCriticalZone, sizeof(kCriticalZone)) + "x",
       {},
       From::kNone,
       std::string(kCriticalZone, sizeof(kCriticalZone)) + "x",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat("name \"", c.name, "\", default knows ",
                              c.default_knows.size(), " names"));
    // A new loader for each row, so requests() holds this row's names only.
    FakeDefaultFactory fake(c.default_knows);
    // Must exist before the factory call, which is when the warning is written.
    RawWarningCapture warnings;
    ZoneInfoSourcePtr source =
        FallbackZoneInfoSourceFactory(c.name, fake.AsFunction());
    // ElementsAre with one name also fails on a second request, so the loader must be asked
    // exactly once.
    EXPECT_THAT(fake.requests(), testing::ElementsAre(c.default_request));
    EXPECT_EQ(warnings.Count(kFallbackWarning),
              c.from == From::kCritical ? 1 : 0);
    switch (c.from) {
      case From::kNone:
        EXPECT_EQ(source, nullptr);
        break;
      case From::kDefault:
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(ReadAll(*source), "fake:" + c.default_served);
        break;
      case From::kCritical:
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(ReadAll(*source), std::string(kCriticalZoneTable[0].data,
                                                kCriticalZoneTable[0].size));
        break;
    }
  }
}

// A default loader that finds nothing leaves the built-in table as the only origin. Each call
// makes a new source that starts at the first byte.
ZoneInfoSourcePtr CriticalSource() {
  return FallbackZoneInfoSourceFactory(
      kCriticalZone, [](const std::string&) { return nullptr; });
}

TEST(CriticalZoneInfoSource, ReadStopsAtTheEnd) {
  ZoneInfoSourcePtr source = CriticalSource();
  ASSERT_NE(source, nullptr);
  // Ten spare bytes keep a read that overran the data inside this string.
  std::string data(kCriticalZoneSize + 10, '\0');
  ASSERT_EQ(source->Read(data.data(), kCriticalZoneSize - 4),
            kCriticalZoneSize - 4);
  // Only 4 bytes are left of the 10 asked for: a short count, not an error. The reads after it
  // return 0.
  EXPECT_EQ(source->Read(&data[kCriticalZoneSize - 4], 10), 4u);
  EXPECT_EQ(source->Read(data.data(), 10), 0u);
  EXPECT_EQ(source->Read(data.data(), 0), 0u);
  data.resize(kCriticalZoneSize);
  EXPECT_EQ(data, std::string(kCriticalZoneTable[0].data,
                              kCriticalZoneTable[0].size));
  EXPECT_EQ(source->Version(), "");
}

TEST(CriticalZoneInfoSource, SkipStopsAtTheEndAndSucceeds) {
  ZoneInfoSourcePtr source = CriticalSource();
  ASSERT_NE(source, nullptr);
  char byte = 0;
  EXPECT_EQ(source->Skip(0), 0);
  EXPECT_EQ(source->Skip(4), 0);
  ASSERT_EQ(source->Read(&byte, 1), 1u);
  EXPECT_EQ(byte, '2');  // "TZif2": the version after the magic
  // Skipping 4 and reading 1 left the position at 5, so skipping 2852 - 6 = 2846 reaches 2851, the
  // last byte.
  EXPECT_EQ(source->Skip(kCriticalZoneSize - 6), 0);
  ASSERT_EQ(source->Read(&byte, 1), 1u);
  EXPECT_EQ(byte, '\n');  // the footer's closing newline
  EXPECT_EQ(source->Skip(1), 0);
  // The offset is clamped before it is added to the pointer, so even the largest value leaves the
  // position at the end.
  EXPECT_EQ(source->Skip(SIZE_MAX), 0);
  EXPECT_EQ(source->Read(&byte, 1), 0u);
  EXPECT_EQ(source->Version(), "");
}

// Goes through unsigned char because plain char may be signed: the low byte of 186 is 0xBA, which
// would otherwise turn negative and spoil the upper bits. Widening before the shift keeps a high
// first byte from overflowing int.
uint32_t BigEndian32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 |
         u[3];
}

TEST(CriticalZoneTable, HoldsLosAngelesAsVersion2TZif) {
  ASSERT_EQ(kCriticalZoneTableSize, 1u);
  const EmbeddedFile& file = kCriticalZoneTable[0];
  EXPECT_STREQ(file.name, kCriticalZone);
  ASSERT_EQ(file.size, kCriticalZoneSize);
  const char* p = file.data;
  // Both blocks: magic, version, then the six counts (isut, isstd, leap,
  // transitions, types, abbreviation bytes).
  for (int time_size : {4, 8}) {
    SCOPED_TRACE(time_size);
    ASSERT_EQ(std::string(p, 5), "TZif2");
    // The counts start at byte 20, after 4 bytes of magic, 1 of version and 15 reserved.
    const uint32_t isut = BigEndian32(p + 20), isstd = BigEndian32(p + 24),
                   leap = BigEndian32(p + 28), times = BigEndian32(p + 32),
                   types = BigEndian32(p + 36), chars = BigEndian32(p + 40);
    EXPECT_EQ(times, 186u);
    EXPECT_EQ(types, 6u);
    EXPECT_EQ(leap, 0u);
    // Steps over one header and its data. A transition takes time_size bytes plus a one-byte type
    // index, and a type takes 6 bytes. With 186 transitions and 6 types that is 44 + 930 + 36 =
    // 1010 bytes in the first block and 44 + 1674 + 36 = 1754 in the second, before the
    // abbreviations and indicators.
    p += 44 + times * (time_size + 1) + types * 6 + chars +
         leap * (time_size + 4) + isstd + isut;
  }
  const std::string footer = "\nPST8PDT,M3.2.0,M11.1.0\n";
  // What remains after both blocks must be exactly the footer, so a wrong count or stray bytes in
  // either block show up here too.
  EXPECT_EQ(std::string(p, file.data + file.size - p), footer);
}

TEST(FindEmbeddedFile, FindsExactNamesOnly) {
  static const char kData[] = "x";
  // Sorted in strcmp order, which puts upper case before lower case.
  const EmbeddedFile table[] = {
      {"A", kData, 1, {}},       {"Asia/Tokyo", kData, 1, {}},
      {"Etc/GMT", kData, 1, {}}, {"Etc/GMT+1", kData, 1, {}},
      {"UTC", kData, 1, {}},     {"posix/UTC", kData, 1, {}},
      {"zz", kData, 1, {}},
  };
  const size_t count = sizeof(table) / sizeof(table[0]);
  // Searches every leading part of the table, from none to all 7 entries. An entry at or after n
  // is still in memory but must not be found, which catches a search that goes beyond its count.
  for (size_t n = 0; n <= count; ++n) {
    SCOPED_TRACE(absl::StrCat("first ", n, " entries"));
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(FindEmbeddedFile(table, n, table[i].name),
                i < n ? &table[i] : nullptr)
          << table[i].name;
    }
    // These fall before, between and after the entries. "Etc/GMT+" lies between "Etc/GMT" and
    // "Etc/GMT+1", and "\xff" sorts last only when bytes compare as unsigned.
    for (const char* absent : {"", "0", "AA", "Asia", "Etc/GMT+", "Etc/GMT+10",
                               "Z", "posix", "utc", "zzz", "\xff"}) {
      EXPECT_EQ(FindEmbeddedFile(table, n, absent), nullptr) << absent;
    }
  }
}

// In a child whose zone directory is `empty_dir`: loads the critical zone
// through Abseil and checks local times across its history. Exits 0 when all
// hold.
[[noreturn]] void LoadCriticalZoneWithZoneDirectory(const std::string& dir) {
  // Abseil's loader looks for zone files under TZDIR when it is set, so this must come before the
  // first load.
  setenv("TZDIR", dir.c_str(), 1);
  absl::TimeZone other;
  // A control: if this zone loads, real zone data is still within reach and the next load would
  // prove nothing. Each check has its own exit code, which tells which one failed.
  if (absl::LoadTimeZone("Europe/Paris", &other)) _exit(2);
  absl::TimeZone la;
  if (!absl::LoadTimeZone(kCriticalZone, &la)) _exit(3);
  struct Case {
    absl::CivilSecond utc;
    int offset;
    const char* abbr;
  };
  // Times are in UTC and most sit right at a change. Local mean time is 7:52:58 behind, which is
  // -28378 seconds, until 20:00 UTC on 18 November 1883. In 2007 daylight time starts at 10:00
  // UTC, 2:00 PST. The 2060 rows lie beyond 32-bit time, so they need the second block or the
  // footer rule.
  const Case kCases[] = {
      {absl::CivilSecond(1880, 1, 1), -28378, "LMT"},
      {absl::CivilSecond(1883, 11, 18, 19, 59, 59), -28378, "LMT"},
      {absl::CivilSecond(1883, 11, 18, 20), -28800, "PST"},
      {absl::CivilSecond(1944, 6, 1), -25200, "PWT"},
      {absl::CivilSecond(1945, 9, 1), -25200, "PPT"},
      {absl::CivilSecond(1960, 7, 1), -25200, "PDT"},
      {absl::CivilSecond(2007, 3, 11, 9, 59, 59), -28800, "PST"},
      {absl::CivilSecond(2007, 3, 11, 10), -25200, "PDT"},
      {absl::CivilSecond(2022, 1, 15), -28800, "PST"},
      {absl::CivilSecond(2037, 11, 1, 8, 59, 59), -25200, "PDT"},
      {absl::CivilSecond(2037, 11, 1, 9), -28800, "PST"},
      {absl::CivilSecond(2060, 7, 1), -25200, "PDT"},
      {absl::CivilSecond(2060, 12, 1), -28800, "PST"},
  };
  int failures = 0;
  for (const Case& c : kCases) {
    const absl::TimeZone::CivilInfo info =
        la.At(absl::FromCivil(c.utc, absl::UTCTimeZone()));
    // The abbreviation is a C string; wrapping it in std::string compares the text rather than the
    // pointers.
    if (info.offset != c.offset || std::string(info.zone_abbr) != c.abbr) {
      fprintf(stderr, "%s UTC: offset %d, %s\n",
              absl::FormatCivilTime(c.utc).c_str(), info.offset,
              info.zone_abbr);
      ++failures;
    }
  }
  // Leaves at once, without running exit handlers or static destructors in the child. The
  // mismatches above still reach the parent, since stderr is unbuffered.
  _exit(failures == 0 ? 0 : 4);
}

// Only the built-in data can serve the zone, and Abseil must accept it.
TEST(ZoneInfoSourceThroughAbseil, LoadsTheCriticalZoneWithoutZoneData) {
  // This style starts the test program anew for the child instead of only forking, so it begins
  // with no zones loaded and with the test body run again up to EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const qel_testing::ScopedTempDir empty_dir("zone_info_source_test");
  ASSERT_FALSE(empty_dir.path().empty());
  // The warning is matched against the child's stderr, so the test needs both correct local times
  // and proof that they came from the built-in data.
  EXPECT_EXIT(LoadCriticalZoneWithZoneDirectory(empty_dir.path()),
              testing::ExitedWithCode(0), kFallbackWarning);
}

// A TZif file (version 2, RFC 8536) of one zone without transitions: one
// local time type of `offset` seconds east of UTC named `abbr` (three
// letters), and the footer `posix`.
std::string FixedZoneFile(int32_t offset, const std::string& abbr,
                          const std::string& posix) {
  // Appends the highest byte first, as TZif stores numbers: 3600 is 0x0E10 and becomes 00 00 0E
  // 10.
  auto be32 = [](std::string* out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out->push_back(static_cast<char>((value >> shift) & 0xff));
    }
  };
  // One type and 4 abbreviation bytes, three letters and the terminator. An abbr of another length
  // would contradict that count and make the file malformed.
  std::string block;
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt.
  for (uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) be32(&block, count);
  // The cast keeps the two's-complement bits, the form in which TZif stores offsets west of UTC.
  be32(&block, static_cast<uint32_t>(offset));
  block.push_back('\0');  // not daylight time
  block.push_back('\0');  // the abbreviation at index 0
  block.append(abbr).push_back('\0');
  const std::string header = std::string("TZif2") + std::string(15, '\0');
  // Version 2 repeats the data with 8-byte times. Without transitions there are no times to widen,
  // so the same block serves both places. With a three-letter abbr each header and block takes 20
  // + 34 = 54 bytes.
  return header + block + header + block + "\n" + posix + "\n";
}

// In a child whose zone directory holds only an "Etc/GMT" of its own making:
// "Etc/Unknown" must load that file. Exits 0 when it does.
[[noreturn]] void LoadEtcUnknownWithZoneDirectory(const std::string& dir) {
  setenv("TZDIR", dir.c_str(), 1);
  absl::TimeZone gmt, unknown;
  if (!absl::LoadTimeZone("Etc/GMT", &gmt)) _exit(2);
  if (!absl::LoadTimeZone("Etc/Unknown", &unknown)) _exit(3);
  // The zone has no transitions, so the choice of instant does not matter.
  const absl::Time t = absl::FromUnixSeconds(1700000000);
  const absl::TimeZone::CivilInfo info = unknown.At(t);
  // One hour and "TST" identify the test's file, since real GMT data would give offset 0.
  if (info.offset != 3600 || std::string(info.zone_abbr) != "TST") _exit(4);
  if (gmt.At(t).offset != 3600) _exit(5);
  _exit(0);
}

// The zone data comes from the test, so the system's need not be installed.
TEST(ZoneInfoSourceThroughAbseil, EtcUnknownLoadsAsEtcGmt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const qel_testing::ScopedTempDir dir("zone_info_source_test");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(mkdir(dir.PathOf("Etc").c_str(), 0755), 0);
  {
    // The inner scope closes the stream, which writes out its buffer before the child opens the
    // file.
    std::ofstream file(dir.PathOf("Etc/GMT"), std::ios::binary);
    // POSIX rules count hours west of UTC as positive, so "TST-1" means one hour east and agrees
    // with the offset of 3600.
    file << FixedZoneFile(3600, "TST", "TST-1");
    ASSERT_TRUE(file.good());
  }
  EXPECT_EXIT(LoadEtcUnknownWithZoneDirectory(dir.path()),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
