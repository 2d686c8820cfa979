# Writes OUT, a C++ file defining devicemanagement::detail::kSchemaParts: the text of IN in
# pieces of at most 30000 characters (compilers need only accept 65536 in one literal).
file(READ ${IN} text)
string(LENGTH "${text}" n)
set(out "// Generated from schema.graphql by embed.cmake; do not edit.\n#include <string_view>\n\nnamespace devicemanagement::detail {\nextern const std::string_view kSchemaParts[] = {\n")
set(pos 0)
while(pos LESS n)
  string(SUBSTRING "${text}" ${pos} 30000 part)
  string(APPEND out "    R\"SDL(${part})SDL\",\n")
  math(EXPR pos "${pos} + 30000")
endwhile()
string(APPEND out "    {}};\n}  // namespace devicemanagement::detail\n")
file(WRITE ${OUT} "${out}")
