// Custom data sources: a type derived from DataSource<T> (CRTP) is
// registered once per process under a name; every tracing session that
// enables the name gets its own instance, made with `new T`. Code emits
// packets to all active instances with T::Trace:
//
//   class MyDataSource : public perfetto::DataSource<MyDataSource> {};
//   PERFETTO_DECLARE_DATA_SOURCE_STATIC_MEMBERS(MyDataSource);  // header
//   PERFETTO_DEFINE_DATA_SOURCE_STATIC_MEMBERS(MyDataSource);   // one .cc
//
//   perfetto::DataSourceDescriptor descriptor;
//   descriptor.set_name("my.source");
//   MyDataSource::Register(descriptor);
//   MyDataSource::Trace([&](MyDataSource::TraceContext ctx) {
//     auto packet = ctx.NewTracePacket();
//     packet->set_timestamp(now);
//   });
//
// With no active instance, Trace costs one atomic load. Each thread writes
// through its own writer sequence per instance, so Trace may run on many
// threads at once; a Trace called from inside a Trace callback on the same
// thread does nothing.
#ifndef PERFETTO_TRACING_DATA_SOURCE_H_
#define PERFETTO_TRACING_DATA_SOURCE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "perfetto/protozero/message_handle.h"
#include "perfetto/tracing/core/data_source_descriptor.h"
#include "perfetto/tracing/internal/data_source_internal.h"
#include "protos/perfetto/trace/trace_packet.pbzero.h"

namespace perfetto {

class DataSourceBase {
 public:
  struct SetupArgs {};
  struct StartArgs {};
  struct StopArgs {};

  virtual ~DataSourceBase();

  // Called by the service, in this order, for each instance.
  virtual void OnSetup(const SetupArgs&) {}
  virtual void OnStart(const StartArgs&) {}
  virtual void OnStop(const StopArgs&) {}
};

// A data source's traits. IncrementalStateType, when not void, is a default-
// constructible type the library keeps per instance and writer sequence
// until the instance's incremental state is cleared (see
// TraceContext::GetIncrementalState). TlsStateType, when not void, is
// constructible from a `const TraceContext&` and kept per instance and
// writer sequence for as long as the sequence lasts (see
// TraceContext::GetCustomTlsState).
struct DefaultDataSourceTraits {
  using IncrementalStateType = void;
  using TlsStateType = void;
};

template <typename DataSourceType,
          typename DataSourceTraits = DefaultDataSourceTraits>
class DataSource : public DataSourceBase {
 public:
  using IncrementalStateType = typename DataSourceTraits::IncrementalStateType;
  using TlsStateType = typename DataSourceTraits::TlsStateType;

  // The view of one instance inside a Trace callback.
  class TraceContext {
   public:
    using TracePacketHandle =
        ::protozero::MessageHandle<protos::pbzero::TracePacket>;

    TraceContext(TraceContext&&) noexcept = default;
    TraceContext& operator=(TraceContext&&) noexcept = default;

    // Starts a packet on this instance's writer sequence. The packet is
    // complete when the handle is destroyed, at the next NewTracePacket or
    // at the end of the callback, whichever comes first.
    __attribute__((always_inline)) TracePacketHandle NewTracePacket() {
      return TracePacketHandle(writer_->NewTracePacket());
    }

    // Commits what this sequence has written so far to the service, then
    // runs `on_flush` (if any). Does not wait for the consumer.
    void Flush(std::function<void()> on_flush = {}) {
      writer_->Flush();
      if (on_flush) on_flush();
    }

    // This sequence's incremental state, created on first use and again on
    // the first use after each clear of the instance's incremental state
    // (which a tracing session asks for when the data source's descriptor
    // handles clears); the library owns it. Only when the traits name an
    // IncrementalStateType.
    template <typename T = IncrementalStateType>
    T* GetIncrementalState() {
      static_assert(!std::is_void_v<T>,
                    "the data source's traits declare no incremental state");
      if (writer_->incremental_state() == nullptr) {
        writer_->set_incremental_state(
            new T(), [](void* state) { delete static_cast<T*>(state); });
      }
      return static_cast<T*>(writer_->incremental_state());
    }

    // This sequence's custom thread-local state, created on first use and
    // kept, through clears, as long as the sequence; the library owns it.
    // Only when the traits name a TlsStateType.
    template <typename T = TlsStateType>
    T* GetCustomTlsState() {
      static_assert(!std::is_void_v<T>,
                    "the data source's traits declare no thread-local state");
      if (writer_->custom_tls_state() == nullptr) {
        writer_->set_custom_tls_state(
            new T(static_cast<const TraceContext&>(*this)),
            [](void* state) { delete static_cast<T*>(state); });
      }
      return static_cast<T*>(writer_->custom_tls_state());
    }

   private:
    friend class DataSource;
    explicit TraceContext(internal::TraceWriterImpl* writer)
        : writer_(writer) {}

    internal::TraceWriterImpl* writer_;
  };

  // Registers DataSourceType under descriptor.name(). Requires
  // Tracing::Initialize. Returns false, changing nothing, when the type is
  // already registered or tracing is not initialised.
  static bool Register(const DataSourceDescriptor& descriptor) {
    return internal::RegisterDataSource(descriptor, &static_state_, [] {
      return std::unique_ptr<DataSourceBase>(new DataSourceType());
    });
  }

  // Calls `tracing_fn(TraceContext)` once for each active instance.
  template <typename Lambda>
  static void Trace(Lambda tracing_fn) {
    const uint32_t active =
        static_state_.valid_instances.load(std::memory_order_acquire);
    if (active == 0) return;
    TraceWithInstances(active, tracing_fn);
  }

 private:
  static internal::DataSourceThreadState& ThreadState() {
    thread_local internal::DataSourceThreadState state;
    return state;
  }

  template <typename Lambda>
  static void TraceWithInstances(uint32_t active, Lambda& tracing_fn) {
    internal::DataSourceThreadState& thread_state = ThreadState();
    if (thread_state.in_trace) return;
    thread_state.in_trace = true;
    for (uint32_t rest = active; rest != 0; rest &= rest - 1) {
      const uint32_t i = static_cast<uint32_t>(__builtin_ctz(rest));
      const uint64_t word =
          static_state_.slots[i].word.load(std::memory_order_acquire);
      internal::DataSourceThreadState::Slot& slot = thread_state.slots[i];
      if (__builtin_expect(slot.word != word, 0)) UpdateSlot(slot, word);
      if (slot.writer == nullptr || slot.writer->closed()) continue;
      tracing_fn(TraceContext(slot.writer.get()));
      slot.writer->FinishTracePacket();
    }
    thread_state.in_trace = false;
  }

  // A new instance in the slot gets a new writer; a new generation of the
  // same instance clears the writer's incremental state.
  __attribute__((noinline)) static void UpdateSlot(
      internal::DataSourceThreadState::Slot& slot, uint64_t word) {
    if (slot.writer != nullptr && internal::InstanceOfSlotWord(slot.word) ==
                                      internal::InstanceOfSlotWord(word)) {
      slot.writer->ClearIncrementalState();
    } else {
      slot.writer =
          internal::CreateTraceWriter(internal::InstanceOfSlotWord(word));
    }
    slot.word = word;
  }

  static internal::DataSourceStaticState static_state_;
};

}  // namespace perfetto

// Declare (in a header) and define (in one source file) the process-wide
// state of a data source. Arguments: the data source type and, when it has
// them, its traits.
#define PERFETTO_DECLARE_DATA_SOURCE_STATIC_MEMBERS(...) \
  template <>                                            \
  ::perfetto::internal::DataSourceStaticState            \
      perfetto::DataSource<__VA_ARGS__>::static_state_
#define PERFETTO_DEFINE_DATA_SOURCE_STATIC_MEMBERS(...) \
  template <>                                           \
  ::perfetto::internal::DataSourceStaticState           \
      perfetto::DataSource<__VA_ARGS__>::static_state_ {}

#endif  // PERFETTO_TRACING_DATA_SOURCE_H_
