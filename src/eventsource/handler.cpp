#include "eventsource/handler.h"

#include "eventsource/transaction.h"

namespace eventsource {

Handler::Handler(std::shared_ptr<sql::DB> db)
    : db_(std::move(db)), statistics_(std::make_unique<eventstat::EventStatistics>()) {}

errors::Status Handler::EnsureSnapshotTableIsRemoved() {
  return eventsource::EnsureSnapshotTableIsRemoved(*db_);
}

std::vector<std::uint64_t> Handler::SettledGenerations() const {
  std::vector<std::uint64_t> out;
  out.reserve(generations_.size());
  for (const TypeGeneration& g : generations_) {
    // begun first: a commit that starts between the two loads shows as unsettled later.
    const std::uint64_t begun = g.begun.load();
    out.push_back(g.done.load() == begun ? begun : Transaction::kUnsettled);
  }
  return out;
}

errors::Result<Transaction> Handler::Begin(bool write, std::source_location where) {
  // Read before the SQL BEGIN, so that the snapshot is taken after these counts.
  std::vector<std::uint64_t> generations;
  if (!write) generations = SettledGenerations();
  auto tx = db_->Begin(write, where);
  if (!tx) return tl::unexpected(tx.error());
  return Transaction(this, std::move(*tx), std::move(generations));
}

Transaction Handler::MustBegin(bool write, std::source_location where) {
  auto t = Begin(write, where);
  if (!t) logging::Panicf("{}", t.error());
  return std::move(*t);
}

errors::Status Handler::Close() { return db_->Close(); }

const EntityType* Handler::Entity(std::type_index t) const {
  auto it = entityMap_.find(t);
  return it == entityMap_.end() ? nullptr : it->second.get();
}

}  // namespace eventsource
