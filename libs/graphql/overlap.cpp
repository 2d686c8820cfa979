// Fields that can be merged: two selections answering the same response key must ask for
// the same field with the same arguments (unless their parents can never be the same
// object) and have compatible result shapes, recursively through sub-selections.
#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "graphql/validation_context.h"
#include "graphql/values.h"

namespace graphql::validation {
namespace {

// One selected field with the type it was selected on. def stays null when the parent is null or
// is neither an object nor an interface, and the checks that need a type are then left out. node
// points into the document, which must outlive this.
struct FieldInfo {
  const Type* parent;
  const ast::Selection* node;
  const FieldDef* def;
};

// Response keys in first-seen order, each with its fields.
struct FieldMap {
  std::vector<std::pair<std::string_view, std::vector<FieldInfo>>> entries;
  // Finds the list for a key or appends an empty one. The reference points into entries, so it
  // holds only until the next call that adds a key.
  std::vector<FieldInfo>& At(std::string_view key) {
    for (auto& e : entries)
      if (e.first == key) return e.second;
    return entries.emplace_back(key, std::vector<FieldInfo>{}).second;
  }
  const std::vector<FieldInfo>* Find(std::string_view key) const {
    for (const auto& e : entries)
      if (e.first == key) return &e.second;
    return nullptr;
  }
};

// What one selection set asks for: fields written in it directly or through inline fragments, and
// the names of the fragments it spreads. Spreads are not expanded here; the Between methods follow
// them.
struct Cached {
  FieldMap fields;
  std::vector<std::string_view> fragmentNames;
};

// A reason is a text, or a list of (response key, reason) for conflicting sub-fields.
struct SubReason;
struct Reason {
  std::string text;
  std::vector<SubReason> sub;
};
struct SubReason {
  std::string key;
  Reason reason;
};

struct Conflict {
  std::string responseName;
  Reason reason;
  std::vector<const ast::Selection*> fields1, fields2;
};

// Flattens nested reasons into one sentence. A conflict on "b" under "a" reads: subfields "b"
// conflict because they have differing arguments; several are joined by "and".
std::string ReasonMessage(const Reason& r) {
  if (r.sub.empty()) return r.text;
  std::string out;
  for (size_t i = 0; i < r.sub.size(); ++i) {
    if (i) out += " and ";
    out += fmt::format("subfields \"{}\" conflict because {}", r.sub[i].key,
                       ReasonMessage(r.sub[i].reason));
  }
  return out;
}

// Orders object fields by name at every depth, so that {b: 1, a: 2} and {a: 2, b: 1} print alike.
// The order of list items has meaning and is kept.
ast::Value SortValue(const ast::Value& v) {
  ast::Value out = v;
  if (v.kind == ast::Value::Kind::Object) {
    std::stable_sort(out.fields.begin(), out.fields.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& f : out.fields) f.value = SortValue(f.value);
  } else if (v.kind == ast::Value::Kind::List) {
    for (auto& i : out.list) i = SortValue(i);
  }
  return out;
}

// Argument order does not matter: the counts must be equal and each argument of a needs one of the
// same name in b. Values are compared by their printed text after sorting.
bool SameArguments(const ast::Selection& a, const ast::Selection& b) {
  if (a.arguments.empty()) return b.arguments.empty();
  if (b.arguments.size() != a.arguments.size()) return false;
  for (const auto& x : a.arguments) {
    const ast::Argument* y = nullptr;
    for (const auto& c : b.arguments)
      if (c.name == x.name) {
        y = &c;
        break;
      }
    if (!y) return false;
    if (ast::Print(SortValue(x.value)) != ast::Print(SortValue(y->value))) return false;
  }
  return true;
}

// Peels list and non-null wrappers in step, so [Int] against Int and Int! against Int both
// conflict. Beneath them a leaf must meet the very same type object. Two composite types pass,
// because their sub-selections are compared separately.
bool TypesConflict(const Type* a, const Type* b) {
  if (a->IsList()) return b->IsList() ? TypesConflict(a->ofType, b->ofType) : true;
  if (b->IsList()) return true;
  if (a->IsNonNull()) return b->IsNonNull() ? TypesConflict(a->ofType, b->ofType) : true;
  if (b->IsNonNull()) return true;
  if (a->IsLeaf() || b->IsLeaf()) return a != b;
  return false;
}

}  // namespace

struct OverlapChecker::Impl {
  Context& ctx;
  // Keyed by the address of the set in the document. Callers hold references to entries while
  // deeper calls add more, which works because unordered_map does not move its elements when it
  // grows.
  std::unordered_map<const ast::SelectionSet*, Cached> cache;
  // Fragment pairs already compared, with whether the comparison assumed exclusive parents.
  std::map<std::pair<std::string_view, std::string_view>, bool> compared;
  static constexpr int kMaxDepth = 200;
  int depth = 0;
  // Fragment cycles can make the comparisons grow exponentially (the reference exhausts its
  // stack on them): past these bounds the check stops.
  static constexpr size_t kMaxFrames = 2000;
  static constexpr size_t kMaxComparisons = 1'000'000;
  // frames is the number of counted calls now open; comparisons is a running total that is not
  // reset between Check calls. Once exhausted is set it stays set.
  size_t frames = 0, comparisons = 0;
  bool exhausted = false;

  // Counts one more nested call; false (and exhausted) once past a bound.
  bool Enter() {
    if (exhausted || frames >= kMaxFrames || ++comparisons > kMaxComparisons) {
      exhausted = true;
      return false;
    }
    ++frames;
    return true;
  }
  // Takes back the count of one successful Enter on every way out of a call. Create it only after
  // Enter returned true, or frames would drop below the calls really open.
  struct Frame {
    size_t& frames;
    ~Frame() { --frames; }
  };

  // Whether an earlier comparison of the pair covers this one. A comparison that did not assume
  // exclusive parents made all the checks and covers both cases; one that did left out names and
  // arguments, so it covers only another exclusive one.
  bool PairHas(std::string_view a, std::string_view b, bool exclusive) {
    // The smaller name goes first, so (A, B) and (B, A) are the same pair.
    auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
    auto it = compared.find(key);
    if (it == compared.end()) return false;
    return exclusive ? true : it->second == exclusive;
  }
  void PairAdd(std::string_view a, std::string_view b, bool exclusive) {
    auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
    // Callers ask PairHas first, so this may turn a stored true into false, the stricter result,
    // but not the reverse.
    compared[key] = exclusive;
  }

  void CollectInto(const Type* parent, const ast::SelectionSet& set, FieldMap& fields,
                   std::vector<std::string_view>& frags) {
    for (const auto& sel : set.selections) {
      switch (sel.kind) {
        case ast::Selection::Kind::Field: {
          const FieldDef* def = nullptr;
          if (parent && (parent->kind == TypeKind::Object || parent->kind == TypeKind::Interface))
            def = parent->FindField(sel.name);
          fields.At(sel.ResponseKey()).push_back({parent, &sel, def});
          break;
        }
        case ast::Selection::Kind::FragmentSpread:
          // A fragment spread twice in one set is listed once, as comparing it again would find
          // nothing new.
          if (std::find(frags.begin(), frags.end(), sel.name) == frags.end())
            frags.push_back(sel.name);
          break;
        case ast::Selection::Kind::InlineFragment: {
          // Without a type condition the fields belong to the enclosing type. Either way they join
          // the same map as their neighbours, since they answer into the same object.
          const Type* t =
              sel.typeCondition.empty() ? parent : ctx.schema.GetType(sel.typeCondition);
          CollectInto(t, sel.selectionSet, fields, frags);
          break;
        }
      }
    }
  }

  // Collects a set on first use. The set alone is the key, so a later call gets the fields as
  // collected with the first parent.
  const Cached& FieldsAndFragments(const Type* parent, const ast::SelectionSet& set) {
    auto it = cache.find(&set);
    if (it != cache.end()) return it->second;
    Cached c;
    CollectInto(parent, set, c.fields, c.fragmentNames);
    return cache.emplace(&set, std::move(c)).first->second;
  }

  // The fields of a fragment are looked up on its type condition, not on the type where it is
  // spread.
  const Cached& ReferencedFields(const ast::FragmentDefinition& f) {
    auto it = cache.find(&f.selectionSet);
    if (it != cache.end()) return it->second;
    return FieldsAndFragments(ctx.schema.GetType(f.typeCondition), f.selectionSet);
  }

  // Finds the conflicts of one set in three steps: its own fields among themselves, its fields
  // against each fragment, and the fragments against each other. Spreads A, B and C give the pairs
  // AB, AC and BC.
  std::vector<Conflict> WithinSelectionSet(const Type* parent, const ast::SelectionSet& set) {
    std::vector<Conflict> out;
    const Cached& c = FieldsAndFragments(parent, set);
    CollectWithin(out, c.fields);
    const auto names = c.fragmentNames;
    for (size_t i = 0; i < names.size(); ++i) {
      BetweenFieldsAndFragment(out, false, c.fields, names[i]);
      for (size_t j = i + 1; j < names.size(); ++j)
        BetweenFragments(out, false, names[i], names[j]);
    }
    return out;
  }

  void BetweenFieldsAndFragment(std::vector<Conflict>& out, bool exclusive, const FieldMap& fields,
                                std::string_view fragName) {
    if (!Enter()) return;
    Frame frame{frames};
    const ast::FragmentDefinition* f = ctx.Fragment(fragName);
    if (!f) return;
    const Cached& c2 = ReferencedFields(*f);
    // A fragment can lead back to the set being compared; its map need not be compared with
    // itself.
    if (&fields == &c2.fields) return;
    CollectBetween(out, exclusive, fields, c2.fields);
    for (std::string_view ref : c2.fragmentNames) {
      // Recording the pair ends cycles. If A spreads B and B spreads A, the walk goes from A to B,
      // then finds the pair already present and stops.
      if (PairHas(ref, fragName, exclusive)) continue;
      PairAdd(ref, fragName, exclusive);
      BetweenFieldsAndFragment(out, exclusive, fields, ref);
    }
  }

  void BetweenFragments(std::vector<Conflict>& out, bool exclusive, std::string_view n1,
                        std::string_view n2) {
    if (n1 == n2) return;
    if (PairHas(n1, n2, exclusive)) return;
    // Recorded before the descent, so that a cycle coming back to the same pair stops at the check
    // above.
    PairAdd(n1, n2, exclusive);
    if (!Enter()) return;
    Frame frame{frames};
    const ast::FragmentDefinition* f1 = ctx.Fragment(n1);
    const ast::FragmentDefinition* f2 = ctx.Fragment(n2);
    if (!f1 || !f2) return;
    const Cached& c1 = ReferencedFields(*f1);
    const Cached& c2 = ReferencedFields(*f2);
    CollectBetween(out, exclusive, c1.fields, c2.fields);
    auto refs2 = c2.fragmentNames;
    auto refs1 = c1.fragmentNames;
    // Each fragment is also compared with whatever the other one spreads, which reaches nested
    // fragments step by step.
    for (std::string_view r : refs2) BetweenFragments(out, exclusive, n1, r);
    for (std::string_view r : refs1) BetweenFragments(out, exclusive, r, n2);
  }

  // Compares the sub-selections of two fields that share a response key. Fields, fragments and
  // both mixtures of the two are covered, because all of them end up in one answer object.
  std::vector<Conflict> BetweenSubSelectionSets(bool exclusive, const Type* p1,
                                                const ast::SelectionSet& s1, const Type* p2,
                                                const ast::SelectionSet& s2) {
    std::vector<Conflict> out;
    // Fragment cycles (reported by their own rule) would recurse for ever; a document
    // without them never nests this deep.
    if (depth >= kMaxDepth) return out;
    ++depth;
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth};
    const Cached& c1 = FieldsAndFragments(p1, s1);
    const Cached& c2 = FieldsAndFragments(p2, s2);
    CollectBetween(out, exclusive, c1.fields, c2.fields);
    auto f1 = c1.fragmentNames;
    auto f2 = c2.fragmentNames;
    for (std::string_view n : f2) BetweenFieldsAndFragment(out, exclusive, c1.fields, n);
    for (std::string_view n : f1) BetweenFieldsAndFragment(out, exclusive, c2.fields, n);
    for (std::string_view a : f1)
      for (std::string_view b : f2) BetweenFragments(out, exclusive, a, b);
    return out;
  }

  // Compares each pair under a key once: three fields give (0,1), (0,2) and (1,2). It passes false
  // because FindConflict works out from the parents whether a pair is exclusive.
  void CollectWithin(std::vector<Conflict>& out, const FieldMap& fields) {
    for (const auto& [key, list] : fields.entries) {
      for (size_t i = 0; i < list.size(); ++i)
        for (size_t j = i + 1; j < list.size(); ++j)
          if (auto c = FindConflict(false, key, list[i], list[j])) out.push_back(std::move(*c));
    }
  }

  void CollectBetween(std::vector<Conflict>& out, bool exclusive, const FieldMap& a,
                      const FieldMap& b) {
    for (const auto& [key, list1] : a.entries) {
      const auto* list2 = b.Find(key);
      if (!list2) continue;
      for (const auto& f1 : list1)
        for (const auto& f2 : *list2)
          if (auto c = FindConflict(exclusive, key, f1, f2)) out.push_back(std::move(*c));
    }
  }

  // Decides one pair of fields, descending into their sub-selections. An empty result can also
  // mean that a bound was reached, so it counts only while exhausted is false.
  std::optional<Conflict> FindConflict(bool parentExclusive, std::string_view key,
                                       const FieldInfo& f1, const FieldInfo& f2) {
    if (!Enter()) return std::nullopt;
    Frame frame{frames};
    // No object can be of two different object types, so fields on Dog and Cat never answer
    // together. An interface might share objects with the other parent and does not count.
    // Everything below an exclusive pair is exclusive too.
    bool exclusive = parentExclusive ||
                     (f1.parent != f2.parent && f1.parent && f2.parent &&
                      f1.parent->kind == TypeKind::Object && f2.parent->kind == TypeKind::Object);
    auto simple = [&](std::string text) {
      Conflict c;
      c.responseName = std::string(key);
      c.reason.text = std::move(text);
      c.fields1 = {f1.node};
      c.fields2 = {f2.node};
      return c;
    };
    if (!exclusive) {
      if (f1.node->name != f2.node->name)
        return simple(
            fmt::format("\"{}\" and \"{}\" are different fields", f1.node->name, f2.node->name));
      if (!SameArguments(*f1.node, *f2.node)) return simple("they have differing arguments");
    }
    const Type* t1 = f1.def ? f1.def->type : nullptr;
    const Type* t2 = f2.def ? f2.def->type : nullptr;
    // Checked for exclusive parents as well: a client must be able to read the key in one shape
    // whichever object answers.
    if (t1 && t2 && TypesConflict(t1, t2))
      return simple(fmt::format("they return conflicting types \"{}\" and \"{}\"", t1->ToString(),
                                t2->ToString()));
    if (!f1.node->selectionSet.empty() && !f2.node->selectionSet.empty()) {
      auto subs =
          BetweenSubSelectionSets(exclusive, t1 ? t1->Named() : nullptr, f1.node->selectionSet,
                                  t2 ? t2->Named() : nullptr, f2.node->selectionSet);
      if (subs.empty()) return std::nullopt;
      Conflict c;
      c.responseName = std::string(key);
      c.fields1 = {f1.node};
      c.fields2 = {f2.node};
      // Nested conflicts fold into one for the outer key, whose field lists start with the outer
      // fields and go on with those beneath.
      for (auto& s : subs) {
        c.reason.sub.push_back(SubReason{s.responseName, std::move(s.reason)});
        c.fields1.insert(c.fields1.end(), s.fields1.begin(), s.fields1.end());
        c.fields2.insert(c.fields2.end(), s.fields2.begin(), s.fields2.end());
      }
      return c;
    }
    return std::nullopt;
  }
};

OverlapChecker::OverlapChecker(Context& ctx) : impl_(new Impl{ctx}) {}
OverlapChecker::~OverlapChecker() = default;

void OverlapChecker::Check(const Type* parentType, const ast::SelectionSet& set) {
  // The bounds are shared by the whole document, so after they are reached the remaining sets are
  // skipped and the complexity error is reported at most once.
  if (impl_->exhausted) return;
  auto conflicts = impl_->WithinSelectionSet(parentType, set);
  if (impl_->exhausted) {
    // A document with a fragment cycle is refused by the cycle rule; any other must not
    // pass unchecked.
    if (!impl_->ctx.fragmentCycle)
      impl_->ctx.Report("Document is too complex to check that its fields can be merged.",
                        {set.loc});
    // Conflicts found before the bound was reached are dropped, as the list is incomplete.
    return;
  }
  for (const Conflict& c : conflicts) {
    std::vector<ast::Location> locs;
    for (const auto* n : c.fields1) locs.push_back(n->loc);
    for (const auto* n : c.fields2) locs.push_back(n->loc);
    impl_->ctx.Report(
        fmt::format(
            "Fields \"{}\" conflict because {}. Use different aliases on the fields to fetch both "
            "if this was intentional.",
            c.responseName, ReasonMessage(c.reason)),
        locs);
  }
}

}  // namespace graphql::validation
