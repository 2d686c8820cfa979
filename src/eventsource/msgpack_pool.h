// The MessagePack codec of the entity store and the pool that shares codecs between tasks.
//
// A MsgPack encodes values in the store's canonical form (codec.h) into a buffer it keeps
// from call to call, and decodes stored bytes into new values. EncodeRecord/DecodeRecord give
// the stored form of a registered record (every member under its own name); Encode/Decode the
// form of any other value (nested records under their JSON names), as the audit trail stores
// its event data.
//
// The pool keeps at most 100 idle codecs: Take() hands out an idle one or makes a new one at
// once, and the lease gives it back when it goes out of scope, dropping it when the pool is
// full. A MsgPack is used by one task at a time; the pool is safe from any thread and never
// waits.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "eventsource/codec.h"
#include "msgpack/reader.h"
#include "msgpack/writer.h"

namespace eventsource {

class MsgPack {
 public:
  // The stored form of a record; the view is valid until the codec's next call.
  template <class T>
  std::string_view EncodeRecord(const T& record);
  // Reads a stored form into a new, empty record: members missing from the bytes stay absent.
  template <class T>
  errors::Status DecodeRecord(std::string_view bytes, T* out);

  template <class T>
  errors::Result<std::string> Encode(const T& value);
  template <class T>
  errors::Status Decode(std::string_view bytes, T* out);

  std::size_t BufferCapacity() const { return buf_.capacity(); }
  // Drops a buffer that grew past max_bytes, so that an idle codec holds little memory.
  void Trim(std::size_t max_bytes) {
    if (buf_.capacity() > max_bytes) std::string().swap(buf_);
  }

 private:
  std::string buf_;
};

class MessagePackPool {
 public:
  static constexpr std::size_t kMaxIdle = 100;

  // A codec on loan; it goes back to its pool when the lease ends.
  class Lease {
   public:
    Lease(MessagePackPool* pool, std::unique_ptr<MsgPack> codec)
        : pool_(pool), codec_(std::move(codec)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease() {
      if (codec_) pool_->Put(std::move(codec_));
    }
    MsgPack* operator->() const { return codec_.get(); }
    MsgPack& operator*() const { return *codec_; }

   private:
    MessagePackPool* pool_;
    std::unique_ptr<MsgPack> codec_;
  };

  explicit MessagePackPool(std::size_t max_idle = kMaxIdle) : max_idle_(max_idle) {}

  Lease Take() { return Lease(this, Get()); }
  // An idle codec, or a new one when none is idle.
  std::unique_ptr<MsgPack> Get();
  // Gives a codec back; dropped when max_idle codecs are idle already.
  void Put(std::unique_ptr<MsgPack> codec);
  std::size_t Idle() const;

 private:
  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<MsgPack>> idle_;
};

// The pool the whole process shares.
MessagePackPool& SharedMessagePackPool();

}  // namespace eventsource

#include "eventsource/msgpack_pool_impl.h"
