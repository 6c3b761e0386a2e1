#!/usr/bin/python3
"""Checks JSON documents against the schemas the guides publish.

Reads lines "SCHEMA<TAB>WHERE<TAB>JSON" on standard input, where SCHEMA names
a file SCHEMA.schema.json in the folder given as the only argument, and WHERE
says where the document came from. Prints one paragraph per document that
breaks its schema and exits 1 if any did, 0 otherwise.
"""

import json
import pathlib
import sys

import jsonschema


def main():
    folder = pathlib.Path(sys.argv[1])
    validators = {}
    broken = 0
    for number, line in enumerate(sys.stdin, 1):
        line = line.rstrip("\n")
        if not line:
            continue
        name, where, text = line.split("\t", 2)
        if name not in validators:
            schema = json.loads((folder / (name + ".schema.json")).read_text())
            jsonschema.Draft202012Validator.check_schema(schema)
            validators[name] = jsonschema.Draft202012Validator(schema)
        try:
            document = json.loads(text)
        except json.JSONDecodeError as error:
            broken += 1
            print("%s: not JSON (%s): %s" % (where, error, text))
            continue
        errors = sorted(validators[name].iter_errors(document), key=lambda e: list(e.path))
        if errors:
            broken += 1
            print("%s: breaks %s.schema.json:\n  %s\n  %s" % (
                where, name, text,
                "\n  ".join("at /%s: %s" % ("/".join(str(p) for p in e.path), e.message)
                            for e in errors)))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
