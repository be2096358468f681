// Polls `condition` every millisecond until it holds or `timeout` has passed;
// true when it held. Tests wait on conditions this way, with generous
// timeouts, instead of sleeping for a guessed time:
//
//   ASSERT_TRUE(qel_testing::WaitFor([&] { return reader.done(); },
//                                    absl::Seconds(30)));
#ifndef TESTING_WAIT_H_
#define TESTING_WAIT_H_

#include <functional>

#include "absl/time/time.h"

namespace qel_testing {

bool WaitFor(const std::function<bool()>& condition, absl::Duration timeout);

}  // namespace qel_testing

#endif  // TESTING_WAIT_H_
