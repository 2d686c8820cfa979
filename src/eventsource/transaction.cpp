/*
 * Turns write calls into stored rows and queued events, and settles both at the end of the
 * transaction. Write stores the values and their split items through each type's write function
 * and queues one step of events per call. Commit closes open cursors, runs the SQL commit between
 * raising the begun and done counts of the written types, then publishes the queue.
 * SnapshotGenerations reads the same begun counts from the reader's side, to tell whether a commit
 * overlapped a read transaction.
 */
#include "eventsource/transaction.h"

#include <algorithm>
#include <boost/uuid/uuid_generators.hpp>

#include "base/text/text.h"
#include "eventsource/follow.h"

namespace eventsource {

// The letter is 'a' for one digit, 'b' for two and so on: 42 gives 96 + 2 = 98, "b42", which sorts
// before "c100", whereas plain "100" would sort before "42". The largest value has 20 digits and
// gets 't'.
std::string EncNumSort(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  return std::string(1, static_cast<char>(96 + digits.size())) + digits;
}

// The length must match the letter: "b42" needs 98 - 96 + 1 = 3 characters. The lower bound of 97
// also refuses a lone character 96, which would otherwise pass as a number of no digits.
errors::Result<std::uint64_t> DecNumSort(std::string_view s) {
  if (s.empty() || static_cast<std::size_t>(static_cast<unsigned char>(s[0])) < 97 ||
      s.size() != static_cast<std::size_t>(static_cast<unsigned char>(s[0]) - 96) + 1) {
    return errors::Failf("the string '{}' is not encoded correctly", s);
  }
  const std::string_view digits = s.substr(1);
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return errors::Failf("strconv.ParseUint: parsing {}: invalid syntax", text::Quote(digits));
    }
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) {
      return errors::Failf("strconv.ParseUint: parsing {}: value out of range",
                           text::Quote(digits));
    }
    n = n * 10 + d;
  }
  return n;
}

namespace detail {

std::array<std::uint8_t, 16> NewEventID() {
  // One generator per thread, because a Boost generator must not be used by several threads at
  // once.
  thread_local boost::uuids::random_generator gen;
  try {
    const boost::uuids::uuid u = gen();
    std::array<std::uint8_t, 16> out{};
    std::copy(u.begin(), u.end(), out.begin());
    return out;
  } catch (const std::exception& e) {
    logging::Panicf("{}", e.what());
  }
}

std::string DescribeRecord(const EntityType& et, std::string_view key) {
  return fmt::format("{}{{{}:{}}}", et.ops.qualified, et.attributes.primaryKeyName,
                     text::Quote(key));
}

}  // namespace detail

errors::Status Transaction::Write(std::vector<WorkItem> values, WriteMode mode, bool del) {
  (void)del;
  // Every value's split items right after it, all made before anything is written.
  std::vector<std::pair<WorkItem, WriteMode>> items;
  // Split items run in the mode without the check: kReplace becomes kReplaceUnchecked and
  // kMergeChecked becomes kMerge, while other modes pass through.
  const WriteMode split_mode = mode == WriteMode::kReplace        ? WriteMode::kReplaceUnchecked
                               : mode == WriteMode::kMergeChecked ? WriteMode::kMerge
                                                                  : mode;
  for (auto& v : values) {
    const EntityType* et = parent_->Entity(v.type);
    items.emplace_back(v, mode);
    // An unregistered type is let through here and reported by the write loop. Split functions may
    // read through this transaction and see the rows as they were before the call.
    if (et != nullptr && et->split) {
      auto extra = et->split(*this, v.value, v.del);
      if (!extra) return tl::unexpected(extra.error());
      for (auto& e : *extra) items.emplace_back(std::move(e), split_mode);
    }
  }
  std::vector<CommittedObj> written;
  for (const auto& [item, item_mode] : items) {
    const EntityType* et = parent_->Entity(item.type);
    if (et == nullptr) {
      return errors::Failf("you must register the type {} with a call to MustAddEntityType",
                           detail::QualifiedName(item.type.name()));
    }
    // Three outcomes: an error, an empty optional when nothing changed, or the stored object with
    // its event.
    auto r = et->write(*this, *et, item.value, item_mode, item.del);
    // A write that changed nothing stored nothing; a failed one may have.
    if (!r || *r) MarkWritten(*et);
    if (!r) return tl::unexpected(r.error());
    if (*r) written.push_back(std::move(**r));
  }
  sendFuncs_.push_back(std::move(written));
  return {};
}

// Iterators share these cursors, so clearing the statement and the open flag here reaches those
// still held by callers. A cursor whose iterator is gone no longer locks and is skipped.
void Transaction::CloseCursors() {
  for (auto& w : cursors_) {
    if (auto c = w.lock()) {
      c->stmt = sql::Stmt();
      c->open = false;
    }
  }
  cursors_.clear();
}

void Transaction::Publish() {
  // The commit's events wake the followers' pool once, after the last.
  detail::PublishBatch batch;
  for (auto& step : sendFuncs_) {
    for (auto& obj : step) {
      // Some stored objects carry no event to send, yet they still count as pending in Commit.
      if (!obj.published) continue;
      // One immutable event for the type's stream and the global one.
      auto event = std::make_shared<const Event>(std::move(obj.event));
      obj.typeProperty->Publish(event);
      parent_->eventsProperty_->Publish(std::move(event));
    }
  }
  sendFuncs_.clear();
}

void Transaction::MarkWritten(const EntityType& et) {
  if (std::find(written_.begin(), written_.end(), et.generation) == written_.end()) {
    written_.push_back(et.generation);
  }
}

void Transaction::MarkAllWritten() {
  rawWrite_ = true;
  written_.clear();
  for (std::size_t i = 0; i < parent_->generations_.size(); ++i) written_.push_back(i);
  // The caller may commit the SQL transaction itself: count the commit as running from now.
  BeginCommitCount();
}

void Transaction::BeginCommitCount() {
  for (std::size_t g : written_) {
    // Raw access may have raised the count before Commit gets here. Raising it twice would leave
    // begun ahead of done for good, as EndCommitCount adds one per entry.
    if (std::find(counting_.begin(), counting_.end(), g) != counting_.end()) continue;
    parent_->generations_[g].begun.fetch_add(1);
    counting_.push_back(g);
  }
}

// Must follow every BeginCommitCount, also after a failed commit or a rollback, or the type would
// look as if a commit were still running.
void Transaction::EndCommitCount() {
  for (std::size_t g : counting_) parent_->generations_[g].done.fetch_add(1);
  counting_.clear();
  written_.clear();
}

std::optional<std::vector<std::uint64_t>> Transaction::SnapshotGenerations(
    std::span<const std::type_index> types) {
  if (tx_.IsWrite() || tx_.Finished() || startGenerations_.empty()) return std::nullopt;
  // The snapshot has to be fixed before the begun counts are read. The other way round, a commit
  // landing between the check and the first read would show in the rows but not in the counts.
  if (!snapshotTaken_) {
    // A deferred transaction takes its snapshot at its first read of the file.
    if (!tx_.QueryRow("SELECT 1 FROM sqlite_master LIMIT 1")) return std::nullopt;
    snapshotTaken_ = true;
  }
  std::vector<std::uint64_t> out;
  out.reserve(types.size());
  for (const std::type_index& t : types) {
    const EntityType* et = parent_->Entity(t);
    if (et == nullptr || et->generation >= startGenerations_.size()) return std::nullopt;
    const std::uint64_t start = startGenerations_[et->generation];
    // With a start count of 4, a begun count of 5 means that a commit started since, and the
    // snapshot may or may not hold it.
    if (start == kUnsettled || parent_->generations_[et->generation].begun.load() != start) {
      return std::nullopt;
    }
    out.push_back(start);
  }
  return out;
}

errors::Status Transaction::Commit() {
  CloseCursors();
  bool pending = false;
  // A call that changed nothing leaves an empty step, which needs no publishing and so no send
  // lock.
  for (const auto& step : sendFuncs_) pending = pending || !step.empty();
  if (!pending) {
    sendFuncs_.clear();
    // Counted even without events, since raw SQL may have changed rows.
    BeginCommitCount();
    auto s = tx_.Commit();
    EndCommitCount();
    if (s) isCommitted_ = true;
    return s;
  }
  // The send lock is taken while this transaction still holds the writer lock: transactions
  // publish in the order of their commits.
  std::lock_guard send(parent_->eventSendLock_);
  BeginCommitCount();
  auto s = tx_.Commit();
  EndCommitCount();
  if (!s) {
    // Dropped so that no later call can publish events of rows that were not committed.
    sendFuncs_.clear();
    return s;
  }
  isCommitted_ = true;
  Publish();
  return {};
}

void Transaction::MustCommit() {
  if (auto s = Commit(); !s) logging::Panicf("{}", s.error());
}

errors::Status Transaction::Rollback() {
  CloseCursors();
  // Set only by a successful commit, so a rollback after a failed one still reaches the SQL
  // transaction.
  if (isCommitted_) return {};
  sendFuncs_.clear();
  auto s = tx_.Rollback();
  EndCommitCount();
  return s;
}

void Transaction::MustRollback() {
  if (auto s = Rollback(); !s) logging::Panicf("{}", s.error());
}

}  // namespace eventsource
