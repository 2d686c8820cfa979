#include "graphql/executor.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/text/text.h"
#include "graphql/values.h"

namespace graphql {
namespace {

// Thrown upward when a null reached a non-null position; its error is already recorded.
struct PropagateNull {};

// Thrown when the answer outgrows a bound of the request: ends the whole execution.
struct AnswerTooLarge {
  enum Bound { kFields, kBytes, kTime } bound;
};

// The bounds one operation's executions share (the helpers of root fields too). Fields are
// handed out in chunks, so that a thread touches the shared counters once per chunk; bytes
// written and processor time spent are added at the same moments.
struct Budget {
  explicit Budget(const ExecutionRequest& r)
      : fieldsLeft(r.maxFields ? static_cast<int64_t>(std::min<size_t>(r.maxFields, INT64_MAX))
                               : INT64_MAX),
        maxBytes(r.maxAnswerBytes),
        maxTime(r.maxAnswerTime.count() > 0 ? r.maxAnswerTime : std::chrono::nanoseconds::max()),
        clock(r.clock ? r.clock : ThreadCpuTime) {}
  std::atomic<int64_t> fieldsLeft;
  std::atomic<size_t> bytes{0};
  std::atomic<int64_t> nanos{0};
  const size_t maxBytes;
  const std::chrono::nanoseconds maxTime;
  const std::function<std::chrono::nanoseconds()> clock;
};
constexpr int64_t kFieldChunk = 1024;
// What one error adds to the byte count besides its message: its path, locations and keys.
constexpr size_t kErrorBytes = 64;

// The value being completed: a resolver's Value, or a member of a JSON value borrowed from its
// owner (null json = null). The default resolver hands out members without making a Value
// (and touching the owner's reference count) for each one; user code still gets a Value.
// A cell read from a record (record.h) stands alone: neither value nor json is set.
struct Src {
  const Value* value = nullptr;
  const std::shared_ptr<const Json>* owner = nullptr;
  const Json* json = nullptr;
  const Cell* cell = nullptr;

  bool IsJsonKind() const { return value ? value->kind() == Value::Kind::Json : json != nullptr; }
  bool IsNull() const {
    if (cell) return cell->IsNull();
    return value ? value->IsNull() : json == nullptr || json->is_null();
  }
  const Json& AsJson() const { return value ? value->AsJson() : *json; }
  const std::shared_ptr<const Json>& Owner() const { return value ? value->JsonOwner() : *owner; }
  // The record a field reader reads: a cell, or a record value.
  const Cell* RecordCell() const {
    if (cell) return cell->kind() == Cell::Kind::kRecord ? cell : nullptr;
    if (value && value->kind() == Value::Kind::Record &&
        value->AsCell()->kind() == Cell::Kind::kRecord)
      return value->AsCell();
    return nullptr;
  }
  Value Make() const {
    if (const Cell* c = RecordCell())
      return Value::Object(RecordRef{c->RecordPtr(), &c->RecordType()});
    if (value) return *value;
    return json ? Value::Borrow(*owner, json) : Value();
  }
};

// A leaf cell as the JSON value that leaf serialization takes.
Json CellJson(const Cell& c) {
  switch (c.kind()) {
    case Cell::Kind::kBool:
      return c.AsBool();
    case Cell::Kind::kInt:
      return c.AsInt();
    case Cell::Kind::kFloat:
      return c.AsFloat();
    case Cell::Kind::kString:
      return std::string(c.AsString());
    case Cell::Kind::kJson:
      return c.AsJson();
    default:
      return nullptr;
  }
}

Json PathJson(const PathNode* p) {
  std::vector<const PathNode*> nodes;
  for (; p; p = p->prev) nodes.push_back(p);
  Json out = Json::array();
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if ((*it)->index >= 0)
      out.push_back((*it)->index);
    else
      out.push_back(std::string((*it)->key));
  }
  return out;
}

// Kept out of line so that the completion functions stay small.
template <typename... Args>
[[noreturn, gnu::noinline, gnu::cold]] void ThrowFieldError(fmt::format_string<Args...> f,
                                                            Args&&... args) {
  throw FieldError(fmt::format(f, std::forward<Args>(args)...));
}

// Builds the value of the data text as it was written: members appended in order, without the
// duplicate-key search of the JSON library's own parser (the executor writes unique keys).
class WrittenTree {
 public:
  static Json Parse(const std::string& text) {
    WrittenTree t;
    Json::sax_parse(text, &t);
    return std::move(t.root_);
  }
  bool null() { return Add(nullptr); }
  bool boolean(bool b) { return Add(b); }
  bool number_integer(Json::number_integer_t i) { return Add(i); }
  bool number_unsigned(Json::number_unsigned_t u) { return Add(u); }
  bool number_float(Json::number_float_t d, const std::string&) { return Add(d); }
  bool string(std::string& s) { return Add(std::move(s)); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    throw std::runtime_error(e.what());
  }

 private:
  Json* Put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& a = top.get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& o = top.get_ref<Json::object_t&>();
    o.emplace_back(std::move(key_), std::move(v));
    return &o.back().second;
  }
  bool Add(Json v) {
    Put(std::move(v));
    return true;
  }
  // A container's address holds while it is open: its parent grows only after it closes.
  bool Open(Json v) {
    open_.push_back(Put(std::move(v)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

// The selected operation with what every execution of it shares (read-only, so also across
// the threads of parallel root fields and the events of a subscription).
struct Prepared {
  const ast::OperationDefinition* op = nullptr;
  const Type* root = nullptr;
  FragmentMap fragments;
  Json variables;  // coerced
};

class Execution {
 public:
  Execution(const ExecutionRequest& r, const ast::OperationDefinition& op,
            const FragmentMap& fragments, const Json& variables)
      : req_(r), s_(*r.schema), op_(op), fragments_(fragments), variables_(variables) {}
  Execution(const Execution& parent, Budget& budget)
      : Execution(parent.req_, parent.op_, parent.fragments_, parent.variables_) {
    budget_ = &budget;
    started_ = budget.clock();
  }
  Execution(const ExecutionRequest& r, const Prepared& p)
      : Execution(r, *p.op, p.fragments, p.variables) {}
  std::vector<Error>& Errors() { return errors_; }

  // The root selection of the operation on the root type.
  FieldGroups RootFields(const Type* root) {
    FieldGroups fields;
    std::unordered_set<std::string_view> visited;
    CollectFields(s_, fragments_, variables_, root, op_.selectionSet, fields, visited,
                  req_.maxFragmentDepth);
    return fields;
  }

  // The result of the root selection (the operation ran: hasData is set). The data is written
  // once, as JSON text; text keeps it so, otherwise it is parsed into data.
  ExecutionResult Run(const Type* root, const Value& rootValue, bool serial,
                      RootFieldRunner* runner, bool text) {
    ExecutionResult res;
    res.hasData = true;
    Budget budget(req_);
    budget_ = &budget;
    started_ = budget.clock();
    out_.reserve(4096);
    const size_t lead = text ? req_.textLead.size() : 0;
    if (text) {
      out_ += req_.textLead;
      reserve_ = req_.textReserve;
    }
    try {
      ExecuteRoot(root, rootValue, serial, runner);
      size_t answer = out_.size() - lead;
      for (const auto& e : errors_) answer += e.message.size() + kErrorBytes;
      if (answer > req_.maxAnswerBytes) throw AnswerTooLarge{AnswerTooLarge::kBytes};
    } catch (const AnswerTooLarge& over) {
      // Given back at once: the caller trims the allocator after such an answer.
      std::string().swap(out_);
      decltype(subfields_)().swap(subfields_);
      lastSubfields_ = nullptr;
      if (text) out_ = req_.textLead;
      out_ += "null";
      errors_.clear();
      errors_.push_back(LimitError(over));
      res.limitExceeded = true;
    }
    budget_ = nullptr;
    if (text)
      res.dataText = std::move(out_);
    else
      res.data = WrittenTree::Parse(out_);
    res.errors = std::move(errors_);
    return res;
  }

  void ExecuteRoot(const Type* root, const Value& rootValue, bool serial, RootFieldRunner* runner) {
    const size_t mark = out_.size();
    try {
      FieldGroups fields = RootFields(root);
      if (runner && !serial && fields.size() > 1 && runner->Helpers() > 0)
        return ExecuteShared(root, rootValue, fields, *runner);
      ExecuteFields(root, Src{&rootValue}, fields, nullptr);
    } catch (const PropagateNull&) {
      WriteNullAt(mark);
    } catch (const GraphQLException&
                 e) {  // the root selection failed: a null condition, a spread past the bound
      errors_.push_back(e.error);
      WriteNullAt(mark);
    }
  }

  // The root fields taken in turn by this thread and by the runner's helpers. A helper that
  // starts after the fields are all taken returns at once; this thread waits only for the
  // helpers that are working on a field.
  void ExecuteShared(const Type* root, const Value& rootValue, const FieldGroups& fields,
                     RootFieldRunner& runner) {
    struct Part {
      std::string text;
      bool nulled = false;
      bool skipped = false;
      std::vector<Error> errors;
    };
    struct Shared {
      std::vector<Part> parts;
      std::atomic<size_t> next{0};
      std::atomic<int> over{-1};  // set when a thread found the answer too large: its bound
      std::mutex mu;
      std::condition_variable cv;
      bool closed = false;  // the caller has stopped waiting: late helpers do nothing
      size_t working = 0;   // helpers inside Work, under mu
    };
    auto shared = std::make_shared<Shared>();
    shared->parts.resize(fields.size());
    auto work = [this, root, &rootValue, &fields](Shared& sh) {
      for (size_t i = sh.next++; i < fields.size() && sh.over.load() < 0; i = sh.next++) {
        Execution sub(*this, *budget_);
        PathNode path{nullptr, fields[i].first, -1};
        Part& part = sh.parts[i];
        try {
          sub.CountField();
          if (!sub.ExecuteField(root, Src{&rootValue}, fields[i].second, &path))
            part.skipped = true;
          sub.GiveBack();
        } catch (const PropagateNull&) {
          part.nulled = true;
          sub.GiveBack();
        } catch (const AnswerTooLarge& e) {
          sh.over = e.bound;
          return;
        }
        part.text = std::move(sub.out_);
        part.errors = std::move(sub.errors_);
      }
    };
    const size_t helpers = std::min(runner.Helpers(), fields.size() - 1);
    for (size_t h = 0; h < helpers; ++h) {
      std::weak_ptr<Shared> weak = shared;
      bool taken = runner.Run([weak, work] {
        auto sh = weak.lock();
        if (!sh) return;
        {
          std::lock_guard lk(sh->mu);
          if (sh->closed) return;
          ++sh->working;
        }
        work(*sh);
        std::lock_guard lk(sh->mu);
        if (--sh->working == 0) sh->cv.notify_all();
      });
      if (!taken) break;
    }
    work(*shared);
    {
      std::unique_lock lk(shared->mu);
      shared->closed = true;
      shared->cv.wait(lk, [&] { return shared->working == 0; });
    }
    if (shared->over.load() >= 0)
      throw AnswerTooLarge{static_cast<AnswerTooLarge::Bound>(shared->over.load())};
    auto& parts = shared->parts;
    bool nulled = false;
    for (auto& part : parts) {
      for (auto& e : part.errors) errors_.push_back(std::move(e));
      nulled = nulled || part.nulled;
    }
    if (nulled) {
      out_ += "null";
      return;
    }
    out_ += '{';
    bool first = true;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (parts[i].skipped) continue;
      if (!first) out_ += ',';
      first = false;
      WriteKey(fields[i].first);
      out_ += parts[i].text;
    }
    out_ += '}';
  }

  // What one collected field keeps across the elements of a list within one execution.
  struct FieldPlan {
    const FieldDef* def = nullptr;  // nullptr for an unknown field
    std::optional<Json> args;       // coerced once (the variables do not change)
    size_t memberHint = 0;          // where the source object had the member last time
    std::string keyText;            // "key":
    // Read from a record by its reader and written as a leaf: no resolver, hook or argument
    // to run, so the common case needs no ResolveInfo.
    bool leafRead = false;
  };

  void ExecuteFields(const Type* type, const Src& source, const FieldGroups& fields,
                     const PathNode* path, std::vector<FieldPlan>* plans = nullptr) {
    out_ += '{';
    bool first = true;
    // A subscription event replaces the root field's value: only below the root.
    const Cell* record = plans && !(event_ && !path) ? source.RecordCell() : nullptr;
    for (size_t i = 0; i < fields.size(); ++i) {
      const auto& [key, nodes] = fields[i];
      CountField();
      const size_t mark = out_.size();
      if (!first) out_ += ',';
      FieldPlan* plan = plans ? &(*plans)[i] : nullptr;
      if (plan) {
        out_ += plan->keyText;
        if (record && plan->leafRead) {
          ExecuteLeafField(type, source, *record, fields[i], path, *plan);
          first = false;
          continue;
        }
      } else {
        WriteKey(key);
      }
      PathNode p{path, key, -1};
      bool defined = plan ? ExecuteField(type, source, nodes, &p, plan->def, plan)
                          : ExecuteField(type, source, nodes, &p);
      if (!defined) {
        Discard(mark);
        continue;
      }
      first = false;
    }
    out_ += '}';
  }

  // Writes the field's value; false (nothing written) when the field is not defined.
  // A leaf field of a record: written straight from its cell when it needs no checks, else
  // completed as usual with the cell read.
  void ExecuteLeafField(const Type* parent, const Src& source, const Cell& record,
                        const FieldGroups::value_type& group, const PathNode* path,
                        FieldPlan& plan) {
    const Cell c = plan.def->reader(record.RecordPtr());
    if (WriteLeafCell(plan.def->type, c)) return;
    PathNode p{path, group.first, -1};
    ExecuteField(parent, source, group.second, &p, plan.def, &plan, &c);
  }

  // read: the field's cell when the caller has already read it from the source record.
  bool ExecuteField(const Type* parent, const Src& source,
                    const std::vector<const ast::Selection*>& nodes, const PathNode* path,
                    const FieldDef* def = nullptr, FieldPlan* plan = nullptr,
                    const Cell* read = nullptr) {
    const ast::Selection& node = *nodes.front();
    if (!def) def = s_.FieldOf(parent, node.name);
    if (!def) return false;
    if (def == s_.TypenameField()) {
      WriteString(parent->name);
      return true;
    }
    const size_t mark = out_.size();
    ResolveInfo info = InfoFor(*def, parent, nodes, path);
    try {
      static const Json kNoArgs = Json::object();
      Json argsHere;
      const Json* args = &kNoArgs;
      if (!def->args.empty()) {
        if (plan) {
          if (!plan->args)
            plan->args = CoerceArgumentValues(def->args, node.arguments, variables_, node.loc);
          args = &*plan->args;
        } else {
          argsHere = CoerceArgumentValues(def->args, node.arguments, variables_, node.loc);
          args = &argsHere;
        }
      }
      if (event_ && !path->prev) {
        Complete(def->type, info, nodes, path, Src{event_});
        return true;
      }
      if (def->resolver || !def->hooks.empty()) {
        std::optional<Value> made;
        // A record reaches resolvers as a RecordRef, whether it came as a value or a cell.
        const bool plain = source.value && source.value->kind() != Value::Kind::Record;
        const Value& src = plain ? *source.value : made.emplace(source.Make());
        ResolveParams params{src, *args, info, Context()};
        for (const auto& [hook, dargs] : def->hooks) (*hook)(*dargs, params);
        if (def->resolver) {
          Value result = def->resolver(params);
          // Once a root resolver has returned, what it read to make its value is freed: the
          // text's room taken now does not add to that.
          if (reserve_) {
            out_.reserve(reserve_);
            reserve_ = 0;
          }
          Complete(def->type, info, nodes, path, Src{&result});
          return true;
        }
      }
      if (read) {
        Complete(def->type, info, nodes, path, Src{.cell = read});
        return true;
      }
      if (def->reader) {
        if (const Cell* record = source.RecordCell()) {
          Cell c = def->reader(record->RecordPtr());
          Complete(def->type, info, nodes, path, Src{.cell = &c});
          return true;
        }
      }
      Complete(def->type, info, nodes, path, DefaultResolve(source, def->name, plan));
    } catch (const PropagateNull&) {
      if (def->type->IsNonNull()) throw;
      WriteNullAt(mark);
    } catch (const AnswerTooLarge&) {
      throw;
    } catch (...) {
      Record(std::current_exception(), nodes, path);
      if (def->type->IsNonNull()) throw PropagateNull{};
      WriteNullAt(mark);
    }
    return true;
  }

  // hint: where the member was in the previous object (list elements mostly share a shape).
  static const Json* FindMember(const Json& j, const std::string& name, size_t* hint = nullptr) {
    if (!j.is_object()) return nullptr;
    const auto& object = j.get_ref<const Json::object_t&>();
    const auto* members = object.data();
    const size_t n = object.size();
    if (hint && *hint < n && members[*hint].first == name) return &members[*hint].second;
    // A plain scan: objects are small and most keys differ in length or first letter.
    for (size_t i = 0; i < n; ++i) {
      const std::string& key = members[i].first;
      if (key.size() == name.size() && key[0] == name[0] && key == name) {
        if (hint) *hint = i;
        return &members[i].second;
      }
    }
    return nullptr;
  }

  // The member named like the field; null (an empty Src) when there is none.
  static Src DefaultResolve(const Src& source, const std::string& name, FieldPlan* plan) {
    if (!source.IsJsonKind()) return Src{};
    return Src{nullptr, &source.Owner(),
               FindMember(source.AsJson(), name, plan ? &plan->memberHint : nullptr)};
  }

  void Record(std::exception_ptr ex, const std::vector<const ast::Selection*>& nodes,
              const PathNode* path) {
    Error e;
    e.cause = ex;
    try {
      std::rethrow_exception(ex);
    } catch (const GraphQLException& g) {
      e = g.error;
      e.cause = ex;
    } catch (const FieldError& f) {
      e.message = f.what();
      e.extensions = f.Extensions();
    } catch (const std::exception& x) {
      e.message = x.what();
    } catch (...) {
      e.message = "Unexpected error value: unknown exception";
    }
    if (e.locations.empty())
      for (const auto* n : nodes) e.locations.push_back(n->loc);
    e.path = PathJson(path);
    errorBytes_ += e.message.size() + kErrorBytes;
    errors_.push_back(std::move(e));
  }

  // ---- the bounds ----

  // One more field resolved; past a bound the execution ends.
  void CountField() {
    if (credit_ == 0) [[unlikely]]
      Refill();
    --credit_;
  }
  // At a chunk's end: the bytes written since the last time are added, then the next chunk
  // of fields is taken.
  [[gnu::noinline]] void Refill() {
    Publish();
    if (budget_->bytes.load(std::memory_order_relaxed) > budget_->maxBytes)
      throw AnswerTooLarge{AnswerTooLarge::kBytes};
    if (std::chrono::nanoseconds(budget_->nanos.load(std::memory_order_relaxed)) > budget_->maxTime)
      throw AnswerTooLarge{AnswerTooLarge::kTime};
    // Smaller chunks near the bound, so that workers holding credit leave little unused.
    int64_t left = budget_->fieldsLeft.load(std::memory_order_relaxed);
    int64_t take;
    do {
      if (left <= 0) throw AnswerTooLarge{AnswerTooLarge::kFields};
      take = std::min(kFieldChunk, left / 8 + 1);
    } while (
        !budget_->fieldsLeft.compare_exchange_weak(left, left - take, std::memory_order_relaxed));
    credit_ = static_cast<size_t>(take);
  }
  // A worker's execution ends: its unused credit goes back.
  void GiveBack() {
    Publish();
    budget_->fieldsLeft.fetch_add(static_cast<int64_t>(credit_), std::memory_order_relaxed);
    credit_ = 0;
  }
  // Adds what was written and the time spent since the last time to the shared counts
  // (nothing comes off: what was written and then replaced by null counts against the bound,
  // and so do the errors' texts).
  void Publish() {
    const size_t written = out_.size() + discarded_ + errorBytes_;
    if (written > published_)
      budget_->bytes.fetch_add(written - published_, std::memory_order_relaxed);
    published_ = written;
    const std::chrono::nanoseconds now = budget_->clock();
    budget_->nanos.fetch_add((now - started_).count(), std::memory_order_relaxed);
    started_ = now;
  }
  Error LimitError(const AnswerTooLarge& over) const {
    Error e;
    switch (over.bound) {
      case AnswerTooLarge::kBytes:
        e.message = fmt::format("the answer exceeds the limit of {} bytes", req_.maxAnswerBytes);
        break;
      case AnswerTooLarge::kFields:
        e.message = fmt::format("the answer exceeds the limit of {} fields", req_.maxFields);
        break;
      case AnswerTooLarge::kTime:
        e.message = fmt::format("the answer took more than {} of processor time",
                                text::FormatDuration(req_.maxAnswerTime));
        break;
    }
    return e;
  }

  // ---- writing the data ----

  // Whatever was written from mark on goes (and still counts against the byte bound).
  void Discard(size_t mark) {
    discarded_ += out_.size() - mark;
    out_.resize(mark);
  }
  // Whatever was written from mark on becomes null.
  void WriteNullAt(size_t mark) {
    Discard(mark);
    out_ += "null";
  }
  // Response keys are names (aliases included): nothing to escape.
  void WriteKey(std::string_view key) {
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  void WriteString(std::string_view s) {
    // Plain printable ASCII goes straight through; anything else is escaped (and invalid
    // UTF-8 replaced) as the JSON library writes it.
    for (unsigned char ch : s) {
      if (ch < 0x20 || ch >= 0x7f || ch == '"' || ch == '\\') {
        out_ += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
      }
    }
    out_ += '"';
    out_ += s;
    out_ += '"';
  }
  // True when it wrote null.
  bool WriteJson(const Json& j) {
    switch (j.type()) {
      case Json::value_t::null:
        out_ += "null";
        return true;
      case Json::value_t::string:
        WriteString(j.get_ref<const std::string&>());
        return false;
      case Json::value_t::boolean:
        out_ += j.get<bool>() ? "true" : "false";
        return false;
      case Json::value_t::number_integer:
        out_ += fmt::format_int(j.get<int64_t>()).c_str();
        return false;
      case Json::value_t::number_unsigned:
        out_ += fmt::format_int(j.get<uint64_t>()).c_str();
        return false;
      case Json::value_t::number_float: {
        // As the JSON library writes it (the shortest text that reads back the same).
        const double d = j.get<double>();
        if (!std::isfinite(d)) {
          out_ += "null";
          return false;
        }
        char buf[64];
        char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
        out_.append(buf, static_cast<size_t>(end - buf));
        return false;
      }
      default:
        out_ += j.dump(-1, ' ', false, Json::error_handler_t::replace);
        return false;
    }
  }

  // Writes the completed value; true when it wrote null.
  bool Complete(const Type* type, const ResolveInfo& info,
                const std::vector<const ast::Selection*>& nodes, const PathNode* path,
                const Src& value) {
    if (type->IsNonNull()) {
      if (Complete(type->ofType, info, nodes, path, value))
        ThrowFieldError("Cannot return null for non-nullable field {}.{}.", info.parentType->name,
                        info.field.name);
      return false;
    }
    if (value.cell) return CompleteCell(type, info, nodes, path, *value.cell);
    if (value.value && value.value->kind() == Value::Kind::Record)
      return CompleteCell(type, info, nodes, path, *value.value->AsCell());
    if (value.IsNull()) {
      out_ += "null";
      return true;
    }
    if (type->IsList()) {
      CompleteList(type, info, nodes, path, value);
      return false;
    }
    if (type->IsLeaf()) {
      if (!value.IsJsonKind())
        ThrowFieldError("Expected a value of type \"{}\" for field \"{}.{}\".", type->name,
                        info.parentType->name, info.field.name);
      if (WriteLeafJsonDirect(type, value.AsJson())) return false;
      return WriteJson(SerializeLeaf(type, value.AsJson()));
    }
    const Type* object = type;
    if (type->IsAbstract()) object = ResolveAbstract(type, info, value);
    Collected& sub = Subfields(object, nodes);
    ExecuteFields(object, value, sub.groups, path, &sub.plans);
    return false;
  }

  // A leaf cell of a leaf type written as is; false (nothing written) when it needs the
  // scalar's serialization or checks. Enumeration texts and custom scalars are written as
  // the record's readers give them (the readers make the output form); the built-in scalars
  // are checked as usual.
  bool WriteLeafDirect(const Type* leaf, const Cell& c) {
    const bool asGiven = leaf->kind == TypeKind::Enum || leaf->scalarKind == ScalarKind::kCustom;
    switch (c.kind()) {
      case Cell::Kind::kString:
        if (!asGiven && leaf->scalarKind != ScalarKind::kString &&
            leaf->scalarKind != ScalarKind::kID)
          return false;
        WriteString(c.AsString());
        return true;
      case Cell::Kind::kBool:
        if (!asGiven && leaf->scalarKind != ScalarKind::kBoolean) return false;
        out_ += c.AsBool() ? "true" : "false";
        return true;
      case Cell::Kind::kInt:
        if (!asGiven && leaf->scalarKind != ScalarKind::kInt &&
            leaf->scalarKind != ScalarKind::kFloat)
          return false;
        if (leaf->scalarKind == ScalarKind::kInt &&
            (c.AsInt() > 2147483647 || c.AsInt() < -2147483648LL))
          return false;
        out_ += fmt::format_int(c.AsInt()).c_str();
        return true;
      default:
        return false;
    }
  }
  // A JSON leaf that its type's serialization would hand back unchanged, written without
  // the copy SerializeLeaf makes; false (nothing written) for anything else.
  bool WriteLeafJsonDirect(const Type* leaf, const Json& j) {
    if (leaf->kind == TypeKind::Enum) {
      if (!j.is_string() || !leaf->FindEnumValue(j.get_ref<const std::string&>())) return false;
      WriteString(j.get_ref<const std::string&>());
      return true;
    }
    switch (leaf->scalarKind) {
      case ScalarKind::kString:
      case ScalarKind::kID:
        if (!j.is_string()) return false;
        WriteString(j.get_ref<const std::string&>());
        return true;
      case ScalarKind::kBoolean:
        if (!j.is_boolean()) return false;
        out_ += j.get<bool>() ? "true" : "false";
        return true;
      case ScalarKind::kInt:
        if (j.is_number_unsigned()) {
          if (j.get<uint64_t>() > 2147483647u) return false;
        } else if (!j.is_number_integer() || j.get<int64_t>() > 2147483647 ||
                   j.get<int64_t>() < -2147483648LL) {
          return false;
        }
        WriteJson(j);
        return true;
      case ScalarKind::kFloat:
        if (!j.is_number_integer() && !(j.is_number_float() && std::isfinite(j.get<double>())))
          return false;
        WriteJson(j);
        return true;
      default:
        return false;
    }
  }
  // The same for a field's (possibly non-null) leaf type; a null in a non-null place, like
  // anything WriteLeafDirect leaves, is left to the general path that reports it.
  bool WriteLeafCell(const Type* type, const Cell& c) {
    if (type->IsNonNull()) {
      if (c.IsNull()) return false;
      type = type->ofType;
    } else if (c.IsNull()) {
      out_ += "null";
      return true;
    }
    return WriteLeafDirect(type, c);
  }

  // One element of a list: a null in a non-null element fails the list, else reads null.
  void CompleteItem(const Type* item, const ResolveInfo& info,
                    const std::vector<const ast::Selection*>& nodes, const PathNode* path, size_t i,
                    const Src& v) {
    if (i) out_ += ',';
    const size_t mark = out_.size();
    PathNode p{path, {}, static_cast<int64_t>(i)};
    try {
      Complete(item, info, nodes, &p, v);
    } catch (const PropagateNull&) {
      if (item->IsNonNull()) throw;
      WriteNullAt(mark);
    } catch (const AnswerTooLarge&) {
      throw;
    } catch (...) {
      Record(std::current_exception(), nodes, &p);
      if (item->IsNonNull()) throw PropagateNull{};
      WriteNullAt(mark);
    }
  }

  // A value read from a record: leaves straight from the cell, records through their type's
  // field readers, lists element by element. True when it wrote null.
  bool CompleteCell(const Type* type, const ResolveInfo& info,
                    const std::vector<const ast::Selection*>& nodes, const PathNode* path,
                    const Cell& c) {
    static const std::shared_ptr<const Json> kNoOwner;
    switch (c.kind()) {
      case Cell::Kind::kNull:
        out_ += "null";
        return true;
      case Cell::Kind::kJson:
        return Complete(type, info, nodes, path, Src{nullptr, &kNoOwner, &c.AsJson()});
      default:
        break;
    }
    if (type->IsList()) {
      if (c.kind() != Cell::Kind::kList)
        ThrowFieldError("Expected Iterable, but did not find one for field \"{}.{}\".",
                        info.parentType->name, info.field.name);
      out_ += '[';
      for (size_t i = 0; i < c.Count(); ++i) {
        Cell e = c.Element(i);
        CompleteItem(type->ofType, info, nodes, path, i, Src{.cell = &e});
      }
      out_ += ']';
      return false;
    }
    if (type->IsLeaf()) {
      if (c.kind() == Cell::Kind::kRecord || c.kind() == Cell::Kind::kList)
        ThrowFieldError("Expected a value of type \"{}\" for field \"{}.{}\".", type->name,
                        info.parentType->name, info.field.name);
      if (WriteLeafDirect(type, c)) return false;
      return WriteJson(SerializeLeaf(type, CellJson(c)));
    }
    if (c.kind() != Cell::Kind::kRecord)
      ThrowFieldError("Expected a record of type \"{}\" for field \"{}.{}\".", type->name,
                      info.parentType->name, info.field.name);
    const Type* object = type;
    if (type->IsAbstract()) {
      object = s_.TypeOfRecord(c.RecordType());
      if (!object || !type->IsPossibleType(object))
        ThrowFieldError("Runtime record type \"{}\" is not a possible type for \"{}\".",
                        object ? object->name : c.RecordType().name(), type->name);
    } else if (!object->recordType || *object->recordType != c.RecordType()) {
      ThrowFieldError("Expected a record of type \"{}\" for field \"{}.{}\".", type->name,
                      info.parentType->name, info.field.name);
    }
    Collected& sub = Subfields(object, nodes);
    ExecuteFields(object, Src{.cell = &c}, sub.groups, path, &sub.plans);
    return false;
  }

  void CompleteList(const Type* type, const ResolveInfo& info,
                    const std::vector<const ast::Selection*>& nodes, const PathNode* path,
                    const Src& value) {
    const Type* item = type->ofType;
    if (value.value && value.value->kind() == Value::Kind::List) {
      const auto& items = value.value->Items();
      out_ += '[';
      for (size_t i = 0; i < items.size(); ++i)
        CompleteItem(item, info, nodes, path, i, Src{&items[i]});
      out_ += ']';
      return;
    }
    if (value.IsJsonKind() && value.AsJson().is_array()) {
      // The array itself: Json::operator[] is not always inlined on this hot path.
      const auto& a = value.AsJson().get_ref<const Json::array_t&>();
      const auto& owner = value.Owner();
      out_ += '[';
      for (size_t i = 0; i < a.size(); ++i)
        CompleteItem(item, info, nodes, path, i, Src{nullptr, &owner, &a[i]});
      out_ += ']';
      return;
    }
    ThrowFieldError("Expected Iterable, but did not find one for field \"{}.{}\".",
                    info.parentType->name, info.field.name);
  }

  const Type* ResolveAbstract(const Type* type, const ResolveInfo& info, const Src& value) {
    std::string name;
    bool named = false;  // a "__typename" member names the type even when it is empty
    if (type->resolveType)
      name = type->resolveType(value.Make(), info);
    else if (value.value && !value.value->TypeName().empty())
      name = value.value->TypeName();
    else if (value.IsJsonKind() && value.AsJson().is_object()) {
      auto it = value.AsJson().find("__typename");
      if (it != value.AsJson().end() && it->is_string()) {
        name = it->get<std::string>();
        named = true;
      }
    }
    if (name.empty() && !named)
      throw FieldError(
          fmt::format("Abstract type \"{}\" must resolve to an Object type at runtime for field "
                      "\"{}.{}\". Either the \"{}\" type "
                      "should provide a \"resolveType\" function or each possible type should "
                      "provide an \"isTypeOf\" function.",
                      type->name, info.parentType->name, info.field.name, type->name));
    const Type* rt = s_.GetType(name);
    if (!rt)
      throw FieldError(
          fmt::format("Abstract type \"{}\" was resolved to a type \"{}\" that does not exist "
                      "inside the schema.",
                      type->name, name));
    if (rt->kind != TypeKind::Object)
      throw FieldError(fmt::format("Abstract type \"{}\" was resolved to a non-object type \"{}\".",
                                   type->name, name));
    if (!type->IsPossibleType(rt))
      throw FieldError(fmt::format("Runtime Object type \"{}\" is not a possible type for \"{}\".",
                                   name, type->name));
    return rt;
  }

  // The sub-fields of the nodes on an object type; the same selection under every element of
  // a list is collected once per request.
  struct Collected {
    FieldGroups groups;
    std::vector<FieldPlan> plans;  // per group
  };
  Collected& Subfields(const Type* object, const std::vector<const ast::Selection*>& nodes) {
    SubfieldKey key{object, &nodes};
    // The elements of a list ask for the same selection one after another.
    if (lastSubfields_ && lastSubfieldKey_ == key) return *lastSubfields_;
    auto it = subfields_.find(key);
    if (it != subfields_.end()) {
      lastSubfieldKey_ = key;
      lastSubfields_ = &it->second;
      return it->second;
    }
    Collected c;
    std::unordered_set<std::string_view> visited;
    for (const auto* n : nodes)
      CollectFields(s_, fragments_, variables_, object, n->selectionSet, c.groups, visited,
                    req_.maxFragmentDepth);
    c.plans.resize(c.groups.size());
    for (size_t i = 0; i < c.groups.size(); ++i) {
      FieldPlan& plan = c.plans[i];
      plan.def = s_.FieldOf(object, c.groups[i].second.front()->name);
      plan.keyText = fmt::format("\"{}\":", c.groups[i].first);
      const FieldDef* d = plan.def;
      plan.leafRead = d && d != s_.TypenameField() && d->reader && !d->resolver &&
                      d->hooks.empty() && d->args.empty() &&
                      (d->type->IsNonNull() ? d->type->ofType : d->type)->IsLeaf();
    }
    return subfields_.emplace(key, std::move(c)).first->second;
  }

  // The source stream of a subscription's single root field, or errors.
  std::shared_ptr<SourceStream> CreateSourceStream(const Type* root, const Value& rootValue) {
    FieldGroups fields;
    try {
      fields = RootFields(root);
    } catch (const GraphQLException& e) {
      errors_.push_back(e.error);
      return nullptr;
    }
    if (fields.empty()) return nullptr;
    const auto& [key, nodes] = fields.front();
    const ast::Selection& node = *nodes.front();
    const FieldDef* def = s_.FieldOf(root, node.name);
    PathNode path{nullptr, key, -1};
    if (!def) {
      Error e;
      e.message = fmt::format("The subscription field \"{}\" is not defined.", node.name);
      for (const auto* n : nodes) e.locations.push_back(n->loc);
      errors_.push_back(std::move(e));
      return nullptr;
    }
    ResolveInfo info = InfoFor(*def, root, nodes, &path);
    try {
      Json args = CoerceArgumentValues(def->args, node.arguments, variables_, node.loc);
      ResolveParams params{rootValue, args, info, Context()};
      for (const auto& [hook, dargs] : def->hooks) (*hook)(*dargs, params);
      Value v = def->resolver ? def->resolver(params)
                              : DefaultResolve(Src{&rootValue}, def->name, nullptr).Make();
      if (v.kind() != Value::Kind::Stream || !v.AsStream())
        throw FieldError("Subscription field must return a source stream.");
      return v.AsStream();
    } catch (...) {
      Record(std::current_exception(), nodes, &path);
      return nullptr;
    }
  }

 private:
  ResolveInfo InfoFor(const FieldDef& def, const Type* parent,
                      const std::vector<const ast::Selection*>& nodes, const PathNode* path) const {
    return ResolveInfo{s_,
                       def,
                       parent,
                       def.type,
                       nodes,
                       path,
                       *req_.document,
                       op_,
                       fragments_,
                       op_.name,
                       req_.query,
                       variables_,
                       req_.maxFragmentDepth};
  }
  const std::any& Context() const {
    static const std::any kNoContext;
    return req_.context ? *req_.context : kNoContext;
  }

  const ExecutionRequest& req_;
  const Schema& s_;
  const ast::OperationDefinition& op_;
  const FragmentMap& fragments_;
  const Json& variables_;
  std::vector<Error> errors_;
  std::string out_;           // the data written so far
  size_t reserve_ = 0;        // the room to take for it after the first resolver
  Budget* budget_ = nullptr;  // set while running
  size_t credit_ = 0;         // fields this execution may still resolve before taking more
  size_t discarded_ = 0;      // bytes written to out_ and taken back since
  size_t errorBytes_ = 0;     // what the recorded errors count as
  size_t published_ = 0;      // bytes of all three already counted in budget_
  std::chrono::nanoseconds started_{0};  // the clock when the time spent was last counted
  // The nodes vector is the parent's collected group (kept for the whole execution), so its
  // address names the selection: every element of a list shares it.
  struct SubfieldKey {
    const Type* type;
    const std::vector<const ast::Selection*>* nodes;
    bool operator==(const SubfieldKey&) const = default;
  };
  struct SubfieldHash {
    size_t operator()(const SubfieldKey& k) const {
      return std::hash<const void*>()(k.type) * 31 + std::hash<const void*>()(k.nodes);
    }
  };
  std::unordered_map<SubfieldKey, Collected, SubfieldHash> subfields_;
  // The last one found (the map's elements keep their addresses).
  SubfieldKey lastSubfieldKey_{};
  Collected* lastSubfields_ = nullptr;

 public:
  // A subscription event: the value of the root field (its resolver made the stream).
  const Value* event_ = nullptr;
};

Error RequestError(std::string message, std::vector<ast::Location> locs = {}) {
  Error e;
  e.message = std::move(message);
  e.locations = std::move(locs);
  return e;
}

Error NotConfigured(const ast::OperationDefinition& op) {
  return RequestError(fmt::format("Schema is not configured to execute {} operation.",
                                  ast::OperationTypeName(op.operation)),
                      {op.loc});
}

tl::expected<Prepared, std::vector<Error>> Prepare(const ExecutionRequest& r) {
  auto op = SelectOperation(*r.document, r.operationName);
  if (!op) return tl::unexpected(std::vector<Error>{RequestError(op.error())});
  Prepared p;
  p.op = *op;
  p.root = r.schema->RootType(p.op->operation);
  auto vars = CoerceVariableValues(*r.schema, *p.op, r.variables, r.maxVariableErrors);
  if (!vars) return tl::unexpected(std::move(vars.error()));
  p.variables = std::move(*vars);
  p.fragments = FragmentsOf(*r.document);
  return p;
}

class SubscriptionImpl : public Subscription {
 public:
  void Cancel() override {
    std::shared_ptr<SourceStream> s;
    {
      std::lock_guard lk(mu_);
      s = stream_;
    }
    if (s) s->Cancel();
  }
  std::mutex mu_;
  std::shared_ptr<SourceStream> stream_;
};

// What one subscription keeps alive for its events.
struct SubscriptionState {
  ExecutionRequest request;
  std::string operationName, query;
  std::any context;
  Prepared prepared;
};

}  // namespace

Json ResolveInfo::Path() const { return PathJson(path); }

std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

FieldGroups ResolveInfo::CollectSubfields(const Type* objectType) const {
  if (!objectType) objectType = returnType->Named();
  FieldGroups out;
  std::unordered_set<std::string_view> visited;
  for (const auto* n : fieldNodes)
    CollectFields(schema, fragments, variables, objectType, n->selectionSet, out, visited,
                  maxFragmentDepth);
  return out;
}

tl::expected<const ast::OperationDefinition*, std::string> SelectOperation(
    const ast::Document& doc, std::string_view operationName) {
  if (!operationName.empty()) {
    for (const auto& op : doc.operations)
      if (op.name == operationName) return &op;
    return tl::unexpected(fmt::format("Unknown operation named \"{}\".", operationName));
  }
  if (doc.operations.size() == 1) return &doc.operations.front();
  if (doc.operations.empty()) return tl::unexpected(std::string("Must provide an operation."));
  return tl::unexpected(
      std::string("Must provide operation name if query contains multiple operations."));
}

ExecutionResult Execute(const ExecutionRequest& r) {
  ExecutionResult res;
  auto p = Prepare(r);
  if (!p) {
    res.errors = std::move(p.error());
    return res;
  }
  if (p->op->operation == ast::OperationType::Subscription && p->root) {
    res.errors.push_back(
        RequestError("Subscriptions are served over a streaming transport.", {p->op->loc}));
    return res;
  }
  if (!p->root) {
    res.hasData = true;
    if (r.textOutput) res.dataText = std::string(r.textLead) + "null";
    res.errors.push_back(NotConfigured(*p->op));
    return res;
  }
  Execution ex(r, *p);
  return ex.Run(p->root, r.rootValue, p->op->operation == ast::OperationType::Mutation,
                r.rootFieldRunner, r.textOutput);
}

SubscribeResult Subscribe(const ExecutionRequest& r, std::function<void(ExecutionResult)> onNext,
                          std::function<void(std::string)> onDone) {
  SubscribeResult out;
  auto p = Prepare(r);
  if (!p) {
    out.failed.emplace();
    out.failed->errors = std::move(p.error());
    return out;
  }
  if (!p->root) {
    out.failed.emplace();
    out.failed->errors.push_back(NotConfigured(*p->op));
    return out;
  }
  if (p->op->operation != ast::OperationType::Subscription) {
    // Queries and mutations over a streaming transport: one result, then done.
    Execution ex(r, *p);
    ExecutionResult res =
        ex.Run(p->root, r.rootValue, p->op->operation == ast::OperationType::Mutation,
               r.rootFieldRunner, r.textOutput);
    out.subscription = std::make_shared<SubscriptionImpl>();
    onNext(std::move(res));
    onDone({});
    return out;
  }
  // The events come after this call returns: keep what they need.
  auto st = std::make_shared<SubscriptionState>();
  st->operationName = std::string(r.operationName);
  st->query = std::string(r.query);
  if (r.context) st->context = *r.context;
  st->request = r;
  st->request.operationName = st->operationName;
  st->request.query = st->query;
  st->request.context = &st->context;
  st->prepared = std::move(*p);
  Execution ex(st->request, st->prepared);
  auto stream = ex.CreateSourceStream(st->prepared.root, r.rootValue);
  if (!stream) {
    out.failed.emplace();
    out.failed->errors = std::move(ex.Errors());
    return out;
  }
  auto sub = std::make_shared<SubscriptionImpl>();
  sub->stream_ = stream;
  out.subscription = sub;
  SourceStream::Observer obs;
  obs.onEvent = [st, onNext = std::move(onNext)](Value event) {
    Execution ev(st->request, st->prepared);
    ev.event_ = &event;
    onNext(
        ev.Run(st->prepared.root, st->request.rootValue, false, nullptr, st->request.textOutput));
  };
  obs.onDone = std::move(onDone);
  stream->Subscribe(std::move(obs));
  return out;
}

}  // namespace graphql
