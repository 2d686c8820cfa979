// Syntax tree of GraphQL documents: executable definitions (operations, fragments) and the
// type-system definitions of SDL. Nodes carry 1-based line/column source locations.
//
// A Document is immutable once parsed; it is safe to read from any number of threads.
// Nodes refer to each other only by ownership (vectors), so pointers into a Document stay
// valid for the Document's lifetime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace graphql::ast {

struct Location {
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator==(const Location&) const = default;
};

struct ObjectField;

struct Value {
  enum class Kind { Variable, Int, Float, String, Boolean, Null, Enum, List, Object };
  Kind kind = Kind::Null;
  // Variable name, raw Int/Float text, String contents, Enum name.
  std::string text;
  bool boolean = false;
  bool block = false;  // written as a block string
  std::vector<Value> list;
  std::vector<ObjectField> fields;
  Location loc;
};

struct ObjectField {
  std::string name;
  Location loc;
  Value value;
};

struct TypeNode {
  enum class Kind { Named, List, NonNull };
  Kind kind = Kind::Named;
  std::string name;  // Named only
  std::shared_ptr<const TypeNode> of;
  Location loc;
};

struct Argument {
  std::string name;
  Location loc;
  Value value;
};

struct Directive {
  std::string name;
  Location loc;
  std::vector<Argument> arguments;
};

struct Selection;

struct SelectionSet {
  std::vector<Selection> selections;
  Location loc;
  bool empty() const { return selections.empty(); }
};

// One node for the three selection kinds; the unused members stay empty.
struct Selection {
  enum class Kind { Field, FragmentSpread, InlineFragment };
  Kind kind = Kind::Field;
  Location loc;
  std::string alias;          // Field
  std::string name;           // Field name or spread fragment name
  std::string typeCondition;  // InlineFragment, empty when absent
  Location nameLoc;           // field name or spread fragment name
  Location typeConditionLoc;
  std::vector<Argument> arguments;
  std::vector<Directive> directives;
  SelectionSet selectionSet;
  const std::string& ResponseKey() const { return alias.empty() ? name : alias; }
};

enum class OperationType { Query, Mutation, Subscription };
const char* OperationTypeName(OperationType t);

struct VariableDefinition {
  std::string name;
  Location loc;
  Location nameLoc;
  std::shared_ptr<const TypeNode> type;
  std::optional<Value> defaultValue;
  std::vector<Directive> directives;
};

struct OperationDefinition {
  OperationType operation = OperationType::Query;
  std::string name;
  Location loc;
  Location nameLoc;
  std::vector<VariableDefinition> variables;
  std::vector<Directive> directives;
  SelectionSet selectionSet;
};

struct FragmentDefinition {
  std::string name;
  std::string typeCondition;
  Location loc;
  Location nameLoc;
  Location typeConditionLoc;
  std::vector<Directive> directives;
  SelectionSet selectionSet;
};

struct InputValueDefinition {
  std::optional<std::string> description;
  std::string name;
  Location loc;
  std::shared_ptr<const TypeNode> type;
  std::optional<Value> defaultValue;
  std::vector<Directive> directives;
};

struct FieldDefinition {
  std::optional<std::string> description;
  std::string name;
  Location loc;
  std::vector<InputValueDefinition> arguments;
  std::shared_ptr<const TypeNode> type;
  std::vector<Directive> directives;
};

struct EnumValueDefinition {
  std::optional<std::string> description;
  std::string name;
  Location loc;
  std::vector<Directive> directives;
};

struct TypeDefinition {
  enum class Kind { Scalar, Object, Interface, Union, Enum, InputObject };
  Kind kind = Kind::Scalar;
  bool extension = false;
  std::optional<std::string> description;
  std::string name;
  Location loc;
  std::vector<std::string> interfaces;
  std::vector<Location> interfaceLocs;  // one per interface
  std::vector<Directive> directives;
  std::vector<FieldDefinition> fields;
  std::vector<InputValueDefinition> inputFields;
  std::vector<EnumValueDefinition> values;
  std::vector<std::string> unionMembers;
  std::vector<Location> unionMemberLocs;  // one per member
};

struct DirectiveDefinition {
  std::optional<std::string> description;
  std::string name;
  Location loc;
  std::vector<InputValueDefinition> arguments;
  bool repeatable = false;
  std::vector<std::string> locations;
};

struct SchemaDefinition {
  std::optional<std::string> description;
  bool extension = false;
  Location loc;
  std::vector<Directive> directives;
  std::vector<std::pair<OperationType, std::string>> operationTypes;
  std::vector<Location> operationTypeLocs;  // of each type name
};

struct Document {
  enum class DefKind { Operation, Fragment, Type, Directive, Schema };
  struct Def {
    DefKind kind;
    size_t index;
    Location loc;
  };
  std::vector<OperationDefinition> operations;
  std::vector<FragmentDefinition> fragments;
  std::vector<TypeDefinition> types;
  std::vector<DirectiveDefinition> directives;
  std::vector<SchemaDefinition> schemas;
  std::vector<Def> definitions;  // in source order
};

// Source text of a value as GraphQL writes it ({a: 1, b: [2, 3]}, "text", ENUM, $var).
std::string Print(const Value& v);
std::string Print(const TypeNode& t);

}  // namespace graphql::ast
