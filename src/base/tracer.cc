#include "base/tracer.h"

#include "absl/flags/flag.h"

ABSL_FLAG(bool, tracer_debug_refcounts, false, "");
