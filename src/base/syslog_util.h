// Flags of the system-log helper. Read by nobody in this library.
#ifndef BASE_SYSLOG_UTIL_H_
#define BASE_SYSLOG_UTIL_H_

#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, syslog_util_force_tarn_for_testing);
ABSL_DECLARE_FLAG(std::string, syslog_util_moxd_sockaddr);
ABSL_DECLARE_FLAG(std::string, syslog_util_log_sockaddr);

#endif  // BASE_SYSLOG_UTIL_H_
