/*
 * Builds a type graph from GraphQL SDL and answers lookups on it. FromSDL parses the text, and
 * SchemaBuilder merges it with the built-in definitions: it registers names, fills in members,
 * evaluates defaults and directives, then orders the types and links interfaces to their objects.
 * Types refer to each other by plain pointers into storage that the Schema owns, so registered
 * elements must not move. The setters attach resolvers, readers and hooks to the finished graph
 * without a lock and so belong before the schema is shared; the interning of wrapped types does
 * take a lock.
 */
#include "graphql/schema.h"

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "graphql/builtins.h"
#include "graphql/introspection.h"
#include "graphql/parser.h"
#include "graphql/schema_validate.h"
#include "graphql/values.h"

namespace graphql {

// These are the spellings of the GraphQL __TypeKind enum, which clients see, so they must stay as
// they are. The last return is reached only for a value outside the enumeration.
const char* TypeKindName(TypeKind k) {
  switch (k) {
    case TypeKind::Scalar:
      return "SCALAR";
    case TypeKind::Object:
      return "OBJECT";
    case TypeKind::Interface:
      return "INTERFACE";
    case TypeKind::Union:
      return "UNION";
    case TypeKind::Enum:
      return "ENUM";
    case TypeKind::InputObject:
      return "INPUT_OBJECT";
    case TypeKind::List:
      return "LIST";
    case TypeKind::NonNull:
      return "NON_NULL";
  }
  return "SCALAR";
}

const InputValue* FieldDef::FindArg(std::string_view n) const {
  for (const auto& a : args)
    if (a.name == n) return &a;
  return nullptr;
}

const FieldDef* Type::FindField(std::string_view n) const {
  // index_ holds positions in fields, inputFields or enumValues, depending on the kind. Without
  // this check the position of an enum value would be used on the field list.
  if (kind != TypeKind::Object && kind != TypeKind::Interface) return nullptr;
  auto it = index_.find(n);
  return it == index_.end() ? nullptr : &fields[it->second];
}
const InputValue* Type::FindInputField(std::string_view n) const {
  if (kind != TypeKind::InputObject) return nullptr;
  auto it = index_.find(n);
  return it == index_.end() ? nullptr : &inputFields[it->second];
}
const EnumValueDef* Type::FindEnumValue(std::string_view n) const {
  if (kind != TypeKind::Enum) return nullptr;
  auto it = index_.find(n);
  return it == index_.end() ? nullptr : &enumValues[it->second];
}
// An object counts as a possible type of itself, so callers need no separate case for concrete
// types. Unions have their members from SchemaBuilder::Fill, but interfaces get theirs only at the
// end of Build; before that, this answers false for their objects.
bool Type::IsPossibleType(const Type* object) const {
  if (this == object) return true;
  for (const Type* p : possibleTypes)
    if (p == object) return true;
  return false;
}
// Strips the list and non-null layers: [Tag!]! takes three steps to reach Tag.
const Type* Type::Named() const {
  const Type* t = this;
  while (t->ofType) t = t->ofType;
  return t;
}
bool Type::IsInputType() const {
  const Type* n = Named();
  return n->kind == TypeKind::Scalar || n->kind == TypeKind::Enum ||
         n->kind == TypeKind::InputObject;
}
// Scalars and enums are both input and output types, so only input objects are ruled out.
bool Type::IsOutputType() const {
  const Type* n = Named();
  return n->kind != TypeKind::InputObject;
}
// Works from the outside in: for [Tag!]! the outer non-null adds the last mark, the list adds the
// brackets and the inner non-null gives Tag!. Wrap sets no name on wrappers, so the kind has to be
// tested before name is used.
std::string Type::ToString() const {
  if (kind == TypeKind::List) return "[" + ofType->ToString() + "]";
  if (kind == TypeKind::NonNull) return ofType->ToString() + "!";
  return name;
}

const InputValue* DirectiveDef::FindArg(std::string_view n) const {
  for (const auto& a : args)
    if (a.name == n) return &a;
  return nullptr;
}
bool DirectiveDef::AllowsLocation(std::string_view loc) const {
  for (const auto& l : locations)
    if (l == loc) return true;
  return false;
}

namespace {
std::mutex gWrapMu;  // wrapped types may be interned while documents are validated
}

// Interns wrappers: within a schema there is one list and one non-null type for each inner type.
// Wrapped types can therefore be compared by address, as IsSubType and TypesOverlap do.
const Type* Schema::Wrap(TypeKind kind, const Type* t) const {
  // Covers the lookup as well as the insertion, since operator[] may add an entry to the map. The
  // one mutex serves all schemas.
  std::lock_guard lk(gWrapMu);
  auto& slot = (kind == TypeKind::List ? listOf_ : nonNullOf_)[t];
  if (!slot) {
    // The map keeps the address of this element, so wrapped_ must be a container that does not
    // move its elements when it grows.
    slot = &wrapped_.emplace_back();
    slot->kind = kind;
    slot->ofType = t;
  }
  return slot;
}
const Type* Schema::ListOf(const Type* t) const { return Wrap(TypeKind::List, t); }
const Type* Schema::NonNullOf(const Type* t) const { return Wrap(TypeKind::NonNull, t); }

// Once the build is done, a built-in type that nothing reaches gives null, because OrderTypes
// drops it from the map.
const Type* Schema::GetType(std::string_view name) const {
  auto it = typeMap_.find(name);
  return it == typeMap_.end() ? nullptr : it->second;
}
const DirectiveDef* Schema::GetDirective(std::string_view name) const {
  auto it = directiveMap_.find(name);
  return it == directiveMap_.end() ? nullptr : it->second;
}
const Type* Schema::RootType(ast::OperationType op) const {
  switch (op) {
    case ast::OperationType::Query:
      return query_;
    case ast::OperationType::Mutation:
      return mutation_;
    case ast::OperationType::Subscription:
      return subscription_;
  }
  return nullptr;
}

const FieldDef* Schema::MetaField(std::string_view name, const Type* parent) const {
  // Only composite types have meta fields. The test for two leading underscores turns ordinary
  // field names away before any full comparison.
  if (!parent || !parent->IsComposite() || name.size() < 2 || name[0] != '_' || name[1] != '_')
    return nullptr;
  if (name == "__typename") return &typenameField_;
  // Introspection starts at the query root, so __schema under any other type is unknown.
  if (parent == query_) {
    if (name == "__schema") return &schemaField_;
    if (name == "__type") return &typeField_;
  }
  return nullptr;
}

const FieldDef* Schema::FieldOf(const Type* parent, std::string_view name) const {
  if (!parent) return nullptr;
  // Tried first because meta fields are in no type's own field list, where FindField looks.
  if (const FieldDef* m = MetaField(name, parent)) return m;
  return parent->FindField(name);
}

// Compares the types as given, without unwrapping: for [Dog] and [Animal] the caller has to peel
// off the lists first. It accepts the same type, a possible type of an abstract one, and an
// interface that names super among its own interfaces.
bool Schema::IsSubType(const Type* super, const Type* sub) const {
  return super == sub || (super->IsAbstract() && super->IsPossibleType(sub)) ||
         (super->kind == TypeKind::Interface && sub->kind == TypeKind::Interface && [&] {
           for (const Type* i : sub->interfaces)
             if (i == super) return true;
           return false;
         }());
}

// Two types overlap when some object can be both. Different object types never do, an object
// overlaps an abstract type that it is a possible type of, and two abstract types need at least
// one object in common.
bool Schema::TypesOverlap(const Type* a, const Type* b) const {
  if (a == b) return true;
  if (a->IsAbstract()) {
    if (b->IsAbstract()) {
      for (const Type* p : a->possibleTypes)
        if (b->IsPossibleType(p)) return true;
      return false;
    }
    return a->IsPossibleType(b);
  }
  if (b->IsAbstract()) return b->IsPossibleType(a);
  return false;
}

// The lookups return const pointers, but the types and fields belong to this schema and are not
// const objects, so casting the const away is valid here and in the setters below. A second call
// for the same field replaces its resolver.
Schema& Schema::SetResolver(std::string_view type, std::string_view field, Resolver r) {
  Type* t = const_cast<Type*>(GetType(type));
  if (!t) throw std::invalid_argument(fmt::format("unknown type {}", type));
  auto* f = const_cast<FieldDef*>(t->FindField(field));
  if (!f) throw std::invalid_argument(fmt::format("unknown field {}.{}", type, field));
  f->resolver = std::move(r);
  return *this;
}

Schema& Schema::SetRecordType(std::string_view type, const std::type_info& record) {
  Type* t = const_cast<Type*>(GetType(type));
  if (!t || t->kind != TypeKind::Object)
    throw std::invalid_argument(fmt::format("unknown object type {}", type));
  // The address can be kept because a type_info lives until the program ends.
  t->recordType = &record;
  // Keyed by type_index, which compares types and not addresses. One C++ class registered for two
  // object types stays mapped to the later one, and TypeOfRecord gives that one.
  recordTypes_[std::type_index(record)] = t;
  return *this;
}

Schema& Schema::SetFieldReader(std::string_view type, std::string_view field, FieldReader r) {
  Type* t = const_cast<Type*>(GetType(type));
  // A reader casts its void pointer to the registered record class, so a type without such a class
  // is refused. The constructor of RecordFields registers it before Field can be called.
  if (!t || !t->recordType)
    throw std::invalid_argument(fmt::format("unknown record type {}", type));
  auto* f = const_cast<FieldDef*>(t->FindField(field));
  if (!f) throw std::invalid_argument(fmt::format("unknown field {}.{}", type, field));
  f->reader = std::move(r);
  return *this;
}

const Type* Schema::TypeOfRecord(const std::type_info& record) const {
  auto it = recordTypes_.find(std::type_index(record));
  return it == recordTypes_.end() ? nullptr : it->second;
}

// Lists, as Type.field, what a record type can answer neither by reader nor by resolver, so a test
// can demand an empty list. Types with no record class are skipped.
std::vector<std::string> Schema::UnreadFields() const {
  std::vector<std::string> out;
  for (const Type* t : typeOrder_) {
    if (!t->recordType) continue;
    for (const FieldDef& f : t->fields)
      if (!f.reader && !f.resolver) out.push_back(t->name + "." + f.name);
  }
  return out;
}

Schema& Schema::SetTypeResolver(std::string_view type, TypeResolver r) {
  Type* t = const_cast<Type*>(GetType(type));
  if (!t || !t->IsAbstract())
    throw std::invalid_argument(fmt::format("unknown abstract type {}", type));
  t->resolveType = std::move(r);
  return *this;
}

Schema& Schema::SetScalar(std::string_view type, ScalarHooks hooks) {
  Type* t = const_cast<Type*>(GetType(type));
  // Build drops a user's restatement of a built-in scalar, so even after "scalar Int" in the SDL
  // the type found here is the built-in one and is refused.
  if (!t || t->kind != TypeKind::Scalar || t->builtin)
    throw std::invalid_argument(fmt::format("unknown custom scalar {}", type));
  t->scalar = std::move(hooks);
  return *this;
}

Schema& Schema::SetFieldDirectiveHook(std::string_view directive, FieldDirectiveHook hook) {
  if (!GetDirective(directive))
    throw std::invalid_argument(fmt::format("unknown directive {}", directive));
  // Fields keep a pointer to this element and to the arguments in their own directive list, so
  // neither may move or change afterwards.
  const FieldDirectiveHook* h = &hooks_.emplace_back(std::move(hook));
  for (Type& t : types_) {
    for (FieldDef& f : t.fields) {
      // Adds one entry for each use, so a repeatable directive written twice on a field gets the
      // hook twice, each with its own arguments.
      for (const AppliedDirective& d : f.directives)
        if (d.name == directive) f.hooks.emplace_back(h, &d.args);
    }
  }
  return *this;
}

// Collects errors and carries on, so that one run can report several. The schema in s is usable
// only if errors is still empty after Build.
class SchemaBuilder {
 public:
  std::shared_ptr<Schema> s{new Schema()};
  std::vector<Error> errors;

  void Fail(ast::Location loc, std::string msg) {
    Error e;
    e.message = std::move(msg);
    // A location whose line is 0 is left out of the error.
    if (loc.line) e.locations.push_back(loc);
    errors.push_back(std::move(e));
  }

  // Makes wrappers from the inside out: [Tag!]! becomes NonNullOf(ListOf(NonNullOf(Tag))).
  const Type* Resolve(const ast::TypeNode& n) {
    if (n.kind == ast::TypeNode::Kind::Named) {
      const Type* t = s->GetType(n.name);
      if (!t) {
        Fail(n.loc, fmt::format("Unknown type \"{}\".", n.name));
        // Takes the place of the unknown type so that the following steps never meet a null type.
        // The recorded error already makes the build fail.
        return s->GetType("String");
      }
      return t;
    }
    const Type* in = Resolve(*n.of);
    return n.kind == ast::TypeNode::Kind::List ? s->ListOf(in) : s->NonNullOf(in);
  }

  // Checks directives and evaluates their arguments. One that is unknown, misplaced or has
  // arguments that fail to coerce is reported and left out, so each entry returned carries
  // evaluated arguments.
  std::vector<AppliedDirective> Directives(const std::vector<ast::Directive>& ds,
                                           const char* location) {
    std::vector<AppliedDirective> out;
    for (const auto& d : ds) {
      const DirectiveDef* def = s->GetDirective(d.name);
      if (!def) {
        Fail(d.loc, fmt::format("Unknown directive \"@{}\".", d.name));
        continue;
      }
      if (!def->AllowsLocation(location)) {
        Fail(d.loc, fmt::format("Directive \"@{}\" may not be used on {}.", d.name, location));
        continue;
      }
      if (!def->repeatable) {
        for (const auto& o : out)
          if (o.name == d.name)
            Fail(d.loc, fmt::format("The directive \"@{}\" can only be used once at this location.",
                                    d.name));
      }
      for (const auto& a : d.arguments) {
        if (!def->FindArg(a.name))
          Fail(a.loc, fmt::format("Unknown argument \"{}\" on directive \"@{}\".", a.name, d.name));
      }
      try {
        // Schema documents have no variables, so arguments are evaluated against an empty set.
        static const Json kNoVars = Json::object();
        out.push_back({d.name, CoerceArgumentValues(def->args, d.arguments, kNoVars, d.loc)});
      } catch (const GraphQLException& e) {
        errors.push_back(e.error);
      }
    }
    return out;
  }

  // An empty result means not deprecated. A deprecated directive with no text as its reason still
  // gives the standard wording, so the mark is not lost.
  static std::optional<std::string> Deprecation(const std::vector<AppliedDirective>& ds) {
    for (const auto& d : ds) {
      if (d.name != "deprecated") continue;
      auto it = d.args.find("reason");
      if (it != d.args.end() && it->is_string()) return it->get<std::string>();
      return std::string("No longer supported");
    }
    return std::nullopt;
  }

  // Leaves defaults and directives to Finish, as they may need types whose members are not filled
  // in yet, such as an enum defined further down. The owner is used only in the error message.
  std::vector<InputValue> InputValues(const std::vector<ast::InputValueDefinition>& defs,
                                      std::string_view owner) {
    std::vector<InputValue> out;
    for (const auto& d : defs) {
      for (const auto& o : out)
        if (o.name == d.name)
          Fail(d.loc, fmt::format("Argument \"{}({}:)\" can only be defined once.", owner, d.name));
      InputValue iv;
      iv.name = d.name;
      iv.description = d.description;
      iv.type = Resolve(*d.type);
      iv.loc = d.loc;
      out.push_back(std::move(iv));
    }
    return out;
  }

  // Second pass, once every type is complete: default values and applied directives.
  void Finish(const std::vector<ast::InputValueDefinition>& defs, std::vector<InputValue>& ivs,
              const char* location) {
    for (const auto& d : defs) {
      InputValue* iv = nullptr;
      // The first entry with the name is taken; InputValues has already reported a duplicate.
      for (auto& x : ivs)
        if (x.name == d.name && !iv) iv = &x;
      if (!iv) continue;
      if (d.defaultValue && iv->type->IsInputType()) {
        auto v = ValueFromAST(*d.defaultValue, iv->type, nullptr);
        if (!v)
          Fail(d.defaultValue->loc, fmt::format("Invalid default value {} for {}.",
                                                ast::Print(*d.defaultValue), d.name));
        else
          iv->defaultValue = std::move(*v);
      }
      iv->directives = Directives(d.directives, location);
      iv->deprecationReason = Deprecation(iv->directives);
    }
  }

  void Finish(const ast::TypeDefinition& def, Type& t) {
    // Indexed by the numeric value of ast::TypeDefinition::Kind, so the names must stand in the
    // same order as its enumerators.
    static const char* kLoc[] = {"SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM", "INPUT_OBJECT"};
    auto more = Directives(def.directives, kLoc[static_cast<int>(def.kind)]);
    // Appended and not assigned, because an extension runs Finish on the same Type again and must
    // keep the directives of the definition.
    for (auto& d : more) {
      if (d.name == "specifiedBy") t.specifiedByURL = d.args.value("url", "");
      t.directives.push_back(std::move(d));
    }
    for (const auto& f : def.fields) {
      auto* fd = const_cast<FieldDef*>(t.FindField(f.name));
      if (!fd) continue;
      Finish(f.arguments, fd->args, "ARGUMENT_DEFINITION");
      fd->directives = Directives(f.directives, "FIELD_DEFINITION");
      fd->deprecationReason = Deprecation(fd->directives);
    }
    Finish(def.inputFields, t.inputFields, "INPUT_FIELD_DEFINITION");
    for (const auto& ev : def.values) {
      auto* e = const_cast<EnumValueDef*>(t.FindEnumValue(ev.name));
      if (!e) continue;
      e->directives = Directives(ev.directives, "ENUM_VALUE");
      e->deprecationReason = Deprecation(e->directives);
    }
  }

  // The order of the steps matters. All names are registered before any member is filled in,
  // extensions are merged after the definitions, and the indexes are built once the member lists
  // have stopped growing. Defaults and directives come after that, since evaluating them needs
  // complete types and finds members through the indexes.
  void Build(const ast::Document& builtins, const ast::Document& user) {
    std::vector<std::pair<const ast::TypeDefinition*, Type*>> defs;
    std::vector<const ast::TypeDefinition*> extensions;
    std::vector<const ast::DirectiveDefinition*> dirDefs;
    std::vector<Type*> userTypes;
    // The built-ins go first, so a clash is reported at the user's definition and the built-in
    // type is the one that stays.
    for (const ast::Document* doc : {&builtins, &user}) {
      bool builtin = doc == &builtins;
      for (const auto& t : doc->types) {
        // Set aside, since an extension may come before the type it extends.
        if (t.extension) {
          extensions.push_back(&t);
          continue;
        }
        if (s->typeMap_.count(t.name)) {
          const Type* existing = s->typeMap_[t.name];
          // Restating a built-in scalar, such as "scalar ID", is accepted and changes nothing. Any
          // other reuse of a built-in name is an error.
          if (existing->builtin && !builtin && t.kind == ast::TypeDefinition::Kind::Scalar)
            continue;
          Fail(t.loc, existing->builtin
                          ? fmt::format("Type \"{}\" already exists in the schema. It cannot also "
                                        "be defined in this type definition.",
                                        t.name)
                          : fmt::format("There can be only one type named \"{}\".", t.name));
          continue;
        }
        // typeMap_, defs and other types keep the address of this element, so types_ must not move
        // its elements as it grows.
        Type& nt = s->types_.emplace_back();
        nt.name = t.name;
        nt.builtin = builtin;
        nt.loc = t.loc;
        nt.description = t.description;
        if (builtin && t.kind == ast::TypeDefinition::Kind::Scalar) {
          static const std::pair<const char*, ScalarKind> kKinds[] = {
              {"Int", ScalarKind::kInt},
              {"Float", ScalarKind::kFloat},
              {"String", ScalarKind::kString},
              {"Boolean", ScalarKind::kBoolean},
              {"ID", ScalarKind::kID}};
          for (const auto& [n, k] : kKinds)
            if (t.name == n) nt.scalarKind = k;
        }
        switch (t.kind) {
          case ast::TypeDefinition::Kind::Scalar:
            nt.kind = TypeKind::Scalar;
            break;
          case ast::TypeDefinition::Kind::Object:
            nt.kind = TypeKind::Object;
            break;
          case ast::TypeDefinition::Kind::Interface:
            nt.kind = TypeKind::Interface;
            break;
          case ast::TypeDefinition::Kind::Union:
            nt.kind = TypeKind::Union;
            break;
          case ast::TypeDefinition::Kind::Enum:
            nt.kind = TypeKind::Enum;
            break;
          case ast::TypeDefinition::Kind::InputObject:
            nt.kind = TypeKind::InputObject;
            break;
        }
        // The key is a view, so it has to point at the name inside the Type, which lives as long
        // as the schema, and not at the one in the parsed document.
        s->typeMap_[nt.name] = &nt;
        defs.emplace_back(&t, &nt);
        if (!builtin) userTypes.push_back(&nt);
      }
      for (const auto& d : doc->directives) dirDefs.push_back(&d);
    }
    // Directive definitions first: applied directives below refer to them.
    std::vector<DirectiveDef*> userDirs, stdDirs;
    for (const auto* d : dirDefs) {
      // dirDefs mixes both documents, so the origin of a definition is told by its address.
      bool builtin =
          std::find_if(builtins.directives.begin(), builtins.directives.end(),
                       [&](const auto& b) { return &b == d; }) != builtins.directives.end();
      if (s->directiveMap_.count(d->name)) {
        DirectiveDef* existing = s->directiveMap_[d->name];
        if (existing->builtin && !builtin) {
          Fail(
              d->loc,
              fmt::format("Directive \"@{}\" already exists in the schema. It cannot be redefined.",
                          d->name));
        } else {
          Fail(d->loc, fmt::format("There can be only one directive named \"@{}\".", d->name));
        }
        continue;
      }
      DirectiveDef& nd = s->directives_.emplace_back();
      nd.name = d->name;
      nd.builtin = builtin;
      nd.description = d->description;
      nd.locations = d->locations;
      nd.repeatable = d->repeatable;
      s->directiveMap_[nd.name] = &nd;
      (builtin ? stdDirs : userDirs).push_back(&nd);
    }
    for (const auto* d : dirDefs) {
      DirectiveDef* nd = s->directiveMap_[d->name];
      // A refused duplicate leads to the same DirectiveDef, and this keeps it from replacing
      // arguments already taken.
      if (nd->args.empty() && !d->arguments.empty())
        nd->args = InputValues(d->arguments, "@" + d->name);
    }
    // Lists the user's directives before the standard ones, the reverse of the order they were
    // registered in.
    for (auto* d : userDirs) s->directiveOrder_.push_back(d);
    for (auto* d : stdDirs) s->directiveOrder_.push_back(d);

    for (auto& [def, t] : defs) Fill(*def, *t);
    for (const auto* ext : extensions) {
      auto it = s->typeMap_.find(ext->name);
      if (it == s->typeMap_.end()) {
        Fail(ext->loc,
             fmt::format("Cannot extend type \"{}\" because it is not defined.", ext->name));
        continue;
      }
      Fill(*ext, *it->second);
    }
    for (Type& t : s->types_) {
      std::unordered_map<std::string_view, size_t> idx;
      // On a repeated name emplace keeps the first position. The keys are views of names inside
      // the member lists, so nothing may be added to those lists after this.
      if (t.kind == TypeKind::Object || t.kind == TypeKind::Interface)
        for (size_t i = 0; i < t.fields.size(); ++i) idx.emplace(t.fields[i].name, i);
      if (t.kind == TypeKind::InputObject)
        for (size_t i = 0; i < t.inputFields.size(); ++i) idx.emplace(t.inputFields[i].name, i);
      if (t.kind == TypeKind::Enum)
        for (size_t i = 0; i < t.enumValues.size(); ++i) idx.emplace(t.enumValues[i].name, i);
      t.index_ = std::move(idx);
    }
    // Done before the types, so that directive arguments have their defaults by the time
    // directives applied to types are evaluated.
    for (const auto* d : dirDefs) {
      DirectiveDef* nd = s->directiveMap_[d->name];
      Finish(d->arguments, nd->args, "ARGUMENT_DEFINITION");
    }
    for (auto& [def, t] : defs) Finish(*def, *t);
    for (const auto* ext : extensions) {
      auto it = s->typeMap_.find(ext->name);
      if (it != s->typeMap_.end()) Finish(*ext, *it->second);
    }
    BuildRoots(user);
    s->schemaField_.name = "__schema";
    s->schemaField_.description = "Access the current type schema of this server.";
    s->schemaField_.type = s->NonNullOf(s->GetType("__Schema"));
    s->typeField_.name = "__type";
    s->typeField_.description = "Request the type information of a single type.";
    s->typeField_.type = s->GetType("__Type");
    InputValue nameArg;
    nameArg.name = "name";
    nameArg.type = s->NonNullOf(s->GetType("String"));
    s->typeField_.args.push_back(std::move(nameArg));
    s->typenameField_.name = "__typename";
    s->typenameField_.description = "The name of the current Object type at runtime.";
    s->typenameField_.type = s->NonNullOf(s->GetType("String"));
    OrderTypes(userTypes);
    // Gives interfaces their possible types, in introspection order. Interfaces that implement
    // other interfaces are passed over, so the lists hold object types only.
    for (const Type* t : s->typeOrder_) {
      if (t->kind != TypeKind::Object) continue;
      for (const Type* i : t->interfaces) const_cast<Type*>(i)->possibleTypes.push_back(t);
    }
  }

  void Fill(const ast::TypeDefinition& def, Type& t) {
    // Named types (interfaces, union members) must exist.
    auto addNamed = [&](const std::vector<std::string>& names, std::vector<const Type*>& into) {
      for (const auto& name : names) {
        if (const Type* named = s->GetType(name))
          into.push_back(named);
        else
          Fail(def.loc, fmt::format("Unknown type \"{}\".", name));
      }
    };
    addNamed(def.interfaces, t.interfaces);
    for (const auto& f : def.fields) {
      // When an extension is filled in, t.fields already holds the fields of the definition, so a
      // field repeated across the two is caught as well.
      for (const auto& o : t.fields)
        if (o.name == f.name)
          Fail(f.loc, fmt::format("Field \"{}.{}\" can only be defined once.", t.name, f.name));
      FieldDef fd;
      fd.name = f.name;
      fd.description = f.description;
      fd.loc = f.loc;
      fd.args = InputValues(f.arguments, t.name + "." + f.name);
      fd.type = Resolve(*f.type);
      t.fields.push_back(std::move(fd));
    }
    for (auto& iv : InputValues(def.inputFields, t.name)) {
      for (const auto& o : t.inputFields)
        if (o.name == iv.name)
          Fail(iv.loc, fmt::format("Field \"{}.{}\" can only be defined once.", t.name, iv.name));
      t.inputFields.push_back(std::move(iv));
    }
    for (const auto& ev : def.values) {
      for (const auto& o : t.enumValues)
        if (o.name == ev.name)
          Fail(ev.loc,
               fmt::format("Enum value \"{}.{}\" can only be defined once.", t.name, ev.name));
      EnumValueDef e;
      e.name = ev.name;
      e.description = ev.description;
      t.enumValues.push_back(std::move(e));
    }
    // Union members go straight into possibleTypes, the same list that Build fills for interfaces,
    // so later checks treat both alike.
    addNamed(def.unionMembers, t.possibleTypes);
  }

  void BuildRoots(const ast::Document& user) {
    const ast::SchemaDefinition* sd = nullptr;
    for (const auto& d : user.schemas) {
      if (!d.extension) {
        if (sd) Fail(d.loc, "Must provide only one schema definition.");
        sd = &d;
      }
    }
    auto root = [&](const std::string& name, ast::Location loc) -> const Type* {
      const Type* t = s->GetType(name);
      if (!t) Fail(loc, fmt::format("Unknown type \"{}\".", name));
      return t;
    };
    bool any = false;
    for (const auto& d : user.schemas) {
      // Of several schema definitions only the last is read; the error recorded above has failed
      // the build by then.
      if (&d != sd && !d.extension) continue;
      any = true;
      if (!d.extension) s->description_ = d.description;
      // Called for its checks alone; the result is dropped.
      Directives(d.directives, "SCHEMA");
      for (const auto& [op, name] : d.operationTypes) {
        const Type* t = root(name, d.loc);
        if (op == ast::OperationType::Query) s->query_ = t;
        if (op == ast::OperationType::Mutation) s->mutation_ = t;
        if (op == ast::OperationType::Subscription) s->subscription_ = t;
      }
    }
    // With no schema block at all, the roots are found by their default names. A missing Mutation
    // or Subscription stays null, and RootType passes that on.
    if (!any) {
      s->query_ = s->GetType("Query");
      s->mutation_ = s->GetType("Mutation");
      s->subscription_ = s->GetType("Subscription");
    }
  }

  // The order introspection lists types in: the defined types in document order, each
  // followed by the built-in types first reached from it, then what the directives and the
  // introspection types reach.
  void OrderTypes(const std::vector<Type*>& userTypes) {
    std::list<const Type*> order;
    std::unordered_map<const Type*, std::list<const Type*>::iterator> pos;
    // All user types are entered beforehand, so that collect stops at them and does not pull a
    // later type forward into an earlier one's place.
    for (const Type* t : userTypes) pos[t] = order.insert(order.end(), t);
    std::function<void(const Type*)> collect = [&](const Type* t) {
      t = t->Named();
      // Also ends the recursion on types that refer to themselves or to each other.
      if (pos.count(t)) return;
      pos[t] = order.insert(order.end(), t);
      if (t->kind == TypeKind::Union) {
        for (const Type* m : t->possibleTypes) collect(m);
      } else if (t->kind == TypeKind::Object || t->kind == TypeKind::Interface) {
        for (const Type* i : t->interfaces) collect(i);
        for (const auto& f : t->fields) {
          collect(f.type);
          for (const auto& a : f.args) collect(a.type);
        }
      } else if (t->kind == TypeKind::InputObject) {
        for (const auto& f : t->inputFields) collect(f.type);
      }
    };
    // Moves each user type to the end and lets collect add the built-ins it reaches first. With
    // Query { a: Int b: Dog } and Dog { id: ID }, the list goes from Query, Dog to Dog, Query, Int
    // and ends as Query, Int, Dog, ID. The stored iterators stay valid because erasing from a
    // std::list affects only the erased element.
    for (const Type* t : userTypes) {
      order.erase(pos[t]);
      pos.erase(t);
      collect(t);
    }
    for (const Type* r : {s->query_, s->mutation_, s->subscription_})
      if (r) collect(r);
    for (const DirectiveDef* d : s->directiveOrder_)
      for (const auto& a : d->args) collect(a.type);
    collect(s->GetType("__Schema"));
    s->typeOrder_.assign(order.begin(), order.end());
    // Types nothing reaches (unused built-in scalars) are not part of the schema.
    std::unordered_map<std::string_view, Type*> reachable;
    // The keys are views of the names inside the types, as in the map being replaced.
    for (const Type* t : s->typeOrder_) reachable[t->name] = const_cast<Type*>(t);
    s->typeMap_ = std::move(reachable);
  }
};

tl::expected<std::shared_ptr<Schema>, std::vector<Error>> Schema::FromSDL(std::string_view sdl) {
  // Parsed once, on the first call, and shared by later ones; the language makes sure that one
  // thread alone initialises a static local. A failure here is a programming error and not the
  // caller's, hence the exception.
  static const std::shared_ptr<const ast::Document> builtins = [] {
    auto d = Parse(BuiltinSDL());
    if (!d) throw std::logic_error("built-in definitions do not parse: " + d.error().message);
    return *d;
  }();
  auto doc = Parse(sdl);
  if (!doc) return tl::unexpected(std::vector<Error>{doc.error()});
  for (const auto& def : (*doc)->definitions) {
    if (def.kind == ast::Document::DefKind::Operation ||
        def.kind == ast::Document::DefKind::Fragment) {
      Error e;
      e.message = "Executable definitions are not allowed in a schema document.";
      e.locations.push_back(def.loc);
      return tl::unexpected(std::vector<Error>{e});
    }
  }
  SchemaBuilder b;
  b.Build(*builtins, **doc);
  // Skipped after a build error, when String may be standing in for an unknown type and would
  // cause misleading messages.
  if (b.errors.empty()) ValidateSchema(*b.s, b.errors);
  if (!b.errors.empty()) return tl::unexpected(std::move(b.errors));
  // Runs only on a schema that passed all checks, and hands over the two meta fields because they
  // cannot be found through a type's field list.
  InstallIntrospection(*b.s, b.s->schemaField_, b.s->typeField_);
  return b.s;
}

}  // namespace graphql
