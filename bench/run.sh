#!/usr/bin/env bash
# Times whole flashimg runs, as users start them, against cat over the same dump on this
# folder's filesystem, tmpfs and (as root) loop-mounted XFS and btrfs: new and replaced
# images of noise dumps (16 and 256 MiB), the sample dumps and dumps laid out from the real
# builds in tests/data (against their floor too: cat plus the SHA-256 of the largest app),
# --split and --map at 16 MiB and 1 GiB, and dumps whose NVS has 64 to 2048 pages (the plain
# run, --nvs, --json); and the peak memory on a 1 GiB dump, with big apps and with big NVS.
# Prints the machine's load, one table of times and one of peaks. bench/bench.py --help says
# more.
#
#   bench/run.sh [BUILD_DIR] [--check] [--chrt] [--runs N] [--rows LIST] [--sizes LIST]
#                [--split-sizes LIST] [--nvs-pages LIST] [--filesystems LIST] [--no-peak]
#                                     (default build; needs python3, and python3-cryptography
#                                     for ESP-IDF's NVS generator; as root, xfsprogs and
#                                     btrfs-progs for XFS and btrfs)
#   --check: the correctness part only (every image and split exact, the modes run, the
#            memory bound), no timing.
#   --chrt: each timing row also under taskset -c 0-3 chrt -f 10 (as root), beside it.
#   --rows image,real --sizes '' --filesystems here,tmpfs --no-peak --runs 5: a quick look.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[[ $# -gt 0 ]] && shift
command -v python3 >/dev/null || { echo "bench/run.sh: needs python3" >&2; exit 1; }
exec python3 "$here/bench.py" "$build" "$@"
