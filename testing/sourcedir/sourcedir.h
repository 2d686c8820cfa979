// The directory of a test's source file, for tests that read data kept beside them. The compiler
// may have been given the file by absolute path or relative to the build directory (ccache's
// base_dir does that); CTest sets SC_BUILD_DIR for the second case.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace testing_support {

inline std::filesystem::path SourceDir(const char* file = __builtin_FILE()) {
  std::filesystem::path p(file);
  if (p.is_relative()) {
    if (const char* build = std::getenv("SC_BUILD_DIR")) p = std::filesystem::path(build) / p;
  }
  return p.lexically_normal().parent_path();
}

}  // namespace testing_support
