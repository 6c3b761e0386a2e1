#!/usr/bin/env python3
"""The guides check finds each kind of drift: a guide with one fault of each
kind, in a tree of its own, must be refused with each fault named.

  check_guides_faults.py CHECK_GUIDES BINARY_DIR VELK VELK_SIM VELK_APP VELK_DEMO
"""

import pathlib
import subprocess
import sys
import tempfile

GUIDE = """# A guide

## Flashing

```sh
velk flash app.velkf --windoww 8
velk flsh app.velkf
velk_sim --role tank --lnk /tmp/velk
build/default/cli/velk-missing --help
```

`--no-such-option` is named on its own; `connect/no_such_file.h` is a path.
See [nowhere](missing.md), [a heading](#no-such-heading) and
[this one](#flashing).

| Column | Another |
|---|---|
| a row | broken
in two |
"""

EXPECTED = [
    "velk flash has no option --windoww",
    "velk has no command flsh",
    "velk_sim has no option --lnk",
    "the build makes no build/default/cli/velk-missing",
    "no program has the option --no-such-option",
    "the repository has no connect/no_such_file.h",
    "the link missing.md leads nowhere",
    "has no heading #no-such-heading",
    "no guide shows `velk station` at work",
    "docs/guide.md:18: a table row does not end on its line",
]


def main():
    check, binary, *programs = sys.argv[1:]
    with tempfile.TemporaryDirectory() as folder:
        source = pathlib.Path(folder)
        (source / "docs").mkdir()
        (source / "connect").mkdir()
        (source / "README.md").write_text("# Nothing here\n")
        (source / "docs" / "guide.md").write_text(GUIDE)
        run = subprocess.run([sys.executable, check, str(source), binary, *programs],
                             capture_output=True, text=True, timeout=120, check=False)
    missed = [fault for fault in EXPECTED if fault not in run.stdout]
    # What the guide does right is not reported: its one good link, and the
    # command it shows at work.
    wrong = [line for line in run.stdout.splitlines()
             if "#flashing" in line or "`velk flash` at work" in line]
    if run.returncode != 1 or missed or wrong:
        print(f"exit status {run.returncode}; not reported: {missed}; reported wrongly: {wrong}")
        print(run.stdout, run.stderr)
        return 1
    print(f"guides check: all {len(EXPECTED)} faults reported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
