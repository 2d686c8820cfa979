// Helpers shared by the tests of this package: a temporary directory that is removed again,
// and a bounded wait for work that would hang if a lock were never released.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "testing/tempdir/tempdir.h"

namespace sqltest {

// The shared temporary directory, with its path as text for the database functions.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  testing_support::TempDir dir_;
  std::string path_ = dir_.str();
};

// Makes the temporary directory the working directory for the life of the object.
class ChdirTemp {
 public:
  ChdirTemp() : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~ChdirTemp() { std::filesystem::current_path(old_); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::filesystem::path old_;
};

// Runs f on a thread of its own; true when it returns within the limit. A hung f is left
// behind (the test has failed by then), so that the test binary still reports.
inline bool CompletesWithin(std::function<void()> f,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([f = std::move(f), done]() mutable {
    {
      auto g = std::move(f);  // its captures are gone before the caller is told
      g();
    }
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

}  // namespace sqltest
