#!/usr/bin/env bash
# Times whole flashimg runs against cat copying the same dump, new and replaced images, at
# 16 MiB and 256 MiB and on the sample dump with one app and with two, on this folder's
# filesystem, tmpfs and (as root) loop-mounted XFS and btrfs, the sample dumps also against
# their floor (cat plus the SHA-256 of the largest app), and measures the peak memory on a
# 1 GiB dump. Prints one table.
#
#   bench/run.sh [BUILD_DIR] [--check] [--runs N] [--sizes LIST] [--filesystems LIST] [--no-peak]
#                                                   (default build; needs python3; as root,
#                                                   xfsprogs and btrfs-progs for XFS and btrfs)
#   --check: the correctness part only (every image exact, the memory bound), no timing.
#   --sizes '' --filesystems here,tmpfs --no-peak --runs 5: a quick look at the sample rows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
[[ $# -gt 0 ]] && shift
command -v python3 >/dev/null || { echo "bench/run.sh: needs python3" >&2; exit 1; }
exec python3 "$here/bench.py" "$build" "$@"
