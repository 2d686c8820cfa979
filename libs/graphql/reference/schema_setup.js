// The conformance schema's resolvers, the same as the C++ test's.
const { buildSchema, GraphQLScalarType, Kind } = require('graphql');

function makeSchema(sdl) {
  const schema = buildSchema(sdl);
  const upper = schema.getType('Upper');
  upper.serialize = (v) => String(v).toUpperCase();
  upper.parseValue = (v) => {
    if (typeof v !== 'string') throw new Error('Upper must be a string');
    return v.toLowerCase();
  };
  upper.parseLiteral = (node) => {
    if (node.kind !== Kind.STRING) throw new Error('Upper literal must be a string');
    return node.value.toLowerCase();
  };
  const fields = (t) => schema.getType(t).getFields();
  const q = fields('Query');
  // Every echo field (also those a case's own SDL adds) prints its arguments.
  for (const [name, f] of Object.entries(q)) {
    if (name.startsWith('echo')) f.resolve = (_, args) => JSON.stringify(args);
  }
  // Blank (only in a case's own SDL): a serializer that gives nothing back.
  const blank = schema.getType('Blank');
  if (blank) blank.serialize = () => null;
  q.required.resolve = (_, args) => JSON.stringify(args);
  q.fail.resolve = () => { throw new Error('fail resolver'); };
  q.failNonNull.resolve = () => { throw new Error('non-null failed'); };
  for (const t of ['Person', 'Dog', 'Cat']) {
    fields(t).name.resolve = (src, args) => (args.upper && src.name ? src.name.toUpperCase() : src.name);
  }
  fields('Person').friends.resolve = (src, args) => (src.friends ? src.friends.slice(0, args.first) : src.friends);
  const m = fields('Mutation');
  m.setName.resolve = (_, args) => 'name:' + args.name;
  m.increment.resolve = (_, args) => args.by + 1;
  // @permissions: refuse unless the context grants one of the listed operations.
  for (const type of Object.values(schema.getTypeMap())) {
    if (!type.getFields || type.name.startsWith('__')) continue;
    for (const field of Object.values(type.getFields())) {
      const d = field.astNode && field.astNode.directives.find((x) => x.name.value === 'permissions');
      if (!d) continue;
      const ops = d.arguments[0].value.values.map((v) => v.value);
      const inner = field.resolve;
      field.resolve = (src, args, ctx, info) => {
        if (!ops.some((o) => ctx.granted.includes(o))) {
          throw new Error(`Insufficient privileges. User is [${ctx.granted.join(' ')}], required [${ops.join(' ')}]`);
        }
        return inner ? inner(src, args, ctx, info) : src[info.fieldName];
      };
    }
  }
  return schema;
}

module.exports = { makeSchema };
