// The bracket around calls that may block (sleeps, the tracing SDK's waits).
// On a thread that a user-level scheduler manages, the outermost region tells
// the scheduler that the thread blocks, so that it can run another record
// meanwhile; nested regions notify nothing. On every other thread, always the
// case in this library, both calls do nothing beyond a load and a test.
//
//   EnterBlockingRegion();
//   n = read(fd, buffer, size);
//   ExitBlockingRegion();
#ifndef BASE_SCHEDULING_BLOCKING_REGION_H_
#define BASE_SCHEDULING_BLOCKING_REGION_H_

namespace base::scheduling {

void EnterBlockingRegion();

// Leaves the region entered last; keeps errno unchanged.
void ExitBlockingRegion();

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_BLOCKING_REGION_H_
