/*
 * The C interface of qel_telemetry_reader.so, for host processes. Valid C89,
 * C99 and C++; every function has C linkage and the symbol version VER_1.0.
 *
 *   QelReaderHandle reader = NULL, mcu = NULL, metrics = NULL;
 *   QelCapi_CreateLogTraceReader(&reader);  // kQelCapiOk; NULL on failure
 *   if (QelCapi_CreateMcuLogReader(&mcu) != kQelCapiOk) mcu = NULL;
 *   if (QelCapi_CreateMetricsReader(&metrics) != kQelCapiOk) metrics = NULL;
 *   ...                                      // the readers work on threads
 *   if (metrics != NULL) QelCapi_DestroyMetricsReader(metrics);
 *   QelCapi_DestroyMcuLogReader(mcu);        // NULL does nothing
 *   QelCapi_DestroyLogTraceReader(reader);   // NULL does nothing
 *
 * Three kinds of reader:
 * - the log, trace and log-and-trace readers are one shared,
 *   reference-counted core telemetry reader, for the DSP firmware's log
 *   lines (Android log, tag "QEL_LOG") and traces (the system trace, data
 *   source "tiravo.firmware");
 * - the MCU log reader, one at a time in the process and shared by the
 *   handles created while it runs, for the MCU firmware's log lines
 *   (Android log, tag "QEL_MCU");
 * - the metrics reader, one per create, for the daily metrics report.
 *
 * Results. Every function returns a QelCapiResult as an int. Why a call
 * failed is logged, never returned: the status (code, message and the source
 * lines it passed) goes to the Android log at ERROR under the tag "native",
 * and the host gets the bare code. kQelCapiInvalidArgument comes only from a
 * NULL argument that the function names below; kQelCapiUnavailable is
 * returned by no function (each handles that reason itself: MCU mode off
 * gives an inert MCU log handle, for instance); every other failure is
 * kQelCapiError.
 *
 * What the process must provide:
 * - the device node "/dev/qel", opened read-write, for the shared reader (a
 *   QEL driver of version 1.8 or later) and the MCU log reader; descriptors
 *   and memory maps of it are held while those readers run;
 * - the system properties "vendor.qel.*" (all optional), read only when the
 *   shared reader is built, never while it runs; see the create functions;
 * - for the report, the sysfs nodes of "/sys/class/qel/qel/device/":
 *   "preempt_count" and "context_switch_count" readable, "dsp_usage_0" to
 *   "dsp_usage_2" openable read-write; read at each report, not at create;
 * - the metrics library "qel_metrics_logger.so" on the dynamic loader's
 *   search path (a bare name to dlopen: LD_LIBRARY_PATH, the loader's own
 *   directories). It is loaded by each metrics create and by every failed
 *   driver request, and never unloaded. Without it, or without its required
 *   functions, the report (and every system-error record) silently goes
 *   nowhere: nothing above verbose logging says so, and the functions still
 *   return kQelCapiOk;
 * - "libcutils.so" (else "libandroid.so"), loaded at the first MCU ring
 *   drain for the platform's trace sections; without both, one WARNING and
 *   no sections;
 * - an environment without "OMBLEX_EXIT_TIMEOUT_SECONDS", or with it a
 *   32-bit integer: the library reads it while it loads, and any other value
 *   prints an error to standard error and ends the process with status 1.
 *
 * Side effects on the process:
 * - SIGINT: every create of a shared reader that builds one (no reader runs:
 *   the first create, the first after the last release, and every one whose
 *   start fails) installs the library's SIGINT handler with signal(),
 *   replacing whatever the process had, SIG_DFL included. It stays installed
 *   after a failed create and after the last release, when it finds nothing
 *   to do; nothing restores the host's. From then on SIGINT never ends the
 *   process: the handler drains the shared reader's buffers once (logged at
 *   INFO "Successfully flushed the buffers", or at ERROR) and asks the MCU
 *   trace reader to log its pending traces. Once the shared reader has ended
 *   on an error (too many invalid packets, a clock or wait failure: logged at
 *   ERROR), SIGINT drains and logs nothing until a reader is built again
 *   after the last release. A host that installs its own handler after the
 *   create loses the drain until the next create that builds a reader; it
 *   may call the library's handler (read it with sigaction right after the
 *   create) from its own.
 * - Threads, each named as shown (15 characters at most) and stopped and
 *   joined by the release or destroy that ends its reader:
 *   "QelLogTraceRead" (the shared reader); "SharedMemoryTra" and an unnamed
 *   flusher (the MCU trace reader beside it, when "vendor.qel.enable_tracing"
 *   is true and the driver's MCU mode is on); "SharedMemoryLog" (the
 *   running MCU log reader); an unnamed one per metrics reader. Unnamed
 *   threads carry the name of the thread that created them. A thread takes
 *   its name once it runs: a host listing threads right after a create may
 *   still see the creator's name on it. The platform's tracing library,
 *   which the first successful shared start connects, may run threads of
 *   its own.
 * - A thread that cannot be created ends the process (abort) for the shared
 *   and MCU readers, after up to about three minutes of retries while the
 *   system is short of threads (EAGAIN); for a metrics reader the create
 *   returns kQelCapiError.
 * - The "/dev/qel" descriptors and some event, epoll and timer descriptors
 *   are not close-on-exec: an exec'd child inherits them (and keeps the
 *   device open) unless it closes them.
 * - The first stack trace the library logs (most failures carry one) makes
 *   the symbolizer open, read-only, the files of the code on that stack:
 *   the library's, the executable's and usually the C library's; a later
 *   trace adds only a file not yet open, one descriptor per loaded file at
 *   most. They stay open for the life of the process, are not
 *   close-on-exec, and an exec'd child inherits them.
 * - The library brings Abseil's scheduling hooks, zone-data factory and
 *   flags into the process (see the README, "Using the library from a
 *   host").
 *
 * Threads, signals and fork. The shared reader's functions, and the MCU log
 * reader's, are serialised process-wide (each family apart) and may be
 * called from any thread; the metrics functions take no lock. A handle must
 * not be used by two calls at once; different handles are independent. No
 * function here is async-signal-safe; the library's SIGINT handler itself is.
 * After fork the child has none of the library's threads and may inherit its
 * locks held: the child must call no function here and must not touch an
 * inherited handle (not even to release or destroy it); it may exec or _exit,
 * and keeps the library's SIGINT handler until it execs. The parent goes on
 * unaffected. Destroy every handle before the process exits: nothing stops
 * the readers' threads at exit.
 *
 * Blocking. No function waits for the firmware or the driver's events. A
 * create takes as long as its driver requests, memory maps and thread start
 * (and, for metrics, loading the metrics library); a release or destroy
 * waits as long as its reader's last bounded work, given per function.
 */
#ifndef QEL_CAPI_H_
#define QEL_CAPI_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The result of every exported function. */
typedef enum QelCapiResult {
  kQelCapiOk = 0,
  kQelCapiUnavailable = 1,    /* the reason was UNAVAILABLE (never returned) */
  kQelCapiError = 2,          /* any other failure */
  kQelCapiInvalidArgument = 3 /* the reason was INVALID_ARGUMENT */
} QelCapiResult;

/* Opaque; for the log, trace and log-and-trace functions, the shared core
 * telemetry reader; for the MCU log functions, one handle of the process's
 * MCU log reader; for the metrics functions, one reader. */
typedef void* QelReaderHandle;

/*
 * The shared reader. Every create hands out the same handle and takes one
 * reference; every release or destroy drops one, and the last stops the
 * reader and frees it. Any family's release may end any family's create.
 *
 * Create stores the handle in *out and returns kQelCapiOk whether or not the
 * reader could be started: a failure (no device, a driver that does not
 * answer as expected, a malformed property) leaves *out NULL, is logged at
 * ERROR and keeps nothing; a later create tries again from the start. A NULL
 * `out` returns kQelCapiInvalidArgument and does nothing else.
 *
 * When a reader exists, create only takes a reference, even to a reader
 * that has ended on an error: that one stays until the last release, and
 * only a create after it builds a fresh reader. Otherwise create builds
 * one, in this order: reads "vendor.qel.enable_tracing" (true: opens
 * "/dev/qel" once more for an MCU trace reader and maps its 256 KiB trace
 * ring; any failure there is logged and the create goes on without it);
 * installs the SIGINT handler (above); reads
 * "vendor.qel.telemetry_poll_frequency" (the poll period in ms during a
 * burst of events, default 100; 0 is a busy poll: from the first event on,
 * the burst never ends and the reader's thread keeps one core at 100 %
 * until the last release; not an unsigned 32-bit number: the start fails);
 * opens "/dev/qel", checks the driver's version, maps the core
 * telemetry buffers, registers for the driver's telemetry event and takes
 * the first clock snapshot (driver requests under the device's wake lock);
 * the first successful start in the process registers the data source
 * "tiravo.firmware" with the system's tracing service and reads
 * "vendor.qel.telemetry_common_track" (true: all cores on one process track;
 * read once per process); then starts the reader's thread.
 *
 * Blocks while another thread creates or releases a shared reader; holds
 * that lock for its own building, which waits for nothing but driver
 * requests and the thread start.
 */
int QelCapi_CreateLogReader(QelReaderHandle* out);
int QelCapi_CreateTraceReader(QelReaderHandle* out);
int QelCapi_CreateLogTraceReader(QelReaderHandle* out);

/* The reader runs from its creation: these do nothing and return kQelCapiOk
 * for any handle, NULL included. */
int QelCapi_StartLogReader(QelReaderHandle reader);
int QelCapi_StartTraceReader(QelReaderHandle reader);

/*
 * Drops one reference of the shared reader and returns kQelCapiOk. A NULL
 * handle (a failed create's) does nothing, and so does a release when no
 * reader runs; any other value drops a reference whatever it is, so a
 * release more than a part of the host created takes another part's.
 *
 * The last release stops the reader: it waits for a SIGINT handler still
 * running on another thread, stops the reader's pass after the packet in
 * hand (one log line or trace event; converting its time may take one clock
 * snapshot, driver requests under the wake lock, but never waits for the
 * clock: in the reader's first 10 ms, when the first conversion waits for a
 * span it can trust, the release ends that wait and the packet converts on
 * the clock's first snapshot alone), joins the thread, finishes a drain
 * that SIGINT asked for and that had not reached its end (one more pass,
 * bounded by what each buffer held), unmaps and closes the device, then
 * stops the MCU trace reader (it drains its ring once, logs its pending
 * traces, joins its threads and closes its descriptor). It never waits for
 * the firmware to stop writing. Blocks creates and releases on other threads
 * meanwhile.
 */
int QelCapi_ReleaseLogReader(QelReaderHandle reader);
int QelCapi_ReleaseTraceReader(QelReaderHandle reader);
int QelCapi_DestroyLogTraceReader(QelReaderHandle reader);

/*
 * The daily metrics report. Every successful create makes a new metrics
 * reader of its own, with its own thread; it needs no device and reads no
 * property. The report runs on that thread 24 hours after the create and
 * every 24 hours after that, on the monotonic clock, which stands still
 * while the phone is suspended: "daily" means every 24 hours awake. Each
 * report reads the five sysfs nodes (above) and hands their figures to the
 * metrics library; what fails in a report is logged at ERROR and reaches the
 * host never, and the next report tries again.
 *
 *   QelReaderHandle metrics = NULL;
 *   if (QelCapi_CreateMetricsReader(&metrics) == kQelCapiOk) {
 *     ...
 *     QelCapi_DestroyMetricsReader(metrics);
 *   }
 *
 * Create loads "qel_metrics_logger.so" and asks it for a logger (an absent
 * or refusing library does not fail the create: see above), makes an epoll
 * set, a timer and an event descriptor, and starts the thread. On success
 * *out holds the handle and the result is kQelCapiOk; when a descriptor or
 * the thread cannot be made, kQelCapiError (logged at ERROR), nothing is
 * left behind and *out is untouched. A NULL `out` returns
 * kQelCapiInvalidArgument. Blocks only for the library's load and its
 * logger's creation.
 *
 * Destroy stops the report, waiting for one in progress (the sysfs reads and
 * the metrics library's calls), joins the thread, gives the library's logger
 * back and frees the reader; kQelCapiOk. When the report cannot be taken off
 * the thread's epoll set (not seen in practice), it returns kQelCapiError,
 * the reports stop and the handle stays valid: a later destroy frees it. A
 * NULL handle returns kQelCapiInvalidArgument; a handle that no successful
 * create returned, or one already freed, must not be passed.
 */
int QelCapi_CreateMetricsReader(QelReaderHandle* out);
int QelCapi_DestroyMetricsReader(QelReaderHandle reader);

/*
 * The MCU firmware's log lines, written to the Android log under the tag
 * "QEL_MCU". The device has one MCU log ring, and only one reader may read
 * it: two would print entries twice, out of order, and report the other's
 * progress as dropped bytes. So a create while an MCU log reader runs hands
 * out a new handle to that same reader (no driver request, kQelCapiOk), and
 * the reader runs until the last of its handles is destroyed; each handle
 * is destroyed on its own, in any order.
 *
 *   QelReaderHandle mcu = NULL;
 *   if (QelCapi_CreateMcuLogReader(&mcu) == kQelCapiOk) {
 *     ...
 *     QelCapi_DestroyMcuLogReader(mcu);
 *   }
 *
 * Otherwise create builds the reader: it opens "/dev/qel" read-write, takes
 * a clock snapshot (under the device's wake lock), registers for the
 * driver's MCU log event, maps the 64 KiB MCU log ring locked in memory (it
 * counts against RLIMIT_MEMLOCK) and starts the thread; it reads no
 * property. kQelCapiOk with a running handle; kQelCapiOk with an inert
 * handle (no reader, no descriptor; a later create tries again) when the
 * driver's MCU mode is off or no event descriptor can be made, logged as a
 * WARNING ("QEL MCU mode is OFF. Will not print MCU FW logs."); otherwise
 * kQelCapiError: no device or it cannot be opened, the snapshot, the
 * registration or the mapping fails (logged at ERROR), nothing is left
 * behind and *out is untouched. A NULL `out` returns kQelCapiInvalidArgument.
 *
 * Destroy frees the handle, running or inert; pass every created handle
 * exactly once. The destroy of a reader's last handle stops the reader
 * after its last drain (at most one lap of the ring), joins its thread and
 * closes its device; a create after it builds a reader anew. NULL does
 * nothing. Always returns kQelCapiOk. Creates and destroys on other threads
 * wait meanwhile.
 */
int QelCapi_CreateMcuLogReader(QelReaderHandle* out);
int QelCapi_DestroyMcuLogReader(QelReaderHandle reader);

#ifdef __cplusplus
}
#endif

#endif /* QEL_CAPI_H_ */
