// Facts about the running process that several packages need: the path of its executable.
// Thread-safe.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace systemenv {

// The absolute path of the running executable (as the kernel reports it), or the path set
// with SetExecutablePath.
errors::Result<std::string> ExecutablePath();

// Makes ExecutablePath answer this path ("" restores the kernel's answer). For tests and
// for programs that run from a copy.
void SetExecutablePath(std::string path);

// The directory part of a path ("/a/b/c" -> "/a/b", "c" -> ".").
std::string Dir(const std::string& path);

}  // namespace systemenv
