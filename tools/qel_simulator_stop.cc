#include "tools/qel_simulator_stop.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace qel_simulator {
namespace {

std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The next stop signal, of either kind, ends the process: the handler gives
// way to the default wherever it was installed.
void NoteStop(int signal_number) {
  int none = 0;
  received.compare_exchange_strong(none, signal_number);
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  for (const int stop_signal : {SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(stop_signal, nullptr, &current) == 0 &&
        current.sa_handler == &NoteStop) {
      sigaction(stop_signal, &default_action, nullptr);
    }
  }
}

// Takes `stop_signal` unless it was ignored (a run under nohup keeps its
// terminal's hangup ignored); stores what was there in `previous`.
void Install(int stop_signal, struct sigaction* previous) {
  sigaction(stop_signal, nullptr, previous);
  if ((previous->sa_flags & SA_SIGINFO) == 0 &&
      previous->sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action = {};
  action.sa_handler = &NoteStop;
  sigemptyset(&action.sa_mask);
  // The library's threads may take the signal in a system call.
  action.sa_flags = SA_RESTART;
  sigaction(stop_signal, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
  received.store(0);
  Install(SIGTERM, &previous_term_);
  Install(SIGHUP, &previous_hup_);
}

StopSignals::~StopSignals() {
  sigaction(SIGTERM, &previous_term_, nullptr);
  sigaction(SIGHUP, &previous_hup_, nullptr);
}

int StopSignals::Received() { return received.load(); }

}  // namespace qel_simulator
