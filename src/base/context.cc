#include "base/context.h"

#include <atomic>

#include "absl/base/attributes.h"
#include "absl/flags/flag.h"
#include "base/per_thread.h"

ABSL_FLAG(bool, harden_with_context, true,
          "Harden WithContext against invalid use cases");

namespace base {
namespace {

// Constant-initialised, so it is ready before any static initializer asks.
ABSL_CONST_INIT const Context default_context;

// Registered by a context provider, of which this library has none.
ABSL_CONST_INIT PerThread::Key current_context_key{0};

}  // namespace

const Context& DefaultContext() { return default_context; }

const Context* CurrentContext() {
  if (current_context_key.load(std::memory_order_acquire) == 0) return nullptr;
  return static_cast<const Context*>(PerThread::Get(current_context_key));
}

const char* CurrentContextDescription() {
  const Context* context = CurrentContext();
  return context == nullptr ? nullptr : context->description;
}

}  // namespace base
