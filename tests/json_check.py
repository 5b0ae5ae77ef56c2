#!/usr/bin/env python3
"""Checks one flashimg --json document: it parses (as python3 -m json.tool parses it), holds no
raw control byte, and validates against the schema. Then prints every leaf, one a line, as
PATH<TAB>VALUE with VALUE in JSON (dumps.0.table.entries.3.label<TAB>"ota_0"), for the test
to compare. Exits 77, saying why, where python3's jsonschema is missing; 1 where the document
fails."""
import json
import subprocess
import sys


def leaves(value, path):
    if isinstance(value, dict):
        if not value:
            yield path, "{}"
        for key, item in value.items():
            yield from leaves(item, f"{path}.{key}" if path else key)
    elif isinstance(value, list):
        if not value:
            yield path, "[]"
        for i, item in enumerate(value):
            yield from leaves(item, f"{path}.{i}" if path else str(i))
    else:
        yield path, json.dumps(value, ensure_ascii=False)


def main():
    schema_path, doc_path = sys.argv[1], sys.argv[2]
    try:
        import jsonschema
    except ImportError:
        print("python3's jsonschema is missing (Debian: apt-get install python3-jsonschema)")
        return 77
    raw = open(doc_path, "rb").read()
    bad = [b for b in raw if b < 0x20 and b not in b"\n "]
    if bad:
        print(f"the document holds raw control bytes: {sorted(set(bad))}")
        return 1
    tool = subprocess.run([sys.executable, "-m", "json.tool", doc_path], capture_output=True)
    if tool.returncode != 0:
        print("python3 -m json.tool refuses the document: " + tool.stderr.decode(errors="replace"))
        return 1
    doc = json.loads(raw.decode("utf-8"))
    schema = json.load(open(schema_path))
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(doc), key=lambda e: list(e.path))
    if errors:
        for e in errors[:5]:
            print("schema: " + "/".join(str(p) for p in e.path) + ": " + e.message)
        return 1
    for path, value in leaves(doc, ""):
        print(f"{path}\t{value}")
    return 0


sys.exit(main())
