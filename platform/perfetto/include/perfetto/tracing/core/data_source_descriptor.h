// What a producer announces about one of its data sources.
#ifndef PERFETTO_TRACING_CORE_DATA_SOURCE_DESCRIPTOR_H_
#define PERFETTO_TRACING_CORE_DATA_SOURCE_DESCRIPTOR_H_

#include <string>

namespace perfetto {

class DataSourceDescriptor {
 public:
  // The name a tracing session uses to enable the data source.
  const std::string& name() const { return name_; }
  void set_name(const std::string& value) { name_ = value; }
  // Whether the data source clears its incremental state when a session
  // asks for periodic clears; sessions send clears only to those that do.
  bool handles_incremental_state_clear() const {
    return handles_incremental_state_clear_;
  }
  void set_handles_incremental_state_clear(bool value) {
    handles_incremental_state_clear_ = value;
  }

 private:
  std::string name_;
  bool handles_incremental_state_clear_ = false;
};

}  // namespace perfetto

#endif  // PERFETTO_TRACING_CORE_DATA_SOURCE_DESCRIPTOR_H_
