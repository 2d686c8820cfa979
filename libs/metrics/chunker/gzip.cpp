/*
 * Compresses a whole buffer in one zlib call and returns the result as an in-memory stream with
 * its cursor at 0.
 */
#include "metrics/chunker/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

namespace metrics::chunker {

errors::Result<MemoryReadWriteSeeker> GzipThis(std::string_view data) {
  z_stream zs{};
  // 16 + window bits: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return errors::Fail("gzip: could not start the compressor");
  }
  std::string out;
  // deflateBound gives the largest size the output can need, so one Z_FINISH call can complete; it
  // is asked after deflateInit2 because the bound depends on the stream's settings.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = out.size() - zs.avail_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return errors::Failf("gzip: compression failed ({})", rc);
  out.resize(produced);
  return MemoryReadWriteSeeker(std::move(out));
}

}  // namespace metrics::chunker
