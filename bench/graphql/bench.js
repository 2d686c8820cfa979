// The benchmark workload run by graphql-js (npm graphql): parse+validate+execute, and
// execute of an already parsed and validated document.   node bench.js
const fs = require('fs');
const path = require('path');
const { buildSchema, parse, validate, execute, graphqlSync } = require('graphql');

const dir = path.join(__dirname, 'workload');
const schema = buildSchema(fs.readFileSync(path.join(dir, 'schema.graphql'), 'utf8'));
const query = fs.readFileSync(path.join(dir, 'query.graphql'), 'utf8');
const data = JSON.parse(fs.readFileSync(path.join(dir, 'data.json'), 'utf8'));
const variables = JSON.parse(fs.readFileSync(path.join(dir, 'variables.json'), 'utf8'));

function measure(name, fn) {
  for (let i = 0; i < 200; i++) fn();  // warm-up
  let n = 0;
  const start = process.hrtime.bigint();
  let now = start;
  while (now - start < 3000000000n) {
    for (let i = 0; i < 50; i++) fn();
    n += 50;
    now = process.hrtime.bigint();
  }
  const us = Number(now - start) / 1000 / n;
  console.log(`${name}: ${us.toFixed(1)} us/op (${n} ops)`);
  return us;
}

const full = measure('graphql-js parse+validate+execute', () => {
  const r = graphqlSync({ schema, source: query, rootValue: data, variableValues: variables });
  if (r.errors) throw new Error(JSON.stringify(r.errors));
});
const doc = parse(query);
if (validate(schema, doc).length) throw new Error('invalid');
const cached = measure('graphql-js execute (document cached)', () => {
  execute({ schema, document: doc, rootValue: data, variableValues: variables });
});
// What an HTTP server sends: the result of the cached document written as text.
const text = measure('graphql-js execute+JSON.stringify (document cached)', () => {
  JSON.stringify(execute({ schema, document: doc, rootValue: data, variableValues: variables }));
});
measure('graphql-js parse+validate', () => validate(schema, parse(query)));
console.log(JSON.stringify({ full_us: full, cached_us: cached, text_us: text }));
