#!/usr/bin/env bash
# The outputs and which output takes which options are the outputs' rows' (src/outputs/outputs.cpp):
# flashimg --help prints them, the options as a table, and docs/usage.md and the manual page give
# the same table; the manual page gives the same outputs.
# output_options_test.sh SOURCE_DIR FLASHIMG_BINARY
set -u
root=${1:?usage: output_options_test.sh SOURCE_DIR FLASHIMG_BINARY}
flashimg=$2
heading='Only some outputs take these options; the others refuse them:'
help=$("$flashimg" --help | sed -n "/^$heading\$/,/^\$/p" | sed '/^$/d')
# docs/usage.md's copy is the code block that starts with the heading.
readme=$(awk -v h="$heading" '$0 == h { on = 1 } on && /^```/ { exit } on { print }' "$root/docs/usage.md")
# The manual page's is the no-fill block that starts with it, roff's \- as -.
manual=$(awk -v h="$heading" '{ line = $0; gsub(/\\-/, "-", line) } line == h { on = 1 } on && /^\.fi/ { exit } on { print line }' \
  "$root/man/flashimg.1.in")
bad=0
if [[ -z $help ]]; then
  echo "flashimg --help has no table of the options only some outputs take"
  bad=1
fi
if [[ $readme != "$help" ]]; then
  echo "docs/usage.md's table of the options outputs take differs from flashimg --help's:"
  diff <(echo "$help") <(echo "$readme")
  bad=1
fi
if [[ $manual != "$help" ]]; then
  echo "man/flashimg.1.in's table of the options outputs take differs from flashimg --help's:"
  diff <(echo "$help") <(echo "$manual")
  bad=1
fi

# The outputs are the rows', which --help lists under "Instead of the image" (with the options
# that only they take, which its table lists): the manual page's section of that name gives
# the same options in the same order, says that only one of the outputs may be given, and
# both say that --json holds each one's data.
listed=$("$flashimg" --help | sed -n '/^Instead of the image:$/,/^$/p' | grep -oE '^      --[a-z-]+' | sed 's/^ *//')
grouped=" $(echo "$help" | grep -oE '^  -[^ ].*' | sed 's/^  //; s/  .*//' | tr -d ',' | tr '\n' ' ') "
outputs=$(for o in $listed; do [[ $grouped == *" $o "* ]] || echo "$o"; done)
roff=$(sed 's/\\-/-/g' "$root/man/flashimg.1.in")
section=$(awk '/^\.SS "Instead of the image"$/ { on = 1; next } on && /^\.SS / { exit } on { print }' <<<"$roff")
manual_listed=$(awk 'prev == ".TP" { print $2 } { prev = $0 }' <<<"$section" | sed 's/=$//')
if [[ -z $outputs || $manual_listed != "$listed" ]]; then
  echo "man/flashimg.1.in's \"Instead of the image\" differs from flashimg --help's:"
  diff <(echo "$listed") <(echo "$manual_listed")
  bad=1
fi
only_one=$(awk '/^Only one of$/ { on = 1; next } on && /^may be given/ { exit } on && /^\.BR? / { print $2 }' <<<"$section")
if [[ $only_one != "$outputs" ]]; then
  echo "man/flashimg.1.in's \"Only one of\" differs from the outputs of flashimg --help:"
  diff <(echo "$outputs") <(echo "$only_one")
  bad=1
fi
help_json=$("$flashimg" --help | awk '/^      --json / { on = 1 } on && /^      --[a-z]/ && !/--json/ { exit } on { print }')
manual_json=$(awk '/^\.B --json$/ { on = 1; next } on && /^\.TP$/ { exit } on { print }' <<<"$roff")
for o in $outputs; do
  for where in help manual; do
    text=help_json
    [[ $where == manual ]] && text=manual_json
    if ! grep -qE -- "(^|[ (])$o([ ,)\"]|$)" <<<"${!text}"; then
      echo "the $where's --json does not say that it holds $o's data"
      bad=1
    fi
  done
done
exit $bad
