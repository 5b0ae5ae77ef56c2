#!/usr/bin/env bash
# Times a whole flashimg run on a 16 MiB dump whose partitions cover it all against
# `cat dump > copy` writing the same bytes, and measures flashimg's peak memory.
#
#   bench/run.sh [BUILD_DIR]      (default: build; needs hyperfine, GNU time and python3)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
for tool in hyperfine /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench/run.sh: needs $tool (apt-get install -y hyperfine time python3)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/make_sample_dump" --flash-size 16M flash.bin
"$build/flashimg" flash.bin >/dev/null
cp flash.img old.img

# ratio JSON: flashimg's mean time over cat's, from hyperfine's export.
ratio() {
  python3 - "$1" <<'PY'
import json, sys
flashimg, cat = (r["mean"] for r in json.load(open(sys.argv[1]))["results"])
print(f"{flashimg / cat:.2f}x  (flashimg {flashimg * 1e3:.2f} ms, cat {cat * 1e3:.2f} ms)")
PY
}

echo "== new image: flashimg flash.bin  vs  cat flash.bin > copy (neither file exists before)"
hyperfine --style basic --warmup 10 --runs 100 --export-json new.json \
  --prepare 'rm -f flash.img' "$build/flashimg flash.bin >/dev/null" \
  --prepare 'rm -f copy' 'cat flash.bin > copy' >/dev/null
echo "ratio: $(ratio new.json)"

echo "== replacing an image: both outputs exist before each run"
hyperfine --style basic --warmup 10 --runs 100 --export-json replace.json \
  --prepare 'cp old.img flash.img' "$build/flashimg flash.bin >/dev/null" \
  --prepare 'cp old.img copy' 'cat flash.bin > copy' >/dev/null
echo "ratio: $(ratio replace.json)"

rm -f flash.img
peak_kib=$(/usr/bin/time -f %M "$build/flashimg" flash.bin 2>&1 >/dev/null)
echo "peak memory: ${peak_kib} KiB for a 16384 KiB image (bound: image + 8192 KiB = 24576 KiB)"
