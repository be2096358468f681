// Propagation with annotation: the returned error gains this statement's
// source location.
//
//   RETURN_IF_ERROR(device.Map());
//   ASSIGN_OR_RETURN(int fd, OpenDevice());
#ifndef UTIL_STATUS_STATUS_MACROS_H_
#define UTIL_STATUS_STATUS_MACROS_H_

#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "util/status/status.h"

// Evaluates expr once and returns from the enclosing function on an error, so that function must
// return a type an absl::Status converts to, such as absl::StatusOr. The do-while makes it one
// statement that fits an unbraced if.
#define RETURN_IF_ERROR(expr)                                                \
  do {                                                                       \
    ::absl::Status util_status_macros_status = (expr);                       \
    if (ABSL_PREDICT_FALSE(!util_status_macros_status.ok())) {               \
      ::util::AddSourceLocationIfError(&util_status_macros_status, __LINE__, \
                                       __FILE__);                            \
      return util_status_macros_status;                                      \
    }                                                                        \
  } while (false)

#define UTIL_STATUS_MACROS_CONCAT_INNER(a, b) a##b
// The ## operator does not expand its operands, so this extra level turns __LINE__ into its number
// first, as in util_status_macros_or_12.
#define UTIL_STATUS_MACROS_CONCAT(a, b) UTIL_STATUS_MACROS_CONCAT_INNER(a, b)

#define ASSIGN_OR_RETURN(lhs, expr)         \
  UTIL_STATUS_MACROS_ASSIGN_OR_RETURN_IMPL( \
      UTIL_STATUS_MACROS_CONCAT(util_status_macros_or_, __LINE__), lhs, expr)

// Stays outside a block so that a variable declared in lhs, like int fd, remains visible
// afterwards. It expands to several statements and so needs braces under an if. Moving the value
// out admits move-only types.
#define UTIL_STATUS_MACROS_ASSIGN_OR_RETURN_IMPL(statusor, lhs, expr)      \
  auto statusor = (expr);                                                  \
  if (ABSL_PREDICT_FALSE(!statusor.ok())) {                                \
    ::absl::Status util_status_macros_status = statusor.status();          \
    ::util::AddSourceLocationIfError(&util_status_macros_status, __LINE__, \
                                     __FILE__);                            \
    return util_status_macros_status;                                      \
  }                                                                        \
  lhs = std::move(statusor).value()

#endif  // UTIL_STATUS_STATUS_MACROS_H_
