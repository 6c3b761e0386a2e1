#!/usr/bin/env bash
# `velk --version` names the project's version from CMake, followed, when the
# sources are a git checkout, by that checkout's description; the manual
# pages carry the same text.
#
#   version_test.sh VELK PROJECT_VERSION SOURCE_DIR PAGE_DIR
set -euo pipefail
velk=$1 project_version=$2 source=$3 pages=$4
failures=0
fault() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

version=$("$velk" --version)
pattern="^velk ${project_version//./\\.}( \(git [-._+A-Za-z0-9]+\))?$"
[[ $version =~ $pattern ]] || fault "velk --version says '$version', not 'velk $project_version [(git ...)]'"
if [[ -e $source/.git ]] && command -v git >/dev/null; then
    [[ $version == *"(git "* ]] || fault "built from a checkout, but velk --version names no commit: '$version'"
    commit=$(git -C "$source" rev-parse --short HEAD)
    [[ $version == *"$commit"* ]] ||
        echo "note: '$version' does not name HEAD ($commit): the build predates the last commit" >&2
fi
# The pages' footers carry the same text.
"$velk" --help | grep -q -- '--version' || fault "velk --help does not list --version"
for page in velk velk_app velk_sim; do
    grep -qF "\"$version\"" "$pages/$page.1" || fault "$page.1 does not carry '$version'"
done

if [[ $failures -gt 0 ]]; then
    exit 1
fi
echo "$version"
