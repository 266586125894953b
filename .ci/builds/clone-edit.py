#!/usr/bin/python3
"""clone-edit.py EDIT ARG...: the edits the checks make to the files of a
scratch clone of this tree, before they commit them there:

    keep-workflows PRESETS NAME...
        drops from the CMakePresets.json PRESETS every workflow preset whose
        name starts with "release", but those named (.ci/builds/one-version.py
        and .ci/release/release-refusals.py release fewer workflows, sooner);
    compiler PRESETS PRESET COMPILER
        the configure preset PRESET of PRESETS builds with the C++ compiler
        COMPILER (.ci/release/release-refusals.py's compiler that refuses a flag);
    changelog-entry CHANGELOG VERSION DATE
        puts an entry of VERSION at DATE, with a line under "### Changed",
        above the first entry of a version in CHANGELOG
        (.ci/builds/one-version.py).
"""
import json
import sys


def load(path):
    with open(path) as f:
        return json.load(f)


def save(path, presets):
    with open(path, "w") as f:
        json.dump(presets, f, indent=2)


def keep_workflows(path, *kept):
    presets = load(path)
    presets["workflowPresets"] = [w for w in presets["workflowPresets"]
                                  if not w["name"].startswith("release") or w["name"] in kept]
    save(path, presets)


def compiler(path, name, command):
    presets = load(path)
    for preset in presets["configurePresets"]:
        if preset["name"] == name:
            preset["cacheVariables"]["CMAKE_CXX_COMPILER"] = command
    save(path, presets)


def changelog_entry(path, version, date):
    with open(path) as f:
        lines = f.readlines()
    for i, line in enumerate(lines):
        if line.startswith("## [") and line[4:5].isdigit():
            lines[i:i] = ["## [%s] - %s\n" % (version, date), "\n", "### Changed\n", "\n",
                          "- The version after the one below.\n", "\n"]
            break
    with open(path, "w") as f:
        f.writelines(lines)


edits = {"keep-workflows": (keep_workflows, 1), "compiler": (compiler, 3),
         "changelog-entry": (changelog_entry, 3)}
if len(sys.argv) < 3 or sys.argv[1] not in edits or (
        sys.argv[1] != "keep-workflows" and len(sys.argv) - 2 != edits[sys.argv[1]][1]):
    sys.exit(__doc__.split("\n\n")[0] + "\nusage: .ci/builds/clone-edit.py keep-workflows PRESETS NAME... |"
             " compiler PRESETS PRESET COMPILER | changelog-entry CHANGELOG VERSION DATE")
edits[sys.argv[1]][0](*sys.argv[2:])
