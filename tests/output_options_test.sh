#!/usr/bin/env bash
# Which output takes which options is the outputs' rows' (src/outputs/outputs.cpp): flashimg
# --help prints it as a table, and the README and the manual page give the same table.
# output_options_test.sh SOURCE_DIR FLASHIMG_BINARY
set -u
root=${1:?usage: output_options_test.sh SOURCE_DIR FLASHIMG_BINARY}
flashimg=$2
heading='Only some outputs take these options; the others refuse them:'
help=$("$flashimg" --help | sed -n "/^$heading\$/,/^\$/p" | sed '/^$/d')
# The README's copy is the code block that starts with the heading.
readme=$(awk -v h="$heading" '$0 == h { on = 1 } on && /^```/ { exit } on { print }' "$root/README.md")
# The manual page's is the no-fill block that starts with it, roff's \- as -.
manual=$(awk -v h="$heading" '{ line = $0; gsub(/\\-/, "-", line) } line == h { on = 1 } on && /^\.fi/ { exit } on { print line }' \
  "$root/man/flashimg.1.in")
bad=0
if [[ -z $help ]]; then
  echo "flashimg --help has no table of the options only some outputs take"
  bad=1
fi
if [[ $readme != "$help" ]]; then
  echo "README.md's table of the options outputs take differs from flashimg --help's:"
  diff <(echo "$help") <(echo "$readme")
  bad=1
fi
if [[ $manual != "$help" ]]; then
  echo "man/flashimg.1.in's table of the options outputs take differs from flashimg --help's:"
  diff <(echo "$help") <(echo "$manual")
  bad=1
fi
exit $bad
