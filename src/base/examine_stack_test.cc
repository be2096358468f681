/*
 * Checks the text of stack traces and of the memory map by handing the code under test writers
 * that collect the pieces in a string, a stream or a counter. Trace tests call through helpers
 * that are kept as real frames, so the depth of the stack is under the test's control. Map tests
 * put a fixed text, or none, behind a fake procfs and compare the output with it. Flags and the
 * failure thread id are process-wide, so every test uses the fixture, whose destructor sets them
 * back.
 */
#include "base/examine_stack.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/allocation_counter/allocation_counter.h"
#include "testing/fake_procfs.h"

namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Restores the flags that a test changes.
class ExamineStackTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, so a small frame limit cannot reach the next
  // test. The values are literals, not saved ones: flags given on the command line are lost after
  // the first test.
  ~ExamineStackTest() override {
    absl::SetFlag(&FLAGS_symbolize_stacktrace, true);
    absl::SetFlag(&FLAGS_dump_stack_frames_limit, 128);
    absl::SetFlag(&FLAGS_dump_all_maps_on_failure, false);
    failure_handling_thread_id.store(-1);
  }
};

std::vector<std::string> FrameLines(const std::string& trace) {
  // Splitting "a\nb\n" gives "a", "b" and "", so the empty last element shows that the text ended
  // in a newline. An empty trace gives just that element, hence no lines.
  std::vector<std::string> lines = absl::StrSplit(trace, '\n');
  EXPECT_EQ(lines.back(), "");  // every piece ends in a newline
  lines.pop_back();
  return lines;
}

// Kept out of line so that the trace has a frame of the test itself.
ABSL_ATTRIBUTE_NOINLINE std::string TraceFromHelper() {
  std::string trace = CurrentStackTrace();
  // The call's result is also this function's result, so the compiler could turn the call into a
  // jump and drop this frame from the trace.
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return trace;
}

TEST_F(ExamineStackTest, CurrentStackTraceHasHeaderAndFrameLines) {
  const std::string trace = TraceFromHelper();
  ASSERT_THAT(trace, StartsWith("Stack trace:\n"));
  // "Stack trace:\n" has 13 characters; the ASSERT above makes sure they are there to be cut off.
  std::vector<std::string> lines = FrameLines(trace.substr(13));
  // The helper and the test body that called it account for two frames.
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 128u);
  for (const std::string& line : lines) {
    // Address right-aligned in 18 characters, then any symbol text.
    EXPECT_THAT(line, MatchesRegex("    @ [ 0-9a-fx]{18}  .+"));
    // The pattern above would also accept blanks after or between the digits. Four blanks, "@" and
    // one blank fill columns 0 to 5, so the address field is columns 6 to 23 and must be padding
    // followed by one number.
    EXPECT_THAT(line.substr(6, 18), MatchesRegex(" *0x[0-9a-f]+"));
  }
}

TEST_F(ExamineStackTest, FrameLimitAndUnsymbolizedLines) {
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 2);
  std::vector<std::string> lines = FrameLines(TraceFromHelper().substr(13));
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_THAT(line, MatchesRegex("    @  *0x[0-9a-f]+"));
    // 6 characters of prefix and 18 of address: nothing may follow the address, not even the two
    // blanks that precede a symbol.
    EXPECT_EQ(line.size(), 24u);
  }
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 0);
  EXPECT_EQ(CurrentStackTrace(), "Stack trace:\n");
}

// The writer is called once per frame line, so the count of calls is the count of frames. It
// ignores the text and allocates nothing that would disturb the allocation count.
void CountPiece(const char*, void* arg) { ++*static_cast<int*>(arg); }

// Runs `at_bottom` `depth` frames further down the stack.
ABSL_ATTRIBUTE_NOINLINE void AtDepth(int depth,
                                     const std::function<void()>& at_bottom) {
  if (depth == 0) {
    at_bottom();
    return;
  }
  AtDepth(depth - 1, at_bottom);
  // Without a statement after the call the recursion could be compiled into a loop, and a depth of
  // 300 would no longer mean 300 more frames.
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
}

// The number of frames written, and the allocations made writing them, from
// `depth` frames further down.
struct Written {
  int frames = 0;
  // -1 cannot pass for "no allocations" if the callback never ran.
  int64_t allocations = -1;
};
Written WriteAtDepth(int depth) {
  Written written;
  AtDepth(depth, [&written] {
    // Read at the bottom of the recursion, when the std::function already exists, so an allocation
    // made in building it is not counted.
    const int64_t before = qel_testing::AllocationCount();
    WriteStackTrace(0, &CountPiece, &written.frames);
    written.allocations = qel_testing::AllocationCount() - before;
  });
  return written;
}

TEST_F(ExamineStackTest, LimitsAboveTheFixedBufferAllocateNothingNorRepeat) {
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 1000);
  // Both runs take the same path, so the frames around the recursion cancel out: 301 less 201
  // levels of AtDepth leaves 100. A frame repeated or lost between chunks would show in that
  // difference.
  const Written deep = WriteAtDepth(300);
  const Written shallow = WriteAtDepth(200);
  // One more than 128, so a single frame is left for a further chunk. The stack is over 300 frames
  // deep, so it is the limit that ends the walk.
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 129);
  const Written limited = WriteAtDepth(300);

  EXPECT_EQ(deep.allocations, 0);
  EXPECT_EQ(limited.allocations, 0);
  EXPECT_EQ(limited.frames, 129);
  // Each chunk starts where the last one ended: 100 more frames, 100 more
  // lines, whichever chunk boundaries the two stacks cross.
  EXPECT_EQ(deep.frames - shallow.frames, 100);
}

TEST_F(ExamineStackTest, WriteStackTraceToStream) {
  std::ostringstream out;
  WriteStackTrace(0, AppendToStreamWriter, &out);
  // No "Stack trace:" line comes first; that header belongs to CurrentStackTrace.
  EXPECT_THAT(out.str(), StartsWith("    @ "));
}

TEST_F(ExamineStackTest, DumpStackFramesRendersGivenAddresses) {
  void* frames[] = {reinterpret_cast<void*>(0x1234),
                    reinterpret_cast<void*>(0xdeadbeef)};
  void* first = reinterpret_cast<void*>(0x10);
  std::string out;
  DumpStackFrames(first, frames, 2, AppendToStringWriter, &out);
  // "0x10" has 4 characters, so 14 blanks of padding follow the one after "@". The first address
  // comes on top of the count of 2, which makes three lines.
  EXPECT_EQ(out,
            "    @               0x10  (unknown)\n"
            "    @             0x1234  (unknown)\n"
            "    @         0xdeadbeef  (unknown)\n");

  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  out.clear();
  // A null first address gives no line, and a count of 1 leaves the second array element out.
  DumpStackFrames(nullptr, frames, 1, AppendToStringWriter, &out);
  EXPECT_EQ(out, "    @             0x1234\n");
  out.clear();
  DumpStackFrames(nullptr, frames, -1, AppendToStringWriter, &out);
  EXPECT_EQ(out, "");
}

// Covers two files of one build, a mapping that is not executable, an executable one without a
// file, a file outside any build, a second build, and a return to the first.
constexpr char kMaps[] =
    "00400000-00452000 r-xp 00001000 08:02 11 /x/out-opt/lib/a.so\n"
    "00452000-00460000 r-xp 00000000 08:02 12 /x/out-opt/lib/b.so\n"
    "00460000-00470000 rw-p 00002000 08:02 12 /x/out-opt/lib/b.so\n"
    "00470000-00480000 r-xp 00000000 00:00 0\n"
    "7f0000000000-7f0000001000 r-xp 00000000 08:02 13 /usr/lib/libc.so.6\n"
    "7f0000001000-7f0000002000 r-xp 00003000 08:02 14 /y/top-dbg/bin/t\n"
    "7f0000002000-7f0000003000 r-xp 00000000 08:02 15 /x/out-opt/lib/c.so\n";

TEST_F(ExamineStackTest, AddressMapShowsCodeFilesUnderTheirBuild) {
  qel_testing::ScopedFakeProcfs procfs;
  procfs.WriteOwnMaps(kMaps);
  // The writable and the nameless mapping are left out. The first build is announced twice because
  // a "build=" line marks a change from the directory before, not a first sight of it. Offset
  // 00001000 is shown as 1000, and an offset of zero is not shown.
  const std::string expected =
      "--- Memory map: ---\n"
      "  build=/x/out-opt\n"
      "  00400000-00452000: $build/lib/a.so (@1000)\n"
      "  00452000-00460000: $build/lib/b.so\n"
      "  7f0000000000-7f0000001000: /usr/lib/libc.so.6\n"
      "  build=/y/top-dbg\n"
      "  7f0000001000-7f0000002000: $build/bin/t (@3000)\n"
      "  build=/x/out-opt\n"
      "  7f0000002000-7f0000003000: $build/lib/c.so\n";
  std::string out;
  DumpAddressMap(AppendToStringWriter, &out);
  EXPECT_EQ(out, expected);

  // The failure-handling thread renders the same text from static storage.
  failure_handling_thread_id.store(static_cast<int32_t>(syscall(SYS_gettid)));
  out.clear();
  DumpAddressMap(AppendToStringWriter, &out);
  EXPECT_EQ(out, expected);
}

TEST_F(ExamineStackTest, AddressMapWithAllMaps) {
  qel_testing::ScopedFakeProcfs procfs;
  procfs.WriteOwnMaps(kMaps);
  absl::SetFlag(&FLAGS_dump_all_maps_on_failure, true);
  std::string out;
  DumpAddressMap(AppendToStringWriter, &out);
  // The two mappings filtered out by default now appear; the nameless one keeps its colon and
  // blank with nothing after them.
  EXPECT_THAT(
      out, ::testing::HasSubstr("  00452000-00460000: $build/lib/b.so\n"
                                "  00460000-00470000: $build/lib/b.so (@2000)\n"
                                "  00470000-00480000: \n"));
}

TEST_F(ExamineStackTest, AddressMapWritesNothingWithoutAMap) {
  // No maps text is written into the fake procfs, so reading fails, and then even the header line
  // must be absent.
  qel_testing::ScopedFakeProcfs procfs;
  std::string out;
  DumpAddressMap(AppendToStringWriter, &out);
  EXPECT_EQ(out, "");
}

}  // namespace
