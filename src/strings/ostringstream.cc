/*
 * Sends stream output straight to a string: blocks go through xsputn and single characters through
 * overflow.
 */
#include "strings/ostringstream.h"

#include <cstddef>

namespace strings {

std::streamsize OStringStream::xsputn(const char* s, std::streamsize n) {
  target_->append(s, static_cast<size_t>(n));
  return n;
}

OStringStream::int_type OStringStream::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    target_->push_back(traits_type::to_char_type(c));
  }
  // Any value other than eof tells the caller that the write succeeded.
  return 1;
}

}  // namespace strings
