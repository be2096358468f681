/*
 * Checks what the sink operations do to the target cord and when an owned block is released. The
 * release tests pass a vector as the deleter's argument and RecordRelease logs each call in it, so
 * a test can tell both how often and when the deleter ran.
 */
#include "strings/bytestream.h"

#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "gtest/gtest.h"

namespace strings {
namespace {

struct Release {
  const char* bytes;
  size_t n;
};

void RecordRelease(void* argument, const char* bytes, size_t n) {
  static_cast<std::vector<Release>*>(argument)->push_back({bytes, n});
}

TEST(CordByteSink, AppendCopiesAndAppendPieceForwards) {
  absl::Cord cord("<");
  CordByteSink sink(&cord);
  std::string source = "abc";
  sink.Append(source.data(), source.size());
  // If the sink shared the bytes instead of copying them, this change would show in the cord.
  source[0] = 'X';
  sink.AppendPiece("de", 2);
  sink.Flush();
  EXPECT_EQ(std::string(cord), "<abcde");
  EXPECT_EQ(sink.PreferredBufferSize(), 512u);
  EXPECT_EQ(sink.DebugString(), "");
}

TEST(ByteSink, TextAccessorIsAVirtualOperation) {
  struct NamedSink : CordByteSink {
    using CordByteSink::CordByteSink;
    std::string DebugString() const override { return "named"; }
  };
  absl::Cord cord;
  NamedSink named(&cord);
  CordByteSink plain(&cord);
  // The calls go through base references, so the results depend on virtual dispatch and not on the
  // static type.
  const ByteSink& as_named = named;
  const ByteSink& as_plain = plain;
  EXPECT_EQ(as_named.DebugString(), "named");
  EXPECT_EQ(as_plain.DebugString(), "");
}

TEST(CordByteSink, AppendOwnedTakesTheBlockWithoutCopying) {
  std::vector<Release> releases;
  static constexpr char kBlock[] =
      "a block that is long enough to stay external";
  const size_t n = std::strlen(kBlock);
  {
    // The inner scope ends the cord's life before the releases are counted. The vector is declared
    // outside it because the deleter writes there while the cord is destroyed.
    absl::Cord cord;
    CordByteSink sink(&cord);
    sink.AppendOwned(kBlock, n, &releases, &RecordRelease);
    EXPECT_EQ(std::string(cord), kBlock);
    // TryFlat has a value only when the cord is one contiguous chunk.
    EXPECT_EQ(cord.TryFlat()->data(), kBlock);  // the same bytes, not a copy
    EXPECT_TRUE(releases.empty());
  }
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].bytes, kBlock);
  EXPECT_EQ(releases[0].n, n);
}

TEST(CordByteSink, AppendOwnedOfNothingReleasesAtOnce) {
  std::vector<Release> releases;
  absl::Cord cord("x");
  CordByteSink sink(&cord);
  const char* block = "unused";
  sink.AppendOwned(block, 0, &releases, &RecordRelease);
  ASSERT_EQ(releases.size(), 1u);
  // Even with no bytes the deleter gets the original pointer, so a caller can still free its
  // block.
  EXPECT_EQ(releases[0].bytes, block);
  EXPECT_EQ(releases[0].n, 0u);
  EXPECT_EQ(std::string(cord), "x");
}

TEST(ByteSink, GetAppendBufferHandsBackTheScratch) {
  absl::Cord cord;
  CordByteSink sink(&cord);
  char scratch[16];
  size_t capacity = 0;
  // The hint of 100 has no effect, and the reported capacity is the whole 16-byte scratch, not the
  // 4 bytes asked for.
  EXPECT_EQ(sink.GetAppendBuffer(4, 100, scratch, sizeof(scratch), &capacity),
            scratch);
  EXPECT_EQ(capacity, 16u);
}

TEST(ByteSinkDeathTest, GetAppendBufferRefusesImpossibleRequests) {
  absl::Cord cord;
  CordByteSink sink(&cord);
  char scratch[16];
  size_t capacity = 0;
  EXPECT_DEATH(sink.GetAppendBuffer(0, 0, scratch, sizeof(scratch), &capacity),
               "Check min_capacity >= 1 failed");
  // 17 passes the first check and trips the second, being one more than the 16 bytes available.
  EXPECT_DEATH(sink.GetAppendBuffer(17, 0, scratch, sizeof(scratch), &capacity),
               "Check scratch_capacity >= min_capacity failed");
}

}  // namespace
}  // namespace strings
