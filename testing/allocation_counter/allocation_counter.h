// Counts the allocations of a test binary, so that a test can show that a
// path allocates nothing:
//
//   const int64_t before = qel_testing::AllocationCount();
//   AddSourceLocationIfError(&ok_status, QEL_HERE);
//   EXPECT_EQ(qel_testing::AllocationCount(), before);
//
// Linking the fixture replaces the binary's global operator new (and the
// matching deletes); only the tests named in this directory's targets.cmake
// link it.
#ifndef TESTING_ALLOCATION_COUNTER_ALLOCATION_COUNTER_H_
#define TESTING_ALLOCATION_COUNTER_ALLOCATION_COUNTER_H_

#include <cstdint>

namespace qel_testing {

// The number of calls to the global operator new so far, on every thread.
int64_t AllocationCount();

}  // namespace qel_testing

#endif  // TESTING_ALLOCATION_COUNTER_ALLOCATION_COUNTER_H_
