/*
 * Formats counter ids as text; StrCat prints uint8_t as a number, so {7, 1, 300} gives "Counter 7
 * - 1:300".
 */
#include "port/tracer/qel_perfetto_tracer_interface.h"

#include <string>

#include "absl/strings/str_cat.h"

namespace hardware::vorels::qel::utils {

std::string CounterBlockName(CounterBlockId id) {
  return absl::StrCat("Counter ", id.counter_id, " - ", id.sub_id_0, ":",
                      id.sub_id_1);
}

}  // namespace hardware::vorels::qel::utils
