/*
 * Checks a built schema against the type-system rules and appends an Error for each violation to
 * the caller's list. One pass covers the root types, then the directive definitions, then the
 * named types in listing order, with the checks chosen by kind. A violation doesn't end the pass,
 * so one run can report many problems, in a stable order. Types are compared by address, which
 * works because the schema interns its List and NonNull wrappers.
 */
#include "graphql/schema_validate.h"

#include <fmt/format.h>

#include <functional>
#include <unordered_set>

namespace graphql {
namespace {

class Validator {
 public:
  Validator(const Schema& s, std::vector<Error>& e) : s_(s), errors_(e) {}

  void Run() {
    // A missing query root doesn't stop the run; CheckRoot accepts null, so the remaining checks
    // still report their own problems.
    if (!s_.QueryType()) Fail({}, "Query root type must be provided.");
    CheckRoot(s_.QueryType(), "Query");
    CheckRoot(s_.MutationType(), "Mutation");
    CheckRoot(s_.SubscriptionType(), "Subscription");
    for (const DirectiveDef* d : s_.Directives()) {
      if (d->builtin) continue;
      CheckName(d->name, {});
      if (d->locations.empty())
        Fail({}, fmt::format("Directive @{} must include 1 or more locations.", d->name));
      std::unordered_set<std::string> seen;
      for (const auto& a : d->args) {
        CheckName(a.name, a.loc);
        if (!a.type->IsInputType())
          Fail(a.loc, fmt::format("The type of @{}({}:) must be Input Type but got: {}.", d->name,
                                  a.name, a.type->ToString()));
        // Non-null without a default means callers must supply the argument, so they could not
        // stop using it. For example, x: Int! @deprecated is refused, but x: Int! = 1 @deprecated
        // passes.
        if (a.type->IsNonNull() && !a.defaultValue && a.deprecationReason)
          Fail(a.loc,
               fmt::format("Required argument @{}({}:) cannot be deprecated.", d->name, a.name));
      }
    }
    for (const Type* t : s_.Types()) {
      // Introspection types have names that start with "__", which CheckName would reject, so
      // built-ins must be skipped before it.
      if (t->builtin) continue;
      CheckName(t->name, t->loc);
      switch (t->kind) {
        case TypeKind::Object:
        case TypeKind::Interface:
          CheckFields(t);
          CheckInterfaces(t);
          break;
        case TypeKind::Union:
          CheckUnion(t);
          break;
        case TypeKind::Enum:
          CheckEnum(t);
          break;
        case TypeKind::InputObject:
          CheckInputObject(t);
          CheckInputCycles(t);
          break;
        default:
          break;
      }
    }
  }

 private:
  void Fail(ast::Location loc, std::string msg) {
    Error e;
    e.message = std::move(msg);
    if (loc.line) e.locations.push_back(loc);
    errors_.push_back(std::move(e));
  }

  void CheckRoot(const Type* t, const char* what) {
    if (t && t->kind != TypeKind::Object)
      Fail(t->loc, fmt::format("{} root type must be Object type{}, it cannot be {}.", what,
                               std::string_view(what) == "Query" ? "" : " if provided", t->name));
  }

  void CheckName(const std::string& name, ast::Location loc) {
    // Searching backwards from position 0 can only match at the start, so "__a" is refused while
    // "a__b" passes.
    if (name.rfind("__", 0) == 0)
      Fail(
          loc,
          fmt::format(
              "Name \"{}\" must not begin with \"__\", which is reserved by GraphQL introspection.",
              name));
  }

  void CheckFields(const Type* t) {
    if (t->fields.empty())
      Fail(t->loc, fmt::format("Type {} must define one or more fields.", t->name));
    for (const auto& f : t->fields) {
      CheckName(f.name, f.loc);
      if (!f.type->IsOutputType())
        Fail(f.loc, fmt::format("The type of {}.{} must be Output Type but got: {}.", t->name,
                                f.name, f.type->ToString()));
      for (const auto& a : f.args) {
        CheckName(a.name, a.loc);
        if (!a.type->IsInputType())
          Fail(a.loc, fmt::format("The type of {}.{}({}:) must be Input Type but got: {}.", t->name,
                                  f.name, a.name, a.type->ToString()));
        if (a.type->IsNonNull() && !a.defaultValue && a.deprecationReason)
          Fail(a.loc, fmt::format("Required argument {}.{}({}:) cannot be deprecated.", t->name,
                                  f.name, a.name));
      }
    }
  }

  // Tells whether a field of type maybeSub may stand in for one of type super, peeling one wrapper
  // per call. For [Int!]! against [Int], the outer non-null is dropped, both lists are opened,
  // then Int! loses its non-null and equals Int, giving true. The reverse fails at once because
  // super is non-null and maybeSub is not.
  bool IsTypeSubTypeOf(const Type* maybeSub, const Type* super) {
    if (maybeSub == super) return true;
    if (super->IsNonNull())
      return maybeSub->IsNonNull() && IsTypeSubTypeOf(maybeSub->ofType, super->ofType);
    // Here super is nullable, so a stricter non-null type is acceptable and only what it wraps
    // still matters.
    if (maybeSub->IsNonNull()) return IsTypeSubTypeOf(maybeSub->ofType, super);
    if (super->IsList())
      return maybeSub->IsList() && IsTypeSubTypeOf(maybeSub->ofType, super->ofType);
    if (maybeSub->IsList()) return false;
    return super->IsAbstract() &&
           (maybeSub->kind == TypeKind::Interface || maybeSub->kind == TypeKind::Object) &&
           s_.IsSubType(super, maybeSub);
  }

  void CheckInterfaces(const Type* t) {
    std::unordered_set<const Type*> seen;
    for (const Type* i : t->interfaces) {
      if (i->kind != TypeKind::Interface) {
        Fail(t->loc,
             fmt::format("Type {} must only implement Interface types, it cannot implement {}.",
                         t->name, i->name));
        // Skips the field comparison, which would only add follow-on errors for an entry that is
        // already refused. The self and duplicate cases below do the same.
        continue;
      }
      if (i == t) {
        Fail(t->loc,
             fmt::format(
                 "Type {} cannot implement itself because it would create a circular reference.",
                 t->name));
        continue;
      }
      if (!seen.insert(i).second) {
        Fail(t->loc, fmt::format("Type {} can only implement {} once.", t->name, i->name));
        continue;
      }
      // Inherited interfaces must be listed directly on the type. If A implements B and B
      // implements A, checking A finds A itself among B's interfaces but not among its own, which
      // selects the circular-reference message.
      for (const Type* transitive : i->interfaces) {
        bool has = false;
        for (const Type* x : t->interfaces) has = has || x == transitive;
        if (!has)
          Fail(
              t->loc,
              transitive == t
                  ? fmt::format(
                        "Type {} cannot implement {} because it would create a circular reference.",
                        t->name, i->name)
                  : fmt::format("Type {} must implement {} because it is implemented by {}.",
                                t->name, transitive->name, i->name));
      }
      for (const auto& ifield : i->fields) {
        const FieldDef* f = t->FindField(ifield.name);
        if (!f) {
          Fail(t->loc, fmt::format("Interface field {}.{} expected but {} does not provide it.",
                                   i->name, ifield.name, t->name));
          continue;
        }
        // Result types may be narrower than the interface's: ID! satisfies ID, but String does not
        // satisfy ID!.
        if (!IsTypeSubTypeOf(f->type, ifield.type))
          Fail(f->loc, fmt::format("Interface field {}.{} expects type {} but {}.{} is type {}.",
                                   i->name, ifield.name, ifield.type->ToString(), t->name, f->name,
                                   f->type->ToString()));
        for (const auto& iarg : ifield.args) {
          const InputValue* a = f->FindArg(iarg.name);
          if (!a) {
            Fail(f->loc,
                 fmt::format(
                     "Interface field argument {}.{}({}:) expected but {}.{} does not provide it.",
                     i->name, ifield.name, iarg.name, t->name, f->name));
            continue;
          }
          // Argument types must match exactly, unlike result types, so even Int! in place of Int
          // is an error.
          if (a->type != iarg.type)
            Fail(a->loc, fmt::format("Interface field argument {}.{}({}:) expects type {} but "
                                     "{}.{}({}:) is type {}.",
                                     i->name, ifield.name, iarg.name, iarg.type->ToString(),
                                     t->name, f->name, a->name, a->type->ToString()));
        }
        // Extra arguments are allowed only when they can be left out, since a query written
        // against the interface has no way to know about them.
        for (const auto& a : f->args) {
          if (!ifield.FindArg(a.name) && a.type->IsNonNull() && !a.defaultValue)
            Fail(a.loc, fmt::format("Object field {}.{} includes required argument {} that is "
                                    "missing from the Interface field {}.{}.",
                                    t->name, f->name, a.name, i->name, ifield.name));
        }
      }
    }
  }

  void CheckUnion(const Type* t) {
    if (t->possibleTypes.empty())
      Fail(t->loc, fmt::format("Union type {} must define one or more member types.", t->name));
    std::unordered_set<const Type*> seen;
    for (const Type* m : t->possibleTypes) {
      // A member listed three times is reported twice, once for each repeat.
      if (!seen.insert(m).second)
        Fail(t->loc, fmt::format("Union type {} can only include type {} once.", t->name, m->name));
      if (m->kind != TypeKind::Object)
        Fail(t->loc,
             fmt::format("Union type {} can only include Object types, it cannot include {}.",
                         t->name, m->name));
    }
  }

  void CheckEnum(const Type* t) {
    if (t->enumValues.empty())
      Fail(t->loc, fmt::format("Enum type {} must define one or more values.", t->name));
    // Enum values keep no position of their own, so the error points at the enum type.
    for (const auto& v : t->enumValues) CheckName(v.name, t->loc);
  }

  void CheckInputObject(const Type* t) {
    if (t->inputFields.empty())
      Fail(t->loc, fmt::format("Input Object type {} must define one or more fields.", t->name));
    for (const auto& f : t->inputFields) {
      CheckName(f.name, f.loc);
      if (!f.type->IsInputType())
        Fail(f.loc, fmt::format("The type of {}.{} must be Input Type but got: {}.", t->name,
                                f.name, f.type->ToString()));
      if (f.type->IsNonNull() && !f.defaultValue && f.deprecationReason)
        Fail(f.loc,
             fmt::format("Required input field {}.{} cannot be deprecated.", t->name, f.name));
    }
  }

  // An input object may not reach itself through non-null singular fields only.
  void CheckInputCycles(const Type* start) {
    // The visited set outlives this call, so a type already explored from an earlier start is not
    // walked again and its cycle is not reported twice.
    if (visited_.count(start)) return;
    std::vector<std::string> path;
    // Maps each type on the current walk to the length of path on entry, which is also the index
    // of the field that leaves it.
    std::unordered_map<const Type*, size_t> onPath;
    std::function<void(const Type*)> walk = [&](const Type* t) {
      if (visited_.count(t)) return;
      visited_.insert(t);
      onPath[t] = path.size();
      for (const auto& f : t->inputFields) {
        // Only a non-null field whose direct inner type is an input object can force endless
        // nesting. A nullable field can end with null, and [I!]! can end with an empty list.
        if (!f.type->IsNonNull() || f.type->ofType->kind != TypeKind::InputObject) continue;
        const Type* ft = f.type->ofType;
        auto it = onPath.find(ft);
        // Pushed before the cycle test so that the field closing the loop appears in the message.
        path.push_back(f.name);
        if (it == onPath.end()) {
          walk(ft);
        } else {
          std::string p;
          // Starts at the type being re-entered, leaving out the fields that led to it. With A.b:
          // B!, B.c: C! and C.b: B!, path is b, c, b and B was entered at index 1, so the text is
          // "c.b".
          for (size_t i = it->second; i < path.size(); ++i)
            p += (i > it->second ? "." : "") + path[i];
          Fail(ft->loc, fmt::format("Cannot reference Input Object \"{}\" within itself through a "
                                    "series of non-null fields: \"{}\".",
                                    ft->name, p));
        }
        path.pop_back();
      }
      // The type leaves the current walk but stays visited, so reaching it again through a sibling
      // field is not mistaken for a cycle.
      onPath.erase(t);
    };
    walk(start);
  }

  const Schema& s_;
  std::vector<Error>& errors_;
  std::unordered_set<const Type*> visited_;
};

}  // namespace

// Errors already in the list are kept, and a valid schema adds none. Field, argument and input
// field types must be resolved beforehand, because the checks dereference them without a null
// test.
void ValidateSchema(const Schema& schema, std::vector<Error>& errors) {
  Validator(schema, errors).Run();
}

}  // namespace graphql
