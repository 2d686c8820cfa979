#include "eventsource/transaction.h"

#include <boost/uuid/uuid_generators.hpp>

#include "pkg/text/text.h"

namespace eventsource {

std::string EncNumSort(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  return std::string(1, static_cast<char>(96 + digits.size())) + digits;
}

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
  const WriteMode split_mode = mode == WriteMode::kReplace        ? WriteMode::kReplaceUnchecked
                               : mode == WriteMode::kMergeChecked ? WriteMode::kMerge
                                                                  : mode;
  for (auto& v : values) {
    const EntityType* et = parent_->Entity(v.type);
    items.emplace_back(v, mode);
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
    auto r = et->write(*this, *et, item.value, item_mode, item.del);
    if (!r) return tl::unexpected(r.error());
    if (*r) written.push_back(std::move(**r));
  }
  sendFuncs_.push_back(std::move(written));
  return {};
}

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
  for (auto& step : sendFuncs_) {
    for (auto& obj : step) {
      if (!obj.published) continue;
      // One immutable event for the type's stream and the global one.
      auto event = std::make_shared<const Event>(std::move(obj.event));
      obj.typeProperty->Publish(event);
      parent_->eventsProperty_->Publish(std::move(event));
    }
  }
  sendFuncs_.clear();
}

errors::Status Transaction::Commit() {
  CloseCursors();
  bool pending = false;
  for (const auto& step : sendFuncs_) pending = pending || !step.empty();
  if (!pending) {
    sendFuncs_.clear();
    auto s = tx_.Commit();
    if (s) isCommitted_ = true;
    return s;
  }
  // The send lock is taken while this transaction still holds the writer lock: transactions
  // publish in the order of their commits.
  std::lock_guard send(parent_->eventSendLock_);
  if (auto s = tx_.Commit(); !s) {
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
  if (isCommitted_) return {};
  sendFuncs_.clear();
  return tx_.Rollback();
}

void Transaction::MustRollback() {
  if (auto s = Rollback(); !s) logging::Panicf("{}", s.error());
}

}  // namespace eventsource
