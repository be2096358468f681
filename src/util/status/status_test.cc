/*
 * Checks that errors carry the source locations where they were made and passed on, and that these
 * and any stack records print in a fixed order. Tests make a status with a line and file, add
 * locations through AddSourceLocationIfError or RETURN_IF_ERROR, then read them back as a list and
 * as text. Stack records are built by hand except in the flag test, which turns on real capture.
 * That flag is global and has to be off elsewhere, since a message-less error gains a location
 * while it is on.
 */
#include "util/status/status.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/allocation_counter/allocation_counter.h"
#include "util/status/status_macros.h"

namespace util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kFileA[] = "a.cc";
constexpr char kFileB[] = "b.cc";

// The trace header may carry one blank, fixed per process.
std::string TraceHeader(const std::string& text) {
  // Returns the form found in the text so that callers can compare whole strings. If neither form
  // is there, the blank-free one is returned and the comparison fails.
  const std::string with_blank = "\n=== Source Location Trace: === \n";
  return absl::StrContains(text, with_blank)
             ? with_blank
             : "\n=== Source Location Trace: ===\n";
}

// Casts the line because the tests pass int for an unsigned field, and builds a string from file
// so that contents are compared, not pointers.
MATCHER_P2(LocationIs, line, file, "") {
  return arg.line == static_cast<uint32_t>(line) &&
         arg.file == std::string(file);
}

TEST(LocatedStatus, MadeAndAnnotatedPrintsCodeMessageAndBothLocations) {
  absl::Status status = InternalError("x", 10, kFileA);
  AddSourceLocationIfError(&status, 20, kFileB);

  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "x");
  EXPECT_THAT(StatusSourceLocations(status),
              ElementsAre(LocationIs(10, kFileA), LocationIs(20, kFileB)));
  const std::string text = StatusToString(status);
  EXPECT_EQ(text, "INTERNAL: x" + TraceHeader(text) + "a.cc:10\nb.cc:20\n");
}

absl::Status FailHere(int* line) {
  *line = __LINE__ + 1;
  // QEL_HERE fills both the line and the file argument, so this has to stay directly below the
  // assignment that reports its line.
  return UnavailableError("down", QEL_HERE);
}

absl::Status PassOn(int* made_line, int* passed_line) {
  *passed_line = __LINE__ + 1;
  // The macro records the line of its own use, not that of the call that failed, which gives the
  // trace a second entry.
  RETURN_IF_ERROR(FailHere(made_line));
  return absl::OkStatus();
}

TEST(LocatedStatus, MacrosAnnotateWithTheirOwnStatement) {
  int made_line = 0;
  int passed_line = 0;
  const absl::Status status = PassOn(&made_line, &passed_line);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(StatusSourceLocations(status),
              ElementsAre(LocationIs(made_line, __FILE__),
                          LocationIs(passed_line, __FILE__)));
}

TEST(LocatedStatus, OkAndCodeOnlyStatusesNeverGainLocationsNorAllocate) {
  absl::Status ok = absl::OkStatus();
  // An error with a code alone, without message or payload, takes no location. It is made before
  // the count starts so that its own cost is not measured.
  absl::Status code_only =
      MakeLocatedStatus(absl::StatusCode::kAborted, "", 10, kFileA);
  const int64_t before = qel_testing::AllocationCount();
  AddSourceLocationIfError(&ok, 20, kFileB);
  AddSourceLocationIfError(&code_only, 20, kFileB);
  // kOk wins over the message and location passed with it and gives a plain OK status without
  // allocating.
  absl::Status made_ok =
      MakeLocatedStatus(absl::StatusCode::kOk, "ignored", 30, kFileA);
  EXPECT_EQ(qel_testing::AllocationCount(), before);

  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(made_ok.ok());
  EXPECT_THAT(StatusSourceLocations(ok), IsEmpty());
  EXPECT_EQ(code_only.code(), absl::StatusCode::kAborted);
  EXPECT_THAT(StatusSourceLocations(code_only), IsEmpty());
  EXPECT_EQ(StatusToString(code_only), "ABORTED: ");
  EXPECT_EQ(StatusToString(ok), "OK");
}

TEST(LocatedStatus, EmptyOrNullFileChangesNothing) {
  // An empty file name leaves out the location but keeps the error and its message.
  absl::Status status = InternalError("x", 10, "");
  EXPECT_THAT(StatusSourceLocations(status), IsEmpty());
  AddSourceLocationIfError(&status, 20, "");
  AddSourceLocationIfError(&status, 30, nullptr);
  EXPECT_THAT(StatusSourceLocations(status), IsEmpty());
  EXPECT_EQ(StatusToString(status), "INTERNAL: x");
}

TEST(LocatedStatus, AnnotatingOneCopyLeavesTheOtherUnchanged) {
  const absl::Status original = InvalidArgumentError("bad", 10, kFileA);
  absl::Status copy = original;
  AddSourceLocationIfError(&copy, 20, kFileB);
  absl::Status other = original;
  AddSourceLocationIfError(&other, 30, kFileB);

  EXPECT_THAT(StatusSourceLocations(original),
              ElementsAre(LocationIs(10, kFileA)));
  EXPECT_THAT(StatusSourceLocations(copy),
              ElementsAre(LocationIs(10, kFileA), LocationIs(20, kFileB)));
  EXPECT_THAT(StatusSourceLocations(other),
              ElementsAre(LocationIs(10, kFileA), LocationIs(30, kFileB)));
}

// A payload is enough for an error to take a location even with an empty message, unlike the
// code-only error above.
TEST(LocatedStatus, ErrorWithOnlyAPayloadCarriesATrace) {
  absl::Status status(absl::StatusCode::kDataLoss, "");
  status.SetPayload("type.test/p", absl::Cord("v"));
  AddSourceLocationIfError(&status, 20, kFileB);
  EXPECT_THAT(StatusSourceLocations(status),
              ElementsAre(LocationIs(20, kFileB)));
}

// Each record has a fixed size: a 64-bit frame count, then kMaxStackTraceFrames address slots,
// with unused ones left zero. The true count is stored even when it exceeds the slots, so a test
// can build a record with a bad count, while the loop copies no more than fit.
absl::Cord Records(const std::vector<std::vector<uint64_t>>& records) {
  std::string bytes;
  for (const std::vector<uint64_t>& frames : records) {
    uint64_t record[1 + kMaxStackTraceFrames] = {};
    record[0] = frames.size();
    for (size_t i = 0; i < frames.size() && i < kMaxStackTraceFrames; ++i) {
      record[1 + i] = frames[i];
    }
    bytes.append(reinterpret_cast<const char*>(record), sizeof(record));
  }
  return absl::Cord(bytes);
}

TEST(LocatedStatus, StackRecordsPrintWholeRecordsWithFullAddresses) {
  struct Case {
    const char* name;
    absl::Cord payload;
    std::string expected_tail;
  };
  absl::Cord truncated = Records({{0x10}});
  truncated.Append(absl::string_view("\x01\x00\x00", 3));
  absl::Cord over_count = Records({{0x10}});
  over_count.Append(Records({std::vector<uint64_t>(21, 0x20)}));
  // Whole records print in order, with addresses padded to at least 8 hex digits: 0x10 becomes
  // 0x00000010. Leftover bytes are dropped, and a count above the limit, here 21, ends the
  // printing but keeps the records before it. An empty record still prints its heading; a payload
  // without a whole record leaves one newline.
  const Case kCases[] = {
      {"full 64-bit address", Records({{0x123456789abcdef0, 0x10}}),
       "\n== STACK ==\n    @ 0x123456789abcdef0 (unknown)\n"
       "    @ 0x00000010 (unknown)\n"},
      {"two records", Records({{0x10}, {}}),
       "\n== STACK ==\n    @ 0x00000010 (unknown)\n== STACK ==\n"},
      {"trailing partial record", truncated,
       "\n== STACK ==\n    @ 0x00000010 (unknown)\n"},
      {"count above the limit stops", over_count,
       "\n== STACK ==\n    @ 0x00000010 (unknown)\n"},
      {"shorter than a record", absl::Cord("abc"), "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::Status status(absl::StatusCode::kInternal, "x");
    status.SetPayload(kStackTracePayloadKey, c.payload);
    EXPECT_EQ(StatusToString(status), "INTERNAL: x" + c.expected_tail);
  }
}

TEST(LocatedStatus, TraceAndStackRecordsAreNotOrdinaryPayloads) {
  absl::Status status = InternalError("x", 10, kFileA);
  status.SetPayload(kStackTracePayloadKey, Records({{0x10}}));
  // The byte 0x01 is unprintable, so the expected texts show it escaped as \x01.
  status.SetPayload("type.test/p", absl::Cord(absl::string_view("a\x01", 2)));

  std::vector<std::string> urls;
  ForEachOrdinaryPayload(status,
                         [&urls](absl::string_view url, const absl::Cord&) {
                           urls.emplace_back(url);
                         });
  EXPECT_THAT(urls, ElementsAre("type.test/p"));

  // Printing with payloads alone leaves out the trace but keeps the stack records; StatusToString
  // puts the trace between the payload list and the stack.
  EXPECT_EQ(StatusRepToString(status, absl::StatusToStringMode::kWithPayload),
            "INTERNAL: x [type.test/p='a\\x01']\n== STACK ==\n"
            "    @ 0x00000010 (unknown)\n");
  const std::string full = StatusToString(status);
  EXPECT_EQ(full, "INTERNAL: x [type.test/p='a\\x01']" + TraceHeader(full) +
                      "a.cc:10\n\n== STACK ==\n    @ 0x00000010 (unknown)\n");
}

TEST(LocatedStatus, AbseilsOwnPrintingShowsTheTraceText) {
  absl::Status status = InternalError("x", 10, kFileA);
  AddSourceLocationIfError(&status, 20, kFileB);
  status.SetPayload(kStackTracePayloadKey, Records({{0x10}}));
  const std::string full = StatusToString(status);
  const std::string trace = TraceHeader(full) + "a.cc:10\nb.cc:20\n";
  const std::string stack = "\n== STACK ==\n    @ 0x00000010 (unknown)\n";

  std::ostringstream streamed;
  streamed << status;
  // Abseil escapes payload bytes unless a registered printer handles them, so the plain line
  // breaks expected here depend on such a printer.
  for (const std::string& text :
       {streamed.str(), ::testing::PrintToString(status)}) {
    EXPECT_THAT(text, HasSubstr("='" + trace + "']")) << text;
    EXPECT_THAT(text, HasSubstr("='" + stack + "']")) << text;
  }
}

TEST(LocatedStatus, TraceHoldsFileNamesByValue) {
  std::string file = "transient.cc";
  absl::Status status = InternalError("x", 10, file.c_str());
  AddSourceLocationIfError(&status, 20, kFileB);
  // Overwrites the characters at the same length, so a status that had kept the pointer would now
  // show question marks.
  file.assign(file.size(), '?');

  EXPECT_THAT(
      StatusSourceLocations(status),
      ElementsAre(LocationIs(10, "transient.cc"), LocationIs(20, kFileB)));
  EXPECT_THAT(StatusToString(status), HasSubstr("transient.cc:10\n"));
}

// The flag is shared by the whole process, so the destructor turns it off even if an ASSERT or the
// skip ends the test early.
class StackCaptureFlag : public ::testing::Test {
 protected:
  ~StackCaptureFlag() override {
    absl::SetFlag(&FLAGS_util_status_save_stack_trace, false);
  }
};

TEST_F(StackCaptureFlag, FlagTurnsCaptureOnForNewErrors) {
  EXPECT_FALSE(StatusStackTraceCaptureEnabled());
  absl::SetFlag(&FLAGS_util_status_save_stack_trace, true);
  EXPECT_TRUE(StatusStackTraceCaptureEnabled());

  // With capture on even a message-less error carries its location.
  const absl::Status code_only =
      MakeLocatedStatus(absl::StatusCode::kAborted, "", 40, kFileB);
  EXPECT_THAT(StatusSourceLocations(code_only),
              ElementsAre(LocationIs(40, kFileB)));

  const absl::Status status = InternalError("x", 10, kFileA);
  absl::optional<absl::Cord> records = status.GetPayload(kStackTracePayloadKey);
  if (!records.has_value()) {
    // Abseil's unwinder stops at the first frame built without a frame
    // pointer, which in sanitizer builds may be the first one.
    GTEST_SKIP() << "the stack unwinder of this build sees no caller frames";
  }
  // One error made with capture on holds one record of full size, even if fewer frames were found;
  // the count in its first word tells how many slots are used.
  ASSERT_EQ(records->size(), kStackTraceRecordSize);
  uint64_t count;
  std::memcpy(&count, std::string(*records).data(), sizeof(count));
  ASSERT_GE(count, 1u);
  ASSERT_LE(count, static_cast<uint64_t>(kMaxStackTraceFrames));

  const std::string text = StatusToString(status);
  const size_t stack = text.find("a.cc:10\n\n== STACK ==\n");
  ASSERT_NE(stack, std::string::npos) << text;
  const std::vector<std::string> lines = absl::StrSplit(
      text.substr(stack + std::strlen("a.cc:10\n\n== STACK ==\n")), '\n');
  ASSERT_EQ(lines.size(), count + 1);  // the text ends with a newline
  for (uint64_t i = 0; i < count; ++i) {
    EXPECT_THAT(lines[i],
                ::testing::MatchesRegex("    @ 0x[0-9a-f]{8,16} \\(.*\\)"));
  }
  EXPECT_EQ(lines.back(), "");
}

TEST(LocatedStatus, CopyStatusPayloadsPutsSourceRecordsFirst) {
  absl::Status source = InternalError("s", 10, kFileA);
  source.SetPayload(kStackTracePayloadKey, Records({{0x1}}));
  source.SetPayload("type.test/p", absl::Cord("v"));
  source.SetPayload("type.googleapis.com/util.ErrorSpacePayload",
                    absl::Cord("e"));
  absl::Status destination = InternalError("d", 20, kFileB);
  destination.SetPayload(kStackTracePayloadKey, Records({{0x2}}));

  // The source's stack records go ahead of the destination's, {0x1} before {0x2}, and its ordinary
  // payload is added. The error space payload and the source locations stay behind.
  CopyStatusPayloads(&destination, source);
  EXPECT_EQ(destination.GetPayload("type.test/p"), absl::Cord("v"));
  EXPECT_FALSE(
      destination.GetPayload("type.googleapis.com/util.ErrorSpacePayload"));
  EXPECT_EQ(destination.GetPayload(kStackTracePayloadKey),
            Records({{0x1}, {0x2}}));
  EXPECT_THAT(StatusSourceLocations(destination),
              ElementsAre(LocationIs(20, kFileB)));

  CopySourceLocations(&destination, source);
  EXPECT_THAT(StatusSourceLocations(destination),
              ElementsAre(LocationIs(20, kFileB), LocationIs(10, kFileA)));

  // An OK status cannot hold payloads, so both calls leave it unchanged.
  absl::Status ok;
  CopyStatusPayloads(&ok, source);
  CopySourceLocations(&ok, source);
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok.GetPayload("type.test/p"));
}

}  // namespace
}  // namespace util
