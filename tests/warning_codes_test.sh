#!/usr/bin/env bash
# Scripts rely on the warning codes: docs/warnings.md's table and the manual page list every code
# the tool can give, with its severity, in the order of the code's own list.
set -u
root=${1:?usage: warning_codes_test.sh SOURCE_DIR}
code=$(sed -n 's/^ *{"\([a-z0-9.-]*\)", severity::\([a-z_]*\)},$/\1 \2/p' "$root/src/base/warning.h" | tr _ -)
readme=$(sed -n 's/^| `\([a-z0-9.-]*\)` | \(will-not-boot\|risk\|note\) | .* |$/\1 \2/p' "$root/docs/warnings.md")
manual=$(sed -n 's/^\.BR \([a-z0-9.\\-]*\) " (\([a-z\\-]*\))"$/\1 \2/p' "$root/man/flashimg.1.in" | sed 's/\\-/-/g')
bad=0
if [[ -z $code ]]; then
  echo "no warning code found in src/base/warning.h"
  bad=1
fi
if [[ $readme != "$code" ]]; then
  echo "docs/warnings.md's table of warning codes differs from src/base/warning.h:"
  diff <(echo "$code") <(echo "$readme")
  bad=1
fi
if [[ $manual != "$code" ]]; then
  echo "man/flashimg.1.in's warning codes differ from src/base/warning.h:"
  diff <(echo "$code") <(echo "$manual")
  bad=1
fi
exit $bad
