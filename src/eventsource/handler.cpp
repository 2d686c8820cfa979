#include "eventsource/handler.h"

#include "eventsource/transaction.h"

namespace eventsource {

Handler::Handler(std::shared_ptr<sql::DB> db)
    : db_(std::move(db)), statistics_(std::make_unique<eventstat::EventStatistics>()) {}

errors::Status Handler::EnsureSnapshotTableIsRemoved() {
  return eventsource::EnsureSnapshotTableIsRemoved(*db_);
}

errors::Result<Transaction> Handler::Begin(bool write, std::source_location where) {
  auto tx = db_->Begin(write, where);
  if (!tx) return tl::unexpected(tx.error());
  return Transaction(this, std::move(*tx));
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
