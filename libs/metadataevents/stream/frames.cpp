/*
 * Turns the bytes of a device's stream into metadata events in three stages. readFrames feeds what
 * it reads to a FrameScanner, which cuts out the interleaved RTP frames and hands on each payload
 * with its marker bit. NotificationJoiner rejoins a notification split over several payloads, and
 * ParseMetadataEvent converts the whole XML. Scanner and joiner keep state between calls, so each
 * needs one stream's data in order.
 */
#include "metadataevents/stream/frames.h"

#include <cstring>
#include <pugixml.hpp>
#include <utility>
#include <vector>

namespace metadataevents::metadata {

void FrameScanner::Feed(std::string_view got, const Handler& handler) {
  // A frame begun earlier still lacks need_ bytes. All of got is appended to its payload, so the
  // caller must not pass more than need_ bytes here.
  if (need_ > 0) {
    payload_.append(got);
    need_ -= std::min(need_, got.size());
    partial_ = true;
    if (need_ == 0) {
      partial_ = false;
      handler(payload_, marker_);
      payload_.clear();
    }
    return;
  }
  data_.assign(carry_);
  data_.append(got);
  carry_.clear();
  const std::string& data = data_;
  const std::size_t n = data.size();
  std::size_t i = 0;
  while (i < n) {
    if (data[i] != '$') {
      ++i;
      continue;
    }
    // The fixed part is 16 bytes: '$', channel, two length bytes and the 12-byte RTP header.
    // Unless a byte follows it, the tail from '$' on is carried over and scanned again with the
    // next read.
    if (i + 16 >= n) {
      carry_.assign(data, i, n - i);
      break;
    }
    if (data[i + 1] != 0) {
      ++i;
      continue;
    }
    // The length is big-endian and leaves out the first four bytes. For 0x01 0x2C it is 300, so
    // the frame ends at i + 304 and holds 288 payload bytes.
    const std::size_t len =
        (static_cast<unsigned char>(data[i + 2]) << 8) | static_cast<unsigned char>(data[i + 3]);
    const std::size_t e = i + 4 + len;
    // The marker bit is the first bit of the RTP header's second byte.
    const bool marker = len >= 2 && (static_cast<unsigned char>(data[i + 5]) & 0x80) != 0;
    // The frame runs past this read. With length 300 and n = i + 200, payload_ takes 184 bytes and
    // need_ becomes 104.
    if (e > n) {
      payload_.assign(data, i + 16, n - (i + 16));
      need_ = e - n;
      marker_ = marker;
      break;
    }
    // A frame with nothing after its RTP header is passed over. The view points into data_, which
    // a later Feed overwrites, so a handler must copy what it keeps.
    if (e > i + 16) handler(std::string_view(data).substr(i + 16, e - (i + 16)), marker);
    i = e;
  }
}

errors::Status FrameScanner::End() const {
  if (partial_) return errors::Fail("failed to read the rest of xml message");
  return errors::Fail(errors::Error(ErrEOF));
}

errors::Status FrameScanner::ReadFailed(const errors::Error& err) const {
  if (need_ > 0) return errors::Wrapf(err, "failed to read bytes to append existing read");
  return tl::unexpected(err);
}

errors::Status readPayload(std::stop_token stop, ByteReader& r,
                           const std::function<void(std::string_view)>& handler) {
  return readFrames(stop, r, [&](std::string_view payload, bool) { handler(payload); });
}

namespace {

bool WholeDocument(std::string_view xml) {
  pugi::xml_document doc;
  return static_cast<bool>(doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) &&
         doc.document_element();
}

}  // namespace

// Returns a complete notification, or nothing while fragments gather. The view points at the
// caller's payload or at done_, so it must be used before that payload goes and before the next
// Add.
std::optional<std::string_view> NotificationJoiner::Add(std::string_view payload, bool marker) {
  if (skipping_) {
    // The rest of a dropped notification, unless a whole one comes meanwhile.
    if (!marker && WholeDocument(payload)) {
      skipping_ = false;
      return payload;
    }
    skipping_ = !marker;
    return std::nullopt;
  }
  if (pending_.empty()) {
    if (marker || WholeDocument(payload)) return payload;
  } else if (!marker && WholeDocument(payload)) {
    pending_.clear();  // a join the device never finished
    ++dropped_;
    return payload;
  }
  // If max_ were 100, 70 pending bytes and 40 new ones would make 110 and both would be dropped.
  // Unless this fragment has the marker, the following ones belong to the same notification and
  // are skipped too.
  if (pending_.size() + payload.size() > max_) {
    pending_.clear();
    ++dropped_;
    skipping_ = !marker;
    return std::nullopt;
  }
  pending_.append(payload);
  if (!marker && !WholeDocument(pending_)) return std::nullopt;
  done_.swap(pending_);
  pending_.clear();
  return std::string_view(done_);
}

// Runs until the stop, the stream's end or a read error, so each way out returns a failure status.
errors::Status readFrames(std::stop_token stop, ByteReader& r,
                          const FrameScanner::Handler& handler) {
  FrameScanner scanner;
  std::vector<char> buf;
  // The rest of a crossing frame is read in full before the stop is looked at again.
  while (!stop.stop_requested() || scanner.Completing()) {
    buf.resize(scanner.Want());
    auto got = r.Read(buf.data(), buf.size());
    if (!got) return scanner.ReadFailed(got.error());
    if (*got == 0) return scanner.End();
    scanner.Feed(std::string_view(buf.data(), *got), handler);
  }
  return errors::Fail(errors::Error(ErrCanceledStream));
}

namespace {

std::string_view localName(const char* name) {
  std::string_view n(name);
  const auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Gives the first element child with that local name, whatever its prefix, or a null node. pugixml
// reads a null node as empty, so ParseMetadataEvent can chain lookups without checks in between.
pugi::xml_node child(pugi::xml_node parent, std::string_view local) {
  for (auto c : parent.children())
    if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
  return {};
}

using Declarations = std::vector<std::pair<std::string, std::string>>;

Declarations declarations(pugi::xml_node n) {
  Declarations out;
  for (auto a : n.attributes()) {
    std::string_view name(a.name());
    if (name.size() > 6 && name.substr(0, 6) == "xmlns:")
      out.emplace_back(std::string(name.substr(6)), a.value());
  }
  return out;
}

// Replaces the prefix of each qualified step ("p:Name" at the start or after "/") by
// "[uri]". Only whole prefixes are replaced: a prefix that is part of a name or of an URI
// already put in ("tt" in "http") stays. Inner declarations win over outer ones, as in XML.
std::string replaceNamespaces(const std::string& topic,
                              const std::vector<const Declarations*>& innerFirst) {
  // With p declared as "urn:a" and q undeclared, "p:Device/q:IO/Port" becomes
  // "[urn:a]:Device/q:IO/Port". The result is built apart from topic, so slashes inside a URI are
  // not taken for steps.
  std::string out;
  std::size_t pos = 0;
  while (pos <= topic.size()) {
    std::size_t end = topic.find('/', pos);
    if (end == std::string::npos) end = topic.size();
    std::string_view step(topic.data() + pos, end - pos);
    const auto colon = step.find(':');
    bool done = false;
    if (colon != std::string_view::npos) {
      const std::string_view prefix = step.substr(0, colon);
      for (const auto* decls : innerFirst) {
        for (const auto& [p, uri] : *decls) {
          if (p == prefix) {
            out += '[';
            out += uri;
            out += ']';
            out += step.substr(colon);
            done = true;
            break;
          }
        }
        if (done) break;
      }
    }
    if (!done) out += step;
    if (end == topic.size()) break;
    out += '/';
    pos = end + 1;
  }
  return out;
}

std::vector<SimpleItemJSON> items(pugi::xml_node parent) {
  std::vector<SimpleItemJSON> out;
  if (!parent) return out;
  for (auto c : parent.children()) {
    if (c.type() != pugi::node_element || localName(c.name()) != "SimpleItem") continue;
    out.push_back({c.attribute("Name").value(), c.attribute("Value").value()});
  }
  return out;
}

}  // namespace

errors::Result<EventJSON> ParseMetadataEvent(std::string_view xml,
                                             const std::string& localAddress) {
  pugi::xml_document doc;
  // No DOCTYPE/entity expansion beyond the predefined ones: pugixml does not fetch or expand
  // external entities.
  const auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!res) return errors::Fail(errors::Error(XMLUnmarshalError));
  auto root = doc.document_element();
  if (!root || localName(root.name()) != "MetadataStream")
    return errors::Fail(errors::Error(XMLUnmarshalError));
  auto event = child(root, "Event");
  auto note = child(event, "NotificationMessage");
  auto outer = child(note, "Message");
  auto msg = child(outer, "Message");

  const Declarations d0 = declarations(root), d1 = declarations(event), d2 = declarations(note);
  const std::string topic = replaceNamespaces(child(note, "Topic").child_value(), {&d2, &d1, &d0});
  // A missing Topic element ends here too, as its text reads as empty.
  if (topic.empty()) return errors::Fail("could not parse topic value from metadata xml");
  EventJSON e;
  e.Source = items(child(msg, "Source"));
  e.Key = items(child(msg, "Key"));
  e.Data = items(child(msg, "Data"));
  // Source and Key may be empty, but an event needs at least one Data item.
  if (e.Data.empty()) return errors::Fail("could not convert XML event data to JSON");
  e.LocalAddress = localAddress;
  e.PropertyOperation = msg.attribute("PropertyOperation").value();
  e.UtcTimeStamp = msg.attribute("UtcTime").value();
  e.Topic = topic;
  return e;
}

}  // namespace metadataevents::metadata
