// Runs the conformance corpus through graphql-js and writes the reference outputs:
//   node generate.js   (from this directory; writes ../testdata/conformance/{queries,golden}.json)
const fs = require('fs');
const path = require('path');
const { buildSchema, graphqlSync, GraphQLError } = require('graphql');
const corpus = require('./corpus');
const { makeSchema } = require('./schema_setup');

const dir = path.join(__dirname, '..', 'testdata', 'conformance');
const schema = makeSchema(fs.readFileSync(path.join(dir, 'schema.graphql'), 'utf8'));
const data = JSON.parse(fs.readFileSync(path.join(dir, 'data.json'), 'utf8'));

const golden = {};
for (const c of corpus) {
  const result = graphqlSync({
    schema,
    source: c.query,
    rootValue: data,
    contextValue: { granted: ['viewer'] },
    variableValues: c.variables,
    operationName: c.operationName,
  });
  golden[c.name] = JSON.parse(JSON.stringify(result));
}
fs.writeFileSync(path.join(dir, 'queries.json'), JSON.stringify(corpus, null, 1) + '\n');
fs.writeFileSync(path.join(dir, 'golden.json'), JSON.stringify(golden, null, 1) + '\n');
console.log(`wrote ${corpus.length} cases`);
