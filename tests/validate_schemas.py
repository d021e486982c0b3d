#!/usr/bin/python3
"""Validates the documents' JSON Schemas with a real validator (Debian's python3-jsonschema).

    validate_schemas.py SCHEMA_FOLDER SHAPE_FAILURES CORPUS...

Each schema must be a valid draft 2020-12 schema; every row of SHAPE_FAILURES (documents whose
shape fails a build) must be rejected by the schema of its file, and every system document
(CORPUS/*/system.vyr.json) and resource document (CORPUS/*/resources/*.json) of each CORPUS
folder accepted. Prints each miss and exits with 1 when there is one.
"""
import glob
import json
import os
import sys

import jsonschema


def main():
    schema_folder, shape_failures, *corpora = sys.argv[1:]
    validators = {}
    for kind, name in (("system", "system.vyr.schema.json"), ("resource", "resource.schema.json")):
        with open(os.path.join(schema_folder, name), encoding="utf-8") as file:
            schema = json.load(file)
        jsonschema.Draft202012Validator.check_schema(schema)
        validators[kind] = jsonschema.Draft202012Validator(schema)

    def kind_of(path):
        return "system" if path.endswith("system.vyr.json") else "resource"

    misses = []
    with open(shape_failures, encoding="utf-8") as file:
        rows = json.load(file)
    for row in rows:
        if validators[kind_of(row["file"])].is_valid(row["document"]):
            misses.append(f"accepted, but fails a build: {row['name']}")
    checked = 0
    for corpus in corpora:
        paths = glob.glob(os.path.join(corpus, "*", "system.vyr.json"))
        paths += glob.glob(os.path.join(corpus, "*", "resources", "*.json"))
        for path in sorted(paths):
            with open(path, encoding="utf-8") as file:
                document = json.load(file)
            checked += 1
            for error in validators[kind_of(path)].iter_errors(document):
                misses.append(f"rejected, but builds: {path}: {error.message}")
        if not paths:
            misses.append(f"no documents in {corpus}")
    for miss in misses:
        print(miss)
    print(f"{len(rows)} shape failures, {checked} corpus documents, {len(misses)} misses")
    return 1 if misses else 0


if __name__ == "__main__":
    sys.exit(main())
