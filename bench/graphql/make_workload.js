// Writes the benchmark workload (schema of 200+ types, a representative query, its data)
// into workload/; both benchmarks read it.   node make_workload.js
const fs = require('fs');
const path = require('path');

const out = path.join(__dirname, 'workload');
let sdl = '"""Benchmark schema."""\nschema { query: Query }\n\n';
for (let e = 0; e < 40; e++) {
  sdl += `"Enum ${e}."\nenum E${e} { ${[0, 1, 2, 3, 4].map((v) => `V${v}`).join(' ')} OLD @deprecated(reason: "gone") }\n`;
}
for (let i = 0; i < 20; i++) {
  sdl += `interface I${i} { id: ID! name: String }\n`;
}
for (let t = 0; t < 100; t++) {
  const iface = `I${t % 20}`;
  sdl += `"""Type ${t}."""\ntype T${t} implements ${iface} {
  id: ID!
  name: String
  count: Int
  ratio: Float
  flag: Boolean
  kind: E${t % 40}
  tags: [String!]!
  child: T${(t + 1) % 100}
  children(first: Int = 5, filter: In${t % 30}): [T${(t + 2) % 100}!]!
  deprecatedField: String @deprecated(reason: "use name")
}\n`;
}
for (let i = 0; i < 30; i++) {
  sdl += `input In${i} { name: String kinds: [E${i % 40}!] min: Int = 0 nested: In${(i + 1) % 30} old: Boolean @deprecated }\n`;
}
for (let u = 0; u < 10; u++) {
  sdl += `union U${u} = T${u} | T${u + 10} | T${u + 20}\n`;
}
sdl += 'type Query {\n  items(filter: In0, first: Int): [T0!]!\n  node(id: ID!): I0\n  search(text: String!): [U0!]!\n';
for (let t = 0; t < 100; t++) sdl += `  t${t}(id: ID): T${t}\n`;
sdl += '}\n';

const query = `query Items($f: In0, $n: Int, $withTags: Boolean = true) {
  items(filter: $f, first: $n) {
    id
    name
    count
    ratio
    flag
    kind
    tags @include(if: $withTags)
    ...Common
    child {
      id
      name
      kind
      children(first: 3) { id name count tags ... on I3 { id } }
    }
  }
  node(id: "1") { id ... on T0 { name count } }
  search(text: "x") { __typename ... on T0 { id name } ... on T10 { id kind } ... on T20 { id flag } }
}

fragment Common on T0 {
  ... on I0 { id name }
  deprecatedField
}
`;

function obj(t, depth, i) {
  const o = { __typename: `T${t}`, id: `${t}-${i}`, name: `name ${t} ${i}`, count: i * 7, ratio: i / 3, flag: i % 2 === 0,
    kind: `V${i % 5}`, tags: ['a', 'b', 'c'], deprecatedField: 'old', children: [] };
  if (depth > 0) {
    o.child = obj((t + 1) % 100, depth - 1, i);
    for (let c = 0; c < 3; c++) o.children.push(obj((t + 2) % 100, depth - 1, c));
  }
  return o;
}
const data = { items: [], node: obj(0, 0, 1), search: [obj(0, 0, 1), obj(10, 0, 2), obj(20, 0, 3)] };
for (let i = 0; i < 20; i++) data.items.push(obj(0, 2, i));
// children of the child level are read from child.children
fs.mkdirSync(out, { recursive: true });
fs.writeFileSync(path.join(out, 'schema.graphql'), sdl);
fs.writeFileSync(path.join(out, 'query.graphql'), query);
fs.writeFileSync(path.join(out, 'data.json'), JSON.stringify(data));
fs.writeFileSync(path.join(out, 'variables.json'), JSON.stringify({ f: { name: 'x', kinds: ['V1'], nested: { min: 2 } }, n: 20 }));
console.log('workload written');
