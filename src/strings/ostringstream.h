// strings::OStringStream: an output stream that appends everything written
// to it to a string owned by the caller, with no buffer in between.
//
//   std::string text;
//   strings::OStringStream stream(&text);
//   stream << "fd " << fd;                  // text is "fd 3" at once
#ifndef STRINGS_OSTRINGSTREAM_H_
#define STRINGS_OSTRINGSTREAM_H_

#include <ios>
#include <ostream>
#include <streambuf>
#include <string>

namespace strings {

// The stream is its own buffer and has no put area, so each write reaches
// the target before the output operator returns. Not copyable.
class OStringStream : private std::basic_streambuf<char>, public std::ostream {
 public:
  // `target` is not owned and must outlive the stream; it keeps everything
  // written when the stream is destroyed.
  explicit OStringStream(std::string* target)
      : std::ostream(this), target_(target) {}
  OStringStream(const OStringStream&) = delete;
  OStringStream& operator=(const OStringStream&) = delete;

  std::string* str() { return target_; }
  const std::string* str() const { return target_; }

 protected:
  using int_type = std::streambuf::int_type;
  using traits_type = std::streambuf::traits_type;

  // Appends the n characters; returns n.
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  // Appends c unless it is end-of-file; reports success either way.
  int_type overflow(int_type c) override;

 private:
  std::string* target_;
};

}  // namespace strings

#endif  // STRINGS_OSTRINGSTREAM_H_
