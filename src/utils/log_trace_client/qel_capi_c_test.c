/*
 * A host written in C from qel_capi.h alone, linked with the shipped library
 * alone: checks what the header promises on a machine without the QEL
 * device. Built as C99 and as C89 (both -pedantic -Werror). One process, the
 * steps in a fixed order: the library's process-wide state (the SIGINT
 * handler) carries from one step to the next. Arguments are ignored.
 */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "qel_capi.h"

typedef void (*SignalHandler)(int);
typedef int (*CreateFunction)(QelReaderHandle*);
typedef int (*HandleFunction)(QelReaderHandle);

static int failures = 0;

static void Expect(int ok, const char* what, const char* text, int line) {
  if (!ok) {
    fprintf(stderr, "%s:%d: %s: expected %s\n", __FILE__, line, what, text);
    ++failures;
  }
}

#define EXPECT(what, condition) \
  Expect((condition), (what), #condition, __LINE__)

/* Stands for a handle that no create returned: a host's stale copy. */
static int foreign_object;
#define FOREIGN_HANDLE ((QelReaderHandle)&foreign_object)

static SignalHandler SigintHandler(void) {
  struct sigaction action;
  if (sigaction(SIGINT, NULL, &action) != 0) return SIG_ERR;
  return action.sa_handler;
}

static void SetSigintHandler(SignalHandler handler) {
  struct sigaction action;
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, NULL);
}

static const struct SharedFamily {
  const char* name;
  CreateFunction create;
  HandleFunction release;
} kSharedFamilies[] = {
    {"log", QelCapi_CreateLogReader, QelCapi_ReleaseLogReader},
    {"trace", QelCapi_CreateTraceReader, QelCapi_ReleaseTraceReader},
    {"log-and-trace", QelCapi_CreateLogTraceReader,
     QelCapi_DestroyLogTraceReader},
};
#define SHARED_FAMILIES (sizeof(kSharedFamilies) / sizeof(kSharedFamilies[0]))

static void ResultValuesAreTheDocumentedOnes(void) {
  EXPECT("result", kQelCapiOk == 0);
  EXPECT("result", kQelCapiUnavailable == 1);
  EXPECT("result", kQelCapiError == 2);
  EXPECT("result", kQelCapiInvalidArgument == 3);
  EXPECT("result", sizeof(QelReaderHandle) == sizeof(void*));
}

/* Runs first: a NULL out pointer is refused before anything else happens,
 * so it does not install the SIGINT handler either. */
static void NullOutPointersAreInvalidArguments(void) {
  size_t i;
  SetSigintHandler(SIG_DFL);
  for (i = 0; i < SHARED_FAMILIES; ++i) {
    EXPECT(kSharedFamilies[i].name,
           kSharedFamilies[i].create(NULL) == kQelCapiInvalidArgument);
  }
  EXPECT("mcu log",
         QelCapi_CreateMcuLogReader(NULL) == kQelCapiInvalidArgument);
  EXPECT("metrics",
         QelCapi_CreateMetricsReader(NULL) == kQelCapiInvalidArgument);
  EXPECT("null out", SigintHandler() == SIG_DFL);
}

/* No device: every family's create returns kQelCapiOk with a NULL handle,
 * and each one installs the library's SIGINT handler again, over whatever
 * the host put back; the handler keeps the process running. */
static void SharedCreateWithoutTheDeviceGivesNull(void) {
  SignalHandler library_handler = SIG_ERR;
  size_t i;
  for (i = 0; i < SHARED_FAMILIES; ++i) {
    const char* const name = kSharedFamilies[i].name;
    QelReaderHandle reader = FOREIGN_HANDLE;
    SetSigintHandler(SIG_DFL);
    EXPECT(name, kSharedFamilies[i].create(&reader) == kQelCapiOk);
    EXPECT(name, reader == NULL);
    if (i == 0) library_handler = SigintHandler();
    EXPECT(name, library_handler != SIG_DFL && library_handler != SIG_IGN &&
                     library_handler != SIG_ERR);
    EXPECT(name, SigintHandler() == library_handler);
    EXPECT(name, raise(SIGINT) == 0);
    EXPECT(name, kSharedFamilies[i].release(reader) == kQelCapiOk);
  }
  EXPECT("after the creates", SigintHandler() == library_handler);
}

static void StartAndReleaseDoNothingWithoutAReader(void) {
  size_t i;
  EXPECT("start log", QelCapi_StartLogReader(NULL) == kQelCapiOk);
  EXPECT("start trace", QelCapi_StartTraceReader(NULL) == kQelCapiOk);
  EXPECT("start log", QelCapi_StartLogReader(FOREIGN_HANDLE) == kQelCapiOk);
  EXPECT("start trace", QelCapi_StartTraceReader(FOREIGN_HANDLE) == kQelCapiOk);
  for (i = 0; i < SHARED_FAMILIES; ++i) {
    EXPECT(kSharedFamilies[i].name,
           kSharedFamilies[i].release(NULL) == kQelCapiOk);
    EXPECT(kSharedFamilies[i].name,
           kSharedFamilies[i].release(FOREIGN_HANDLE) == kQelCapiOk);
  }
}

static void McuLogCreateWithoutTheDeviceFails(void) {
  QelReaderHandle mcu = FOREIGN_HANDLE;
  EXPECT("mcu log", QelCapi_CreateMcuLogReader(&mcu) == kQelCapiError);
  EXPECT("mcu log", mcu == FOREIGN_HANDLE);
  EXPECT("mcu log", QelCapi_DestroyMcuLogReader(NULL) == kQelCapiOk);
}

/* Needs no device: two creates give two readers, each destroyed once. */
static void MetricsReadersAreIndependent(void) {
  QelReaderHandle first = NULL;
  QelReaderHandle second = NULL;
  EXPECT("metrics", QelCapi_CreateMetricsReader(&first) == kQelCapiOk);
  EXPECT("metrics", QelCapi_CreateMetricsReader(&second) == kQelCapiOk);
  EXPECT("metrics", first != NULL && second != NULL && first != second);
  if (first != NULL) {
    EXPECT("metrics", QelCapi_DestroyMetricsReader(first) == kQelCapiOk);
  }
  if (second != NULL) {
    EXPECT("metrics", QelCapi_DestroyMetricsReader(second) == kQelCapiOk);
  }
  EXPECT("metrics",
         QelCapi_DestroyMetricsReader(NULL) == kQelCapiInvalidArgument);
}

int main(void) {
  ResultValuesAreTheDocumentedOnes();
  NullOutPointersAreInvalidArguments();
  StartAndReleaseDoNothingWithoutAReader();
  MetricsReadersAreIndependent();
  if (access("/dev/qel", F_OK) == 0) {
    printf("SKIPPED the cases without the device: /dev/qel exists\n");
  } else {
    SharedCreateWithoutTheDeviceGivesNull();
    McuLogCreateWithoutTheDeviceFails();
  }
  if (failures != 0) {
    fprintf(stderr, "FAILED: %d expectations\n", failures);
    return 1;
  }
  printf("PASSED\n");
  return 0;
}
