/*
 * A recording stand-in for the platform's atrace entry points, built as
 * "libcutils.so" or "libandroid.so" (see targets.cmake). Sections are
 * appended to a text log: "B:<name>;" for a begin, "E;" for an end. The
 * enabled-tag mask is whatever the test sets. QEL_FAKE_ATRACE_NO_ASYNC
 * leaves out the two asynchronous entry points. Single-threaded use only.
 */
#include <stdint.h>
#include <string.h>

#define FAKE_ATRACE_EXPORT __attribute__((visibility("default")))

static uint64_t g_tags;
static char g_log[4096];

static void Append(const char* text) {
  size_t used = strlen(g_log);
  size_t room = sizeof(g_log) - used - 1;
  strncat(g_log, text, room);
}

FAKE_ATRACE_EXPORT void FakeAtrace_SetTags(uint64_t tags) { g_tags = tags; }
FAKE_ATRACE_EXPORT const char* FakeAtrace_Log(void) { return g_log; }
FAKE_ATRACE_EXPORT void FakeAtrace_Reset(void) { g_log[0] = '\0'; }

FAKE_ATRACE_EXPORT void atrace_begin_body(const char* name) {
  Append("B:");
  Append(name);
  Append(";");
}
FAKE_ATRACE_EXPORT void atrace_end_body(void) { Append("E;"); }
FAKE_ATRACE_EXPORT uint64_t atrace_get_enabled_tags(void) { return g_tags; }
FAKE_ATRACE_EXPORT void atrace_int64_body(const char* name, int64_t value) {
  (void)name;
  (void)value;
  Append("I;");
}
#ifndef QEL_FAKE_ATRACE_NO_ASYNC
FAKE_ATRACE_EXPORT void atrace_async_begin_body(const char* name,
                                                int32_t cookie) {
  (void)name;
  (void)cookie;
  Append("AB;");
}
FAKE_ATRACE_EXPORT void atrace_async_end_body(const char* name,
                                              int32_t cookie) {
  (void)name;
  (void)cookie;
  Append("AE;");
}
#endif
