#!/usr/bin/env bash
# The bash completion of vorn: sourced in bash, its function called as bash calls it, with the
# built vorn-sim on PATH under the name vorn (its family list and its bench's probe).
#   completion.sh <completion file> <vorn-sim>
set -uo pipefail
completion=$1
sim=$2

bin=$(mktemp -d)
trap 'rm -rf "$bin"' EXIT
ln -s "$(readlink -f "$sim")" "$bin/vorn"
PATH="$bin:$PATH"
mkdir "$bin/files" && touch "$bin/files/image.bin" "$bin/files/image.hex"

# shellcheck source=/dev/null
source "$completion"

failures=0
# complete <expected words, sorted, space-separated> <word> ...: completes the last word.
expect() {
  local expected=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vorn
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$expected" ]; then
    echo "completing '$*': expected '$expected', got '$got'" >&2
    failures=$((failures + 1))
  fi
}

export LC_ALL=C
expect "--verbose --verify --version" vorn --ver
expect "--fuse" vorn --fu
expect "samd09 samd10 samd11 samd20 samd21 samd51 samda1" vorn -t samd
expect "stm32g0 stm32g4" vorn -p --target stm32g
expect "list" vorn -t li
expect "1 2" vorn --version ""
expect "2" vorn -d 2
expect "VB0001" vorn -s ""
expect "$bin/files/image.bin $bin/files/image.hex" vorn -f "$bin/files/im"
expect "" vorn -o ""
# The options offered are the usage text's, short and long.
usage_options=$(vorn -h 2>&1 | grep -oE '^  -[a-zA-Z], --[a-z]+' | tr -d ',' | tr ' ' '\n' | grep . | sort |
  tr '\n' ' ' | sed 's/ $//')
expect "$usage_options" vorn -b -

[ "$failures" -eq 0 ] || exit 1
echo "completion: all cases pass"
