#include "testing/emulation.h"

#include <limits.h>
#include <unistd.h>

#include <string>

#include "absl/strings/str_cat.h"

namespace qel_testing {
namespace {

std::string LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof(target));
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

}  // namespace

bool UnderUserModeEmulation() {
  // The emulator answers for /proc/self/exe with the translated binary; the
  // same link reached through the task directory is the kernel's, which names
  // the emulator.
  const pid_t pid = getpid();
  const std::string own = LinkTarget("/proc/self/exe");
  const std::string kernels =
      LinkTarget(absl::StrCat("/proc/", pid, "/task/", pid, "/exe"));
  return !own.empty() && !kernels.empty() && own != kernels;
}

}  // namespace qel_testing
