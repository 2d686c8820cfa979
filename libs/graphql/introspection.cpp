/*
 * Answers introspection queries straight from the schema's own definitions, without building a
 * separate description of them. InstallIntrospection attaches one resolver per introspection
 * field. A resolver hands out definitions as Value::Object pointers, and the resolvers of the next
 * level get them back through p.source.As. The pointer type put in by a parent must therefore be
 * the one its children ask for. Nothing is copied, so the schema must stay alive and unmoved while
 * results are being resolved.
 */
#include "graphql/introspection.h"

#include "graphql/executor.h"
#include "graphql/values.h"

namespace graphql {
namespace {

// An unset optional gives an empty Value, while a set but empty string is still returned as a
// string.
Value Opt(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// Null-tolerant wrapper for links that may be missing, such as a schema without a mutation type or
// a type that wraps nothing.
template <typename T>
Value Obj(const T* p) {
  return p ? Value::Object(p) : Value();
}

// A missing, null or non-boolean argument counts as false, so deprecated items stay hidden unless
// they are asked for.
bool IncludeDeprecated(const ResolveParams& p) {
  auto it = p.args.find("includeDeprecated");
  return it != p.args.end() && it->is_boolean() && it->get<bool>();
}

// Shared by fields, arguments, enum values and input fields, which all mark deprecation by a set
// deprecationReason.
template <typename T>
Value Filtered(const std::vector<T>& items, bool includeDeprecated) {
  std::vector<Value> out;
  // The loop variable must be a reference: its address goes into the result and has to point at
  // the element in the schema's vector, not at a local copy. For the same reason that vector must
  // not grow afterwards.
  for (const auto& i : items)
    if (includeDeprecated || !i.deprecationReason) out.push_back(Value::Object(&i));
  return Value::List(std::move(out));
}

Value TypeList(const std::vector<const Type*>& types) {
  std::vector<Value> out;
  out.reserve(types.size());
  for (const Type* t : types) out.push_back(Value::Object(t));
  return Value::List(std::move(out));
}

}  // namespace

// The two meta fields are passed in separately and get their resolvers directly; all others are
// set by type and field name, so these strings must match the introspection type definitions.
void InstallIntrospection(Schema& s, FieldDef& schemaField, FieldDef& typeField) {
  // The resolvers keep this pointer after the call returns, so the schema must stay at this
  // address.
  const Schema* sp = &s;
  schemaField.resolver = [sp](const ResolveParams&) { return Value::Object(sp); };
  typeField.resolver = [sp](const ResolveParams& p) {
    // A null result from the lookup becomes an empty Value through Obj, not an error.
    return Obj(sp->GetType(p.args.value("name", std::string())));
  };

  // Each group below starts with a small accessor for its source. It captures nothing, so the
  // resolvers can copy it with [=] and stay valid after this function ends.
  auto schemaOf = [](const ResolveParams& p) { return p.source.As<const Schema*>(); };
  s.SetResolver("__Schema", "description",
                [=](const ResolveParams& p) { return Opt(schemaOf(p)->Description()); });
  s.SetResolver("__Schema", "types",
                [=](const ResolveParams& p) { return TypeList(schemaOf(p)->Types()); });
  s.SetResolver("__Schema", "queryType",
                [=](const ResolveParams& p) { return Obj(schemaOf(p)->QueryType()); });
  s.SetResolver("__Schema", "mutationType",
                [=](const ResolveParams& p) { return Obj(schemaOf(p)->MutationType()); });
  s.SetResolver("__Schema", "subscriptionType",
                [=](const ResolveParams& p) { return Obj(schemaOf(p)->SubscriptionType()); });
  s.SetResolver("__Schema", "directives", [=](const ResolveParams& p) {
    std::vector<Value> out;
    for (const DirectiveDef* d : schemaOf(p)->Directives()) out.push_back(Value::Object(d));
    return Value::List(std::move(out));
  });

  auto typeOf = [](const ResolveParams& p) { return p.source.As<const Type*>(); };
  s.SetResolver("__Type", "kind",
                [=](const ResolveParams& p) { return Value(TypeKindName(typeOf(p)->kind)); });
  s.SetResolver("__Type", "name", [=](const ResolveParams& p) {
    const Type* t = typeOf(p);
    // Only wrapping types have ofType set, and they report no name of their own. For a list of
    // String, name is empty here and a client finds "String" by following ofType.
    return t->ofType ? Value() : Value(t->name);
  });
  s.SetResolver("__Type", "description",
                [=](const ResolveParams& p) { return Opt(typeOf(p)->description); });
  s.SetResolver("__Type", "specifiedByURL",
                [=](const ResolveParams& p) { return Opt(typeOf(p)->specifiedByURL); });
  s.SetResolver("__Type", "fields", [=](const ResolveParams& p) {
    const Type* t = typeOf(p);
    // Kinds that cannot have fields answer with an empty Value, while an object or interface whose
    // fields are all filtered out answers with an empty list. The resolvers for interfaces,
    // possibleTypes, enumValues and inputFields draw the same distinction.
    if (t->kind != TypeKind::Object && t->kind != TypeKind::Interface) return Value();
    return Filtered(t->fields, IncludeDeprecated(p));
  });
  s.SetResolver("__Type", "interfaces", [=](const ResolveParams& p) {
    const Type* t = typeOf(p);
    if (t->kind != TypeKind::Object && t->kind != TypeKind::Interface) return Value();
    return TypeList(t->interfaces);
  });
  s.SetResolver("__Type", "possibleTypes", [=](const ResolveParams& p) {
    const Type* t = typeOf(p);
    if (!t->IsAbstract()) return Value();
    return TypeList(t->possibleTypes);
  });
  s.SetResolver("__Type", "enumValues", [=](const ResolveParams& p) {
    const Type* t = typeOf(p);
    if (t->kind != TypeKind::Enum) return Value();
    return Filtered(t->enumValues, IncludeDeprecated(p));
  });
  s.SetResolver("__Type", "inputFields", [=](const ResolveParams& p) {
    const Type* t = typeOf(p);
    if (t->kind != TypeKind::InputObject) return Value();
    return Filtered(t->inputFields, IncludeDeprecated(p));
  });
  // Steps one wrapper inward per query level and ends with an empty Value at a named type.
  s.SetResolver("__Type", "ofType", [=](const ResolveParams& p) { return Obj(typeOf(p)->ofType); });

  auto fieldOf = [](const ResolveParams& p) { return p.source.As<const FieldDef*>(); };
  s.SetResolver("__Field", "name", [=](const ResolveParams& p) { return Value(fieldOf(p)->name); });
  s.SetResolver("__Field", "description",
                [=](const ResolveParams& p) { return Opt(fieldOf(p)->description); });
  s.SetResolver("__Field", "args", [=](const ResolveParams& p) {
    return Filtered(fieldOf(p)->args, IncludeDeprecated(p));
  });
  // Uses Value::Object without the null check of Obj, so a field's type must be set by now. The
  // same holds for input values below.
  s.SetResolver("__Field", "type",
                [=](const ResolveParams& p) { return Value::Object(fieldOf(p)->type); });
  // Deprecation depends on the reason being present, not on its text: an empty reason still counts
  // as deprecated. isDeprecated and deprecationReason read the same optional and so cannot
  // disagree.
  s.SetResolver("__Field", "isDeprecated", [=](const ResolveParams& p) {
    return Value(fieldOf(p)->deprecationReason.has_value());
  });
  s.SetResolver("__Field", "deprecationReason",
                [=](const ResolveParams& p) { return Opt(fieldOf(p)->deprecationReason); });

  // Serves field arguments, directive arguments and input fields alike, since all three are listed
  // as InputValue pointers.
  auto inputOf = [](const ResolveParams& p) { return p.source.As<const InputValue*>(); };
  s.SetResolver("__InputValue", "name",
                [=](const ResolveParams& p) { return Value(inputOf(p)->name); });
  s.SetResolver("__InputValue", "description",
                [=](const ResolveParams& p) { return Opt(inputOf(p)->description); });
  s.SetResolver("__InputValue", "type",
                [=](const ResolveParams& p) { return Value::Object(inputOf(p)->type); });
  s.SetResolver("__InputValue", "defaultValue", [=](const ResolveParams& p) {
    const InputValue* iv = inputOf(p);
    // Tests whether a default exists, not what it is.
    if (!iv->defaultValue) return Value();
    // The default is returned as printed text, and the printer gets the declared type because the
    // value alone may not tell how to write it.
    return Value(PrintValue(*iv->defaultValue, iv->type));
  });
  s.SetResolver("__InputValue", "isDeprecated", [=](const ResolveParams& p) {
    return Value(inputOf(p)->deprecationReason.has_value());
  });
  s.SetResolver("__InputValue", "deprecationReason",
                [=](const ResolveParams& p) { return Opt(inputOf(p)->deprecationReason); });

  // The sources here come from the enumValues list of __Type.
  auto enumOf = [](const ResolveParams& p) { return p.source.As<const EnumValueDef*>(); };
  s.SetResolver("__EnumValue", "name",
                [=](const ResolveParams& p) { return Value(enumOf(p)->name); });
  s.SetResolver("__EnumValue", "description",
                [=](const ResolveParams& p) { return Opt(enumOf(p)->description); });
  s.SetResolver("__EnumValue", "isDeprecated", [=](const ResolveParams& p) {
    return Value(enumOf(p)->deprecationReason.has_value());
  });
  s.SetResolver("__EnumValue", "deprecationReason",
                [=](const ResolveParams& p) { return Opt(enumOf(p)->deprecationReason); });

  auto dirOf = [](const ResolveParams& p) { return p.source.As<const DirectiveDef*>(); };
  s.SetResolver("__Directive", "name",
                [=](const ResolveParams& p) { return Value(dirOf(p)->name); });
  s.SetResolver("__Directive", "description",
                [=](const ResolveParams& p) { return Opt(dirOf(p)->description); });
  s.SetResolver("__Directive", "isRepeatable",
                [=](const ResolveParams& p) { return Value(dirOf(p)->repeatable); });
  s.SetResolver("__Directive", "locations", [=](const ResolveParams& p) {
    // Locations have no fields to resolve further, so they go out as one plain JSON array, not as
    // a list of object pointers.
    Json locs = Json::array();
    for (const auto& l : dirOf(p)->locations) locs.push_back(l);
    return Value(std::move(locs));
  });
  // Directive arguments follow the same includeDeprecated rule as field arguments.
  s.SetResolver("__Directive", "args", [=](const ResolveParams& p) {
    return Filtered(dirOf(p)->args, IncludeDeprecated(p));
  });
}

}  // namespace graphql
