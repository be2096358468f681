/*
 * Defines the flags that the header declares, with their defaults and help texts; there is no
 * other logic here.
 */
#include "base/syslog_util.h"

#include <string>

#include "absl/flags/flag.h"

ABSL_FLAG(bool, syslog_util_force_tarn_for_testing, false,
          "Force the tarn logic of the system-log helper.");
ABSL_FLAG(std::string, syslog_util_moxd_sockaddr, "@omblex-fablogger-moxd",
          "Socket address of the log-collection daemon.");
ABSL_FLAG(std::string, syslog_util_log_sockaddr, "/dev/log",
          "Socket address for logging directly to the system log.");
