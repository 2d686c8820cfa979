// Runs the conformance corpus through graphql-js and writes the reference outputs:
//   node generate.js   (from this directory; writes ../testdata/conformance/{queries,golden}.json)
const fs = require('fs');
const path = require('path');
const { buildSchema, graphqlSync, GraphQLError } = require('graphql');
const corpus = require('./corpus');
const { makeSchema } = require('./schema_setup');

const dir = path.join(__dirname, '..', 'testdata', 'conformance');
const sdl = fs.readFileSync(path.join(dir, 'schema.graphql'), 'utf8');
const schema = makeSchema(sdl);
const data = JSON.parse(fs.readFileSync(path.join(dir, 'data.json'), 'utf8'));

const golden = {};
for (const c of corpus) {
  // A case may extend the schema (sdl) and bring its own root value (root).
  const result = graphqlSync({
    schema: c.sdl ? makeSchema(sdl + '\n' + c.sdl) : schema,
    source: c.query,
    rootValue: c.root !== undefined ? c.root : data,
    contextValue: { granted: ['viewer'] },
    variableValues: c.variables,
    operationName: c.operationName,
  });
  golden[c.name] = JSON.parse(JSON.stringify(result));
}
fs.writeFileSync(path.join(dir, 'queries.json'), JSON.stringify(corpus, null, 1) + '\n');
fs.writeFileSync(path.join(dir, 'golden.json'), JSON.stringify(golden, null, 1) + '\n');
console.log(`wrote ${corpus.length} cases`);
