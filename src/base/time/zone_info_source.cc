#include "base/time/zone_info_source.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "absl/base/config.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"

namespace base {
namespace {

// The in-memory zone table ("mem:" names) and the version text of the
// built-in zone data are filled by builds that embed a zone database; this
// one embeds none.
constexpr const EmbeddedFile* kMemZoneTable = nullptr;
constexpr size_t kMemZoneTableSize = 0;
constexpr const char* kEmbeddedZoneDataVersion = nullptr;

class MemZoneInfoSource : public absl::time_internal::cctz::ZoneInfoSource {
 public:
  explicit MemZoneInfoSource(const EmbeddedFile& file)
      : cur_(file.data), end_(file.data + file.size) {}

  size_t Read(void* ptr, size_t size) override {
    size = std::min(size, static_cast<size_t>(end_ - cur_));
    if (size > 0) std::memcpy(ptr, cur_, size);
    cur_ += size;
    return size;
  }

  // Stops at the end and still succeeds: Abseil's reader checks the lengths
  // of what it reads, not of what it skips.
  int Skip(size_t offset) override {
    cur_ += std::min(offset, static_cast<size_t>(end_ - cur_));
    return 0;
  }

  std::string Version() const override {
    return kEmbeddedZoneDataVersion == nullptr ? std::string()
                                               : kEmbeddedZoneDataVersion;
  }

 private:
  const char* cur_;
  const char* end_;
};

class CriticalZoneInfoSource : public MemZoneInfoSource {
 public:
  using MemZoneInfoSource::MemZoneInfoSource;
};

}  // namespace

const EmbeddedFile* FindEmbeddedFile(const EmbeddedFile* table, size_t count,
                                     absl::string_view name) {
  const EmbeddedFile* const end = table + count;
  const EmbeddedFile* first = table;
  while (count > 0) {
    const size_t half = count / 2;
    // string_view orders bytes as strcmp does; comparing the whole view
    // also keeps a name with an embedded NUL from matching its prefix.
    if (absl::string_view(first[half].name) < name) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (first == end || absl::string_view(first->name) != name) return nullptr;
  return first;
}

ZoneInfoSourcePtr FallbackZoneInfoSourceFactory(
    const std::string& name,
    const DefaultZoneInfoSourceFactory& default_factory) {
  if (name == "Etc/Unknown") {
    return FallbackZoneInfoSourceFactory("Etc/GMT", default_factory);
  }
  if (kMemZoneTableSize > 0) {
    absl::string_view mem_name = name;
    absl::ConsumePrefix(&mem_name, "mem:");
    if (const EmbeddedFile* file =
            FindEmbeddedFile(kMemZoneTable, kMemZoneTableSize, mem_name)) {
      return std::make_unique<MemZoneInfoSource>(*file);
    }
  }
  if (ZoneInfoSourcePtr source = default_factory(name)) return source;
  absl::string_view critical_name = name;
  absl::ConsumePrefix(&critical_name, "crit:");
  const EmbeddedFile* file = FindEmbeddedFile(
      kCriticalZoneTable, kCriticalZoneTableSize, critical_name);
  if (file == nullptr) return nullptr;
  ABSL_RAW_LOG(WARNING, "Falling back to critical %s zoneinfo data",
               file->name);
  return std::make_unique<CriticalZoneInfoSource>(*file);
}

}  // namespace base

namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal {
namespace cctz_extension {

// Replaces Abseil's weak default, which is its own loader alone.
ZoneInfoSourceFactory zone_info_source_factory =
    base::FallbackZoneInfoSourceFactory;

}  // namespace cctz_extension
}  // namespace time_internal
ABSL_NAMESPACE_END
}  // namespace absl
