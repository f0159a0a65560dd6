"""Reads the record tables of RECORDS_DIR/<key>.records.json.

A table is {"records": [{"name", "value", "optional", "open", "cases": [...]}, ...]}: each "value" is
a valid record, and each case changes it into one that must be refused ("invalid") and, where given,
into a valid twin that differs from the refused one only on the rule under test ("valid"). A change
is a list of operations on JSON pointers: [pointer, value] sets a member or array element ("-"
appends), [pointer] removes it. A case with "only" runs under one validator and "why" says why: "python" where
JavaScript's double numbers hide a 64-bit bound, "javascript" where Python's `re` departs from
ECMA-262 (its "$" also matches before a final newline).

Besides the listed cases every record is also refused without each of its top-level members (except
those named in "optional"), with any of them replaced by a value of another type (except those named
in "any"), and with one unknown top-level member (unless "open" is true).
"""
import copy
import json
import os
from collections import namedtuple

Case = namedtuple("Case", "name record valid only")


def other_type(value):
    """A value of another JSON type than `value`."""
    if isinstance(value, bool):
        return "true"
    if isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, str):
        return 7
    if isinstance(value, list):
        return {}
    if isinstance(value, dict):
        return []
    return False


def _tokens(pointer):
    if pointer == "":
        return []
    if not pointer.startswith("/"):
        raise ValueError(f"bad pointer {pointer!r}")
    return [t.replace("~1", "/").replace("~0", "~") for t in pointer[1:].split("/")]


def apply(record, ops):
    out = copy.deepcopy(record)
    for op in ops:
        tokens = _tokens(op[0])
        parent = out
        for t in tokens[:-1]:
            parent = parent[int(t)] if isinstance(parent, list) else parent[t]
        last = tokens[-1]
        if len(op) == 1:
            if isinstance(parent, list):
                del parent[int(last)]
            else:
                del parent[last]
        elif isinstance(parent, list):
            if last == "-":
                parent.append(op[1])
            else:
                parent[int(last)] = op[1]
        else:
            parent[last] = op[1]
    return out


def load(records_dir, key):
    with open(os.path.join(records_dir, key[:-len(".schema")] + ".records.json"), encoding="utf-8") as f:
        table = json.load(f)
    cases = []
    for rec in table["records"]:
        base = rec["value"]
        cases.append(Case(rec["name"], base, True, None))
        optional = set(rec.get("optional", []))
        any_type = set(rec.get("any", []))
        for member, value in base.items():
            if member not in optional:
                cases.append(Case(f"{rec['name']}: without {member}", apply(base, [["/" + member]]), False, None))
            if member not in any_type:
                cases.append(Case(f"{rec['name']}: {member} of another type",
                                  apply(base, [["/" + member, other_type(value)]]), False, None))
        if not rec.get("open", False):
            cases.append(Case(f"{rec['name']}: unknown member", apply(base, [["/x_unknown", 1]]), False, None))
        for c in rec.get("cases", []):
            name = f"{rec['name']}: {c['case']}"
            try:
                if "invalid" in c:
                    cases.append(Case(name, apply(base, c["invalid"]), False, c.get("only")))
                if "valid" in c:
                    cases.append(Case(name + " (valid twin)", apply(base, c["valid"]), True, c.get("only")))
            except (KeyError, IndexError, ValueError, TypeError) as e:
                raise ValueError(f"{name}: cannot apply: {e!r}")
    return cases
