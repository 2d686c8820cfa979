// An open software file: one descriptor that is hashed, verified and sent, so that what was
// checked is what goes out (the file is never reopened by name). Reads advance the file's
// position; Rewind sets it back to the start. Not thread-safe: one user at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors/errors.h"
#include "httpclient/io.h"

namespace devicesoftwarestorage {

class File : public http::client::Reader {
 public:
  // Takes ownership of fd; name is for messages only.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File() override;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  errors::Result<size_t> Read(char* buf, size_t len) override;
  // Reads exactly len bytes at offset without moving the position (fewer at the end).
  errors::Result<size_t> ReadAt(char* buf, size_t len, int64_t offset) const;
  errors::Status Rewind();
  errors::Result<int64_t> Size() const;

 private:
  int fd_;
  std::string name_;
};

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  std::string Final();  // the 32 raw bytes
  static std::string Hex(const std::string& digest);

 private:
  void* ctx_;
};

// The lowercase hexadecimal SHA-256 of the next size bytes of r, read in 8192-byte chunks; a
// size of 0 gives "" (which matches no hash).
errors::Result<std::string> CalculateHash(http::client::Reader& r, int64_t size);

// 64 lowercase hexadecimal digits: the only form a software file's name may take.
bool IsValidHash(const std::string& hash);

}  // namespace devicesoftwarestorage
