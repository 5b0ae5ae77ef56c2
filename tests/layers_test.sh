#!/usr/bin/env bash
# Each folder of src/ is a layer, and a file includes only headers of its own layer or of one
# below it: the layers' order, lowest first, is the plan of the house (FLASHIMG_LAYERS in
# CMakeLists.txt), and this test holds the code to it. The build holds the includes that reach
# a header (cmake/layers.cmake); this one also those that name no layer or step out of one
# ("../"), and a folder that is no layer of the plan. Within a layer, modules (a header and
# its source) include one another one way only: no two depend on each other, even through others.
set -u
src=${1:?usage: layers_test.sh SRC_DIR LAYER...}
shift
layers=("$@")
((${#layers[@]})) || { echo "usage: layers_test.sh SRC_DIR LAYER..." >&2; exit 2; }
rank() {
  local i
  for i in "${!layers[@]}"; do [[ ${layers[$i]} == "$1" ]] && { echo "$i"; return; }; done
  echo -1
}
bad=0
for dir in "$src"/*/; do
  layer=$(basename "$dir")
  own=$(rank "$layer")
  if ((own < 0)); then
    echo "src/$layer is not a layer of the plan (${layers[*]})"
    bad=1
    continue
  fi
  while IFS=: read -r file include; do
    target=${include%%/*}
    if [[ $include != */* ]]; then
      echo "$file includes \"$include\", which names no layer"
      bad=1
    elif (( $(rank "$target") < 0 || $(rank "$target") > own )); then
      echo "$file (layer $layer) includes \"$include\", a layer above it"
      bad=1
    fi
  done < <(grep -H -o '#include "[^"]*"' "$dir"* | sed 's/#include "\(.*\)"/\1/')
done
# Each include of another module's header is an edge "module included-module"; tsort names a
# loop of them.
loops=$(cd "$src" && grep -o '#include "[^"]*\.h"' -- */*.h */*.cpp |
  sed 's/^\(.*\)\.[a-z]*:#include "\(.*\)\.h"$/\1 \2/' | awk '$1 != $2' | tsort 2>&1 >/dev/null)
if [[ -n $loops ]]; then
  echo "modules of src/ that include each other:"
  echo "$loops"
  bad=1
fi
exit $bad
