/*
 * Defines the command-line flags for the default executor's thread count and implementation, and
 * for the check on permanent callbacks.
 */
#include <cstdint>

#include "absl/flags/flag.h"
#include "base/commandlineflags.h"

// The type is signed, so negative values parse as well and fall under the "otherwise" rule, just
// like 0.
BASE_DEFINE_V1_FLAG(
    int32_t, "int32", default_executor_threads, 0,
    "If > 0, the number of threads to use for the default executor.  "
    "Otherwise, one thread per physical cpu (max 32), with at least two "
    "threads in debug mode to force multi-threaded behavior.");

// This is a plain string flag, so parsing accepts any text, including an unknown name.
ABSL_FLAG(std::string, default_executor, "legacy_threadpool",
          "Implementation to use for the process's default executor, as "
          "returned from thread::Executor::DefaultExecutor(). If the requested "
          "implementation is not known (e.g. a typo), the process will crash. "
          "The default is \"legacy_threadpool\". Supported values are "
          "\"threadpool\" and \"legacy_threadpool\". Explicit calls to "
          "thread::Executor::SetDefaultExecutor() override this flag.");

ABSL_FLAG(bool, thread_executor_checkfail_on_permanent_callbacks, true,
          "If true (default), AddCancellable and AddCancellableAt will check "
          "if the provided Closure is permanent and abort the program if it "
          "is. ");
