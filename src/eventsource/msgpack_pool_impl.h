// Template bodies of msgpack_pool.h; included by it, not for inclusion elsewhere.
#pragma once

#include "eventsource/msgpack_pool.h"

namespace eventsource {

template <class T>
std::string_view MsgPack::EncodeRecord(const T& record) {
  // Clearing drops the text but keeps the capacity, so the next record reuses the memory.
  buf_.clear();
  msgpack::Writer w(buf_);
  StructMeta<T>::Get().EncodeFields(w, record);
  return buf_;
}

template <class T>
errors::Status MsgPack::DecodeRecord(std::string_view bytes, T* out) {
  *out = T{};
  msgpack::Reader r(bytes);
  // A stored nil counts as success and leaves out as the empty record set above.
  if (r.TryNil()) return {};
  return StructMeta<T>::Get().DecodeFields(r, *out);
}

template <class T>
errors::Result<std::string> MsgPack::Encode(const T& value) {
  buf_.clear();
  msgpack::Writer w(buf_);
  // Inside MsgPack a bare Encode would find the member, hence the namespace in the call.
  eventsource::Encode(w, value);
  return std::string(buf_);
}

template <class T>
errors::Status MsgPack::Decode(std::string_view bytes, T* out) {
  msgpack::Reader r(bytes);
  return eventsource::Decode(r, *out);
}

}  // namespace eventsource
