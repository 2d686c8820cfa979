// The devices query of devicemanagement_bench run by graphql-js (npm graphql) over the same
// devices, exported as JSON by that benchmark: parse+validate+execute, then the response
// written as text, as the C++ side does. A root resolver filters (moniker contains), sorts
// (moniker) and pages like the inventory.   node bench.js <workload dir>
const fs = require('fs');
const path = require('path');
const { buildSchema, graphqlSync } = require('graphql');

const dir = process.argv[2] || 'devicemanagement_workload';
const schema = buildSchema(fs.readFileSync(path.join(dir, 'schema.graphql'), 'utf8'));
const queries = JSON.parse(fs.readFileSync(path.join(dir, 'queries.json'), 'utf8'));
const site = JSON.parse(fs.readFileSync(path.join(dir, 'devices.json'), 'utf8'));
const largeSite = JSON.parse(fs.readFileSync(path.join(dir, 'devices_large.json'), 'utf8'));
let devices = site;

schema.getType('DeviceInterface').resolveType = (d) => d.__typename;

function contains(s, part) { return (s || '').toLowerCase().includes(part.toLowerCase()); }

const rootValue = {
  devices({ input }) {
    let list = devices;
    const sel = input.selectionPartOfSite || {};
    const pf = sel.filter && sel.filter.propertyFilters;
    if (pf) list = list.filter((d) => pf.some((f) => contains(d.moniker, f.comparand)));
    if (input.sortBy) {
      const desc = input.sortBy.endsWith('_DESC');
      list = [...list].sort((a, b) => (a.moniker < b.moniker ? -1 : a.moniker > b.moniker ? 1 : 0) * (desc ? -1 : 1));
    }
    const total = list.length;
    const skip = input.skip || 0;
    list = input.take ? list.slice(skip, skip + input.take) : list.slice(skip);
    return { totalCount: total, factoryDefaultCount: list.filter((d) => d.isRootPasswordNotSet).length, devices: list };
  },
};

function measure(name, fn, seconds) {
  for (let i = 0; i < 3; i++) fn();  // warm-up
  let n = 0;
  const start = process.hrtime.bigint();
  let now = start;
  while (now - start < BigInt(seconds * 1e9) || n < 5) {
    fn();
    n++;
    now = process.hrtime.bigint();
  }
  const ms = Number(now - start) / 1e6 / n;
  console.log(`graphql-js ${name}: ${ms.toFixed(2)} ms/op (${n} ops)`);
  return ms;
}

const out = {};
for (const [name, query] of Object.entries(queries)) {
  devices = name.startsWith('unpaged_') ? largeSite : site;
  out[name] = measure(name, () => {
    const r = graphqlSync({ schema, source: query, rootValue });
    if (r.errors) throw new Error(JSON.stringify(r.errors));
    JSON.stringify(r);
  }, 3);
}
console.log(JSON.stringify(out));
