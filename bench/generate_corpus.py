#!/usr/bin/env python3
"""Writes a synthetic content folder for the build benchmark: SYSTEMS game systems with
RESOURCES resource documents each, 2-5 KB of realistic JSON per document (fixed seed)."""
import argparse
import json
import os
import random

WORDS = ("ash blade storm iron veil ember frost hollow crown tide shard warden rune salt "
         "gloom thorn drift vessel oath lantern briar copper cinder marrow spire echo "
         "raven spark grave moss dune harbor wyrm gale quill shroud forge vault").split()
SCHOOLS = ["Evocation", "Abjuration", "Illusion", "Necromancy", "Conjuration"]
KINDS = ["weapon", "armor", "spell", "item", "creature", "feat", "vehicle", "faction"]
SOURCES = ["Core Book", "Core Book 2", "Grimoire of Ash", "Drift Guide", "Factions & Fronts", ""]


def phrase(rng, low, high):
    return " ".join(rng.choice(WORDS) for _ in range(rng.randint(low, high)))


def resource(rng, index):
    kind = rng.choice(KINDS)
    name = phrase(rng, 2, 4).title() + f" {index}"
    target = rng.randint(2000, 5000)
    doc = {
        "resource_id": kind,
        "stats": {
            "id": f"{kind}-{index}",
            "name": {"value": name},
            "source": {"value": rng.choice(SOURCES)},
            "updated_at": {"value": f"2025-0{rng.randint(1, 9)}-1{rng.randint(0, 9)}T10:2{rng.randint(0, 9)}:00.000"},
            "level": {"value": rng.randint(1, 20)},
            "weight": {"value": round(rng.uniform(0.1, 40), 1)},
        },
        "school": rng.choice(SCHOOLS),
        "tags": [rng.choice(WORDS) for _ in range(rng.randint(2, 6))],
        "abilities": [],
        "description": "",
    }
    while len(json.dumps(doc, indent=2)) < target - 300:
        doc["abilities"].append({
            "name": phrase(rng, 1, 3).title(),
            "cost": {"action": rng.choice(["free", "bonus", "full"]), "mana": rng.randint(0, 12)},
            "dice": f"{rng.randint(1, 6)}d{rng.choice([4, 6, 8, 10, 12])}",
            "text": phrase(rng, 12, 30).capitalize() + ".",
        })
    doc["description"] = phrase(rng, 20, 40).capitalize() + "."
    return doc


def count(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def main():
    parser = argparse.ArgumentParser(
        description="Writes a synthetic content folder: SYSTEMS game systems (system_00, ...) "
                    "with RESOURCES resource documents each, 2-5 KB of JSON per document, from "
                    "a fixed seed. Existing files of the same names are overwritten.")
    parser.add_argument("folder", metavar="FOLDER", help="where to write the systems")
    parser.add_argument("systems", metavar="SYSTEMS", type=count, nargs="?", default=20,
                        help="number of systems (default 20)")
    parser.add_argument("resources", metavar="RESOURCES", type=count, nargs="?", default=500,
                        help="resource documents per system (default 500)")
    args = parser.parse_args()
    folder, systems, resources = args.folder, args.systems, args.resources
    rng = random.Random(20251207)
    for s in range(systems):
        system_folder = os.path.join(folder, f"system_{s:02d}")
        os.makedirs(os.path.join(system_folder, "resources"), exist_ok=True)
        with open(os.path.join(system_folder, "system.vyr.json"), "w", encoding="utf-8") as f:
            json.dump({"id": f"system-{s}", "name": phrase(rng, 2, 3).title(), "abbreviation": f"S{s}",
                       "version": f"1.{s}.0", "min_app_version": "2.0.0",
                       "description": phrase(rng, 30, 60)}, f, indent=2)
        for r in range(resources):
            with open(os.path.join(system_folder, "resources", f"res_{r:04d}.json"), "w",
                      encoding="utf-8") as f:
                json.dump(resource(rng, r), f, indent=2)


if __name__ == "__main__":
    main()
