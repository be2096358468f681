/*
 * Makes a uniquely named directory on construction and deletes its tree on destruction; an empty
 * path_ means there is none to delete.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace qel_testing {

ScopedTempDir::ScopedTempDir(absl::string_view prefix) {
  // TempDir() ends with a slash.
  std::string pattern = absl::StrCat(::testing::TempDir(), prefix, ".XXXXXX");
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    return;
  }
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::PathOf(absl::string_view name) const {
  return absl::StrCat(path_, "/", name);
}

}  // namespace qel_testing
