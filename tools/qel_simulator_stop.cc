#include "tools/qel_simulator_stop.h"

#include <signal.h>

#include <atomic>

namespace qel_simulator {
namespace {

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The next stop signal, of either kind, ends the process.
void NoteStop(int signal_number) {
  int none = 0;
  received.compare_exchange_strong(none, signal_number);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGTERM, &default_action, nullptr);
  sigaction(SIGHUP, &default_action, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
  received.store(0);
  struct sigaction action = {};
  action.sa_handler = &NoteStop;
  sigemptyset(&action.sa_mask);
  // The library's threads may take the signal in a system call.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, &previous_term_);
  sigaction(SIGHUP, &action, &previous_hup_);
}

StopSignals::~StopSignals() {
  sigaction(SIGTERM, &previous_term_, nullptr);
  sigaction(SIGHUP, &previous_hup_, nullptr);
}

int StopSignals::Received() { return received.load(); }

}  // namespace qel_simulator
