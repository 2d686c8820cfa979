/*
 * Turns the rows changed since a stored time mark into JSON entities, posts them in batches and
 * then advances the mark. Each connection change stops the publishing timer and, when connected,
 * starts a new one, whose callback runs publishDeltaEntities. A cycle reads the mark, collects and
 * packages the rows, sends them and stores the next mark, in that order. A failed fetch, request
 * or mark write leaves the old mark, so a later cycle collects the same rows again. The mutex
 * supervise_ guards the connection state and the timer, not the cycle's own work.
 */
#include "cloud/entitypublisher.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/utils/utils.h"
#include "types/device.h"
#include "types/policy.h"
#include "types/site.h"

namespace cloud {

std::string EncodeEntityDeltaMark(timeutil::Time t) {
  const auto v = static_cast<std::uint64_t>(t.UnixNano());
  std::string out(8, '\0');
  // The highest byte goes first: i = 0 shifts by 56 and i = 7 by 0, so the value
  // 0x0102030405060708 is stored as the bytes 01 to 08.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
  return out;
}

std::optional<timeutil::Time> DecodeEntityDeltaMark(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : bytes) v = v << 8 | b;
  // Going through the unsigned type and back keeps the sign, so a time before 1970 also survives
  // the round trip.
  return timeutil::Time::FromUnixNano(static_cast<std::int64_t>(v));
}

std::string EntityListBody(std::span<const Entity> entities) {
  // The wrapper takes 15 characters and each entity is counted with a comma, one more than needed,
  // so the reserved size holds the whole body without reallocation.
  std::size_t n = 16;
  for (const auto& e : entities) n += e.json.size() + 1;
  std::string body;
  body.reserve(n);
  body += "{\"Entities\":[";
  for (std::size_t i = 0; i < entities.size(); ++i) {
    if (i) body += ',';
    // The texts are joined without parsing, so each json member must already be a complete JSON
    // object. An empty span gives {"Entities":[]}.
    body += entities[i].json;
  }
  body += "]}";
  return body;
}

std::optional<timeutil::Time> OldestOpenWriteStart(const sql::DB& db) {
  std::optional<std::chrono::system_clock::time_point> oldest;
  for (const auto& [n, e] : db.TxMapSnapshot()) {
    // Read transactions are passed over: they cannot commit rows that would appear behind the
    // mark.
    if (e.WriteLock && (!oldest || e.Time < *oldest)) oldest = e.Time;
  }
  if (!oldest) return std::nullopt;
  return timeutil::Time::FromSys(*oldest);
}

namespace {

// Nulls the local and GDPR fields: "a" sets member a to null (added when absent); "a/b" nulls
// b in the object a, or in each object of the list a.
void BlankLocalFields(nlohmann::json& data, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    const auto slash = path.find('/');
    if (slash == std::string::npos) {
      data[path] = nullptr;
      continue;
    }
    const std::string outer = path.substr(0, slash);
    std::string inner = path.substr(slash + 1);
    // Two levels are handled: for "a/b/c" the rest "b/c" is cut to "b", so the whole member b
    // becomes null.
    if (auto s = inner.find('/'); s != std::string::npos) inner.resize(s);
    auto it = data.find(outer);
    // Unlike a path without a slash, a nested path adds nothing when its outer member is absent or
    // null.
    if (it == data.end() || it->is_null()) continue;
    auto blank = [&](nlohmann::json& o) {
      if (!o.is_object()) return;
      auto m = o.find(inner);
      if (m != o.end() && !m->is_null()) *m = nullptr;
    };
    if (it->is_object()) {
      blank(*it);
    } else if (it->is_array()) {
      for (auto& el : *it) blank(el);
    }
  }
}

// The entity of one changed record; none when it is not published or cannot be packaged
// (logged: one bad record must not hold back the others).
template <class T>
std::optional<Entity> Package(const std::string& key, const eventsource::ValueMapAllEntity<T>& row,
                              const char* typeName) {
  std::string entityType = typeName;
  nlohmann::json data = eventsource::ToJson(row.Entity);
  if constexpr (std::is_same_v<T, types::Policy>) {
    const auto& p = row.Entity;
    // An unset Hidden counts as visible, and a hidden policy goes out only when
    // SendToCloudDespiteHidden is explicitly true.
    if (p.Hidden.value_or(false) && !p.SendToCloudDespiteHidden.value_or(false))
      return std::nullopt;
    // The connections travel as entities of their own, so the policy carries null in their place.
    data["DeviceConnections"] = nullptr;
  }
  if constexpr (std::is_same_v<T, types::DevicePolicyConnectionSending>) {
    // A deleted connection row is reported only when it was marked as removed from its policy;
    // other deletions are dropped silently.
    if (row.Deleted && !row.Entity.RemovedFromPolicy.value_or(false)) return std::nullopt;
    entityType = "DevicePolicyConnection";
  }
  // The version is read before the local fields are blanked, so blanking cannot take it away.
  auto v = data.find(row.VersionField);
  if (v == data.end() || !v->is_number()) {
    logging::Warnf("could not package {} {}, left out: version is not present", typeName, key);
    return std::nullopt;
  }
  const auto version = v->is_number_float() ? static_cast<std::int64_t>(v->template get<double>())
                                            : v->template get<std::int64_t>();
  BlankLocalFields(data, row.LocalFields);

  // The ordered type keeps the members in the sequence they are set here; the plain json type
  // would sort them by name.
  nlohmann::ordered_json e;
  e["EntityType"] = entityType;
  e["EntityID"] = key;
  if (version != 0) e["Version"] = version;
  e["Data"] = std::move(data);
  if (row.Deleted) e["Deleted"] = true;
  Entity out{entityType, key, {}};
  try {
    // dump throws on a string that is not valid UTF-8. Catching it here limits the failure to this
    // one record.
    out.json = e.dump();
  } catch (const nlohmann::json::exception& ex) {
    logging::Warnf("could not package {} {}, left out: {}", typeName, key, ex.what());
    return std::nullopt;
  }
  return out;
}

}  // namespace

EntityPublisher::EntityPublisher(std::shared_ptr<sql::DB> db,
                                 std::shared_ptr<eventsource::Handler> events,
                                 std::shared_ptr<entityPublisher> publisher,
                                 std::shared_ptr<const connection> conn,
                                 EntityPublisherOptions options)
    : db_(std::move(db)),
      events_(std::move(events)),
      publisher_(std::move(publisher)),
      connection_(std::move(conn)),
      options_(std::move(options)) {
  if (options_.maxBatchSize == 0) options_.maxBatchSize = 1;
  options_.timer = OrProcessTimers(std::move(options_.timer));
}

EntityPublisher::~EntityPublisher() { Stop(); }

void EntityPublisher::Start(std::chrono::nanoseconds interval) {
  // Declared outside the locked block so that following starts without supervise_ held, since the
  // callback takes the same mutex.
  eventsource::Stream<bool> follow;
  {
    std::lock_guard l(supervise_);
    // started_ is not reset by Stop, so a stopped publisher cannot be started again; a new object
    // is needed.
    if (started_) return;
    started_ = true;
    logging::Infof("starting entity publishing");
    interval_ = interval;
    connected_ = connection_->Connected();
    changes_ = connection_->StatusStream();
    // Changes already pending count as the state now, as the changes of one wake do.
    while (changes_.HasNext()) connected_ = changes_.Next();
    restartPublishing();
    follow = changes_;
  }
  // The follower hands over each change and its callback reads changes_, so that the changes
  // pending at once are taken together.
  follower_ = eventsource::Follow(std::move(follow), [this](const bool&) { onConnectionChange(); });
}

void EntityPublisher::Stop() {
  // The follower stops before the lock is taken: its callback locks supervise_, so waiting for it
  // with the mutex held would deadlock.
  follower_.Stop();
  std::lock_guard l(supervise_);
  if (!started_ || stopped_) return;
  stopped_ = true;
  logging::Infof("publisher stopped");
  // Waiting under the lock is possible because the cycle does not itself lock supervise_.
  publishing_.Stop();
}

void EntityPublisher::onConnectionChange() {
  std::lock_guard l(supervise_);
  // One call may take several changes. With true, false, true pending, the first call takes all
  // three, and the calls for the other two find nothing and return here.
  if (stopped_ || !changes_.HasNext()) return;  // taken with an earlier change
  connected_ = changes_.Next();
  logging::Infof("connection changed: {}", connected_);
  while (changes_.HasNext()) connected_ = changes_.Next();
  restartPublishing();
}

void EntityPublisher::restartPublishing() {
  // The old timer stops even when the state is unchanged, which keeps at most one running and
  // makes a repeated "connected" begin a full interval again.
  publishing_.Stop();
  if (!connected_) return;
  logging::Infof("start publish routine");
  publishing_ = options_.timer(interval_, [this](std::stop_token st) -> utils::Scheduler::Next {
    // An empty result ends the timer; returning the interval after the cycle makes the next wait
    // count from the cycle's end.
    if (st.stop_requested()) return std::nullopt;
    (void)publishDeltaEntities(st);
    return interval_;
  });
}

// No value means the mark could not be read, and the cycle then gives up. A mark that was never
// stored is a different case and yields the default.
std::optional<timeutil::Time> EntityPublisher::readMark() {
  auto tx = db_->Begin(false);
  if (!tx) {
    logging::Warnf("could not start db transaction, {}", tx.error());
    return std::nullopt;
  }
  auto value = tx->GetValue(kEntityDeltaMarkKey);
  // The transaction is closed before the result is examined, so no return below leaves it open.
  if (auto st = tx->Rollback(); !st) logging::Panicf("{}", st.error());
  const auto initial = timeutil::Time::FromUnix(kDefaultEntityDeltaMarkSeconds, 0);
  if (!value) {
    if (value.error().Is(sql::ErrValueNotFound)) return initial;
    logging::Warnf("could not get last published entity delta timestamp, {}", value.error());
    return std::nullopt;
  }
  auto mark = DecodeEntityDeltaMark(*value);
  if (!mark) {
    // Never written so by this system; starting over resends rather than loses.
    logging::Warnf(
        "last published entity delta timestamp has {} bytes, not 8: publishing everything",
        value->size());
    return initial;
  }
  return mark;
}

template <class T>
errors::Status EntityPublisher::fetchAfter(timeutil::Time mark, const char* typeName,
                                           std::vector<Entity>& out) {
  auto tx = events_->Begin(false);
  if (!tx) {
    logging::Errorf("could not start a transaction {}", tx.error());
    return errors::Fail(tx.error());
  }
  auto rows = events_->ValueMapAllAfterWithTransaction<T>(mark, tx->GetDBTransaction());
  // The rows are packaged after the transaction has ended, so the JSON work does not keep it open.
  // A failed read returns before anything of this type is added to out.
  if (auto st = tx->Rollback(); !st) logging::Panicf("{}", st.error());
  if (!rows) return errors::Fail(rows.error());
  for (const auto& [key, row] : *rows) {
    if (auto e = Package(key, row, typeName)) out.push_back(std::move(*e));
  }
  return {};
}

std::vector<Entity> EntityPublisher::fetchAll(timeutil::Time mark, std::stop_token stop,
                                              bool& allFetched, bool& stopped) {
  std::vector<Entity> out;
  allFetched = true;
  stopped = false;
  // The tag carries the record type into the generic lambda without constructing a record. Once
  // stopped is set, the remaining calls do nothing.
  auto one = [&](auto tag, const char* name) {
    using T = typename decltype(tag)::type;
    if (stopped) return;
    if (stop.stop_requested()) {
      stopped = true;
      return;
    }
    if (auto st = fetchAfter<T>(mark, name, out); !st) {
      logging::Warnf("could not fetch data to publish for entity {} err:{}", name, st.error());
      // A failed type does not end the collection: the other types are still fetched and
      // published, but the mark will stay.
      allFetched = false;
    }
  };
  // The order of these four calls is the order of the types in the requests.
  one(std::type_identity<types::Site>{}, "Site");
  one(std::type_identity<types::Device>{}, "Device");
  one(std::type_identity<types::Policy>{}, "Policy");
  one(std::type_identity<types::DevicePolicyConnectionSending>{}, "DevicePolicyConnectionSending");
  return out;
}

CycleOutcome EntityPublisher::publishDeltaEntities(std::stop_token stop) {
  CycleOutcome out;
  // Rows are stamped when put but seen at commit: a writer open now may still commit rows
  // stamped before now, so the next mark is no later than its start.
  timeutil::Time next = events_->Now();
  // For example, with the clock at 100 and a writer open since 90, next becomes 90. A row stamped
  // 95 and committed at 110 is then still found by the next cycle. The time is taken before the
  // fetch, so changes made during the cycle are not skipped either.
  if (auto w = OldestOpenWriteStart(*db_); w && w->UnixNano() < next.UnixNano()) next = *w;

  auto mark = readMark();
  if (!mark) return out;
  bool stopped = false;
  auto entities = fetchAll(*mark, stop, out.allFetched, stopped);
  // What was collected so far is dropped; as the mark is unchanged, nothing is lost.
  if (stopped) return out;
  out.collected = entities.size();
  // With nothing to send the mark is not rewritten, so the next cycle searches from the same time.
  if (entities.empty()) return out;

  logging::Infof("publishing {} entities", entities.size());
  // Earlier batches may have been accepted before one fails. They are sent again with the next
  // cycle, so the receiver can get the same entity more than once.
  if (auto st = publishBatch(entities, options_.maxBatchSize, out.skipped); !st) {
    logging::Warnf("could not publish entities {}", st.error());
    return out;
  }
  out.published = true;
  if (!out.allFetched) {
    // What the failed type changed must still be found from the old mark.
    logging::Warnf("not every entity type was fetched, last published entity delta timestamp kept");
    return out;
  }
  auto tx = db_->Begin(true);
  if (!tx) {
    logging::Warnf("could not start db transaction, {}", tx.error());
    return out;
  }
  if (auto st = tx->SetValue(kEntityDeltaMarkKey, EncodeEntityDeltaMark(next)); !st) {
    logging::Warnf("could not write new last publish value to db, {}", st.error());
    (void)tx->Rollback();
    return out;
  }
  if (auto st = tx->Commit(); !st) logging::Panicf("{}", st.error());
  out.newMark = next;
  return out;
}

errors::Status EntityPublisher::publishBatch(std::span<const Entity> entities, std::size_t size,
                                             std::size_t& skipped) {
  size = std::max<std::size_t>(size, 1);
  for (std::size_t i = 0; i < entities.size(); i += size) {
    auto chunk = entities.subspan(i, std::min(size, entities.size() - i));
    auto st = publishEntity(chunk);
    if (st) continue;
    // Only the size refusal is handled by splitting; another error ends the whole publication.
    if (!st.error().Is(errRequestTooLarge)) return st;
    if (chunk.size() == 1) {
      // Halving cannot help any more: the one record stays out until it changes again.
      logging::Warnf("cloud refused {} {} as too large, left out", chunk[0].EntityType,
                     chunk[0].EntityID);
      ++skipped;
      continue;
    }
    logging::Infof("cloud synchronization data too large, fragmenting");
    // Only this chunk is split further; the loop then goes on with the full size. A chunk of two
    // or more implies a size of at least 2, so the halved size does not reach 0.
    if (auto s = publishBatch(chunk, size / 2, skipped); !s) return s;
  }
  return {};
}

errors::Status EntityPublisher::publishEntity(std::span<const Entity> chunk) {
  std::string body = EntityListBody(chunk);
  PublishData d;
  // The digest is taken before the body is moved away in the next step.
  d.Digest = BodyDigest(body);
  d.Data = std::move(body);
  d.URL = options_.url;
  d.HTTPRequestMethod = "POST";
  d.ContentType = "application/json";
  auto status = publisher_->PublishUsingCachedJWT(d);
  if (!status) return errors::Failf("could not publish entity, err: {}", status.error());
  switch (*status) {
    case 200:
    case 202:
    case 204:
      return {};
    case 413:
      // A distinct error value, so that publishBatch can tell this refusal from other failures and
      // split the chunk.
      return errors::Fail(errRequestTooLarge);
    default:
      return errors::Failf("could not publish entity, status code : {} returned", *status);
  }
}

}  // namespace cloud
