/*
 * Finds the atrace functions with dlopen and dlsym and writes begin and end markers through them.
 * ScopedTrace goes through BeginTraceSection and EndTraceSection, which both ask
 * IsTracingEnabled() first, so no entry point is called unless the whole set resolved. The lookup
 * result is shared by the process and never changes, while the tag mask is read afresh at each
 * check.
 */
#include "trace/scoped_trace.h"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "base/logging.h"

namespace platforms::kelvane::driver2 {

int32_t g_trace_level = 0;

namespace {

// The void* members are never called here; they count towards usable, which needs every pointer to
// be non-null.
struct AtraceEntryPoints {
  bool usable = false;
  void (*begin_body)(const char* name) = nullptr;
  void (*end_body)() = nullptr;
  void* async_begin_body = nullptr;
  void* async_end_body = nullptr;
  uint64_t (*get_enabled_tags)() = nullptr;
  void* int64_body = nullptr;
};

AtraceEntryPoints LookUpEntryPoints() {
  AtraceEntryPoints entry_points;
  void* library = dlopen("libcutils.so", RTLD_LAZY);
  if (library == nullptr) library = dlopen("libandroid.so", RTLD_LAZY);
  if (library == nullptr) {
    LOG(WARNING) << "Unabled to find either libcutil or libandroid. Do not "
                    "enable tracing.";
    return entry_points;
  }
  // The library stays loaded for the life of the process.
  entry_points.begin_body = reinterpret_cast<void (*)(const char*)>(
      dlsym(library, "atrace_begin_body"));
  entry_points.end_body =
      reinterpret_cast<void (*)()>(dlsym(library, "atrace_end_body"));
  entry_points.async_begin_body = dlsym(library, "atrace_async_begin_body");
  entry_points.async_end_body = dlsym(library, "atrace_async_end_body");
  entry_points.get_enabled_tags = reinterpret_cast<uint64_t (*)()>(
      dlsym(library, "atrace_get_enabled_tags"));
  entry_points.int64_body = dlsym(library, "atrace_int64_body");
  entry_points.usable = entry_points.begin_body != nullptr &&
                        entry_points.end_body != nullptr &&
                        entry_points.async_begin_body != nullptr &&
                        entry_points.async_end_body != nullptr &&
                        entry_points.get_enabled_tags != nullptr &&
                        entry_points.int64_body != nullptr;
  return entry_points;
}

// The function-local static is initialized once even when several threads arrive first. The object
// is never deleted, so sections can still open and close while static destructors run at exit.
const AtraceEntryPoints& EntryPoints() {
  static const AtraceEntryPoints* const entry_points =
      new AtraceEntryPoints(LookUpEntryPoints());
  return *entry_points;
}

}  // namespace

bool IsTracingEnabled() {
  const AtraceEntryPoints& entry_points = EntryPoints();
  if (!entry_points.usable) return false;
  return (entry_points.get_enabled_tags() & kTraceTagHal) != 0;
}

void BeginTraceSection(const char* name) {
  if (IsTracingEnabled()) EntryPoints().begin_body(name);
}

void EndTraceSection() {
  if (IsTracingEnabled()) EntryPoints().end_body();
}

ScopedTrace::ScopedTrace(const std::string& name, int32_t level) {
  if (level <= g_trace_level) {
    // began_ records the level test alone, not whether a marker was written, so the destructor
    // need not look at g_trace_level again.
    began_ = true;
    BeginTraceSection(name.c_str());
  }
}

ScopedTrace::~ScopedTrace() {
  if (began_) EndTraceSection();
}

}  // namespace platforms::kelvane::driver2
