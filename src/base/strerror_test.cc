/*
 * Checks StrError against the C library's strerror for known values, against the literal "Unknown
 * error" text for unknown ones, and for its effect on errno and its use from many threads.
 */
#include "base/strerror.h"

#include <string.h>

#include <cerrno>
#include <string>
#include <thread>  // NOLINT: threads outside the library
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(StrError, SystemTextForKnownAndUnknownValues) {
  struct Case {
    int errnum;
    std::string text;
  };
  const Case cases[] = {
      {ENOENT, strerror(ENOENT)}, {EBUSY, strerror(EBUSY)}, {0, strerror(0)},
      {200, "Unknown error 200"}, {-1, "Unknown error -1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::StrError(c.errnum), c.text) << c.errnum;
  }
}

TEST(StrError, LeavesErrnoAlone) {
  errno = EAGAIN;
  base::StrError(12345);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(StrError, ThreadsGetTheirOwnTexts) {
  const std::string enoent = strerror(ENOENT);
  const std::string eio = strerror(EIO);
  std::vector<std::thread> threads;
  // An int per thread, not std::vector<bool>, whose packed bits would make writes by neighbouring
  // threads race. The results are read only after the joins.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      bool all = true;
      for (int n = 0; n < 1000; ++n) {
        // Odd threads ask for ENOENT and even ones for EIO, so a shared buffer could show one
        // thread the other's text.
        all = all &&
              base::StrError(i % 2 ? ENOENT : EIO) == (i % 2 ? enoent : eio);
      }
      ok[i] = all;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ok[i]) << i;
}

}  // namespace
