// Facts about the running process that several packages need: the path of its executable
// and the architecture it is built for.
// Thread-safe.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace systemenv {

// The absolute path of the running executable (as the kernel reports it), or the path set
// with SetExecutablePath.
errors::Result<std::string> ExecutablePath();

// Makes ExecutablePath answer this path ("" restores the kernel's answer). For tests and
// for programs that run from a copy.
void SetExecutablePath(std::string path);

// The processor architecture the program is built for, in the usual short names ("amd64",
// "arm64", "arm", "386", "unknown").
constexpr const char* BuildArchitecture() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// The directory part of a path ("/a/b/c" -> "/a/b", "c" -> ".").
std::string Dir(const std::string& path);

}  // namespace systemenv
