/*
 * The C interface of qel_telemetry_reader.so, for host processes.
 *
 * The log, trace and log-and-trace readers are one shared, reference-counted
 * core telemetry reader: every create function hands out the same handle and
 * takes one reference; every release or destroy function drops one, and the
 * last one stops the reader and frees it. Any family's release may end any
 * family's create.
 *
 *   QelReaderHandle reader = NULL;
 *   QelCapi_CreateLogTraceReader(&reader);  // reader stays NULL on failure
 *   ...
 *   QelCapi_DestroyLogTraceReader(reader);
 *
 * Creation and release are serialised process-wide and may be called from any
 * thread. The first creation installs a SIGINT handler that asks the reader
 * to drain its buffers; it replaces the process's own and never ends the
 * process. A drain asked for while the last release stops the reader is
 * done by that release. Once the reader has ended on an error (too many
 * invalid packets, a clock or wait failure: logged at ERROR), a SIGINT
 * drains and logs nothing until a new reader is created after the last
 * release. All functions are under the symbol version VER_1.0.
 */
#ifndef QEL_CAPI_H_
#define QEL_CAPI_H_

#ifdef __cplusplus
extern "C" {
#endif

/* The result of every exported function. */
typedef enum QelCapiResult {
  kQelCapiOk = 0,
  kQelCapiUnavailable = 1,     /* the reason was UNAVAILABLE */
  kQelCapiError = 2,           /* any other failure */
  kQelCapiInvalidArgument = 3, /* the reason was INVALID_ARGUMENT */
} QelCapiResult;

/* Opaque; for these functions, the shared core telemetry reader; for the
 * metrics functions below, one metrics reader. */
typedef void* QelReaderHandle;

/*
 * Takes a reference to the shared reader, creating and starting it when none
 * runs, and stores it in *out. Returns kQelCapiOk whether or not the reader
 * could be started: a failure leaves *out NULL (and is logged at ERROR), and a
 * later call tries again from the start. A NULL `out` returns
 * kQelCapiInvalidArgument and does nothing else.
 */
int QelCapi_CreateLogReader(QelReaderHandle* out);
int QelCapi_CreateTraceReader(QelReaderHandle* out);
int QelCapi_CreateLogTraceReader(QelReaderHandle* out);

/* The reader runs from its creation: these do nothing and return kQelCapiOk
 * for any handle, NULL included. */
int QelCapi_StartLogReader(QelReaderHandle reader);
int QelCapi_StartTraceReader(QelReaderHandle reader);

/*
 * Drops the reference that a create handed out; the last one stops, joins
 * and frees the reader. Releasing more often than creating, or releasing the
 * NULL of a failed create, does nothing. Returns kQelCapiOk.
 */
int QelCapi_ReleaseLogReader(QelReaderHandle reader);
int QelCapi_ReleaseTraceReader(QelReaderHandle reader);
int QelCapi_DestroyLogTraceReader(QelReaderHandle reader);

/*
 * The daily metrics report. Unlike the readers above, every successful
 * create makes a new metrics reader of its own, with its own thread; the
 * first report comes 24 hours later. On success *out holds the handle and the
 * result is kQelCapiOk; on failure (logged at ERROR) nothing is left behind
 * and *out is untouched. A NULL `out` returns kQelCapiInvalidArgument.
 *
 *   QelReaderHandle metrics = NULL;
 *   if (QelCapi_CreateMetricsReader(&metrics) == kQelCapiOk) {
 *     ...
 *     QelCapi_DestroyMetricsReader(metrics);
 *   }
 *
 * Destroy stops the report (waiting for one in progress), joins the thread
 * and frees the reader. When the report cannot be stopped it returns the
 * failure and the handle stays valid. A NULL handle returns
 * kQelCapiInvalidArgument. These two take no lock: a handle must not be used
 * by two calls at once; different handles are independent.
 */
int QelCapi_CreateMetricsReader(QelReaderHandle* out);
int QelCapi_DestroyMetricsReader(QelReaderHandle reader);

/*
 * The MCU firmware's log lines, written to the Android log under the tag
 * "QEL_MCU". Every successful create makes a new, independent reader with
 * its own device descriptor and thread; no lock is taken. When the driver's
 * MCU mode is off, create still returns kQelCapiOk, with an inert handle
 * (logged as a WARNING). On failure (logged at ERROR) nothing is left behind
 * and *out is untouched. A NULL `out` returns kQelCapiInvalidArgument.
 *
 *   QelReaderHandle mcu = NULL;
 *   if (QelCapi_CreateMcuLogReader(&mcu) == kQelCapiOk) {
 *     ...
 *     QelCapi_DestroyMcuLogReader(mcu);
 *   }
 *
 * Destroy stops the reader after its last drain, closes its device and
 * frees the handle; pass every created handle exactly once. NULL does
 * nothing. Always returns kQelCapiOk.
 */
int QelCapi_CreateMcuLogReader(QelReaderHandle* out);
int QelCapi_DestroyMcuLogReader(QelReaderHandle reader);

#ifdef __cplusplus
}
#endif

#endif /* QEL_CAPI_H_ */
