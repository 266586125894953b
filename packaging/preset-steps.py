# preset-steps.py PRESET: the steps of the workflow preset PRESET of
# CMakePresets.json and CMakeUserPresets.json (where there is one) in the
# current folder, in their order, one a line: TYPE, a tab, NAME. Fails,
# naming every workflow preset there is, where none is PRESET. For
# packaging/workflow.sh, which runs them.
import json, os, sys

preset = sys.argv[1]
workflows = []
for name in ("CMakePresets.json", "CMakeUserPresets.json"):
    if os.path.exists(name):
        with open(name, encoding="utf-8") as file:
            workflows += json.load(file).get("workflowPresets", [])
for workflow in workflows:
    if workflow["name"] == preset:
        for step in workflow["steps"]:
            print(step["type"], step["name"], sep="\t")
        break
else:
    sys.exit("workflow.sh: no workflow preset %s; there are: %s"
             % (preset, " ".join(workflow["name"] for workflow in workflows)))
