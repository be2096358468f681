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

 private:
  std::string name_;
};

}  // namespace perfetto

#endif  // PERFETTO_TRACING_CORE_DATA_SOURCE_DESCRIPTOR_H_
