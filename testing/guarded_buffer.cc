#include "testing/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "absl/base/internal/raw_logging.h"

namespace qel_testing {

GuardedBuffer::GuardedBuffer(size_t size) : size_(size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t data_pages = (size + page - 1) / page;
  mapping_size_ = (data_pages + 1) * page;
  mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ABSL_RAW_CHECK(mapping_ != MAP_FAILED, "mmap of the guarded buffer failed");
  uint8_t* const guard = static_cast<uint8_t*>(mapping_) + data_pages * page;
  ABSL_RAW_CHECK(mprotect(guard, page, PROT_NONE) == 0,
                 "mprotect of the guard page failed");
  data_ = guard - size;
}

GuardedBuffer::~GuardedBuffer() { munmap(mapping_, mapping_size_); }

}  // namespace qel_testing
