#!/usr/bin/env python3
"""Holds the README and the guides under docs/ to the tree and the programs.

What a reader copies from a guide must work, so every one of these that a
guide names must exist:
  - a build product under build/default/ (once the default preset is built;
    the package and the end-to-end screenshots are made by other commands,
    named beside them);
  - a path in the repository (`connect/command_table.h`, `scripts/demo.sh`);
  - a relative link's target, and its #anchor among the target's headings;
  - a `velk` command line: each subcommand, and each option as the help of
    that subcommand (or of `velk` itself) lists it; the same for velk_sim,
    velk_app and velk_demo;
  - an option named on its own (`--window N`): some program offers it;
  - a table row whole on its line (a row broken in two shows as text);
and every `velk` command is shown at work somewhere besides the generated
command reference, so a new command cannot go without a word on its use.

  check_guides.py SOURCE_DIR BINARY_DIR VELK VELK_SIM VELK_APP VELK_DEMO
  check_guides.py --links FOLDER     (the links alone, of the guides installed in FOLDER)
"""

import os
import pathlib
import re
import subprocess
import sys

# The repository's top-level folders that guides name paths in.
REPOSITORY_ROOTS = ("connect", "service", "app", "cli", "python", "sim", "tests", "bench", "fuzz",
                    "packaging", "scripts", "cmake", "docs", ".ci")
# Build paths that another command than the build makes.
MADE_ELSEWHERE = re.compile(r"^build/default/(package/|tests/gui/velk_(app|station)_e2e_)")
OPTION_LINE = re.compile(r"^\s+(?:-[A-Za-z],)?(--[a-z][a-z0-9-]*)( [^ ])?")
SUBCOMMANDS_HEADING = "Subcommands:"


# The reference written from the programs' help: it names every command by
# construction, so it does not count as a word on a command's use.
GENERATED = pathlib.Path("docs/reference/commands.md")


class Program:
    """A program's help tree: options and subcommands per command path."""

    def __init__(self, executable, nested):
        self.executable = executable
        self.nested = nested
        self._helps = {}
        self.shown = set()

    def help(self, path):
        if path not in self._helps:
            run = subprocess.run([self.executable, *path, "--help"], capture_output=True,
                                 text=True, timeout=60, check=False,
                                 env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
            if run.returncode != 0:
                raise RuntimeError(f"{self.executable} {' '.join(path)} --help failed: "
                                   f"{run.stderr.strip()}")
            self._helps[path] = run.stdout
        return self._helps[path]

    def options(self, path):
        """Option name -> whether it takes a value."""
        found = {}
        for line in self.help(path).splitlines():
            match = OPTION_LINE.match(line)
            if match:
                found[match.group(1)] = match.group(2) is not None
        return found

    def subcommands(self, path):
        if not self.nested:
            return []
        names, inside = [], False
        for line in self.help(path).splitlines():
            if line == SUBCOMMANDS_HEADING:
                inside = True
            elif inside and re.match(r"^  [a-z]", line):
                names.append(line.split()[0])
            else:
                inside = False
        return names

    def every_command(self, path=()):
        found = {path} if path else set()
        for sub in self.subcommands(path):
            found |= self.every_command(path + (sub,))
        return found

    def every_option(self, path=()):
        found = set(self.options(path))
        for sub in self.subcommands(path):
            found |= self.every_option(path + (sub,))
        return found


def guides(source):
    yield source / "README.md"
    yield from sorted((source / "docs").rglob("*.md"))


def code_texts(text):
    """The command lines a guide shows: fenced block lines and inline spans."""
    fence = None
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("```"):
            fence = None if fence is not None else stripped[3:]
            continue
        if fence is not None:
            if fence in ("", "sh", "bash", "console", "text"):
                yield line
            continue
        yield from re.findall(r"`([^`]+)`", line)


def segments(command_text):
    """One command line split into the simple commands it chains."""
    command_text = command_text.split(" #", 1)[0]
    for part in re.split(r"&&|\|\||[;|&]", command_text):
        words = part.split()
        if words and words[0] == "$":
            words = words[1:]
        while words and (re.match(r"^[A-Z_][A-Z0-9_]*=", words[0]) or words[0] == "sudo"):
            words = words[1:]
        if words:
            yield words


def program_of(word):
    name = word.rsplit("/", 1)[-1]
    if word != name and not word.startswith(("build/default/", "./build/default/", "/usr/bin/")):
        return None
    return name


def check_command(program, words, problems, where, counts_as_use=True):
    path = ()

    def command():
        return " ".join((program.executable.name, *path))

    shown = " ".join((program.executable.name, *words))
    positional = False
    index = 0
    while index < len(words):
        word = words[index]
        index += 1
        if word in ("...", "\\") or word.startswith(("<", "[")):
            continue
        if word.startswith("--") or re.match(r"^-[A-Za-z]+$", word):
            name = word.split("=", 1)[0]
            if re.match(r"^-[A-Za-z]{2,}$", name):
                # -vv: a short flag given twice.
                name = name[:2]
            known = {**program.options(()), **program.options(path)}
            if name.startswith("--"):
                if name not in known:
                    problems.append(f"{where}: {command()} has no option {name} (in `{shown}`)")
                    continue
                takes_value = known[name]
            else:
                short = re.search(rf"(?m)^\s+{re.escape(name)},(--[a-z0-9-]+)",
                                  program.help(()) + program.help(path))
                if not short:
                    problems.append(f"{where}: {command()} has no option {name} (in `{shown}`)")
                    continue
                takes_value = known.get(short.group(1), False)
            if takes_value and "=" not in word:
                index += 1
            continue
        if positional:
            continue
        if word in program.subcommands(path):
            path = path + (word,)
            if counts_as_use:
                program.shown.add(path)
        elif program.subcommands(path) and not path and re.match(r"^[a-z][a-z-]*$", word):
            problems.append(f"{where}: {command()} has no command {word} (in `{shown}`)")
            return
        else:
            positional = True


def broken_table_rows(markdown):
    """Table rows that do not end on their own line, outside code blocks."""
    fenced = False
    for number, line in enumerate(markdown.splitlines(), 1):
        if line.strip().startswith("```"):
            fenced = not fenced
        elif not fenced and line.startswith("|") and not line.rstrip().endswith("|"):
            yield number


def heading_anchors(markdown):
    anchors = set()
    for line in markdown.splitlines():
        match = re.match(r"^#+ (.*)", line)
        if match:
            slug = re.sub(r"[^a-z0-9 _-]", "", match.group(1).lower()).replace(" ", "-")
            anchors.add(slug)
    return anchors


def check_links(guide, text, where, problems):
    """Every relative link leads to a file, and its #anchor to a heading there."""
    checked = 0
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"^[a-z]+:", target):
            continue
        checked += 1
        file_part, _, anchor = target.partition("#")
        linked = (guide.parent / file_part).resolve() if file_part else guide
        if not linked.exists():
            problems.append(f"{where}: the link {target} leads nowhere")
        elif anchor and linked.suffix == ".md" and anchor not in heading_anchors(
                linked.read_text()):
            problems.append(f"{where}: {file_part or where} has no heading #{anchor}")
    return checked


def report(problems, summary):
    if problems:
        print("The guides name what does not exist:", *problems, sep="\n  ")
        return 1
    print(summary)
    return 0


def installed_links(folder):
    problems, checked = [], 0
    for guide in sorted(folder.rglob("*.md")):
        checked += check_links(guide, guide.read_text(), guide.relative_to(folder), problems)
    return report(problems, f"guides in {folder}: {checked} links checked")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--links":
        return installed_links(pathlib.Path(sys.argv[2]))
    source, binary = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    programs = {
        "velk": Program(pathlib.Path(sys.argv[3]), nested=True),
        "velk_sim": Program(pathlib.Path(sys.argv[4]), nested=False),
        "velk_app": Program(pathlib.Path(sys.argv[5]), nested=False),
        "velk_demo": Program(pathlib.Path(sys.argv[6]), nested=False),
    }
    every_option = set()
    for program in programs.values():
        every_option |= program.every_option()

    problems = []
    counts = {"build paths": 0, "repository paths": 0, "links": 0, "command lines": 0,
              "options": 0}
    for guide in guides(source):
        text = guide.read_text()
        where = guide.relative_to(source)

        for path in sorted(set(re.findall(r"build/default/[A-Za-z0-9_./*<>-]+", text))):
            path = path.rstrip(".")
            if MADE_ELSEWHERE.match(path):
                continue
            counts["build paths"] += 1
            pattern = path.replace("<version>", "*").replace("build/default/", "", 1)
            if not list(binary.glob(pattern)) and not list(binary.glob(pattern + "*")):
                problems.append(f"{where}: the build makes no {path}")

        roots = "|".join(re.escape(root) for root in REPOSITORY_ROOTS)
        for path in sorted(set(re.findall(rf"(?:^|(?<=[\s`(\"']))((?:{roots})/[A-Za-z0-9_./*-]*)",
                                          text, re.M))):
            path = path.rstrip(".,:")
            counts["repository paths"] += 1
            if not list(source.glob(path.rstrip("/") or ".")):
                problems.append(f"{where}: the repository has no {path}")

        counts["links"] += check_links(guide, text, where, problems)
        for number in broken_table_rows(text):
            problems.append(f"{where}:{number}: a table row does not end on its line")

        for code in code_texts(text):
            if code.startswith("--"):
                name = code.split()[0].split("=")[0]
                counts["options"] += 1
                if name not in every_option:
                    problems.append(f"{where}: no program has the option {name}")
                continue
            for words in segments(code):
                name = program_of(words[0])
                if name in programs:
                    counts["command lines"] += 1
                    check_command(programs[name], words[1:], problems, where,
                                  counts_as_use=where != GENERATED)

    for path in sorted(programs["velk"].every_command() - programs["velk"].shown):
        problems.append(f"no guide shows `velk {' '.join(path)}` at work (only the command "
                        f"reference names it)")
    return report(problems, "guides: " +
                  ", ".join(f"{count} {what}" for what, count in counts.items()) + " checked")


if __name__ == "__main__":
    sys.exit(main())
