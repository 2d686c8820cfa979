// An executable GraphQL schema: types built from SDL text (plus the built-in scalars,
// directives and introspection types), checked by the type-system validation rules, with
// the caller's resolvers, type resolvers, custom scalar hooks and field-directive hooks.
//
// Thread-safety: build and register everything first (single thread), then share the
// Schema (const) between any number of threads; it is never changed while executing.
#pragma once

#include <any>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "graphql/ast.h"
#include "graphql/cell.h"
#include "graphql/error.h"
#include "graphql/value.h"

namespace graphql {

enum class TypeKind { Scalar, Object, Interface, Union, Enum, InputObject, List, NonNull };
const char* TypeKindName(TypeKind k);  // "OBJECT", ...

struct Type;
struct ResolveParams;
struct ResolveInfo;

using Resolver = std::function<Value(const ResolveParams&)>;
// Names the concrete object type of a value of an interface or union.
using TypeResolver = std::function<std::string(const Value&, const ResolveInfo&)>;
// Reads one field of a record of a record-backed object type (record.h).
using FieldReader = std::function<Cell(const void* record)>;
// Called before a field whose definition carries the directive is resolved, with the
// directive's arguments; throwing refuses the field (the exception becomes its error).
using FieldDirectiveHook = std::function<void(const Json& directiveArgs, const ResolveParams&)>;

// Custom scalar hooks; a missing hook passes values through unchanged. Throw (any
// std::exception) to reject a value; its text becomes the error message.
struct ScalarHooks {
  std::function<Json(const Json&)> serialize;
  std::function<Json(const Json&)> parseValue;
  std::function<Json(const ast::Value&, const Json& variables)> parseLiteral;
};

struct AppliedDirective {
  std::string name;
  Json args;  // coerced argument values
};

struct InputValue {
  std::string name;
  std::optional<std::string> description;
  const Type* type = nullptr;
  std::optional<Json> defaultValue;
  std::optional<std::string> deprecationReason;
  std::vector<AppliedDirective> directives;
  ast::Location loc;
};

struct FieldDef {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> args;
  const Type* type = nullptr;
  std::optional<std::string> deprecationReason;
  std::vector<AppliedDirective> directives;
  Resolver resolver;
  FieldReader reader;  // record-backed object types
  // Directive hooks that apply to this field, paired with the directive arguments.
  std::vector<std::pair<const FieldDirectiveHook*, const Json*>> hooks;
  ast::Location loc;
  const InputValue* FindArg(std::string_view n) const;
};

struct EnumValueDef {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> deprecationReason;
  std::vector<AppliedDirective> directives;
};

// Which built-in scalar a scalar type is (kCustom for the schema's own).
enum class ScalarKind : uint8_t { kCustom, kInt, kFloat, kString, kBoolean, kID };

struct Type {
  TypeKind kind = TypeKind::Scalar;
  ScalarKind scalarKind = ScalarKind::kCustom;
  std::string name;  // named types only
  std::optional<std::string> description;
  const Type* ofType = nullptr;  // List and NonNull
  std::vector<FieldDef> fields;
  std::vector<const Type*> interfaces;
  std::vector<const Type*> possibleTypes;  // union members, or implementations of an interface
  std::vector<EnumValueDef> enumValues;
  std::vector<InputValue> inputFields;
  std::optional<std::string> specifiedByURL;
  std::vector<AppliedDirective> directives;
  ScalarHooks scalar;
  TypeResolver resolveType;
  const std::type_info* recordType = nullptr;  // the C++ record behind an object type
  bool builtin = false;
  ast::Location loc;

  const FieldDef* FindField(std::string_view n) const;
  const InputValue* FindInputField(std::string_view n) const;
  const EnumValueDef* FindEnumValue(std::string_view n) const;
  bool IsPossibleType(const Type* object) const;

  const Type* Named() const;
  bool IsNonNull() const { return kind == TypeKind::NonNull; }
  bool IsList() const { return kind == TypeKind::List; }
  bool IsLeaf() const { return kind == TypeKind::Scalar || kind == TypeKind::Enum; }
  bool IsComposite() const {
    return kind == TypeKind::Object || kind == TypeKind::Interface || kind == TypeKind::Union;
  }
  bool IsAbstract() const { return kind == TypeKind::Interface || kind == TypeKind::Union; }
  bool IsInputType() const;
  bool IsOutputType() const;
  std::string ToString() const;  // "[Int!]!"

  std::unordered_map<std::string_view, size_t> index_;  // fields / input fields / enum values
};

struct DirectiveDef {
  std::string name;
  std::optional<std::string> description;
  std::vector<InputValue> args;
  std::vector<std::string> locations;
  bool repeatable = false;
  bool builtin = false;
  const InputValue* FindArg(std::string_view n) const;
  bool AllowsLocation(std::string_view loc) const;
};

class Schema {
 public:
  // Builds and validates a schema; on failure, every problem found.
  static tl::expected<std::shared_ptr<Schema>, std::vector<Error>> FromSDL(std::string_view sdl);

  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // Registration (before the schema is shared). Unknown names fail with std::invalid_argument.
  Schema& SetResolver(std::string_view type, std::string_view field, Resolver r);
  Schema& SetTypeResolver(std::string_view abstractType, TypeResolver r);
  Schema& SetScalar(std::string_view scalar, ScalarHooks hooks);
  Schema& SetFieldDirectiveHook(std::string_view directive, FieldDirectiveHook hook);
  // Record-backed object types (use RecordFields of record.h): the C++ type behind an
  // object type, and the reader of one of its fields.
  Schema& SetRecordType(std::string_view objectType, const std::type_info& record);
  Schema& SetFieldReader(std::string_view objectType, std::string_view field, FieldReader reader);
  // The object type a record type backs; nullptr when none.
  const Type* TypeOfRecord(const std::type_info& record) const;
  // "Type.field" for every field of a record-backed type with neither reader nor resolver.
  std::vector<std::string> UnreadFields() const;

  const Type* GetType(std::string_view name) const;
  const DirectiveDef* GetDirective(std::string_view name) const;
  const Type* QueryType() const { return query_; }
  const Type* MutationType() const { return mutation_; }
  const Type* SubscriptionType() const { return subscription_; }
  const Type* RootType(ast::OperationType op) const;
  const std::optional<std::string>& Description() const { return description_; }
  // Every named type, in the order introspection lists them.
  const std::vector<const Type*>& Types() const { return typeOrder_; }
  const std::vector<const DirectiveDef*>& Directives() const { return directiveOrder_; }
  // Wrapped types are interned: one List/NonNull node per inner type.
  const Type* ListOf(const Type* t) const;
  const Type* NonNullOf(const Type* t) const;

  // __typename on any composite type, __schema and __type on the query root; else nullptr.
  const FieldDef* MetaField(std::string_view name, const Type* parent) const;
  // The __typename field every composite type has (compared by address on the hot path).
  const FieldDef* TypenameField() const { return &typenameField_; }
  // The field of a composite type by name, meta fields included.
  const FieldDef* FieldOf(const Type* parent, std::string_view name) const;

  // Is sub a possible type of (or the same as) super?
  bool IsSubType(const Type* super, const Type* sub) const;
  bool TypesOverlap(const Type* a, const Type* b) const;

 private:
  Schema() = default;
  friend class SchemaBuilder;
  // The interned List or NonNull wrapper of t.
  const Type* Wrap(TypeKind kind, const Type* t) const;

  std::deque<Type> types_;
  std::deque<DirectiveDef> directives_;
  std::unordered_map<std::string_view, Type*> typeMap_;
  std::unordered_map<std::string_view, DirectiveDef*> directiveMap_;
  std::vector<const Type*> typeOrder_;
  std::vector<const DirectiveDef*> directiveOrder_;
  mutable std::unordered_map<const Type*, Type*> listOf_, nonNullOf_;
  mutable std::deque<Type> wrapped_;
  const Type* query_ = nullptr;
  const Type* mutation_ = nullptr;
  const Type* subscription_ = nullptr;
  std::optional<std::string> description_;
  std::deque<FieldDirectiveHook> hooks_;
  std::unordered_map<std::type_index, const Type*> recordTypes_;
  FieldDef schemaField_, typeField_, typenameField_;
};

}  // namespace graphql
