// Checks the golden introspection answer of the management API schema with the reference
// implementation (graphql-js, installed in libs/graphql/reference by scripts/test-deps.sh).
//   node introspection.js query         prints the introspection query the golden answers
//   node introspection.js check <file> <sdl>
//                                       builds a client schema from the answer and checks
//                                       that the reference implementation, given the SDL,
//                                       answers the same; prints "ok" and the counts, or
//                                       the error (exit status 1)
'use strict';
const path = require('path');
const fs = require('fs');
const graphql = require(path.join(__dirname, '../../../../libs/graphql/reference/node_modules/graphql'));

const options = {descriptions: true, directiveIsRepeatable: true, schemaDescription: true,
                 inputValueDeprecation: true, specifiedByUrl: true};

function check(file, sdlFile) {
  const answer = JSON.parse(fs.readFileSync(file, 'utf8'));
  const reference = graphql.graphqlSync({schema: graphql.buildSchema(fs.readFileSync(sdlFile, 'utf8')),
                                         source: graphql.getIntrospectionQuery(options)});
  if (JSON.stringify(reference) !== JSON.stringify(answer))
    throw new Error('the answer differs from the reference implementation\'s');
  if (answer.errors) throw new Error('the answer has errors: ' + JSON.stringify(answer.errors));
  const schema = graphql.buildClientSchema(answer.data, {assumeValid: false});
  const problems = graphql.validateSchema(schema);
  if (problems.length) throw new Error(problems.map(String).join('\n'));
  const count = (t) => t ? Object.keys(t.getFields()).length : 0;
  let deprecations = 0;
  const types = Object.values(schema.getTypeMap()).filter((t) => !t.name.startsWith('__'));
  for (const t of types) {
    if (t.getFields) {
      for (const f of Object.values(t.getFields())) {
        if (f.deprecationReason) deprecations++;
        for (const a of f.args || []) if (a.deprecationReason) deprecations++;
      }
    }
    if (t.getValues) for (const v of t.getValues()) if (v.deprecationReason) deprecations++;
  }
  const enums = types.filter((t) => t instanceof graphql.GraphQLEnumType && !t.name.startsWith('__'));
  const inputs = types.filter((t) => t instanceof graphql.GraphQLInputObjectType);
  console.log('ok queries=%d mutations=%d subscriptions=%d enums=%d inputs=%d deprecations=%d',
              count(schema.getQueryType()), count(schema.getMutationType()),
              count(schema.getSubscriptionType()), enums.length, inputs.length, deprecations);
}

const [mode, file, sdlFile] = process.argv.slice(2);
try {
  if (mode === 'query') process.stdout.write(graphql.getIntrospectionQuery(options));
  else if (mode === 'check' && sdlFile) check(file, sdlFile);
  else throw new Error('usage: node introspection.js query | check <file> <sdl>');
} catch (e) {
  console.log(String(e && e.message || e));
  process.exit(1);
}
