// Loads qel_telemetry_reader.so the way a host process does and checks what
// it exports and how it behaves on a machine without the device.
#include <android/log.h>
#include <dlfcn.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qel_capi.h"

namespace {

// The symbol test demands exactly these names plus the hooks below, so adding or dropping an
// export means editing this list too.
const char* const kExports[] = {
    "QelCapi_CreateLogReader",      "QelCapi_CreateTraceReader",
    "QelCapi_CreateLogTraceReader", "QelCapi_StartLogReader",
    "QelCapi_StartTraceReader",     "QelCapi_ReleaseLogReader",
    "QelCapi_ReleaseTraceReader",   "QelCapi_DestroyLogTraceReader",
    "QelCapi_CreateMetricsReader",  "QelCapi_DestroyMetricsReader",
    "QelCapi_CreateMcuLogReader",   "QelCapi_DestroyMcuLogReader",
};
// Abseil's scheduling hooks and zone-data source factory, exported so that
// Abseil uses the library's.
constexpr char kZoneInfoSourceFactory[] =
    "_ZN4absl7debian313time_internal14cctz_extension24zone_info_source_"
    "factoryB5cxx11E";
const char* const kAbseilHooks[] = {
    "AbslInternalMutexYield_debian3",
    "AbslInternalSleepFor_debian3",
    "AbslInternalPerThreadSemPost_debian3",
    "AbslInternalPerThreadSemWait_debian3",
    kZoneInfoSourceFactory,
};
constexpr char kVersion[] = "VER_1.0";

// Defined dynamic symbols as "name@@version" (or the bare name), without the
// absolute symbol of the version definition itself.
std::set<std::string> DefinedDynamicSymbols() {
  // popen hands this line to a shell and neither path is quoted, so both must be free of spaces
  // and shell characters.
  std::string command = std::string(QEL_NM) + " -D --defined-only " +
                        "--with-symbol-versions " + QEL_SHIPPED_LIBRARY;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  // EXPECT_NE records the failure but does not leave the function, so this return keeps fgets and
  // pclose away from a null pipe.
  if (pipe == nullptr) return symbols;
  char line[512];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    char type[8];
    char name[400];
    // A line holds an address, a type letter and a name; %*s skips the address. The widths 7 and
    // 399 leave one byte for the terminator in buffers of 8 and 400. A line without all three
    // fields is passed over.
    if (sscanf(line, "%*s %7s %399s", type, name) != 2) continue;
    if (std::string(type) == "A" && std::string(name) == kVersion) continue;
    symbols.insert(name);
  }
  // A command that cannot run still yields a pipe, just one without symbols. Its exit status shows
  // that cause, where the set comparison would only report every export as absent.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return symbols;
}

TEST(ShippedLibrary, ExportsExactlyTheInterfaceAtItsVersion) {
  std::set<std::string> expected;
  for (const char* name : kExports) {
    expected.insert(std::string(name) + "@@" + kVersion);
  }
  for (const char* name : kAbseilHooks) {
    expected.insert(std::string(name) + "@@" + kVersion);
  }
  // Set equality works both ways: a lost export fails, and so does an internal symbol that leaks
  // out.
  EXPECT_EQ(DefinedDynamicSymbols(), expected);
}

// The logger is a plain function pointer with no context argument, so its records go to globals.
// The mutex covers messages logged from more than one thread.
std::mutex records_mu;
std::vector<int> priorities;
std::vector<std::string> texts;

void RecordingLogger(const __android_logger_data* data, const char* message) {
  std::lock_guard<std::mutex> lock(records_mu);
  priorities.push_back(data->priority);
  // Building a std::string from a null pointer is undefined, hence the empty text.
  texts.push_back(message == nullptr ? "" : message);
}

TEST(ShippedLibrary, CreateWithoutTheDeviceGivesNullAndOneError) {
  void* library = dlopen(QEL_SHIPPED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : kExports) {
    EXPECT_NE(dlvsym(library, name, kVersion), nullptr) << name;
  }
  using Create = int (*)(QelReaderHandle*);
  using Release = int (*)(QelReaderHandle);
  auto create = reinterpret_cast<Create>(
      dlvsym(library, "QelCapi_CreateLogTraceReader", kVersion));
  auto destroy = reinterpret_cast<Release>(
      dlvsym(library, "QelCapi_DestroyLogTraceReader", kVersion));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(destroy, nullptr);

  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(&RecordingLogger);
  // Starts out pointing at itself, so the null check below proves that create wrote to the handle
  // and did not merely leave it alone.
  QelReaderHandle reader = &reader;
  int result = create(&reader);
  // Put back before the results are examined: the lock taken below is held through destroy, and a
  // message that reached RecordingLogger then would wait on that same mutex forever.
  __android_log_set_logger(&__android_log_stderr_logger);

  // The absent device does not show in the return code. A caller has to check the handle for null,
  // even on kQelCapiOk.
  EXPECT_EQ(result, kQelCapiOk);
  EXPECT_EQ(reader, nullptr);
  std::lock_guard<std::mutex> lock(records_mu);
  std::vector<std::string> errors;
  for (size_t i = 0; i < priorities.size(); ++i) {
    if (priorities[i] == ANDROID_LOG_ERROR) errors.push_back(texts[i]);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("/dev/qel"), std::string::npos) << errors[0];
  // The handle is null here, so this also checks that destroy accepts what a create without a
  // device hands out.
  EXPECT_EQ(destroy(reader), kQelCapiOk);
  dlclose(library);
}

}  // namespace
