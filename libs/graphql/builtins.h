// SDL text of the built-in scalars, directives and introspection types.
#pragma once

namespace graphql {

const char* BuiltinSDL();

}  // namespace graphql
