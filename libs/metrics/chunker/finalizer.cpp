/*
 * Reads a stream to its end in blocks of 32 KiB, then closes it, and gathers the failures of both
 * steps into one error.
 */
#include "metrics/chunker/finalizer.h"

#include <array>
#include <vector>

namespace metrics::finalizer {

errors::Status ReadCloser(ReadCloserStream* stream) {
  if (stream == nullptr) return errors::Ok();
  std::vector<errors::Error> failures;
  std::array<char, 32 * 1024> scratch;
  for (;;) {
    auto n = stream->Read(scratch.data(), scratch.size());
    if (!n) {
      failures.push_back(errors::Error::Wrap(n.error(), "discard error"));
      break;
    }
    if (*n == 0) break;
  }
  // Runs after a failed read too, so that a read error does not leave the stream open.
  if (auto c = stream->Close(); !c)
    failures.push_back(errors::Error::Wrap(c.error(), "close error"));
  if (failures.empty()) return errors::Ok();
  errors::Error joined =
      failures.size() == 1 ? failures.front() : errors::Join(std::move(failures));
  return errors::Wrap(std::move(joined), "finalizer error occurred");
}

}  // namespace metrics::finalizer
