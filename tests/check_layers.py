#!/usr/bin/env python3
"""Every include in src/ points down: a file includes only its own library's files and those
of the layers below it (the order of src/CMakeLists.txt). Prints each include that points
sideways or up; fails when there is one."""
import pathlib
import re
import sys

src = pathlib.Path(sys.argv[1])
LAYERS = [
    ["platform/core", "FormantDSP"],
    ["platform/audio", "platform/ui", "voices"],
    ["platform/hal", "platform/speech"],
    ["effects"],
    ["devices", "cloning"],
    ["engine"],
    ["app:shared"],
    ["clonepage"],
    ["app"],
]
rank = {unit: i for i, units in enumerate(LAYERS) for unit in units}
# The window's shared pieces are named in the app folder's CMakeLists.txt.
cmake = (src / "app" / "CMakeLists.txt").read_text()
shared = set(re.search(r"set\(app_shared_names ([^)]*)\)", cmake).group(1).split())


def unit_of(relative):
    """The library a file below src/ belongs to: its folder, or app:shared."""
    parts = pathlib.PurePosixPath(relative).parts
    folder = "/".join(parts[:2]) if parts[0] == "platform" else parts[0]
    if folder == "app" and pathlib.PurePosixPath(relative).stem in shared:
        return "app:shared"
    return folder


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
wrong = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".h", ".cpp", ".c") or "/vendor/" in path.as_posix():
        continue
    relative = path.relative_to(src).as_posix()
    own = unit_of(relative)
    if own not in rank:
        continue
    for target in include.findall(path.read_text(errors="replace")):
        resolved = target if "/" in target else str(pathlib.PurePosixPath(relative).parent / target)
        if not (src / resolved).exists():
            continue  # not one of ours (or a generated file)
        theirs = unit_of(resolved)
        if theirs == own or rank.get(theirs, -1) < rank[own]:
            continue
        wrong.append(f"{relative} includes {target} ({own} -> {theirs})")
for line in wrong:
    print(line)
print(f"{len(wrong)} includes that don't point down" if wrong else "every include points down")
sys.exit(1 if wrong else 0)
