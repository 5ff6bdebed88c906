#!/usr/bin/env bash
# The manual pages: man renders them without a warning, they show the project's version, and
# every option of vorn's usage text (short and long) has its entry in vorn(1).
#   man-pages.sh <vorn.1> <vorn-sim.1> <vorn> <version>
set -uo pipefail
vorn_page=$1
sim_page=$2
vorn=$3
version=$4
export LC_ALL=C.UTF-8 MANWIDTH=100

failures=0
fail() {
  echo "$*" >&2
  failures=$((failures + 1))
}

for page in "$vorn_page" "$sim_page"; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: man warns: $warnings"
  # Taken whole first: grep -q would leave man writing into a closed pipe.
  text=$(man -l "$page" 2>/dev/null)
  grep -qF "vorn $version" <<<"$text" || fail "$page: does not show version $version"
done

rendered=$(man -l "$vorn_page" 2>/dev/null | col -b)
options=$("$vorn" -h 2>&1 | grep -oE '^  -[a-zA-Z], --[a-z]+' | tr -d ',')
[ -n "$options" ] || fail "no options found in the usage text"
while read -r short long; do
  # An option's entry: its short and long form on one line, the short one first.
  grep -qE -- "^ +$short, $long( |$)" <<<"$rendered" || fail "vorn(1) has no entry for $short, $long"
done <<<"$options"

[ "$failures" -eq 0 ] || exit 1
echo "man pages: no warnings, version $version, every option described"
