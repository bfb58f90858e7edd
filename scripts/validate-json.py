#!/usr/bin/env python3
"""Checks a JSON document (standard input) against a JSON Schema (draft 2020-12).

Usage: validate-json.py SCHEMA_FILE < document.json
Exit status 0 when the document matches; 1 with each violation on standard error otherwise;
2 when the schema itself is not valid.
"""
import json
import sys

import jsonschema


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as e:
        print(f"{sys.argv[1]}: invalid schema: {e.message}", file=sys.stderr)
        return 2
    try:
        document = json.load(sys.stdin)
    except json.JSONDecodeError as e:
        print(f"not a JSON document: {e}", file=sys.stderr)
        return 1
    validator = jsonschema.Draft202012Validator(
        schema, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER
    )
    errors = sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path))
    for e in errors:
        # A failed oneOf says only that no branch fits: name the nearest branch's own fault.
        while e.context:
            e = jsonschema.exceptions.best_match(e.context)
        where = "/".join(str(p) for p in e.absolute_path) or "(document)"
        print(f"{where}: {e.message}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
