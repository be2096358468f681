// How a run is ended early: SIGTERM (a service manager, kill) and SIGHUP (a
// closed terminal) stop the simulated firmware's writing instead of ending
// the process, so that the run ends as at the end of its duration: the
// session writes the rest of its trace and the summary prints. SIGINT stays
// the library's (its handler drains the readers).
//
//   StopSignals stop_signals;  // for the run
//   while (... && StopSignals::Received() == 0) { ... }
//
// A second such signal ends the process as it would without the run. A stop
// signal ignored when the StopSignals is made (as nohup leaves SIGHUP) stays
// ignored. One StopSignals at a time per process.
#ifndef TOOLS_QEL_SIMULATOR_STOP_H_
#define TOOLS_QEL_SIMULATOR_STOP_H_

#include <signal.h>

namespace qel_simulator {

class StopSignals {
 public:
  // Installs the handlers (for the signals not ignored), and forgets a
  // signal an earlier run received.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Restores the handlers that were there before.
  ~StopSignals();

  // The first stop signal received (SIGTERM or SIGHUP) since construction,
  // or 0. Async-signal-safe; any thread.
  static int Received();

 private:
  struct sigaction previous_term_;
  struct sigaction previous_hup_;
};

}  // namespace qel_simulator

#endif  // TOOLS_QEL_SIMULATOR_STOP_H_
