// Template bodies of transaction.h (Iterator, OrderedMap, Transaction and the typed write of
// one record); included by transaction.h, not for inclusion elsewhere.
#pragma once

#include "eventsource/transaction.h"

namespace eventsource {

template <class T>
bool Iterator<T>::Next() {
  // Both a missing cursor and a closed one count as the end of the rows, so calling again after
  // the last row is harmless and keeps returning false.
  if (!cursor_ || !cursor_->open) return false;
  auto row = cursor_->stmt.Step();
  if (!row) rowsErr_ = row.error();
  // Two ends meet here: the step failed (row holds an error, kept in rowsErr_) or there are no
  // more rows (row holds false). Both close the cursor and return false, so a caller tells them
  // apart only through Err() or NextValue().
  if (!row || !*row) {
    Close();
    return false;
  }
  return true;
}

// Decodes the row the last successful Next() stopped at; column 1 holds the encoded record. A
// failure is returned and also kept in err_ for Err(). A decoding failure leaves the cursor open,
// so Next() can still move on to the following row.
template <class T>
errors::Result<T> Iterator<T>::Value() {
  if (!cursor_ || !cursor_->open) {
    err_ = errors::Error("sql: Rows are closed");
    return tl::unexpected(*err_);
  }
  const sql::Stmt& st = cursor_->stmt;
  T record;
  auto codec = SharedMessagePackPool().Take();
  if (auto s = codec->DecodeRecord(sql::AsText(st.Blob(1)), &record); !s) {
    err_ = s.error();
    return tl::unexpected(*err_);
  }
  return record;
}

// Joins Next() and Value() into one call. The first member of the result says whether there is
// something to look at, either a value or an error; an empty result ends the loop. If the second
// step fails, the calls give the first value, then the step's error, then the empty result.
template <class T>
typename Iterator<T>::NextResult Iterator<T>::NextValue() {
  if (Next()) {
    auto v = Value();
    if (!v) return {true, std::nullopt, v.error()};
    return {true, std::move(*v), std::nullopt};
  }
  // The rows have ended. A stored error is handed out as one last item, and reported_ keeps it
  // from coming back on each later call, which would make the loop endless.
  if (!reported_ && (err_ || rowsErr_)) {
    reported_ = true;
    return {true, std::nullopt, err_ ? *err_ : *rowsErr_};
  }
  return {};
}

// A decoding error from Value() wins over a stepping error from Next(), in the same order as in
// NextValue(). Reading does not clear either of them.
template <class T>
errors::Status Iterator<T>::Err() const {
  if (err_) return tl::unexpected(*err_);
  if (rowsErr_) return tl::unexpected(*rowsErr_);
  return {};
}

template <class T>
errors::Status Iterator<T>::Close() {
  if (cursor_ && cursor_->open) {
    // Assigning an empty statement lets go of the one held. The open flag lives in the shared
    // cursor, so whoever else holds that cursor sees it closed too; a second Close() does nothing.
    cursor_->stmt = sql::Stmt();
    cursor_->open = false;
  }
  return {};
}

// Makes a function that returns the entry at *pos and moves on. It captures this, so the map must
// stay alive and in place while the function is used. The position is shared by the copies of the
// function and by the follow-up function in each entry. With order_ {"b", "a"} the calls give b,
// then a, then an empty entry.
template <class T>
typename OrderedMap<T>::MapIterFunc OrderedMap<T>::IterFrom(
    std::shared_ptr<std::size_t> pos) const {
  return [this, pos]() -> Entry {
    if (*pos >= order_.size()) return {};
    const std::string& k = order_[(*pos)++];
    // at() relies on each key of order_ also being in mapz_, which ValueMapWhere keeps by filling
    // both together.
    return {k, &mapz_.at(k), IterFrom(pos)};
  };
}

template <class T>
errors::Result<std::vector<std::string>> Transaction::Keys() {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  return GetKeysByType(tx_, (*et)->ops.name);
}

// Passes both the type lookup and the query result through Must, so the signature has no error to
// return, unlike Keys().
template <class T>
std::vector<std::string> Transaction::MustKeysWhere(std::int64_t limit, std::int64_t offset,
                                                    std::string_view order, std::string_view where,
                                                    const Args& args) {
  auto et = Must(parent_->EntityForType<T>());
  return Must(GetKeysByTypeWhere(tx_, et->ops.name, limit, offset, order, where, args));
}

template <class T>
errors::Result<std::map<std::string, T>> Transaction::ValueMap() {
  auto m = ValueMapWhere<T>(-1, -1, "", "", "", {});
  if (!m) return tl::unexpected(m.error());
  // Only the map is moved out. The query's order is lost, and the result is sorted by key.
  return std::move(m->mapz_);
}

template <class T>
errors::Result<std::int64_t> Transaction::CountWhere(std::string_view where, const Args& args) {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  // The qualified name is needed: inside this member function a plain CountWhere would find the
  // member and not the free function.
  return eventsource::CountWhere(tx_, (*et)->ops.name, where, args);
}

template <class T>
std::int64_t Transaction::Count() {
  auto et = Must(parent_->EntityForType<T>());
  return Must(CountSnapshot(tx_, et->ops.name));
}

// A missing row is a plain false, not an error. A row that is found still counts as absent when it
// has no data or is marked deleted; other lookup failures are passed on.
template <class T>
errors::Result<bool> Transaction::Exists(std::string_view key) {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto snap = GetSnapshot(tx_, key, (*et)->ops.name);
  if (!snap) {
    if (snap.error().Is(sql::ErrValueNotFound)) return false;
    return tl::unexpected(snap.error());
  }
  return !snap->data.empty() && !snap->deleted;
}

// Reads the matching rows first and then decodes them in query order. One record that cannot be
// decoded fails the whole call, and the records decoded so far are dropped.
template <class T>
errors::Result<OrderedMap<T>> Transaction::ValueMapWhere(std::int64_t limit, std::int64_t offset,
                                                         std::string_view extra_column,
                                                         std::string_view order,
                                                         std::string_view where, const Args& args) {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto rows = GetAllByType(tx_, (*et)->ops.name, limit, offset, extra_column, order, where, args);
  if (!rows) return tl::unexpected(rows.error());
  auto codec = SharedMessagePackPool().Take();
  OrderedMap<T> out;
  for (const auto& key : rows->order) {
    const std::string& data = rows->rows.at(key);
    // Rows without data are left out after the query has applied limit and offset, so the result
    // can hold fewer entries than limit even when more rows match.
    if (data.empty()) continue;
    T record;
    if (auto s = codec->DecodeRecord(data, &record); !s) {
      return errors::Failf(
          "could not unmarshal the data while looking for value *{}.{}. Error was: {}",
          (*et)->ops.qualified, key, s.error());
    }
    // Map and order list get the key in the same step; IterFrom looks up each key of order_ in
    // mapz_ and depends on this.
    out.mapz_.insert_or_assign(key, std::move(record));
    out.order_.push_back(key);
  }
  return out;
}

template <class T>
errors::Result<Iterator<T>> Transaction::IterateWhere(std::int64_t limit, std::int64_t offset,
                                                      std::string_view extra_column,
                                                      std::string_view order,
                                                      std::string_view where, const Args& args) {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto st =
      GetCursorByType(tx_, (*et)->ops.name, {}, limit, offset, extra_column, order, where, args);
  if (!st) return tl::unexpected(st.error());
  auto cursor = std::make_shared<detail::Cursor>();
  cursor->stmt = std::move(*st);
  // The cursor is shared between the transaction and the iterator, so the transaction can still
  // reach a statement whose iterator was left half read.
  cursors_.push_back(cursor);
  return Iterator<T>(std::move(cursor), !extra_column.empty());
}

template <class T>
errors::Result<std::vector<T>> Transaction::SkipAndTake(std::uint64_t skip, std::int64_t take,
                                                        std::string_view order_column) {
  // An unknown type goes through Must here, while query and decoding failures come back as a
  // result.
  auto et = Must(parent_->EntityForType<T>());
  auto rows = SkipTakeSnapshot(tx_, skip, take, et->ops.name, order_column);
  if (!rows) return tl::unexpected(rows.error());
  auto codec = SharedMessagePackPool().Take();
  std::vector<T> out;
  out.reserve(rows->size());
  for (const auto& data : *rows) {
    T record;
    if (auto s = codec->DecodeRecord(data, &record); !s) {
      return errors::Failf(
          "could not unmarshal snapshot value while getting by skip and take for value *{}. "
          "Error was: {}",
          et->ops.qualified, s.error());
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Removes records older than before, but not when that would leave none. With 5 records of which 4
// are old, the 4 are pruned; with 5 of 5 old, nothing is touched and the call succeeds. An empty
// table gives 0 >= 0 and also ends early.
template <class T>
errors::Status Transaction::PruneByAge(const timeutil::Time& before) {
  auto et = parent_->EntityForType<T>();
  if (!et) return tl::unexpected(et.error());
  auto all = CountSnapshot(tx_, (*et)->ops.name);
  if (!all) return tl::unexpected(all.error());
  auto old = PruneCount(tx_, (*et)->ops.name, before);
  if (!old) return tl::unexpected(old.error());
  if (*old >= *all) return {};
  // Reached only when pruning goes ahead, so a call that ends early does not mark the type as
  // written.
  MarkWritten(**et);
  return eventsource::PruneByAge(tx_, (*et)->ops.name, before);
}

namespace detail {

// "%#v" of a merged record in error texts: its type and key.
std::string DescribeRecord(const EntityType& et, std::string_view key);

// Writes one record: reads the stored one, merges the passed value into it, saves the row and
// builds the event that describes the change. vp must point to a T, and et must be the entry of
// that same T, since the cast is unchecked. An empty optional means an update that changed
// nothing, with no row written and no event made.
template <class T>
errors::Result<std::optional<CommittedObj>> WriteOne(Transaction& t, const EntityType& et,
                                                     const void* vp, WriteMode mode, bool del) {
  const T& value = *static_cast<const T*>(vp);
  Handler& h = t.Parent();
  sql::Tx& tx = t.StoreTx();
  const TypeInfo& info = et.attributes;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

  std::string key = et.key(vp);
  auto old = std::make_shared<T>();
  bool exists = false;
  bool isNew = true;
  // Three outcomes go on: a live record (exists, not new), a deleted one (exists and new) and none
  // (new only). A deleted record thus takes the path of a new one, yet its version is still read
  // below and counted on from.
  if (auto got = h.GetWithTransaction(tx, key, old.get(), true); got) {
    exists = true;
    isNew = false;
  } else if (got.error().Is(ErrOldDeletedObjectFound)) {
    exists = true;
  } else if (!got.error().Is(ErrNotFound)) {
    return errors::Failf("could not construct entityChange: {}", got.error());
  }

  std::uint64_t oldVersion = 0;
  std::uint64_t specifiedVersion = 0;
  if (exists) {
    std::size_t i = 0;
    // Members are visited in the order they were described, and et.roles is indexed in that order.
    // i must therefore advance for each member, including those the type test skips.
    boost::mp11::mp_for_each<Members>([&](auto d) {
      using D = decltype(d);
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
      if constexpr (std::is_unsigned_v<M> && Integer<M>) {
        if (et.roles[i].version) {
          oldVersion = old.get()->*D::pointer;
          specifiedVersion = value.*D::pointer;
        }
      }
      ++i;
    });
  }

  // For a new record the generated key replaces the one passed in. With no latest key n stays 0
  // and the record gets EncNumSort(1); a latest key that decodes to 41 gives EncNumSort(42).
  if (isNew && info.autoIncrementKey) {
    auto latest = LatestID(tx, et.ops.name);
    if (!latest) return tl::unexpected(latest.error());
    std::uint64_t n = 0;
    if (!latest->empty()) {
      auto dec = DecNumSort(*latest);
      if (!dec) return tl::unexpected(dec.error());
      n = *dec;
    }
    key = EncNumSort(n + 1);
  }
  // Checked only after key generation, so that a record with an automatic key may be passed with
  // an empty one.
  if (key.empty()) return errors::Fail("you must supply a nonempty key");

  auto merged = std::make_shared<T>();
  bool changed = false;
  bool relevant = false;
  std::optional<errors::Error> err;
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    using D = decltype(d);
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>;
    const MemberRole& role = et.roles[i++];
    // mp_for_each cannot be left early, so after the first fault the remaining members are passed
    // over and the error is returned after the loop.
    if (err) return;
    const M& nv = value.*D::pointer;
    const M& ov = old.get()->*D::pointer;
    M& out = merged.get()->*D::pointer;
    if constexpr (kIsOptional<M>) {
      // A merge into an existing record may leave a mandatory field out, because the stored value
      // is then kept. A new record or a full replacement has nothing to fall back on.
      if (role.mandatory && (isNew || ReplacesAll(mode)) && !nv) {
        err = errors::Error(fmt::format("nil value supplied for mandatory field {}", D::name));
        return;
      }
    }
    if (role.key) {
      if constexpr (Text<M>) {
        // Takes the key variable and not the member's own value, since the key may have been
        // generated above.
        out = M(key);
      } else {
        logging::Panicf("primary keys must be strings");
      }
    } else if (role.version) {
      // The new version comes from the stored one, whatever the caller passed: 0 becomes 1 for a
      // first write, and 7 becomes 8.
      if constexpr (Integer<M>) out = static_cast<M>(oldVersion + 1);
    } else {
      bool kept = false;  // an absent field of a merge keeps the stored value: no comparison
      if constexpr (kIsOptional<M>) {
        kept = !ReplacesAll(mode) && !nv;
        out = kept ? ov : nv;
      } else {
        out = nv;
      }
      // Key and version are handled in the branches above, so the version step alone does not make
      // a record count as changed.
      if (!kept && !Equal(out, ov)) {
        changed = true;
        if (!role.irrelevant) relevant = true;
      }
    }
  });
  if (err) return tl::unexpected(*err);

  // The row: stored form of the merged record, index columns from the value as passed.
  const bool deleted = del;
  // Stays empty when an update changes only fields marked irrelevant; SaveSnapshot then gets no
  // time stamp.
  std::optional<std::int64_t> stamp;
  const auto now = h.Now();
  if (del) {
    if (!info.deletable) return errors::Fail("entity not deletable");
    stamp = now.UnixNano();
  } else if (isNew) {
    stamp = now.UnixNano();
  } else {
    // The caller must pass the version it read: with 5 stored, a value carrying 4 is refused. The
    // test comes before the one for changes, so an outdated caller gets the error even if its
    // fields equal the stored ones.
    if (ChecksVersion(mode) && specifiedVersion != oldVersion) {
      return errors::Fail("optimistic lock error");
    }
    if (!changed) return std::optional<CommittedObj>();
    if (relevant) stamp = now.UnixNano();
  }
  {
    auto codec = SharedMessagePackPool().Take();
    // bytes is only a view, so codec has to stay in scope until SaveSnapshot has used it.
    const std::string_view bytes = codec->EncodeRecord(*merged);
    std::map<std::string, ColumnValue> columns;
    for (const IndexedField& f : et.ifields) {
      if (f.countField) {
        auto n = f.info->count(vp);
        if (!n) {
          if (!f.info->isList) logging::Panicf("Should be a slice or a pointer to a slice.");
          return tl::unexpected(n.error());
        }
        // An absent list is stored as count 0, whereas an absent plain value below leaves its
        // column out of the map.
        columns.emplace(f.column, n->value_or(0));
      } else {
        auto v = f.info->column(vp);
        if (!v) return tl::unexpected(v.error());
        if (*v) columns.emplace(f.column, std::move(**v));
      }
    }
    if (auto s = SaveSnapshot(tx, key, et.ops.name, bytes, columns, deleted, stamp); !s) {
      return tl::unexpected(errors::Error::WithText(
          s.error(), fmt::format("could not update snapshot for {} {}", DescribeRecord(et, key),
                                 s.error().Message())));
    }
  }

  // One default record per T stands for the missing side of an event: before a creation and after
  // a deletion. It is const because the events of this type share it.
  static const std::shared_ptr<const T> zero = std::make_shared<const T>();
  CommittedObj obj;
  obj.event.ID = NewEventID();
  obj.event.EntityTypeName = et.ops.name;
  obj.event.Timestamp = now.UTC();
  obj.event.type = typeid(T);
  static const EventRecordOps ops{&RecordJson<T>};
  obj.event.ops = &ops;
  // old and merged are moved into the event only now, after the row has been saved from merged. A
  // deleted record written again is reported as new, with the default record as its before side.
  if (del) {
    obj.event.EventOperation = kOperationDelete;
    obj.event.before = std::move(old);
    obj.event.after = zero;
  } else if (isNew) {
    obj.event.EventOperation = kOperationNew;
    obj.event.before = zero;
    obj.event.after = std::move(merged);
  } else {
    obj.event.EventOperation = kOperationUpdate;
    obj.event.before = std::move(old);
    obj.event.after = std::move(merged);
  }
  obj.typeProperty = et.eventsProperty;
  obj.published = et.published;
  // Reached only after the row was saved; failed and unchanged writes return earlier and are not
  // counted.
  h.CountEvent();
  return std::optional<CommittedObj>(std::move(obj));
}

}  // namespace detail
}  // namespace eventsource
