// The zone-data source of Abseil's time library in this library.
//
// Abseil loads the TZif data of a zone by name through a replaceable factory
// (absl::time_internal::cctz_extension::zone_info_source_factory), which this
// library sets, as constant data, to FallbackZoneInfoSourceFactory. The
// factory serves a zone from the system's zone data when Abseil's own loader
// finds it there, and otherwise, for the zones of kCriticalZoneTable
// (base/time/critical_zones.h), from data built into the library:
//
//   absl::TimeZone la;
//   absl::LoadTimeZone("America/Los_Angeles", &la);  // true even without
//                                                    // /usr/share/zoneinfo
#ifndef BASE_TIME_ZONE_INFO_SOURCE_H_
#define BASE_TIME_ZONE_INFO_SOURCE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"
#include "base/time/critical_zones.h"

namespace base {

using ZoneInfoSourcePtr =
    std::unique_ptr<absl::time_internal::cctz::ZoneInfoSource>;
using DefaultZoneInfoSourceFactory =
    std::function<ZoneInfoSourcePtr(const std::string& name)>;

// The source of zone `name`, or null when there is none (Abseil then treats
// the zone as not found):
// - "Etc/Unknown" is served as "Etc/GMT";
// - otherwise whatever `default_factory` (Abseil's loader) returns for the
//   unchanged name, when it returns a source;
// - otherwise, for a name that is a critical zone's name, optionally with the
//   prefix "crit:", that zone's built-in data; each such fallback writes the
//   raw WARNING "Falling back to critical <zone> zoneinfo data".
// Sources read their data in place; their Version() is empty. Thread-safe.
ZoneInfoSourcePtr FallbackZoneInfoSourceFactory(
    const std::string& name,
    const DefaultZoneInfoSourceFactory& default_factory);

// The entry of `table` (`count` entries sorted by name in strcmp order) whose
// name is exactly `name`, or null. O(log count).
const EmbeddedFile* FindEmbeddedFile(const EmbeddedFile* table, size_t count,
                                     absl::string_view name);

}  // namespace base

#endif  // BASE_TIME_ZONE_INFO_SOURCE_H_
