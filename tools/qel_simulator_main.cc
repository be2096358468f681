// Runs the library the way a host process does, against the simulated QEL
// driver: sets the properties, creates the shared reader through the C
// interface, records a trace session on the stand-in tracing service while
// the simulated firmware writes a realistic stream into every core slice,
// then releases the reader, writes the trace file and prints a summary.
//
//   qel_simulator [--duration=SECONDS] [--trace=PATH] [--rate=PACKETS_PER_S]
//                 [--seed=N] [--quiet]
#include <android/log.h>
#include <sys/system_properties.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/random/random.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "platform/perfetto/tracing_session.h"
#include "platform/qel_driver/simulated_qel_driver.h"
#include "platform/qel_driver/telemetry_slice_writer.h"
#include "utils/log_trace_client/include/qel_capi.h"

namespace {

using qel_sim::DriverRegion;
using qel_sim::TelemetryPacketSpec;
using qel_sim::TelemetrySliceWriter;

struct Options {
  double duration_s = 3.0;
  std::string trace_path = "qel_simulator.pftrace";
  double rate = 2000;  // packets per second over all slices
  uint64_t seed = 1;
  bool quiet = false;
};

bool ParseArgs(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    absl::string_view arg = argv[i];
    auto value = [&](absl::string_view name) -> const char* {
      if (!absl::ConsumePrefix(&arg, name)) return nullptr;
      return arg.data();
    };
    const char* v;
    if ((v = value("--duration=")) != nullptr) {
      if (!absl::SimpleAtod(v, &options->duration_s) ||
          options->duration_s <= 0) {
        return false;
      }
    } else if ((v = value("--trace=")) != nullptr) {
      options->trace_path = v;
    } else if ((v = value("--rate=")) != nullptr) {
      if (!absl::SimpleAtod(v, &options->rate) || options->rate <= 0) {
        return false;
      }
    } else if ((v = value("--seed=")) != nullptr) {
      if (!absl::SimpleAtoi(v, &options->seed)) return false;
    } else if (arg == "--quiet") {
      options->quiet = true;
    } else {
      return false;
    }
  }
  return true;
}

// What reached the Android log: QEL_LOG lines by priority; the library's own
// warnings and errors are echoed to stderr unless quiet.
struct LogTally {
  absl::Mutex mu;
  std::map<int, uint64_t> qel_log_by_priority ABSL_GUARDED_BY(mu);
  uint64_t library_warnings ABSL_GUARDED_BY(mu) = 0;
  uint64_t library_errors ABSL_GUARDED_BY(mu) = 0;
  bool quiet = false;
};
LogTally* tally = nullptr;

void TallyLogger(const __android_logger_data* data, const char* message) {
  const bool qel_log = data->tag != nullptr && !strcmp(data->tag, "QEL_LOG");
  {
    absl::MutexLock lock(&tally->mu);
    if (qel_log) {
      ++tally->qel_log_by_priority[data->priority];
    } else if (data->priority == ANDROID_LOG_WARN) {
      ++tally->library_warnings;
    } else if (data->priority >= ANDROID_LOG_ERROR) {
      ++tally->library_errors;
    }
  }
  if (!qel_log && data->priority >= ANDROID_LOG_WARN && !tally->quiet) {
    __android_log_stderr_logger(data, message);
  }
}

const char* PriorityName(int priority) {
  switch (priority) {
    case ANDROID_LOG_UNKNOWN:
      return "unknown";
    case ANDROID_LOG_INFO:
      return "info";
    case ANDROID_LOG_WARN:
      return "warn";
    case ANDROID_LOG_ERROR:
      return "error";
    case ANDROID_LOG_FATAL:
      return "fatal";
    default:
      return "other";
  }
}

// The simulated DSP firmware: one workload per core slice, changing now and
// then, writing log lines of every severity, slices, counters, counter blocks
// and flows.
class Firmware {
 public:
  Firmware(qel_sim::SimulatedQelDriver& driver, uint64_t seed) : bits_(seed) {
    for (DriverRegion region :
         {DriverRegion::kNonSecureCore, DriverRegion::kSecureCore}) {
      for (int k = 0; k < 3; ++k) {
        slices_.push_back(std::make_unique<TelemetrySliceWriter>(
            TelemetrySliceWriter::ForSlice(driver, region, k)));
      }
    }
    contexts_.assign(slices_.size(), 0);
  }

  // Writes one packet to a random slice; one that finds no room within 50 ms
  // is dropped and counted, as the firmware would.
  void WriteOne(uint64_t tick) {
    const size_t s = absl::Uniform<size_t>(bits_, 0, slices_.size());
    if (contexts_[s] == 0 || absl::Bernoulli(bits_, 0.01)) {
      Emit(s, NewContext(s), "context");
      return;
    }
    const int pick = absl::Uniform(bits_, 0, 100);
    if (pick < 45) {
      const uint32_t severity = absl::Uniform<uint32_t>(bits_, 0, 5) == 4
                                    ? 0xFFFFFFFFu
                                    : absl::Uniform<uint32_t>(bits_, 0, 4);
      Emit(s,
           qel_sim::LogPacket(
               severity, tick,
               absl::StrFormat("%s: frame %u took %u us", kMessages[pick % 5],
                               static_cast<unsigned>(tick & 0xFFFF),
                               absl::Uniform(bits_, 50u, 5000u))),
           "log");
    } else if (pick < 65) {
      const uint64_t length = absl::Uniform<uint64_t>(bits_, 100, 20000);
      Emit(s, qel_sim::SlicePacket(tick, tick + length, kSliceNames[pick % 4]),
           "slice");
    } else if (pick < 80) {
      Emit(s,
           qel_sim::CounterPacket(tick, absl::Uniform<uint64_t>(bits_, 0, 100),
                                  kCounterNames[pick % 3]),
           "counter");
    } else if (pick < 90) {
      std::array<qel_sim::CounterBlockEntry, 8> entries;
      for (uint8_t e = 0; e < 8; ++e) {
        if (absl::Bernoulli(bits_, 0.25)) continue;  // empty slot
        entries[e] = {e, static_cast<uint8_t>(s), 1,
                      absl::Uniform<uint32_t>(bits_, 0, 1u << 20)};
        ++counter_block_records_;
      }
      Emit(s, qel_sim::CounterBlockPacket(tick, entries), "counter_block");
    } else {
      const uint64_t kind =
          pick % 2 == 0 ? qel_sim::kFlowBegin : qel_sim::kFlowEnd;
      Emit(s, qel_sim::FlowPacket(tick, kind, "request"),
           kind == qel_sim::kFlowBegin ? "flow_begin" : "flow_end");
    }
  }

  bool WaitUntilDrained(absl::Duration timeout) {
    const absl::Time deadline = absl::Now() + timeout;
    for (const auto& slice : slices_) {
      if (!slice->WaitUntilDrained(deadline - absl::Now())) return false;
    }
    return true;
  }

  const std::map<std::string, uint64_t>& written() const { return written_; }
  uint64_t refused() const { return refused_; }
  uint64_t counter_block_records() const { return counter_block_records_; }

 private:
  static constexpr const char* kMessages[] = {
      "dispatch", "dma complete", "queue idle", "cache flush", "irq"};
  static constexpr const char* kSliceNames[] = {"conv2d", "matmul", "softmax",
                                                "dma_in"};
  static constexpr const char* kCounterNames[] = {"dsp_load", "queue_depth",
                                                  "mem_kib"};

  TelemetryPacketSpec NewContext(size_t s) {
    const uint64_t process_key = absl::Uniform<uint64_t>(bits_, 1, 5);
    const uint64_t workload_type = absl::Uniform<uint64_t>(bits_, 0, 26);
    const uint64_t job = absl::Uniform<uint64_t>(bits_, 0, 1u << 31);
    contexts_[s] = (process_key << 48) | (workload_type << 32) | job;
    return qel_sim::ContextPacket(
        contexts_[s], absl::StrCat("model_", process_key, "_", workload_type));
  }

  void Emit(size_t s, const TelemetryPacketSpec& packet, const char* kind) {
    if (slices_[s]->Write(packet, absl::Milliseconds(50))) {
      ++written_[kind];
    } else {
      ++refused_;
    }
  }

  std::mt19937_64 bits_;
  std::vector<std::unique_ptr<TelemetrySliceWriter>> slices_;
  std::vector<uint64_t> contexts_;
  std::map<std::string, uint64_t> written_;
  uint64_t refused_ = 0;
  uint64_t counter_block_records_ = 0;
};

// Minimal reader of the trace's wire format: counts packets by what they
// carry.
bool ReadVarint(absl::string_view* in, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && !in->empty(); shift += 7) {
    const uint8_t byte = static_cast<uint8_t>(in->front());
    in->remove_prefix(1);
    *value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Calls `field(number, wire_type, varint, bytes)` for each field of `message`.
template <typename F>
bool ForEachField(absl::string_view message, F field) {
  while (!message.empty()) {
    uint64_t key;
    if (!ReadVarint(&message, &key)) return false;
    const uint32_t number = static_cast<uint32_t>(key >> 3);
    uint64_t varint = 0;
    absl::string_view bytes;
    switch (key & 7) {
      case 0:
        if (!ReadVarint(&message, &varint)) return false;
        break;
      case 1:
        if (message.size() < 8) return false;
        message.remove_prefix(8);
        break;
      case 2: {
        uint64_t length;
        if (!ReadVarint(&message, &length) || length > message.size()) {
          return false;
        }
        bytes = message.substr(0, length);
        message.remove_prefix(length);
        break;
      }
      case 5:
        if (message.size() < 4) return false;
        message.remove_prefix(4);
        break;
      default:
        return false;
    }
    field(number, key & 7, varint, bytes);
  }
  return true;
}

std::map<std::string, uint64_t> CountTracePackets(absl::string_view trace,
                                                  bool* well_formed) {
  std::map<std::string, uint64_t> kinds;
  *well_formed = ForEachField(trace, [&](uint32_t number, uint64_t, uint64_t,
                                         absl::string_view packet) {
    if (number != 1) return;
    std::string kind = "other";
    ForEachField(packet, [&](uint32_t field, uint64_t, uint64_t,
                             absl::string_view bytes) {
      if (field == 60) {
        kind = "track descriptor";
      } else if (field == 11) {
        uint64_t type = 0;
        bool flow = false;
        bool terminating = false;
        ForEachField(bytes,
                     [&](uint32_t f, uint64_t, uint64_t v, absl::string_view) {
                       if (f == 9) type = v;
                       if (f == 47) flow = true;
                       if (f == 48) terminating = true;
                     });
        switch (type) {
          case 1:
            kind = "slice begin";
            break;
          case 2:
            kind = "slice end";
            break;
          case 3:
            kind = "instant";
            break;
          case 4:
            kind = "counter";
            break;
          default:
            kind = "event";
        }
        if (flow) kind += " (flow)";
        if (terminating) kind += " (terminating flow)";
      }
    });
    ++kinds[kind];
  });
  return kinds;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseArgs(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--duration=SECONDS] [--trace=PATH] "
                 "[--rate=PACKETS_PER_S] [--seed=N] [--quiet]\n",
                 argv[0]);
    return 2;
  }
  LogTally log_tally;
  log_tally.quiet = options.quiet;
  tally = &log_tally;
  __android_log_set_minimum_priority(ANDROID_LOG_INFO);
  __android_log_set_logger(&TallyLogger);

  __system_property_set("vendor.qel.telemetry_poll_frequency", "20");
  __system_property_set("vendor.qel.enable_tracing", "false");
  __system_property_set("vendor.qel.telemetry_common_track", "false");

  int exit_code = 0;
  {
    qel_sim::SimulatedQelDriver driver;
    Firmware firmware(driver, options.seed);

    QelReaderHandle reader = nullptr;
    QelCapi_CreateLogTraceReader(&reader);
    if (reader == nullptr) {
      std::fprintf(stderr, "the reader did not start\n");
      return 1;
    }
    auto session = perfetto_service::TracingSession::Start("tiravo.firmware");

    const absl::Time start = absl::Now();
    const absl::Duration duration = absl::Seconds(options.duration_s);
    const absl::Duration period = absl::Seconds(1.0 / options.rate);
    uint64_t packets = 0;
    uint64_t tick = 1000000;
    while (absl::Now() - start < duration) {
      // Bursts of about 5 ms of packets, then one signal, as firmware does.
      const uint64_t due = static_cast<uint64_t>(
          absl::FDivDuration(absl::Now() - start, period));
      const bool any = packets < due;
      while (packets < due) {
        firmware.WriteOne(tick);
        tick += 2457;  // about 100 us at 24.576 MHz
        ++packets;
      }
      if (any) driver.SignalTelemetry();
      absl::SleepFor(absl::Milliseconds(5));
    }
    driver.SignalTelemetry();
    const bool drained = firmware.WaitUntilDrained(absl::Seconds(10));
    QelCapi_DestroyLogTraceReader(reader);
    session->Stop();
    const absl::Status written = session->WriteTraceToFile(options.trace_path);
    const bool clean = driver.IsClean();

    bool well_formed = false;
    const std::string trace = session->ReadTrace();
    const auto trace_kinds = CountTracePackets(trace, &well_formed);

    std::printf("qel_simulator: %.1f s against the simulated driver\n",
                absl::ToDoubleSeconds(absl::Now() - start));
    std::printf("firmware packets written: %" PRIu64 "\n",
                packets - firmware.refused());
    for (const auto& [kind, count] : firmware.written()) {
      std::printf("  %-14s %" PRIu64 "\n", kind.c_str(), count);
    }
    std::printf("  (counter block records: %" PRIu64 ")\n",
                firmware.counter_block_records());
    uint64_t lines = 0;
    {
      absl::MutexLock lock(&log_tally.mu);
      for (const auto& [priority, count] : log_tally.qel_log_by_priority) {
        lines += count;
      }
      std::printf("log lines seen (QEL_LOG): %" PRIu64 "\n", lines);
      for (const auto& [priority, count] : log_tally.qel_log_by_priority) {
        std::printf("  %-14s %" PRIu64 "\n", PriorityName(priority), count);
      }
    }
    uint64_t trace_packets = 0;
    for (const auto& [kind, count] : trace_kinds) trace_packets += count;
    std::printf("trace packets: %" PRIu64 " (%zu bytes%s) in %s\n",
                trace_packets, trace.size(), well_formed ? "" : ", MALFORMED",
                options.trace_path.c_str());
    for (const auto& [kind, count] : trace_kinds) {
      std::printf("  %-30s %" PRIu64 "\n", kind.c_str(), count);
    }
    const auto written_of = [&](const char* kind) -> uint64_t {
      auto it = firmware.written().find(kind);
      return it == firmware.written().end() ? 0 : it->second;
    };
    const uint64_t lost_lines =
        written_of("log") > lines ? written_of("log") - lines : 0;
    const auto kind_of = [&](const char* kind) -> uint64_t {
      auto it = trace_kinds.find(kind);
      return it == trace_kinds.end() ? 0 : it->second;
    };
    const uint64_t expected_events =
        2 * written_of("slice") + written_of("counter") +
        firmware.counter_block_records() + written_of("flow_begin") +
        written_of("flow_end");
    const uint64_t events = kind_of("slice begin") + kind_of("slice end") +
                            kind_of("counter") + kind_of("instant (flow)") +
                            kind_of("instant (terminating flow)");
    const uint64_t lost_events =
        expected_events > events ? expected_events - events : 0;
    std::printf("dropped: %" PRIu64 " packets refused by full slices, %" PRIu64
                " log lines and %" PRIu64 " trace events missing, %" PRIu64
                " trace chunks over the buffer\n",
                firmware.refused(), lost_lines, lost_events,
                session->dropped_chunk_count());
    {
      absl::MutexLock lock(&log_tally.mu);
      std::printf("library diagnostics: %" PRIu64 " warnings, %" PRIu64
                  " errors\n",
                  log_tally.library_warnings, log_tally.library_errors);
    }
    std::printf("slices drained: %s; driver clean after release: %s\n",
                drained ? "yes" : "NO", clean ? "yes" : "NO");
    if (!written.ok()) {
      std::fprintf(stderr, "writing the trace failed: %s\n",
                   std::string(written.message()).c_str());
      exit_code = 1;
    }
    if (!drained || !clean || !well_formed || lost_lines > 0 ||
        lost_events > 0) {
      exit_code = 1;
    }
  }
  __android_log_set_logger(&__android_log_stderr_logger);
  return exit_code;
}
