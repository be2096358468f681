/*
 * Implements the default ByteSink operations and their Cord versions. The base class copies an
 * owned block and releases it at once, while CordByteSink hands the block to the cord and leaves
 * the release to it.
 */
#include "strings/bytestream.h"

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/string_view.h"

namespace strings {

void ByteSink::AppendOwned(const char* bytes, size_t n, void* argument,
                           Deleter deleter) {
  // The copy comes first, since the deleter may free the bytes.
  Append(bytes, n);
  deleter(argument, bytes, n);
}

char* ByteSink::GetAppendBuffer(size_t min_capacity, size_t /*capacity_hint*/,
                                char* scratch, size_t scratch_capacity,
                                size_t* allocated_capacity) {
  ABSL_RAW_CHECK(min_capacity >= 1, "");
  ABSL_RAW_CHECK(scratch_capacity >= min_capacity, "");
  *allocated_capacity = scratch_capacity;
  return scratch;
}

void CordByteSink::Append(const char* bytes, size_t n) {
  cord_->Append(absl::string_view(bytes, n));
}

void CordByteSink::AppendOwned(const char* bytes, size_t n, void* argument,
                               Deleter deleter) {
  if (n == 0) {
    deleter(argument, bytes, 0);
    return;
  }
  // Copies of the cord share the block, so argument must stay valid until the last of them drops
  // it.
  cord_->Append(absl::MakeCordFromExternal(
      absl::string_view(bytes, n), [argument, deleter](absl::string_view data) {
        deleter(argument, data.data(), data.size());
      }));
}

size_t CordByteSink::PreferredBufferSize() { return 512; }

}  // namespace strings
