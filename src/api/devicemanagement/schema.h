// The management API's GraphQL schema: the SDL document "schema.graphql" embedded in the
// program, built and validated by the engine, with the hooks of the custom scalars (DayTime,
// Time, Map) and the field-reader tables of the API model records (model.h) registered.
// Resolvers and the permission directive are registered on the returned schema by the
// endpoint before it is shared.
//
// Thread-safety: each call builds a new schema; building is single-threaded.
#pragma once

#include <memory>
#include <string>

#include "base/errors/errors.h"
#include "graphql/schema.h"

namespace devicemanagement {

// The document as embedded.
const std::string& SchemaSDL();

// The built schema, or the engine's errors, one per line, behind "failed to load GraphQL
// schema: ".
errors::Result<std::shared_ptr<graphql::Schema>> LoadSchema();

// As LoadSchema; a schema that does not load ends the process (logged at panic level).
std::shared_ptr<graphql::Schema> MustLoadSchema();

// Registers the field readers of every model record type (fields.cpp).
void RegisterRecordFields(graphql::Schema& schema);

}  // namespace devicemanagement
