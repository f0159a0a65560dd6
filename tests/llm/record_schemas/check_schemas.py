#!/usr/bin/env python3
"""Checks the stored-record JSON Schemas under llm/schemas with Python's jsonschema.

usage: check_schemas.py SCHEMA_DIR RECORDS_DIR [K/N]

- every record schema is present, has the draft 2020-12 "$schema", an "$id" on the project's host
  and a title, and passes the 2020-12 meta-schema;
- no schema uses a keyword outside the 2020-12 vocabulary (validators ignore unknown keywords, so a
  misspelt "additionalProperty" would silently leave an object open);
- all schemas sit in one registry and every "$ref" resolves;
- the records in RECORDS_DIR get their expected verdicts (format in records.py).

With K/N only every N-th record from the K-th (1-based) on is checked, and only part 1 checks the
schemas themselves: the nested "oneOf" and "unevaluatedProperties" of the program documents cost
jsonschema seconds of CPU, so the tests run the records in parts side by side.

Runs with jsonschema 4.18+ (which has `referencing`) and, as a fallback, with older versions.
"""
import json
import os
import sys

import jsonschema
from jsonschema import Draft202012Validator

sys.dont_write_bytecode = True  # the test runs from the source tree; leave nothing behind
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import records  # noqa: E402

DRAFT = "https://json-schema.org/draft/2020-12/schema"
HOST = "https://zelvatro.dev"
PLANNER_HOST = "https://planner.zelvatro.dev"

KEYS = [
    "admission-profile-v1.schema", "context-artifact-v1.schema", "context-assembly-receipt-v1.schema",
    "context-epoch-v1.schema", "context-transform-receipt-v1.schema", "hook-definition-v1.schema",
    "hook-execution-receipt-v1.schema", "hook-invocation-v1.schema", "hook-outbox-entry-v1.schema",
    "policy-snapshot-v1.schema", "program-bundle-v1.schema", "program-document-v1.schema",
    "program-document-v2.schema", "program-document-v3.schema", "program-document-v4.schema",
    "program-migration-plan-v1.schema", "program-source-v1.schema", "program-synthesis-proposal-v1.schema",
    "program-synthesis-receipt-v1.schema", "program-synthesis-reservation-v1.schema",
    "program-version-v1.schema", "provider-dispatch-outcome-receipt-v1.schema",
    "provider-dispatch-receipt-v1.schema", "registry-snapshot-v1.schema",
    "runtime-developer-instruction-v1.schema", "runtime-event-v1.schema",
    "runtime-history-record-v1.schema", "runtime-instruction-decision-v1.schema",
    "task-graph-fragment-v1.schema", "task-graph-proposal-v1.schema",
]

# Draft 2020-12 keywords, by how their value is read.
ONE_SCHEMA = {"additionalProperties", "propertyNames", "if", "then", "else", "not", "items", "contains",
              "unevaluatedItems", "unevaluatedProperties", "contentSchema"}
SCHEMA_MAP = {"properties", "patternProperties", "dependentSchemas", "$defs"}
SCHEMA_LIST = {"prefixItems", "allOf", "anyOf", "oneOf"}
DATA = {"$schema", "$id", "$ref", "$anchor", "$dynamicRef", "$dynamicAnchor", "$vocabulary", "$comment",
        "type", "const", "enum", "multipleOf", "maximum", "exclusiveMaximum", "minimum", "exclusiveMinimum",
        "maxLength", "minLength", "pattern", "maxItems", "minItems", "uniqueItems", "maxContains",
        "minContains", "maxProperties", "minProperties", "required", "dependentRequired", "title",
        "description", "default", "deprecated", "readOnly", "writeOnly", "examples", "format",
        "contentEncoding", "contentMediaType"}
VOCABULARY = ONE_SCHEMA | SCHEMA_MAP | SCHEMA_LIST | DATA


def pointer_token(name):
    return str(name).replace("~", "~0").replace("/", "~1")


def walk(schema, path, visit):
    """Calls visit(subschema, path) for every subschema, following keywords only."""
    visit(schema, path)
    if not isinstance(schema, dict):
        return
    for key, value in schema.items():
        at = path + "/" + pointer_token(key)
        if key in ONE_SCHEMA:
            walk(value, at, visit)
        elif key in SCHEMA_MAP and isinstance(value, dict):
            for name, sub in value.items():
                walk(sub, at + "/" + pointer_token(name), visit)
        elif key in SCHEMA_LIST and isinstance(value, list):
            for i, sub in enumerate(value):
                walk(sub, f"{at}/{i}", visit)


def unknown_keywords(schema):
    found = []

    def visit(sub, path):
        if isinstance(sub, dict):
            found.extend(f"{path}/{pointer_token(k)}" for k in sub if k not in VOCABULARY)
        elif not isinstance(sub, bool):
            found.append(f"{path} (not a schema)")

    walk(schema, "#", visit)
    return found


def refs_of(schema):
    found = []

    def visit(sub, path):
        if isinstance(sub, dict) and "$ref" in sub:
            found.append((path, sub["$ref"]))

    walk(schema, "#", visit)
    return found


class Registry:
    """All schemas by "$id": `referencing` where the jsonschema version has it, RefResolver before."""

    def __init__(self, schemas):
        self.schemas = schemas
        try:
            import referencing
            from referencing.jsonschema import DRAFT202012
        except ImportError:
            self.registry = None
            self.store = {s["$id"]: s for s in schemas.values()}
            return
        resources = [(s["$id"], DRAFT202012.create_resource(s)) for s in schemas.values()]
        self.registry = referencing.Registry().with_resources(resources)
        self.unresolvable = referencing.exceptions.Unresolvable

    def resolve(self, base, ref):
        if self.registry is not None:
            try:
                self.registry.resolver(base_uri=base).lookup(ref)
                return True
            except self.unresolvable:
                return False
        resolver = jsonschema.RefResolver(base, self.store[base], store=self.store)
        try:
            resolver.resolve(ref)
            return True
        except jsonschema.RefResolutionError:
            return False

    def validator(self, key):
        schema = self.schemas[key]
        if self.registry is not None:
            return Draft202012Validator(schema, registry=self.registry)
        resolver = jsonschema.RefResolver(schema["$id"], schema, store=self.store)
        return Draft202012Validator(schema, resolver=resolver)


def main(schema_dir, records_dir, part=1, parts=1):
    failures = []
    fail = failures.append
    shape = part == 1

    present = sorted(f[:-len(".json")] for f in os.listdir(schema_dir) if f.endswith(".schema.json"))
    for key in sorted(set(KEYS) - set(present)):
        fail(f"{key}: no file {key}.json")
    for key in sorted(set(present) - set(KEYS)):
        fail(f"{key}.json: not a record schema key")

    schemas = {}
    titles = {}
    for key in KEYS:
        path = os.path.join(schema_dir, key + ".json")
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            schema = json.load(f)
        schemas[key] = schema
        if not shape:
            continue
        if schema.get("$schema") != DRAFT:
            fail(f"{key}: $schema is {schema.get('$schema')!r}")
        host = PLANNER_HOST if key == "task-graph-proposal-v1.schema" else HOST
        if schema.get("$id") != f"{host}/schemas/{key}.json":
            fail(f"{key}: $id is {schema.get('$id')!r}")
        title = schema.get("title")
        if not isinstance(title, str) or not title:
            fail(f"{key}: no title")
        elif title in titles:
            fail(f"{key}: title {title!r} also used by {titles[title]}")
        else:
            titles[title] = key
        try:
            Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            fail(f"{key}: not a valid 2020-12 schema at {'/'.join(map(str, e.absolute_path))}: {e.message}")
            continue
        for where in unknown_keywords(schema):
            fail(f"{key}: keyword outside draft 2020-12 at {where}")

    registry = Registry(schemas)
    for key, schema in schemas.items():
        if not shape:
            break
        for where, ref in refs_of(schema):
            if not registry.resolve(schema["$id"], ref):
                fail(f"{key}: $ref {ref!r} at {where} does not resolve")

    checked = 0
    index = 0
    for key in KEYS:
        if key not in schemas:
            continue
        validator = registry.validator(key)
        try:
            cases = records.load(records_dir, key)
        except (OSError, ValueError) as e:
            fail(f"{key}: records: {e}")
            continue
        for case in cases:
            if case.only not in (None, "python"):
                continue
            index += 1
            if index % parts != part % parts:
                continue
            checked += 1
            valid = validator.is_valid(case.record)
            if valid != case.valid:
                errors = "; ".join(e.message[:160] for e in validator.iter_errors(case.record))
                fail(f"{key}: {case.name}: expected {'valid' if case.valid else 'invalid'}, got "
                     f"{'valid' if valid else 'invalid'}{': ' + errors if errors else ''}")

    for line in failures:
        print(line)
    print(f"{len(schemas)} schemas, {checked} records (part {part} of {parts}), {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    part, parts = 1, 1
    if len(sys.argv) == 4:
        try:
            part, parts = (int(n) for n in sys.argv[3].split("/"))
        except ValueError:
            sys.exit(__doc__)
        if not 1 <= part <= parts:
            sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2], part, parts))
