// What resolvers hand back to the executor: null, a JSON value (a leaf, or an object/array
// whose members the default resolver reads by field name), an opaque object of the caller's
// own (std::any) with an optional concrete type name for abstract types, a list of values,
// a C++ record read through its type's field readers (record.h), or a source stream
// (subscription root fields only).
//
// Values are immutable once built and cheap to copy (shared ownership); safe to share.
#pragma once

#include <any>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "graphql/cell.h"
#include "graphql/error.h"

namespace graphql {

class SourceStream;

class Value {
 public:
  enum class Kind { Null, Json, Object, List, Stream, Record };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  Value(Json j);            // NOLINT(google-explicit-constructor)
  template <typename T>
  requires std::is_arithmetic_v<T> Value(T v)
      : Value(Json(v)) {}                              // NOLINT(google-explicit-constructor)
  Value(const char* s) : Value(Json(s)) {}             // NOLINT(google-explicit-constructor)
  Value(std::string s) : Value(Json(std::move(s))) {}  // NOLINT(google-explicit-constructor)

  // A caller's object; typeName names its concrete object type when the field is abstract.
  static Value Object(std::any object, std::string typeName = {});
  static Value List(std::vector<Value> items);
  static Value Stream(std::shared_ptr<SourceStream> stream);
  // A record (or list of records) as a cell, kept alive by owner; see RecordValue.
  static Value FromCell(std::shared_ptr<const void> owner, Cell cell);
  // A member of a JSON value sharing its owner (no copy).
  static Value Borrow(std::shared_ptr<const Json> owner, const Json* member);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null || (kind_ == Kind::Json && json_->is_null()); }
  const Json& AsJson() const;  // Kind::Json only
  const std::any& AsObject() const;
  template <typename T>
  const T& As() const {
    return std::any_cast<const T&>(AsObject());
  }
  const std::string& TypeName() const { return typeName_; }
  const std::vector<Value>& Items() const;
  const std::shared_ptr<SourceStream>& AsStream() const { return stream_; }
  const std::shared_ptr<const Json>& JsonOwner() const { return owner_; }
  const Cell* AsCell() const { return cell_.get(); }  // Kind::Record only

 private:
  Kind kind_ = Kind::Null;
  std::shared_ptr<const Json> owner_;
  const Json* json_ = nullptr;
  std::shared_ptr<const std::any> object_;
  std::shared_ptr<const std::vector<Value>> items_;
  std::shared_ptr<SourceStream> stream_;
  std::shared_ptr<const void> recordOwner_;
  std::shared_ptr<const Cell> cell_;
  std::string typeName_;
};

// The event source behind a subscription root field. Subscribe is called once with the
// callbacks; the stream calls onEvent for each event and onDone once at its end (with an
// error text, or empty on normal completion), from any thread, never concurrently with each
// other. Cancel stops it: after Cancel returns no callback is running or will run.
class SourceStream {
 public:
  struct Observer {
    std::function<void(Value)> onEvent;
    std::function<void(std::string error)> onDone;
  };
  virtual ~SourceStream() = default;
  virtual void Subscribe(Observer observer) = 0;
  virtual void Cancel() = 0;
};

// A source stream fed by the caller: Push events, then Complete or Fail. Thread-safe.
// Events pushed before Subscribe are kept and delivered on Subscribe.
class ChannelStream : public SourceStream {
 public:
  void Subscribe(Observer observer) override;
  void Cancel() override;
  void Push(Value event);
  void Complete();
  void Fail(std::string error);
  bool Cancelled() const;

 private:
  void Drain(std::unique_lock<std::mutex>& lk);
  mutable std::mutex mu_;
  Observer observer_;
  bool subscribed_ = false, cancelled_ = false, done_ = false, delivering_ = false;
  std::optional<std::string> doneError_;
  std::vector<Value> pending_;
  std::condition_variable idle_;
  std::thread::id deliverer_;
};

}  // namespace graphql
