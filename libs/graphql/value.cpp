/*
 * Builds the immutable values that resolvers return and runs the queue that delivers subscription
 * events. Each factory fills only the members its kind uses, and payloads sit behind shared
 * pointers so copies share them. In the stream, Push, Complete and Fail record their input under
 * the mutex and then call Drain, which hands events to the observer once Subscribe has installed
 * it.
 */
#include "graphql/value.h"

namespace graphql {

Value::Value(Json j) {
  // JSON null keeps the default Kind::Null, so no owner is allocated.
  if (j.is_null()) return;
  kind_ = Kind::Json;
  owner_ = std::make_shared<const Json>(std::move(j));
  // Points into the shared heap object, so it stays valid in copies of this Value.
  json_ = owner_.get();
}

Value Value::Object(std::any object, std::string typeName) {
  Value v;
  v.kind_ = Kind::Object;
  v.object_ = std::make_shared<const std::any>(std::move(object));
  v.typeName_ = std::move(typeName);
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::List;
  v.items_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::Stream(std::shared_ptr<SourceStream> stream) {
  Value v;
  v.kind_ = Kind::Stream;
  v.stream_ = std::move(stream);
  return v;
}

Value Value::FromCell(std::shared_ptr<const void> owner, Cell cell) {
  Value v;
  if (cell.IsNull()) return v;
  v.kind_ = Kind::Record;
  v.recordOwner_ = std::move(owner);
  v.cell_ = std::make_shared<const Cell>(std::move(cell));
  return v;
}

// member must live inside what owner keeps alive, since only the raw pointer is stored.
Value Value::Borrow(std::shared_ptr<const Json> owner, const Json* member) {
  Value v;
  if (!member || member->is_null()) return v;
  v.kind_ = Kind::Json;
  v.owner_ = std::move(owner);
  v.json_ = member;
  return v;
}

const Json& Value::AsJson() const {
  // A static fallback lets a mismatched kind return a reference that outlives the call.
  static const Json kNull;
  return json_ ? *json_ : kNull;
}

const std::any& Value::AsObject() const {
  static const std::any kEmpty;
  return object_ ? *object_ : kEmpty;
}

const std::vector<Value>& Value::Items() const {
  static const std::vector<Value> kEmpty;
  return items_ ? *items_ : kEmpty;
}

void ChannelStream::Subscribe(Observer observer) {
  std::unique_lock lk(mu_);
  observer_ = std::move(observer);
  subscribed_ = true;
  Drain(lk);
}

void ChannelStream::Cancel() {
  std::unique_lock lk(mu_);
  cancelled_ = true;
  pending_.clear();
  // A callback may cancel its own stream; only other threads wait for delivery to end.
  if (deliverer_ != std::this_thread::get_id()) idle_.wait(lk, [&] { return !delivering_; });
}

bool ChannelStream::Cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

void ChannelStream::Push(Value event) {
  std::unique_lock lk(mu_);
  if (cancelled_ || done_) return;
  pending_.push_back(std::move(event));
  Drain(lk);
}

void ChannelStream::Complete() {
  std::unique_lock lk(mu_);
  if (cancelled_ || done_) return;
  done_ = true;
  // An engaged but empty string means normal completion; a disengaged optional means there is no
  // end to report.
  doneError_ = std::string();
  Drain(lk);
}

void ChannelStream::Fail(std::string error) {
  std::unique_lock lk(mu_);
  if (cancelled_ || done_) return;
  done_ = true;
  doneError_ = std::move(error);
  Drain(lk);
}

// One thread delivers at a time; others leave their items to it, so callbacks never overlap.
void ChannelStream::Drain(std::unique_lock<std::mutex>& lk) {
  // If thread A is inside onEvent when B pushes, B returns here and A finds the new event after
  // relocking.
  if (!subscribed_ || delivering_) return;
  delivering_ = true;
  deliverer_ = std::this_thread::get_id();
  while (!cancelled_) {
    if (!pending_.empty()) {
      Value ev = std::move(pending_.front());
      pending_.erase(pending_.begin());
      // Unlocked so that a callback can call Push or Cancel without deadlocking.
      lk.unlock();
      if (observer_.onEvent) observer_.onEvent(std::move(ev));
      lk.lock();
      continue;
    }
    if (doneError_) {
      std::string err = std::move(*doneError_);
      // Moving the text out leaves the optional engaged, so without this reset onDone would run
      // again.
      doneError_.reset();
      lk.unlock();
      if (observer_.onDone) observer_.onDone(std::move(err));
      lk.lock();
      continue;
    }
    break;
  }
  delivering_ = false;
  deliverer_ = {};
  idle_.notify_all();
}

}  // namespace graphql
