// The tracing client library's platform hooks: its maybe-blocking system
// calls become blocking regions, so that a user-level scheduler managing the
// calling thread can run other work meanwhile.
#include "base/scheduling/blocking_region.h"
#include "perfetto/ext/base/platform.h"

namespace perfetto {
namespace base {
namespace platform {

void BeforeMaybeBlockingSyscall() { ::base::scheduling::EnterBlockingRegion(); }

void AfterMaybeBlockingSyscall() { ::base::scheduling::ExitBlockingRegion(); }

}  // namespace platform
}  // namespace base
}  // namespace perfetto
