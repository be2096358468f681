// --tracer_debug_refcounts. Read by nobody in this library.
#ifndef BASE_TRACER_H_
#define BASE_TRACER_H_

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, tracer_debug_refcounts);

#endif  // BASE_TRACER_H_
