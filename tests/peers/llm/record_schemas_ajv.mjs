// Second validator for the stored-record JSON Schemas: ajv (draft 2020-12, strict mode) compiles
// every schema and must give each record of the tables its expected verdict, as Python's jsonschema
// does. Table format: tests/llm/record_schemas/records.py.
// usage: node record_schemas_ajv.mjs SCHEMA_DIR RECORDS_DIR
import fs from 'node:fs';
import path from 'node:path';
import Ajv2020 from 'ajv/dist/2020.js';

const [schemaDir, recordsDir] = process.argv.slice(2);
if (!schemaDir || !recordsDir) {
  console.error('usage: node record_schemas_ajv.mjs SCHEMA_DIR RECORDS_DIR');
  process.exit(2);
}

const failures = [];
const warnings = [];
// Strict mode: unknown keywords, keywords that would be ignored (minContains without contains, ...),
// unknown formats and loose numbers are errors, and anything ajv would only log counts as a failure
// too. Two lints stay off because they ask for more than the notation says: strictRequired (a rule's
// "required" names members that the enclosing object declares) and strictTypes (a rule's condition
// would have to repeat the type its member already has).
const ajv = new Ajv2020({
  strict: true,
  strictRequired: false,
  strictTypes: false,
  allErrors: true,
  logger: { log() {}, warn: (...a) => warnings.push(a.join(' ')), error: (...a) => warnings.push(a.join(' ')) },
});

const keys = fs.readdirSync(schemaDir).filter((f) => f.endsWith('.schema.json')).map((f) => f.slice(0, -5)).sort();
const schemas = new Map();
for (const key of keys) {
  const schema = JSON.parse(fs.readFileSync(path.join(schemaDir, `${key}.json`), 'utf8'));
  schemas.set(key, schema);
  ajv.addSchema(schema);
}

const tokens = (p) => (p === '' ? [] : p.slice(1).split('/').map((t) => t.replaceAll('~1', '/').replaceAll('~0', '~')));
function apply(record, ops) {
  const out = structuredClone(record);
  for (const op of ops) {
    const t = tokens(op[0]);
    let parent = out;
    for (const k of t.slice(0, -1)) parent = Array.isArray(parent) ? parent[Number(k)] : parent[k];
    const last = t[t.length - 1];
    if (parent === undefined || parent === null) throw new Error(`no parent for ${op[0]}`);
    if (op.length === 1) {
      if (Array.isArray(parent)) parent.splice(Number(last), 1);
      else delete parent[last];
    } else if (Array.isArray(parent)) {
      if (last === '-') parent.push(op[1]);
      else parent[Number(last)] = op[1];
    } else {
      parent[last] = op[1];
    }
  }
  return out;
}

// A value of another JSON type, as records.py picks it.
function otherType(v) {
  if (typeof v === 'boolean') return 'true';
  if (typeof v === 'number') return String(v);
  if (typeof v === 'string') return 7;
  if (Array.isArray(v)) return {};
  if (v !== null && typeof v === 'object') return [];
  return false;
}

let checked = 0;
for (const [key, schema] of schemas) {
  let validate;
  try {
    validate = ajv.getSchema(schema.$id);
  } catch (e) {
    failures.push(`${key}: ajv cannot compile: ${e.message}`);
    continue;
  }
  for (const w of warnings.splice(0)) failures.push(`${key}: ajv strict mode: ${w}`);
  const file = path.join(recordsDir, `${key.slice(0, -'.schema'.length)}.records.json`);
  let table;
  try {
    table = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    failures.push(`${key}: records: ${e.message}`);
    continue;
  }
  const expect = (name, record, valid) => {
    checked++;
    const got = validate(record);
    if (got !== valid) {
      const why = (validate.errors || []).map((e) => `${e.instancePath} ${e.message}`).join('; ');
      failures.push(`${key}: ${name}: expected ${valid ? 'valid' : 'invalid'}, got ${got ? 'valid' : 'invalid'}${why ? `: ${why}` : ''}`);
    }
  };
  for (const rec of table.records) {
    expect(rec.name, rec.value, true);
    const optional = new Set(rec.optional || []);
    const anyType = new Set(rec.any || []);
    for (const [member, value] of Object.entries(rec.value)) {
      if (!optional.has(member)) expect(`${rec.name}: without ${member}`, apply(rec.value, [[`/${member}`]]), false);
      if (!anyType.has(member)) {
        expect(`${rec.name}: ${member} of another type`, apply(rec.value, [[`/${member}`, otherType(value)]]), false);
      }
    }
    if (!rec.open) expect(`${rec.name}: unknown member`, apply(rec.value, [['/x_unknown', 1]]), false);
    for (const c of rec.cases || []) {
      if (c.only && c.only !== 'javascript') continue;
      const name = `${rec.name}: ${c.case}`;
      try {
        if (c.invalid) expect(name, apply(rec.value, c.invalid), false);
        if (c.valid) expect(`${name} (valid twin)`, apply(rec.value, c.valid), true);
      } catch (e) {
        failures.push(`${key}: ${name}: cannot apply: ${e.message}`);
      }
    }
  }
}

for (const f of failures) console.log(f);
console.log(`${schemas.size} schemas, ${checked} records, ${failures.length} failures`);
process.exit(failures.length ? 1 : 0);
