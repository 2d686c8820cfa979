/*
 * Checks a parsed GraphQL document against a schema and returns the errors found. Validate first
 * measures the chains of fragment spreads without recursion and refuses a document whose chains
 * are too long, since the later rules recurse along them. Then a walker goes through the
 * definitions in document order, passing the expected type down and reporting into a shared
 * context. Variable uses are gathered on the way and checked per operation once the fragments have
 * been walked, with those errors inserted where the operation ended. A walker keeps state between
 * definitions, so it serves one run.
 */
#include "graphql/validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "graphql/suggest.h"
#include "graphql/validation_context.h"
#include "graphql/values.h"

namespace graphql {
namespace validation {

// Tells whether a value of type maybeSub fits where super is expected, peeling wrappers off both
// until named types meet. For [Int!]! against [Int] the outer non-null is dropped, the lists are
// opened, then Int! against Int drops the inner one and the pointers match. The other way round
// fails at the first step, as a nullable type never fits a non-null one.
bool IsTypeSubTypeOf(const Schema& s, const Type* maybeSub, const Type* super) {
  if (maybeSub == super) return true;
  if (super->IsNonNull())
    return maybeSub->IsNonNull() && IsTypeSubTypeOf(s, maybeSub->ofType, super->ofType);
  // super is nullable from here on, so a non-null candidate may simply lose its wrapper. This has
  // to come before the list test, or [Int]! would not be recognised as a list.
  if (maybeSub->IsNonNull()) return IsTypeSubTypeOf(s, maybeSub->ofType, super);
  if (super->IsList())
    return maybeSub->IsList() && IsTypeSubTypeOf(s, maybeSub->ofType, super->ofType);
  // A list does not fit a named type. The reverse is refused as well: a variable of type Int does
  // not fit [Int], although a literal 5 does.
  if (maybeSub->IsList()) return false;
  return super->IsAbstract() &&
         (maybeSub->kind == TypeKind::Interface || maybeSub->kind == TypeKind::Object) &&
         s.IsSubType(super, maybeSub);
}

namespace {

// One use of a variable, collected by VisitValue and judged later by CheckVariables. node points
// into the document, which must therefore outlive the walk; its text is the name of the variable.
struct VarUsage {
  const ast::Value* node;
  // The input type expected at this place, or nullptr when unknown; the type comparison is then
  // skipped, but the use still counts for the undefined and unused checks.
  const Type* type;
  // True when the argument or input field has a default of its own, which lets a nullable variable
  // stand in a non-null place.
  bool locationHasDefault;
};

const char* OperationLocation(ast::OperationType t) {
  switch (t) {
    case ast::OperationType::Query:
      return "QUERY";
    case ast::OperationType::Mutation:
      return "MUTATION";
    case ast::OperationType::Subscription:
      return "SUBSCRIPTION";
  }
  return "QUERY";
}

// The spreads inside a selection set, in the order the reference walks them (a stack of sets).
std::vector<const ast::Selection*> FragmentSpreads(const ast::SelectionSet& root) {
  // Descends into fields and inline fragments but not into the named fragments, so the result
  // covers one definition. The last nested set is taken first: { a { ...X } ...Y b { ...Z } }
  // gives Y, then Z from b, then X from a.
  std::vector<const ast::Selection*> spreads;
  std::vector<const ast::SelectionSet*> stack{&root};
  while (!stack.empty()) {
    const ast::SelectionSet* s = stack.back();
    stack.pop_back();
    for (const auto& sel : s->selections) {
      if (sel.kind == ast::Selection::Kind::FragmentSpread)
        spreads.push_back(&sel);
      else if (!sel.selectionSet.empty())
        stack.push_back(&sel.selectionSet);
    }
  }
  return spreads;
}

// Applies the rules to one document. The parent type is passed down as a pointer, and nullptr
// means unknown: the checks that need a type then fall silent, so one unknown name does not bring
// a row of further errors, while variables, directives and duplicates are still looked at. Many
// maps use string_view keys that point into the document.
class Walker {
 public:
  explicit Walker(Context& c) : c_(c), s_(c.schema), overlap_(c) {}

  // Runs the passes in an order that fixes the order of the errors: non-executable definitions,
  // then each definition with its variable errors put in behind it, and unused fragments last. The
  // names the document defines must be collected before the main loop, since a type or directive
  // may be used ahead of its definition.
  void Run() {
    const auto& doc = c_.doc;
    for (const auto& d : doc.definitions) {
      if (d.kind == ast::Document::DefKind::Operation || d.kind == ast::Document::DefKind::Fragment)
        continue;
      std::string name = d.kind == ast::Document::DefKind::Schema ? "schema"
                         : d.kind == ast::Document::DefKind::Type
                             ? "\"" + doc.types[d.index].name + "\""
                             : "\"" + doc.directives[d.index].name + "\"";
      c_.Report(fmt::format("The {} definition is not executable.", name), {d.loc});
    }
    // Types and directives the document defines count as known.
    for (const auto& t : doc.types)
      if (!t.extension) docTypes_.push_back(t.name);
    for (const auto& d : doc.directives) docDirectives_[d.name] = &d;  // the last definition wins
    // Each definition's errors in document order, as the reference reports them; the
    // variable checks of an operation need every fragment and are put in place afterwards.
    std::unordered_map<std::string_view, const ast::OperationDefinition*> opNames;
    std::vector<std::pair<const ast::OperationDefinition*, size_t>> opEnds;
    for (const auto& d : doc.definitions) {
      if (d.kind == ast::Document::DefKind::Operation) {
        const auto& op = doc.operations[d.index];
        if (!op.name.empty()) {
          // emplace keeps the first operation of a name, so each later duplicate is reported
          // together with the first: three of the same name give two errors.
          auto [it, fresh] = opNames.emplace(op.name, &op);
          if (!fresh)
            c_.Report(fmt::format("There can be only one operation named \"{}\".", op.name),
                      {it->second->nameLoc, op.nameLoc});
        } else if (doc.operations.size() > 1) {
          c_.Report("This anonymous operation must be the only defined operation.", {op.loc});
        }
        VisitOperation(op);
        // The number of errors so far is the index at which the variable errors of this operation
        // belong.
        opEnds.emplace_back(&op, c_.errors.size());
      } else if (d.kind == ast::Document::DefKind::Fragment)
        VisitFragment(doc.fragments[d.index]);
      else
        VisitTypeSystem(d);
    }
    // Goes backwards so that the stored indices stay right. With operations ending at 2 and 5,
    // inserting at 5 leaves index 2 untouched, whereas inserting at 2 first would shift the place
    // meant for the second.
    for (auto it = opEnds.rbegin(); it != opEnds.rend(); ++it) {
      std::vector<Error> all;
      all.swap(c_.errors);
      CheckVariables(*it->first);
      std::vector<Error> mine;
      mine.swap(c_.errors);
      c_.errors = std::move(all);
      c_.errors.insert(c_.errors.begin() + static_cast<std::ptrdiff_t>(it->second),
                       std::make_move_iterator(mine.begin()), std::make_move_iterator(mine.end()));
    }
    // Fragments no operation reaches.
    std::unordered_set<std::string_view> used;
    for (const auto& op : doc.operations)
      for (const auto* f : ReferencedFragments(op.selectionSet)) used.insert(f->name);
    for (const auto& f : doc.fragments)
      if (!used.count(f.name))
        c_.Report(fmt::format("Fragment \"{}\" is never used.", f.name), {f.loc});
  }

 private:
  // Collects the fragments reachable from a selection set, directly or through other fragments,
  // each once. Spreads of unknown fragments are passed over.
  std::vector<const ast::FragmentDefinition*> ReferencedFragments(const ast::SelectionSet& root) {
    std::vector<const ast::FragmentDefinition*> out;
    std::unordered_set<std::string_view> seen;
    std::vector<const ast::SelectionSet*> todo{&root};
    while (!todo.empty()) {
      const ast::SelectionSet* s = todo.back();
      todo.pop_back();
      for (const auto* spread : FragmentSpreads(*s)) {
        // The name is marked before its fragment is opened, so a cycle of fragments ends instead
        // of looping for good.
        if (!seen.insert(spread->name).second) continue;
        if (const auto* f = c_.Fragment(spread->name)) {
          out.push_back(f);
          todo.push_back(&f->selectionSet);
        }
      }
    }
    return out;
  }

  void VisitOperation(const ast::OperationDefinition& op) {
    // Variables met from here on are filed under this operation. Later insertions into an
    // unordered_map do not move its elements, so the pointer stays valid.
    usages_ = &opUsages_[&op];
    const Type* root = s_.RootType(op.operation);
    if (op.operation == ast::OperationType::Subscription && root) CheckSingleField(op, root);
    std::unordered_map<std::string_view, std::vector<ast::Location>> varNames;
    // Keeps the order of first appearance, which the unordered map would lose, so that the errors
    // come out in a stable order. One error lists every place of a repeated name.
    std::vector<std::string_view> order;
    for (const auto& v : op.variables) {
      auto& locs = varNames[v.name];
      if (locs.empty()) order.push_back(v.name);
      locs.push_back(v.nameLoc);
    }
    for (auto n : order)
      if (varNames[n].size() > 1)
        c_.Report(fmt::format("There can be only one variable named \"${}\".", n), varNames[n]);
    UniqueDirectives(op.directives);
    for (const auto& v : op.variables) {
      // t is null for a type the schema does not have; that is left to KnownTypeNode below, so the
      // message about non-input types is for types that exist.
      const Type* t = TypeFromAST(s_, *v.type);
      if (t && !t->IsInputType())
        c_.Report(fmt::format("Variable \"${}\" cannot be non-input type \"{}\".", v.name,
                              ast::Print(*v.type)),
                  {v.type->loc});
      UniqueDirectives(v.directives);
      KnownTypeNode(*v.type);
      if (v.defaultValue) {
        // Variables inside a default value go into a throwaway list, so they do not count as uses
        // by the operation. The former target is put back right after, as the directives and
        // selections that follow must be collected again.
        std::vector<VarUsage> ignored;
        auto* saved = usages_;
        usages_ = &ignored;
        VisitValue(*v.defaultValue, t && t->IsInputType() ? t : nullptr, false, true);
        usages_ = saved;
      }
      Directives(v.directives, "VARIABLE_DEFINITION");
    }
    Directives(op.directives, OperationLocation(op.operation));
    VisitSelectionSet(op.selectionSet, root);
  }

  void VisitFragment(const ast::FragmentDefinition& f) {
    // Filed by name, not by address, because CheckVariables finds fragments by the name of the
    // spread. Fragments with the same name share one list.
    usages_ = &fragUsages_[f.name];
    const Type* t = s_.GetType(f.typeCondition);
    if (t && !t->IsComposite())
      c_.Report(fmt::format("Fragment \"{}\" cannot condition on non composite type \"{}\".",
                            f.name, f.typeCondition),
                {f.typeConditionLoc});
    auto [it, fresh] = fragNames_.emplace(f.name, &f);
    if (!fresh)
      c_.Report(fmt::format("There can be only one fragment named \"{}\".", f.name),
                {it->second->nameLoc, f.nameLoc});
    CheckCycles(f);
    UniqueDirectives(f.directives);
    if (!t) KnownType(f.typeCondition, f.typeConditionLoc);
    Directives(f.directives, "FRAGMENT_DEFINITION");
    // A fragment on an unknown or non-composite type is still walked, but without a parent type,
    // so its top fields are not reported as missing.
    VisitSelectionSet(f.selectionSet, t && t->IsComposite() ? t : nullptr);
  }

  // A subscription may have one top-level field, counted after fragments are merged in. Groups are
  // counted, not nodes: { events events } makes one group and passes, { a: events b: events }
  // makes two, and the error points at b because the locations start from the second group.
  void CheckSingleField(const ast::OperationDefinition& op, const Type* root) {
    FieldGroups fields;
    std::unordered_set<std::string_view> visited;
    static const Json kNoVars = Json::object();
    CollectFields(s_, c_.fragments, kNoVars, root, op.selectionSet, fields, visited,
                  c_.maxFragmentDepth);
    std::string who =
        op.name.empty() ? "Anonymous Subscription" : fmt::format("Subscription \"{}\"", op.name);
    if (fields.size() > 1) {
      std::vector<ast::Location> locs;
      for (size_t i = 1; i < fields.size(); ++i)
        for (const auto* n : fields[i].second) locs.push_back(n->loc);
      c_.Report(who + " must select only one top level field.", locs);
    }
    for (const auto& [key, nodes] : fields) {
      // rfind with position 0 can match only at the start, so this is a prefix test. It runs for
      // each group, also when the error above was already reported.
      if (nodes[0]->name.rfind("__", 0) == 0) {
        std::vector<ast::Location> locs;
        for (const auto* n : nodes) locs.push_back(n->loc);
        c_.Report(who + " must not select an introspection top level field.", locs);
      }
    }
  }

  // A name is known when either the schema or the document defines it, and suggestions are drawn
  // from both.
  void KnownType(const std::string& name, ast::Location loc) {
    if (s_.GetType(name) || std::find(docTypes_.begin(), docTypes_.end(), name) != docTypes_.end())
      return;
    std::vector<std::string> names;
    for (const Type* t : s_.Types()) names.push_back(t->name);
    names.insert(names.end(), docTypes_.begin(), docTypes_.end());
    c_.Report(fmt::format("Unknown type \"{}\".", name) + DidYouMean(SuggestionList(name, names)),
              {loc});
  }

  // Strips list and non-null wrappers, so for [Foo!]! the error names Foo and points at it, not at
  // the opening bracket.
  void KnownTypeNode(const ast::TypeNode& type) {
    const ast::TypeNode* named = &type;
    while (named->kind != ast::TypeNode::Kind::Named) named = named->of.get();
    KnownType(named->name, named->loc);
  }

  // Type-system definitions are not executable, but their types, directives and values are
  // checked like the rest of the document (variables in them belong to no operation).
  void VisitTypeSystem(const ast::Document::Def& d) {
    // VisitValue writes through usages_, so it needs a target even here. The list is local, which
    // is why the pointer is cleared at the end and does not dangle.
    std::vector<VarUsage> ignored;
    usages_ = &ignored;
    const auto& doc = c_.doc;
    if (d.kind == ast::Document::DefKind::Schema) {
      const auto& sd = doc.schemas[d.index];
      // The map is a member, shared by the schema definitions of the document, so a non-repeatable
      // directive on two of them is reported as used twice.
      UniqueDirectives(sd.directives, schemaDirectives_);
      Directives(sd.directives, "SCHEMA");
      // Names and locations lie in parallel vectors, here and for interfaces and union members
      // below, and must have the same length.
      for (size_t i = 0; i < sd.operationTypes.size(); ++i)
        KnownType(sd.operationTypes[i].second, sd.operationTypeLocs[i]);
    } else if (d.kind == ast::Document::DefKind::Directive) {
      for (const auto& a : doc.directives[d.index].arguments)
        InputValueDefinition(a, "ARGUMENT_DEFINITION");
    } else {
      const auto& t = doc.types[d.index];
      using K = ast::TypeDefinition::Kind;
      // Indexed by the numeric value of the kind, so the order must follow the enum; a kind
      // inserted there needs its entry at the same position here.
      static const char* const kLocations[] = {"SCALAR", "OBJECT", "INTERFACE",
                                               "UNION",  "ENUM",   "INPUT_OBJECT"};
      UniqueDirectives(t.directives, typeDirectives_[t.name]);  // shared with the type's extensions
      for (size_t i = 0; i < t.interfaces.size(); ++i)
        KnownType(t.interfaces[i], t.interfaceLocs[i]);
      Directives(t.directives, kLocations[static_cast<int>(t.kind)]);
      for (const auto& f : t.fields) {
        UniqueDirectives(f.directives);
        for (const auto& a : f.arguments) InputValueDefinition(a, "ARGUMENT_DEFINITION");
        KnownTypeNode(*f.type);
        Directives(f.directives, "FIELD_DEFINITION");
      }
      for (const auto& f : t.inputFields) InputValueDefinition(f, "INPUT_FIELD_DEFINITION");
      for (const auto& v : t.values) {
        UniqueDirectives(v.directives);
        Directives(v.directives, "ENUM_VALUE");
      }
      if (t.kind == K::Union)
        for (size_t i = 0; i < t.unionMembers.size(); ++i)
          KnownType(t.unionMembers[i], t.unionMemberLocs[i]);
    }
    usages_ = nullptr;
  }

  // The default is walked without an expected type, so its value is not compared with the declared
  // one; what remains is finding input fields given twice.
  void InputValueDefinition(const ast::InputValueDefinition& iv, const char* location) {
    UniqueDirectives(iv.directives);
    KnownTypeNode(*iv.type);
    if (iv.defaultValue) VisitValue(*iv.defaultValue, nullptr, false, true);
    Directives(iv.directives, location);
  }

  // Depth-first search for spreads that lead back into the current path. For A spreading B and B
  // spreading A, the path holds B then A when A is found again at index 0, and the message reads:
  // Cannot spread fragment "A" within itself via "B". A fragment that spreads itself has no via
  // part.
  void CheckCycles(const ast::FragmentDefinition& f) {
    // A name is explored once, so a cycle is not reported again from each fragment in it.
    if (!cycleVisited_.insert(f.name).second) return;
    auto spreads = FragmentSpreads(f.selectionSet);
    if (spreads.empty()) return;
    // The position in spreadPath_ where the spreads of this fragment begin. When a deeper spread
    // names the fragment again, the cycle is the path from this index on.
    spreadIndex_[f.name] = spreadPath_.size();
    for (const auto* spread : spreads) {
      auto it = spreadIndex_.find(spread->name);
      // Pushed before the test so that the spread that closes the cycle is among the locations. It
      // is left out of the via list, since the message already names it.
      spreadPath_.push_back(spread);
      if (it == spreadIndex_.end()) {
        if (const auto* target = c_.Fragment(spread->name)) CheckCycles(*target);
      } else {
        std::vector<ast::Location> locs;
        std::string via;
        for (size_t i = it->second; i < spreadPath_.size(); ++i) {
          locs.push_back(spreadPath_[i]->loc);
          if (i + 1 < spreadPath_.size())
            via += (via.empty() ? "" : ", ") + ("\"" + spreadPath_[i]->name + "\"");
        }
        c_.Report(fmt::format("Cannot spread fragment \"{}\" within itself{}", spread->name,
                              via.empty() ? std::string(".") : " via " + via + "."),
                  locs);
      }
      spreadPath_.pop_back();
    }
    // The fragment is off the path now; if its entry stayed, a second, harmless route to it would
    // look like a cycle.
    spreadIndex_.erase(f.name);
  }

  // Checks the set as a whole for overlapping fields before its members are visited, so conflicts
  // come ahead of the errors inside the fields.
  void VisitSelectionSet(const ast::SelectionSet& set, const Type* parent) {
    overlap_.Check(parent, set);
    for (const auto& sel : set.selections) {
      switch (sel.kind) {
        case ast::Selection::Kind::Field:
          VisitField(sel, parent);
          break;
        case ast::Selection::Kind::FragmentSpread:
          VisitSpread(sel, parent);
          break;
        case ast::Selection::Kind::InlineFragment:
          VisitInline(sel, parent);
          break;
      }
    }
  }

  // Visits a field of the given parent type. def is null when the field is unknown; arguments and
  // directives are walked all the same, so that variables used in them do not appear unused.
  void VisitField(const ast::Selection& f, const Type* parent) {
    const FieldDef* def = s_.FieldOf(parent, f.name);
    const Type* type = def ? def->type : nullptr;
    if (type) {
      const Type* named = type->Named();
      // Named() looks through wrappers, so [String!]! counts as a leaf and must have no selection,
      // while a list of objects needs one.
      if (named->IsLeaf() && !f.selectionSet.empty()) {
        c_.Report(fmt::format(
                      "Field \"{}\" must not have a selection since type \"{}\" has no subfields.",
                      f.name, type->ToString()),
                  {f.selectionSet.loc});
      } else if (!named->IsLeaf() && f.selectionSet.empty()) {
        c_.Report(fmt::format("Field \"{}\" of type \"{}\" must have a selection of subfields. Did "
                              "you mean \"{} {{ ... }}\"?",
                              f.name, type->ToString(), f.name),
                  {f.loc});
      }
    }
    // Without a parent the field cannot be judged, so nothing is reported; the cause lies further
    // up.
    if (!def && parent) FieldNotFound(f, parent);
    UniqueDirectives(f.directives);
    UniqueArguments(f.arguments);
    for (const auto& a : f.arguments) {
      const InputValue* argDef = def ? def->FindArg(a.name) : nullptr;
      if (!argDef && def && parent) {
        std::vector<std::string> names;
        for (const auto& x : def->args) names.push_back(x.name);
        c_.Report(fmt::format("Unknown argument \"{}\" on field \"{}.{}\".", a.name, parent->name,
                              def->name) +
                      DidYouMean(SuggestionList(a.name, names)),
                  {a.loc});
      }
      VisitValue(a.value, argDef ? argDef->type : nullptr, argDef && argDef->defaultValue, true);
    }
    Directives(f.directives, "FIELD");
    if (!f.selectionSet.empty()) {
      const Type* named = type ? type->Named() : nullptr;
      // Below an unknown field the parent becomes null, so an error for the outer name is not
      // followed by one for each inner field.
      VisitSelectionSet(f.selectionSet, named && named->IsComposite() ? named : nullptr);
    }
    if (def) {
      for (const auto& argDef : def->args) {
        // An argument is required when its type is non-null and it has no default. Being named is
        // enough here; a null value is reported by VisitValue.
        if (!argDef.type->IsNonNull() || argDef.defaultValue) continue;
        bool given = false;
        for (const auto& a : f.arguments) given = given || a.name == argDef.name;
        if (!given)
          c_.Report(fmt::format("Field \"{}\" argument \"{}\" of type \"{}\" is required, but it "
                                "was not provided.",
                                def->name, argDef.name, argDef.type->ToString()),
                    {f.loc});
      }
    }
  }

  // Reports an unknown field with a hint. For an abstract parent it first names types that do have
  // the field; if there are none, it offers similarly spelt fields. A union has no fields of its
  // own, so it gets just the first kind of hint.
  void FieldNotFound(const ast::Selection& f, const Type* parent) {
    std::vector<std::string> suggestion;
    std::string msg;
    if (parent->IsAbstract()) {
      std::vector<const Type*> types;
      std::unordered_map<const Type*, int> usage;
      for (const Type* p : parent->possibleTypes) {
        if (!p->FindField(f.name)) continue;
        // The count() test must precede the operator[] below it, which inserts the key; otherwise
        // the type would never enter the list.
        if (!usage.count(p)) types.push_back(p);
        usage[p] = 1;
        for (const Type* i : p->interfaces) {
          if (!i->FindField(f.name)) continue;
          if (!usage.count(i)) types.push_back(i);
          // An interface gains one for each possible type that implements it and has the field. If
          // User and Post both have name through Named, the counts are Named 2, User 1, Post 1,
          // and Named is suggested first.
          usage[i] += 1;
        }
      }
      std::stable_sort(types.begin(), types.end(), [&](const Type* a, const Type* b) {
        if (usage[a] != usage[b]) return usage[a] > usage[b];
        // On equal counts an interface goes before its own subtypes, and otherwise the name
        // decides, so the order does not depend on the map.
        if (a->kind == TypeKind::Interface && s_.IsSubType(a, b)) return true;
        if (b->kind == TypeKind::Interface && s_.IsSubType(b, a)) return false;
        return a->name < b->name;
      });
      for (const Type* t : types) suggestion.push_back(t->name);
      msg = DidYouMean(suggestion, "to use an inline fragment on");
    }
    if (msg.empty() && (parent->kind == TypeKind::Object || parent->kind == TypeKind::Interface)) {
      std::vector<std::string> names;
      for (const auto& fd : parent->fields) names.push_back(fd.name);
      msg = DidYouMean(SuggestionList(f.name, names));
    }
    c_.Report(fmt::format("Cannot query field \"{}\" on type \"{}\".", f.name, parent->name) + msg,
              {f.loc});
  }

  // Does not enter the fragment: Run visits each fragment at its definition, so its errors appear
  // once however often it is spread.
  void VisitSpread(const ast::Selection& s, const Type* parent) {
    const ast::FragmentDefinition* frag = c_.Fragment(s.name);
    if (!frag) c_.Report(fmt::format("Unknown fragment \"{}\".", s.name), {s.nameLoc});
    if (frag && parent) {
      const Type* ft = s_.GetType(frag->typeCondition);
      // Unknown and non-composite conditions are skipped, as VisitFragment reports them at the
      // definition. The error here is for types that share no possible object.
      if (ft && ft->IsComposite() && !s_.TypesOverlap(ft, parent))
        c_.Report(fmt::format("Fragment \"{}\" cannot be spread here as objects of type \"{}\" can "
                              "never be of type \"{}\".",
                              s.name, parent->name, ft->name),
                  {s.loc});
    }
    UniqueDirectives(s.directives);
    Directives(s.directives, "FRAGMENT_SPREAD");
  }

  void VisitInline(const ast::Selection& s, const Type* parent) {
    // Without a type condition the fragment keeps the type of its surroundings, and its fields are
    // looked up there.
    const Type* t = parent;
    if (!s.typeCondition.empty()) {
      t = s_.GetType(s.typeCondition);
      if (t && !t->IsComposite())
        c_.Report(
            fmt::format("Fragment cannot condition on non composite type \"{}\".", s.typeCondition),
            {s.typeConditionLoc});
    }
    if (t && t->IsComposite() && parent && !s_.TypesOverlap(t, parent))
      c_.Report(fmt::format("Fragment cannot be spread here as objects of type \"{}\" can never be "
                            "of type \"{}\".",
                            parent->name, t->name),
                {s.loc});
    UniqueDirectives(s.directives);
    if (!t) KnownType(s.typeCondition, s.typeConditionLoc);
    Directives(s.directives, "INLINE_FRAGMENT");
    VisitSelectionSet(s.selectionSet, t && t->IsComposite() ? t : nullptr);
  }

  // One error per repeated name, with all its locations: x given three times yields one error with
  // three places. Names are reported in order of first use.
  void UniqueArguments(const std::vector<ast::Argument>& args) {
    if (args.size() < 2) return;
    std::vector<std::string_view> order;
    std::unordered_map<std::string_view, std::vector<ast::Location>> seen;
    for (const auto& a : args) {
      auto& l = seen[a.name];
      if (l.empty()) order.push_back(a.name);
      l.push_back(a.loc);
    }
    for (auto n : order)
      if (seen[n].size() > 1)
        c_.Report(fmt::format("There can be only one argument named \"{}\".", n), seen[n]);
  }

  // A directive as the document sees it: one it defines wins over the schema's, except
  // that argument values are checked against the schema's definition.
  struct DirectiveView {
    const DirectiveDef* schemaDef = nullptr;
    const ast::DirectiveDefinition* docDef = nullptr;
    bool Known() const { return schemaDef || docDef; }
    // Requires Known(): with neither pointer set, schemaDef would be dereferenced as null. The
    // same holds for the other accessors below, and the callers test it first.
    bool Repeatable() const { return docDef ? docDef->repeatable : schemaDef->repeatable; }
    bool AllowsLocation(std::string_view loc) const {
      if (!docDef) return schemaDef->AllowsLocation(loc);
      return std::find(docDef->locations.begin(), docDef->locations.end(), loc) !=
             docDef->locations.end();
    }
    std::vector<std::string> ArgNames() const {
      std::vector<std::string> names;
      if (docDef)
        for (const auto& a : docDef->arguments) names.push_back(a.name);
      else
        for (const auto& a : schemaDef->args) names.push_back(a.name);
      return names;
    }
    // Required arguments: name and type as printed.
    std::vector<std::pair<std::string, std::string>> Required() const {
      std::vector<std::pair<std::string, std::string>> out;
      if (docDef) {
        for (const auto& a : docDef->arguments)
          if (a.type->kind == ast::TypeNode::Kind::NonNull && !a.defaultValue)
            out.emplace_back(a.name, ast::Print(*a.type));
      } else {
        for (const auto& a : schemaDef->args)
          if (a.type->IsNonNull() && !a.defaultValue) out.emplace_back(a.name, a.type->ToString());
      }
      return out;
    }
  };
  DirectiveView ViewOf(const std::string& name) const {
    DirectiveView v{s_.GetDirective(name), nullptr};
    if (auto it = docDirectives_.find(name); it != docDirectives_.end()) v.docDef = it->second;
    return v;
  }

  // Non-repeatable directives used twice on one node (checked on entering the node).
  void UniqueDirectives(const std::vector<ast::Directive>& ds,
                        std::unordered_map<std::string, ast::Location>& seen) {
    for (const auto& d : ds) {
      DirectiveView v = ViewOf(d.name);
      // Unknown directives are left to Directives, which reports them by name.
      if (!v.Known() || v.Repeatable()) continue;
      // The first use stays in the map, so three uses give two errors, each pairing the first with
      // a later one. A caller can pass the same map again to extend the check over several nodes.
      auto [it, fresh] = seen.emplace(d.name, d.loc);
      if (!fresh)
        c_.Report(
            fmt::format("The directive \"@{}\" can only be used once at this location.", d.name),
            {it->second, d.loc});
    }
  }
  void UniqueDirectives(const std::vector<ast::Directive>& ds) {
    // Fewer than two cannot repeat on one node. The overload with a map has no such shortcut,
    // since an earlier call may have filled it.
    if (ds.size() < 2) return;
    std::unordered_map<std::string, ast::Location> seen;
    UniqueDirectives(ds, seen);
  }

  // Checks each directive on a node for name, place and arguments. An unknown one gets a single
  // error about its name, but its argument values are still visited for the variables in them. One
  // known just from the document has no schema types, so its values are visited untyped.
  void Directives(const std::vector<ast::Directive>& ds, const char* location) {
    for (const auto& d : ds) {
      DirectiveView view = ViewOf(d.name);
      if (!view.Known())
        c_.Report(fmt::format("Unknown directive \"@{}\".", d.name), {d.loc});
      else if (!view.AllowsLocation(location))
        c_.Report(fmt::format("Directive \"@{}\" may not be used on {}.", d.name, location),
                  {d.loc});
      if (view.Known() && !d.arguments.empty()) {
        std::vector<std::string> names = view.ArgNames();
        for (const auto& a : d.arguments)
          if (std::find(names.begin(), names.end(), a.name) == names.end())
            c_.Report(fmt::format("Unknown argument \"{}\" on directive \"@{}\".", a.name, d.name) +
                          DidYouMean(SuggestionList(a.name, names)),
                      {a.loc});
      }
      UniqueArguments(d.arguments);
      for (const auto& a : d.arguments) {
        const InputValue* argDef = view.schemaDef ? view.schemaDef->FindArg(a.name) : nullptr;
        VisitValue(a.value, argDef ? argDef->type : nullptr, argDef && argDef->defaultValue, true);
      }
      if (view.Known()) {
        for (const auto& [name, type] : view.Required()) {
          bool given = false;
          for (const auto& a : d.arguments) given = given || a.name == name;
          if (!given)
            c_.Report(fmt::format("Directive \"@{}\" argument \"{}\" of type \"{}\" is required, "
                                  "but it was not provided.",
                                  d.name, name, type),
                      {d.loc});
        }
      }
    }
  }

  // Reports only if the literal really does not fit. The comparison uses the innermost named type,
  // so a plain 5 is accepted for [Int!]! just as for Int. When that type is an input object or
  // otherwise no leaf, a literal that gets here is wrong in any case.
  void InvalidValue(const ast::Value& v, const Type* locationType) {
    if (!locationType) return;
    const Type* named = locationType->Named();
    if (!named->IsLeaf()) {
      c_.Report(fmt::format("Expected value of type \"{}\", found {}.", locationType->ToString(),
                            ast::Print(v)),
                {v.loc});
      return;
    }
    try {
      // Called for its exceptions; the parsed value is dropped. The text of a ScalarError is
      // reported as it stands, while that of another exception is put behind the expected type and
      // the literal.
      ParseLeafLiteral(named, v, nullptr);
    } catch (const ScalarError& e) {
      c_.Report(e.what(), {v.loc});
    } catch (const std::exception& e) {
      c_.Report(fmt::format("Expected value of type \"{}\", found {}; {}", locationType->ToString(),
                            ast::Print(v), e.what()),
                {v.loc});
    }
  }

  // type: the input type expected here (nullptr when unknown); check: values-of-correct-type
  // still applies (it stops below the first invalid value, other checks go on).
  void VisitValue(const ast::Value& v, const Type* type, bool hasDefault, bool check) {
    using K = ast::Value::Kind;
    switch (v.kind) {
      case K::Variable:
        usages_->push_back({&v, type, hasDefault});
        return;
      case K::List: {
        // A list literal is not null, so an outer non-null wrapper has no bearing and is removed
        // before the list test.
        const Type* nullable = type && type->IsNonNull() ? type->ofType : type;
        if (check && nullable && !nullable->IsList()) {
          InvalidValue(v, nullable);
          check = false;
        }
        // For a type that is no list the items inherit the type itself, so a variable in [$a] at
        // an Int position is still recorded as expecting Int.
        const Type* item = nullable && nullable->IsList() ? nullable->ofType : nullable;
        for (const auto& i : v.list) VisitValue(i, item, false, check);
        return;
      }
      case K::Object: {
        const Type* named = type ? type->Named() : nullptr;
        bool isInput = named && named->kind == TypeKind::InputObject;
        // InvalidValue may accept the object, for instance when a scalar takes such literals. The
        // check ends either way, because the fields inside have no declared types.
        if (check && type && !isInput) {
          InvalidValue(v, type);
          check = false;
        }
        // Missing required fields are reported at the object, before the errors of the fields that
        // are given.
        if (check && isInput) {
          for (const auto& fd : named->inputFields) {
            if (!fd.type->IsNonNull() || fd.defaultValue) continue;
            bool given = false;
            for (const auto& of : v.fields) given = given || of.name == fd.name;
            if (!given)
              c_.Report(fmt::format("Field \"{}.{}\" of required type \"{}\" was not provided.",
                                    named->name, fd.name, fd.type->ToString()),
                        {v.loc});
          }
        }
        // Per field: its own errors, then those inside its value (document order).
        std::unordered_map<std::string_view, ast::Location> seen;
        for (const auto& of : v.fields) {
          const InputValue* fd = isInput ? named->FindInputField(of.name) : nullptr;
          if (check && !fd && isInput) {
            std::vector<std::string> names;
            for (const auto& x : named->inputFields) names.push_back(x.name);
            c_.Report(
                fmt::format("Field \"{}\" is not defined by type \"{}\".", of.name, named->name) +
                    DidYouMean(SuggestionList(of.name, names)),
                {of.loc});
          }
          auto [it, fresh] = seen.emplace(of.name, of.loc);
          // Duplicates are reported even when check is false, since this rule needs no type.
          if (!fresh)
            c_.Report(fmt::format("There can be only one input field named \"{}\".", of.name),
                      {it->second, of.loc});
          VisitValue(of.value, fd ? fd->type : nullptr, fd && fd->defaultValue, check);
        }
        return;
      }
      case K::Null:
        // null fits a nullable type, so it is refused for Int! and accepted for Int.
        if (check && type && type->IsNonNull())
          c_.Report(fmt::format("Expected value of type \"{}\", found null.", type->ToString()),
                    {v.loc});
        return;
      default:
        if (check) InvalidValue(v, type);
    }
  }

  // Judges the variables of one operation, including their uses in fragments it reaches. The uses
  // must be complete, so Run calls this after visiting every definition. A fragment shared by two
  // operations is checked against each, and may be right in one and wrong in the other.
  void CheckVariables(const ast::OperationDefinition& op) {
    std::vector<VarUsage> all = opUsages_[&op];
    for (const auto* f : ReferencedFragments(op.selectionSet)) {
      const auto& u = fragUsages_[f->name];
      all.insert(all.end(), u.begin(), u.end());
    }
    std::unordered_map<std::string_view, const ast::VariableDefinition*> defs;
    for (const auto& v : op.variables) defs[v.name] = &v;  // the last definition wins
    for (const auto& u : all) {
      if (!defs.count(u.node->text))
        c_.Report(op.name.empty()
                      ? fmt::format("Variable \"${}\" is not defined.", u.node->text)
                      : fmt::format("Variable \"${}\" is not defined by operation \"{}\".",
                                    u.node->text, op.name),
                  {u.node->loc, op.loc});
    }
    for (const auto& v : op.variables) {
      bool used = false;
      for (const auto& u : all) used = used || u.node->text == v.name;
      if (!used)
        c_.Report(op.name.empty()
                      ? fmt::format("Variable \"${}\" is never used.", v.name)
                      : fmt::format("Variable \"${}\" is never used in operation \"{}\".", v.name,
                                    op.name),
                  {v.loc});
    }
    for (const auto& u : all) {
      auto it = defs.find(u.node->text);
      // Undefined variables were reported above, and without both types there is nothing to
      // compare.
      if (it == defs.end() || !u.type) continue;
      const ast::VariableDefinition* d = it->second;
      const Type* varType = TypeFromAST(s_, *d->type);
      if (!varType) continue;
      bool ok;
      // A nullable variable may fill a non-null place if a default keeps null out. With $n: Int =
      // 5 at Int! the default counts and Int is compared with Int; with $n: Int = null it does
      // not, so the place needs a default of its own.
      if (u.type->IsNonNull() && !varType->IsNonNull()) {
        bool nonNullDefault = d->defaultValue && d->defaultValue->kind != ast::Value::Kind::Null;
        ok = (nonNullDefault || u.locationHasDefault) &&
             IsTypeSubTypeOf(s_, varType, u.type->ofType);
      } else {
        ok = IsTypeSubTypeOf(s_, varType, u.type);
      }
      if (!ok)
        c_.Report(
            fmt::format("Variable \"${}\" of type \"{}\" used in position expecting type \"{}\".",
                        d->name, varType->ToString(), u.type->ToString()),
            {d->loc, u.node->loc});
    }
  }

  Context& c_;
  const Schema& s_;
  OverlapChecker overlap_;
  // The list that VisitValue adds to. It must point to a live vector whenever values are walked;
  // each visit of a definition sets it first.
  std::vector<VarUsage>* usages_ = nullptr;
  std::unordered_map<const ast::OperationDefinition*, std::vector<VarUsage>> opUsages_;
  std::unordered_map<std::string_view, std::vector<VarUsage>> fragUsages_;
  std::unordered_map<std::string_view, const ast::FragmentDefinition*> fragNames_;
  std::vector<std::string> docTypes_;
  std::unordered_map<std::string_view, const ast::DirectiveDefinition*> docDirectives_;
  std::unordered_map<std::string, ast::Location> schemaDirectives_;
  std::unordered_map<std::string, std::unordered_map<std::string, ast::Location>> typeDirectives_;
  std::unordered_set<std::string_view> cycleVisited_;
  std::unordered_map<std::string_view, size_t> spreadIndex_;
  std::vector<const ast::Selection*> spreadPath_;
};

}  // namespace
}  // namespace validation

namespace validation {
namespace {

// The longest chain of spreads below each fragment (a spread back into the walk's own path,
// a cycle, counts nothing), found without recursion; notes whether there is a cycle and
// answers the spread at depth maxDepth + 1 of the first fragment whose chain is longer, if
// any. Every recursive walk of the other rules follows spreads no deeper than these chains.
const ast::Selection* SpreadTooDeep(Context& c, size_t maxDepth) {
  std::unordered_map<std::string_view, size_t> height;  // 0 while on the walk's path
  // A fragment on the path, its spreads and the index of the next one to follow. height starts at
  // 1 for the fragment itself and grows as children finish: for A to B to C, C gets 1, B 2 and A
  // 3.
  struct Frame {
    const ast::FragmentDefinition* f;
    std::vector<const ast::Selection*> spreads;
    size_t next = 0;
    size_t height = 1;
  };
  std::vector<Frame> stack;
  for (const auto& def : c.doc.fragments) {
    const ast::FragmentDefinition* root = c.Fragment(def.name);
    // Fragments already measured below an earlier one are skipped, so the work grows with the
    // number of spreads and not with the number of paths.
    if (!height.emplace(root->name, 0).second) continue;
    stack.push_back({root, FragmentSpreads(root->selectionSet)});
    while (!stack.empty()) {
      // This reference is invalid once push_back reallocates the stack, so after a push the loop
      // goes straight on and fetches the top anew.
      Frame& top = stack.back();
      if (top.next < top.spreads.size()) {
        const ast::FragmentDefinition* f = c.Fragment(top.spreads[top.next++]->name);
        if (!f) continue;
        // The new entry holds 0, which marks the fragment as on the path. Finding 0 later means a
        // cycle; a finished fragment has at least 1 and lends its height plus one.
        auto [it, fresh] = height.emplace(f->name, 0);
        if (fresh)
          stack.push_back({f, FragmentSpreads(f->selectionSet)});
        else if (it->second == 0)
          c.fragmentCycle = true;
        else
          top.height = std::max(top.height, it->second + 1);
        continue;
      }
      // Copied out because pop_back destroys the frame.
      const size_t h = top.height;
      height[top.f->name] = h;
      stack.pop_back();
      if (!stack.empty()) stack.back().height = std::max(stack.back().height, h + 1);
    }
  }
  for (const auto& def : c.doc.fragments) {
    const ast::FragmentDefinition* f = c.Fragment(def.name);
    size_t h = height[f->name];
    if (h <= maxDepth) continue;
    // Down the longest chain: a child one shorter is always there.
    const ast::Selection* at = nullptr;
    // For a chain A, B, C, D with a limit of 2, A has height 4. The first step finds B with height
    // 3, the second C with height 2, and the spread of C, at depth 3, is returned.
    for (size_t depth = 1; depth <= maxDepth && f; ++depth) {
      const ast::FragmentDefinition* next = nullptr;
      for (const auto* spread : FragmentSpreads(f->selectionSet)) {
        const ast::FragmentDefinition* g = c.Fragment(spread->name);
        if (g && height[g->name] == h - 1) {
          at = spread;
          next = g;
          break;
        }
      }
      f = next;
      --h;
    }
    return at;
  }
  return nullptr;
}

}  // namespace
}  // namespace validation

// Takes just the error limit; the other options keep their defaults, including the bound on
// fragment depth.
std::vector<Error> Validate(const Schema& schema, const ast::Document& document, size_t maxErrors) {
  ValidationOptions options;
  options.maxErrors = maxErrors;
  return Validate(schema, document, options);
}

std::vector<Error> Validate(const Schema& schema, const ast::Document& document,
                            const ValidationOptions& options) {
  validation::Context ctx{schema, document,          FragmentsOf(document),
                          {},     options.maxErrors, options.maxFragmentDepth,
                          false};
  // A document refused here gets this single error, with none from the other rules.
  if (const ast::Selection* spread = validation::SpreadTooDeep(ctx, options.maxFragmentDepth)) {
    // Refused before any rule follows the spreads.
    return {FragmentTooDeep(*spread, options.maxFragmentDepth)};
  }
  try {
    validation::Walker(ctx).Run();
  } catch (const validation::TooManyErrors&) {
  }
  // The move is written out because errors is a member of ctx; returning it plainly would copy the
  // vector.
  return std::move(ctx.errors);
}

}  // namespace graphql
