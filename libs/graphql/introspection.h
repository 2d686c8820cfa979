// Resolvers of the introspection types (__Schema, __Type, __Field, ...) and of the meta
// fields __schema and __type. Installed once by Schema::FromSDL.
#pragma once

#include "graphql/schema.h"

namespace graphql {

void InstallIntrospection(Schema& schema, FieldDef& schemaField, FieldDef& typeField);

}  // namespace graphql
