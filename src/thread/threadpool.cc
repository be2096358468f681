/*
 * Defines one boolean flag, true by default, that chooses between lazy and eager worker creation;
 * a file that reads it needs ABSL_DECLARE_FLAG and absl::GetFlag.
 */
#include "absl/flags/flag.h"

ABSL_FLAG(bool, thread_pool_lazy_spawn_workers, true,
          "If false, ThreadPool will use the historical default behavior of "
          "spawning all threads when StartWorkers is called. If true, "
          "ThreadPool will use the new behavior of lazily spawning workers "
          "when there is not one actively ready to handle new work.\n\nNOTE: "
          "This flag will be REMOVED in the near future, it is only intended "
          "for quick production fixes. If you determine that you need to "
          "retain this behavior long term, set force_eager_thread_creation on "
          "ThreadPool construction.");
