#!/usr/bin/env bash
# What bash offers for flashimg's arguments, through bash-completion as an interactive shell
# loads it: completion_test.sh COMPLETION_FILE FLASHIMG_BINARY. Exits 77 (skipped) where
# bash-completion is not installed.
set -uo pipefail
completion_file=$(realpath "$1")
flashimg=$(realpath "$2")
bash_completion=/usr/share/bash-completion/bash_completion
[[ -r $bash_completion ]] || { echo "bash-completion is not installed: skipped"; exit 77; }
# shellcheck source=/dev/null
source "$bash_completion"
# shellcheck source=/dev/null
source "$completion_file"
# compopt acts only inside a completion bash started; here the words offered are what counts.
compopt() { :; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dumps/old" "$work/images"
# The completion asks the flashimg being completed for its --help.
tools=$(mktemp -d)
trap 'rm -rf "$work" "$tools"' EXIT
ln -s "$flashimg" "$tools/flashimg"
PATH="$tools:$PATH"
touch "$work/dumps/flash.bin" "$work/dumps/board 2.bin" "$work/--help"
cd "$work" || exit 1

failures=0

# offered LINE: the words bash would offer at the end of LINE, sorted, one per line.
offered() {
  local line=$1
  # bash splits the line as readline does; an empty last word when the line ends in a space.
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  _flashimg flashimg "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect LINE WORD...: bash offers exactly these words at the end of LINE.
expect() {
  local line=$1
  shift
  local want got
  want=$( (($#)) && printf '%s\n' "$@" | sort)
  got=$(offered "$line")
  if [[ $got != "$want" ]]; then
    printf 'FAIL: %q\n  offered: %s\n  wanted:  %s\n' "$line" "$(echo $got)" "$(echo $want)"
    failures=$((failures + 1))
  fi
}

# The values esptool.py takes, in both --opt value and --opt=value forms.
expect 'flashimg --flash-mode ' qio qout dio dout keep
expect 'flashimg --flash-mode=d' dio dout
expect 'flashimg --flash-freq ' keep 80m 60m 48m 40m 30m 26m 24m 20m 16m 15m 12m
expect 'flashimg --flash-freq=4' 48m 40m
expect 'flashimg --flash-size ' keep detect 256KB 512KB 1MB 2MB 2MB-c1 4MB 4MB-c1 8MB 16MB 32MB 64MB 128MB
expect 'flashimg --flash-size=4' 4MB 4MB-c1
expect 'flashimg --baud ' 115200 230400 460800 921600 1500000 2000000
expect 'flashimg --baud=9' 921600
expect 'flashimg --erase ' nvs otadata phy_init coredump
expect 'flashimg --erase=o' otadata
# Dumps are files; folders are offered on the way to them.
expect 'flashimg dumps/' 'dumps/board 2.bin' dumps/flash.bin dumps/old
expect 'flashimg --keep-rf -v dumps/f' dumps/flash.bin
expect 'flashimg dumps/flash.bin dumps/b' 'dumps/board 2.bin'
# --split takes a folder, -o and --output a file or a folder.
expect 'flashimg --split ' dumps images
expect 'flashimg --split=dumps/' dumps/old
expect 'flashimg --extract ' dumps images
expect 'flashimg --extract=dumps/' dumps/old
expect 'flashimg -o i' images
# Key files are files; FLASH_CRYPT_CONFIG is a nibble.
expect 'flashimg --flash-key dumps/f' dumps/flash.bin
expect 'flashimg --encrypt-for=dumps/b' 'dumps/board 2.bin'
expect 'flashimg --flash-crypt-config 0xf' 0xf
expect 'flashimg --target-crypt-config=0x' 0xf 0x0 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xa 0xb 0xc 0xd 0xe
expect 'flashimg --output=dumps/f' dumps/flash.bin
# After --, a word that begins with - is a dump too.
expect 'flashimg -- --h' --help
# Options that take no value, and values no option takes.
expect 'flashimg --version '
expect 'flashimg --partition-table-offset '
expect 'flashimg --k' --keep-rf
expect 'flashimg --sh' --show-secrets
expect 'flashimg --flash-m' --flash-mode=
expect 'flashimg --o' --output=

# --port: the serial devices there are, else any path (like /dev/serial/by-id/...).
ls /dev/ttyUSB* /dev/ttyACM* /dev/cu.* >/dev/null 2>&1 || {
  expect 'flashimg --port /dev/nul' /dev/null
  expect 'flashimg --port=/dev/nul' /dev/null
}

# --esptool: commands on the PATH, or a path.
PATH="$work/bin:$PATH"
mkdir -p "$work/bin" && printf '#!/bin/sh\n' >"$work/bin/esptool-test-cmd" && chmod +x "$work/bin/esptool-test-cmd"
expect 'flashimg --esptool esptool-test-c' esptool-test-cmd
expect 'flashimg --esptool=./bi' ./bin

# Every long option flashimg --help lists is offered, and no other.
help_options=$("$flashimg" --help | grep -oE -- '--[a-z][a-z-]*=?' | sed 's/=$//' | sort -u)
offered_options=$(offered 'flashimg --' | sed 's/=$//' | grep -v -x -- '--' | sort -u)
if [[ $help_options != "$offered_options" ]]; then
  echo "FAIL: the options offered differ from --help's:"
  diff <(echo "$help_options") <(echo "$offered_options")
  failures=$((failures + 1))
fi

# Once an output is chosen, only the options it takes are offered: those flashimg --help's
# table gives it ("Only some outputs take these options"), and every option no row limits.
table=$("$flashimg" --help | sed -n '/^Only some outputs take these options/,/^$/p' | tail -n +2 |
  awk 'NF == 0 { next }
       /^  -/ { line = substr($0, 3); n = index(line, "  ");
                if (n) { opts = substr(line, 1, n - 1); outs = substr(line, n) } else { opts = line; getline; outs = $0 }
                gsub(/^ +/, "", outs); print opts "|" outs }')
[[ -n $table ]] || { echo "FAIL: no table of the options only some outputs take in --help"; failures=$((failures + 1)); }
all_options=$(offered 'flashimg --' | sed 's/=$//' | sort -u)
# The outputs are --help's, as the outputs' rows make it: those of "Instead of the image" that
# the table does not list, each with a value where it takes one.
choices=('--csv' '--nvs' '--nvs-csv' '--map' '--split d' '--split d --nvs-csv')
grouped=" $(cut -d'|' -f1 <<<"$table" | tr -d ',' | tr '\n' ' ') "
while read -r listed; do
  name=${listed%%=*}
  [[ $grouped == *" $name "* || " ${choices[*]} " == *" $name "* || " ${choices[*]} " == *" $name d "* ]] && continue
  if [[ $listed == *=* ]]; then choices+=("$name d"); else choices+=("$name"); fi
done < <("$flashimg" --help | sed -n '/^Instead of the image:$/,/^$/p' | grep -oE '^      --[a-z-]+(=[^ ]+)?' | sed 's/^ *//')
((${#choices[@]} >= 6)) || { echo "FAIL: no outputs in --help"; failures=$((failures + 1)); }
for chosen in "${choices[@]}"; do
  output=${chosen%% *}
  [[ $chosen == *' --nvs-csv' ]] && output='--split with --nvs-csv'
  refused=()
  while IFS='|' read -r opts outs; do
    taken=0
    IFS=',' read -ra items <<<"$outs"
    for item in "${items[@]}"; do
      item=${item# }
      [[ $item == "$output" || ($output == '--split with --nvs-csv' && $item == --split) ]] && taken=1
    done
    ((taken)) && continue
    IFS=',' read -ra names <<<"$opts"
    for name in "${names[@]}"; do refused+=("${name# }"); done
  done <<<"$table"
  want=$(comm -23 <(echo "$all_options") <(printf '%s\n' "${refused[@]}" | sort -u))
  got=$(offered "flashimg $chosen --" | sed 's/=$//' | sort -u)
  if [[ $got != "$want" ]]; then
    echo "FAIL: after $chosen the options offered differ from what --help says it takes:"
    diff <(echo "$want") <(echo "$got")
    failures=$((failures + 1))
  fi
done

if ((failures)); then
  echo "completion: some cases failed"
  exit 1
fi
echo "every completion case passed"
