// Runs the current test again in a child process whose library path holds
// only one directory. The dynamic loader reads the library path at process
// start, so a test that needs a particular variant of a library the product
// loads by name runs its body in such a child:
//
//   TEST(Loader, FindsTheVariant) {
//     if (!qel_testing::RunInChildWithLibraryPath(dir)) return;  // parent
//     ... body, in the child ...
//   }
#ifndef TESTING_RUN_IN_CHILD_H_
#define TESTING_RUN_IN_CHILD_H_

#include <string>

namespace qel_testing {

// In the parent: runs the current test in a child process with
// LD_LIBRARY_PATH set to `library_path` alone, expects the child to run the
// test and pass (its output shows), returns false. In that child: returns
// true.
bool RunInChildWithLibraryPath(const std::string& library_path);

}  // namespace qel_testing

#endif  // TESTING_RUN_IN_CHILD_H_
