#!/usr/bin/env bash
# Each folder of src/ is a layer, and a file includes only headers of its own layer or of one
# below it: the folders' order below is the plan of the house, and this test holds the code to it.
set -u
src=${1:?usage: layers_test.sh SRC_DIR}
layers=(base formats bootloader image checks outputs cli driver)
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
exit $bad
