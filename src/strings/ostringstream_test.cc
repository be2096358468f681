/*
 * Checks that output reaches the target string immediately, whether it comes from formatted
 * output, from put or from the stream buffer's own calls. ExposedStream makes the protected buffer
 * operations callable, so their return values can be tested directly.
 */
#include "strings/ostringstream.h"

#include <string>

#include "gtest/gtest.h"

namespace strings {
namespace {

TEST(OStringStream, WritesReachTheTargetAtOnce) {
  std::string target = ">";
  OStringStream stream(&target);
  stream << "ab";
  EXPECT_EQ(target, ">ab");
  stream.put('c');
  EXPECT_EQ(target, ">abc");
  // overflow returns a fixed success value and not the character, so the result is only compared
  // with eof.
  EXPECT_NE(stream.rdbuf()->sputc('d'), std::char_traits<char>::eof());
  EXPECT_EQ(stream.rdbuf()->sputn("ef", 2), 2);
  EXPECT_EQ(target, ">abcdef");
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(stream.str(), &target);
}

// Exposes the buffer operations that the stream's writes go through.
class ExposedStream : public OStringStream {
 public:
  using OStringStream::OStringStream;
  using OStringStream::overflow;
  using OStringStream::xsputn;
};

TEST(OStringStream, BufferOperationsAppendAndReportSuccess) {
  std::string target;
  ExposedStream stream(&target);
  using Traits = std::char_traits<char>;
  EXPECT_EQ(stream.xsputn("ab", 2), 2);
  EXPECT_EQ(stream.overflow(Traits::to_int_type('c')), 1);
  // An eof argument still reports success but appends nothing, which is why the text ends at
  // "abc".
  EXPECT_EQ(stream.overflow(Traits::eof()), 1);
  EXPECT_EQ(stream.xsputn("", 0), 0);
  EXPECT_EQ(target, "abc");
}

TEST(OStringStream, TwoStreamsOnOneStringAppendInWriteOrder) {
  std::string target;
  OStringStream first(&target);
  OStringStream second(&target);
  // Text held back in either stream would break the order of these alternating writes.
  first << "1";
  second << 2;
  first << 3.5;
  EXPECT_EQ(target, "123.5");
}

TEST(OStringStream, TargetKeepsTheTextAfterTheStreamIsGone) {
  std::string target;
  { OStringStream(&target) << "kept " << 42; }
  EXPECT_EQ(target, "kept 42");
}

}  // namespace
}  // namespace strings
