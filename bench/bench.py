#!/usr/bin/env python3
"""The image at the speed of the filesystem: a whole flashimg run against cat copying the same
dump, on the benchmark folder's filesystem, tmpfs (/dev/shm) and, as root, loop-mounted XFS
and btrfs; and flashimg's peak memory on a 1 GiB dump.

    bench/bench.py BUILD_DIR [--check] [--runs N] [--sizes 16,256] [--filesystems LIST] [--no-peak]

Each dump's factory partition covers everything past 0x10000, so the image is the whole
dump with the RF data (0xF000, 4 KiB) erased. Two more 16 MiB dumps are realistic: the sample
dump of make_sample_dump, whose bootloader and 1.3 MiB app (with its SHA-256) the run's
checks read and hash, and its two-app form (--apps 2), whose two apps of 1.5 MiB each the
checks hash side by side. A "new" run writes an image that is not there
yet (cat: a copy that is not there); a "replaced" one writes over the previous run's (cat:
over a file of the same size, truncated by the harness's open). cat is started directly,
with its output opened by this harness. Runs alternate, flashimg then cat, and the ratio is
the median of the pairs' ratios (101 pairs where a run takes under 5 ms). For the sample
dumps each pair also has a floor: its cat plus the SHA-256 of the dump's largest app, timed
in this process right after it (hashlib: OpenSSL, with the CPU's SHA instructions where it
has them), which is what a checked run cannot do without. --check only
verifies, once each, that every image is exact and stays so when the dump is rewritten, and
that the peak memory is within its bound.

--sizes '' leaves out the noise dumps (the sample rows stay), --filesystems picks among
here, tmpfs, xfs and btrfs (default all), and --no-peak leaves out the 1 GiB dump: together
they make a quick run that checks one row.
"""
import argparse
import hashlib
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
RF_OFFSET, RF_SIZE = 0xF000, 0x1000
PEAK_BOUND_KIB = 16 * 1024


def table(size):
    def entry(label, ptype, subtype, offset, length):
        return struct.pack("<HBBII16sI", 0x50AA, ptype, subtype, offset, length, label.encode(), 0)

    entries = (entry("nvs", 1, 2, 0x9000, 0x6000) + entry("phy_init", 1, 1, RF_OFFSET, RF_SIZE)
               + entry("factory", 0, 0, 0x10000, size - 0x10000))
    checksum = b"\xeb\xeb" + b"\xff" * 14 + hashlib.md5(entries).digest()
    return (entries + checksum).ljust(0xC00, b"\xff")


def make_dump(path, size):
    """A dump of size bytes: random bytes 1 MiB at a time (each MiB its own, cheaply: one
    random MiB with the chunk's number in its first bytes) and the table at 0x8000."""
    pattern = bytearray(os.urandom(MIB))
    with open(path, "wb") as out:
        for at in range(0, size, MIB):
            chunk = bytearray(pattern)
            chunk[0:8] = struct.pack("<Q", at)
            if at == 0:
                chunk[0x8000:0x8C00] = table(size)
            out.write(chunk)


def expected_digest(dump):
    h = hashlib.sha256()
    with open(dump, "rb") as f:
        head = bytearray(f.read(MIB))
        head[RF_OFFSET:RF_OFFSET + RF_SIZE] = b"\xff" * RF_SIZE
        h.update(head)
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


def largest_app(dump):
    """The bytes of the largest app image in the dump's app partitions (the table at 0x8000):
    its header, segments, checksum byte and appended SHA-256; b"" where none holds one."""
    with open(dump, "rb") as f:
        f.seek(0x8000)
        table = f.read(0xC00)
        best = b""
        for at in range(0, len(table), 32):
            magic, ptype, _, offset, size = struct.unpack_from("<HBBII", table, at)
            if magic != 0x50AA:
                break
            if ptype != 0:
                continue
            f.seek(offset)
            part = f.read(size)
            if len(part) < 24 or part[0] != 0xE9:
                continue
            end = 24
            for _ in range(part[1]):
                end += 8 + struct.unpack_from("<I", part, end + 4)[0]
            end = (end | 0xF) + 1 + (32 if part[23] else 0)
            if end > len(best):
                best = part[:end]
        return best


def hash_time(app):
    """Seconds the SHA-256 of app takes in this process, at the CPU's rate (hashlib is
    OpenSSL's, with the CPU's SHA instructions where it has them); 0 for no app."""
    if not app:
        return 0.0
    start = time.perf_counter()
    hashlib.sha256(app).digest()
    return time.perf_counter() - start


def spawn_wait(argv, stdout_fd, stderr_fd=None):
    """Runs argv with stdout on stdout_fd (and stderr on stderr_fd); returns its exit status."""
    actions = [(os.POSIX_SPAWN_DUP2, stdout_fd, 1)]
    if stderr_fd is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stderr_fd, 2))
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def build_peak_rss(base):
    """bench/peak_rss.cpp, compiled with the system's C++ compiler."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peak_rss.cpp")
    binary = os.path.join(base, "peak_rss")
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if compiler is None or subprocess.run([compiler, "-O2", "-o", binary, source]).returncode != 0:
        sys.exit("bench: cannot compile bench/peak_rss.cpp (a C++ compiler is needed)")
    return binary


class Runner:
    def __init__(self, flashimg, cat, folder):
        self.flashimg, self.cat, self.folder = flashimg, cat, folder
        self.devnull = os.open(os.devnull, os.O_WRONLY)

    def flashimg_run(self, dump):
        start = time.perf_counter()
        # The noise dumps hold no bootloader or app, which the run warns about, as it should.
        status = spawn_wait([self.flashimg, dump], self.devnull, self.devnull)
        elapsed = time.perf_counter() - start
        if status != 0:
            sys.exit(f"bench: flashimg {dump} exited with {status}")
        return elapsed

    def flashimg_peak(self, peak_rss, dump):
        """flashimg's peak resident memory in KiB."""
        out = subprocess.run([peak_rss, self.flashimg, dump], capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"bench: {out.stderr.strip()}")
        return int(out.stdout)

    def cat_run(self, dump, copy):
        start = time.perf_counter()
        fd = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
        status = spawn_wait([self.cat, dump], fd)
        os.close(fd)
        elapsed = time.perf_counter() - start
        if status != 0:
            sys.exit(f"bench: cat {dump} exited with {status}")
        return elapsed


def remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def measure(runner, dump, image, copy, replaced, runs, app):
    """Paired runs; returns (flashimg median s, cat median s, median of the pairs' ratios,
    floor median s, median of the pairs' flashimg/floor, pairs). The floor of a pair is its cat
    plus the SHA-256 of the dump's largest app, timed right after it. Runs of a few
    milliseconds (a reflink) get more pairs: their noise is a larger share."""
    flash_times, cat_times, ratios, floors, floor_ratios = [], [], [], [], []
    i = 0
    while i < runs + 2:  # two warm-up pairs
        if not replaced:
            remove(image)
            remove(copy)
        f = runner.flashimg_run(dump)
        c = runner.cat_run(dump, copy)
        floor = c + hash_time(app)
        if i >= 2:
            flash_times.append(f)
            cat_times.append(c)
            ratios.append(f / c)
            floors.append(floor)
            floor_ratios.append(f / floor)
        elif i == 1 and c < 0.005:
            runs = max(runs, 101)
        i += 1
    return (statistics.median(flash_times), statistics.median(cat_times), statistics.median(ratios),
            statistics.median(floors), statistics.median(floor_ratios), runs)


def check_image(dump, image, name):
    want = expected_digest(dump)
    if digest(image) != want:
        sys.exit(f"bench: {name}: the image is not the dump with its RF data erased")
    # A new read_flash over the dump file: the image keeps its bytes (shared blocks or not).
    with open(dump, "r+b") as f:
        f.seek(0x10000)
        f.write(os.urandom(MIB))
        f.flush()
        os.fsync(f.fileno())
    if digest(image) != want:
        sys.exit(f"bench: {name}: rewriting the dump changed the image")


def fs_type(path):
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "--target", path], capture_output=True, text=True)
    if out.returncode != 0:
        out = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True, check=True)
    return out.stdout.split()[-1]


class LoopMounts:
    """XFS and btrfs made in files and loop-mounted, as root; why not otherwise."""

    def __init__(self, base):
        self.base, self.mounted, self.skipped = base, [], []

    def make(self, kind, size):
        if os.geteuid() != 0:
            self.skipped.append(f"{kind}: not root, cannot loop-mount")
            return None
        mkfs = shutil.which(f"mkfs.{kind}") or shutil.which(f"/usr/sbin/mkfs.{kind}")
        if mkfs is None:
            self.skipped.append(f"{kind}: no mkfs.{kind} (apt-get install -y xfsprogs btrfs-progs)")
            return None
        backing = os.path.join(self.base, f"{kind}.fs")
        point = os.path.join(self.base, kind)
        os.makedirs(point)
        with open(backing, "wb") as f:
            f.truncate(size)
        ok = (subprocess.run([mkfs, "-q", backing], capture_output=True).returncode == 0
              and subprocess.run(["mount", "-o", "loop", backing, point], capture_output=True).returncode == 0)
        if not ok:
            self.skipped.append(f"{kind}: cannot make or loop-mount it here")
            return None
        self.mounted.append(point)
        return point

    def close(self):
        for point in self.mounted:
            subprocess.run(["umount", point], check=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--check", action="store_true", help="verify only, no timing")
    parser.add_argument("--runs", type=int, default=0, help="pairs per figure (default 31 at 16 MiB, 11 at 256 MiB)")
    parser.add_argument("--sizes", default="16,256", help="noise dump sizes in MiB (default 16,256; '' for none)")
    parser.add_argument("--filesystems", default="here,tmpfs,xfs,btrfs",
                        help="where to measure: here (the build folder's filesystem), tmpfs, xfs, btrfs")
    parser.add_argument("--no-peak", action="store_true", help="leave out the peak memory on a 1 GiB dump")
    args = parser.parse_args()
    flashimg = os.path.abspath(os.path.join(args.build, "flashimg"))
    sample_maker = os.path.abspath(os.path.join(args.build, "make_sample_dump"))
    cat = shutil.which("cat")
    if not os.access(flashimg, os.X_OK):
        sys.exit(f"bench: no {flashimg}: build it first")
    sizes = [int(s) * MIB for s in args.sizes.split(",") if s.strip()]
    wanted = set(args.filesystems.split(","))
    unknown = wanted - {"here", "tmpfs", "xfs", "btrfs"}
    if unknown:
        sys.exit(f"bench: unknown filesystem {', '.join(sorted(unknown))} (here, tmpfs, xfs, btrfs)")
    # Killed or hung up, the run still unmounts and removes what it made (Ctrl-C does too).
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, frame: sys.exit(128 + signum))

    base = tempfile.mkdtemp(prefix="flashimg-bench.", dir=os.path.abspath(args.build))
    loops = LoopMounts(base)
    shm = None
    try:
        peak_rss = build_peak_rss(base)
        folders = []
        if "here" in wanted:
            folders.append((fs_type(base), os.path.join(base, "here")))
            os.makedirs(folders[0][1])
        if "tmpfs" in wanted and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
            shm = tempfile.mkdtemp(prefix="flashimg-bench.", dir="/dev/shm")
            folders.append((fs_type(shm), shm))
        for kind in ("xfs", "btrfs"):
            point = loops.make(kind, 4 << 30) if kind in wanted else None
            if point is not None:
                folders.append((kind, point))

        rows, peaks = [], []
        for kind, folder in folders:
            runner = Runner(flashimg, cat, folder)
            # sample: 0 for a noise dump, else the sample dump with that many apps.
            dumps = [(s, 0) for s in sizes] + [(16 * MIB, 1), (16 * MIB, 2)]
            if not args.no_peak:
                dumps.append((1 << 30, 0))
            for size, sample in dumps:
                dump = os.path.join(folder, "flash.bin")
                image = os.path.join(folder, "flash.img")
                copy = os.path.join(folder, "copy")
                if sample:
                    subprocess.run([sample_maker, "--flash-size", "16M", "--apps", str(sample), dump], check=True)
                else:
                    make_dump(dump, size)
                # Written back before the pairs, so that none of them meets the flusher
                # writing the new dump.
                os.sync()
                name = f"{size // MIB} MiB" + {0: "", 1: " sample", 2: " sample, 2 apps"}[sample]
                if size == 1 << 30:  # the peak memory of a run on a 1 GiB dump
                    remove(image)
                    peak = runner.flashimg_peak(peak_rss, dump)
                    check_image(dump, image, f"{kind} 1024 MiB")
                    peaks.append((kind, peak))
                elif args.check:
                    remove(image)
                    runner.flashimg_run(dump)
                    check_image(dump, image, f"{kind} {name}")
                    runner.flashimg_run(dump)  # replacing the image
                    check_image(dump, image, f"{kind} {name}, replaced")
                else:
                    runs = args.runs or (31 if size <= 16 * MIB else 11)
                    app = largest_app(dump)
                    for replaced in (False, True):
                        f, c, ratio, floor, floor_ratio, pairs = measure(runner, dump, image, copy, replaced, runs, app)
                        rows.append((kind, name, "replaced" if replaced else "new", f, c, ratio,
                                     floor if app else None, floor_ratio, pairs))
                    check_image(dump, image, f"{kind} {name}")
                for path in (dump, image, copy):
                    remove(path)

        if rows:
            print("| filesystem | dump | image | flashimg | cat | ratio | floor | vs floor | pairs |")
            print("|---|---|---|---|---|---|---|---|---|")
            for kind, name, how, f, c, ratio, floor, floor_ratio, pairs in rows:
                floors = f"{floor * 1e3:.2f} ms | {floor_ratio:.2f}x" if floor is not None else "- | -"
                print(f"| {kind} | {name} | {how} | {f * 1e3:.2f} ms | {c * 1e3:.2f} ms | {ratio:.2f}x | {floors} "
                      f"| {pairs} |")
            print("(times: medians; ratio: the median of the pairs' flashimg/cat; floor: cat plus the SHA-256 of "
                  "the dump's largest app at the CPU's rate, vs floor the median of the pairs' flashimg/floor)")
        for kind, peak in peaks:
            print(f"peak memory on a 1 GiB dump ({kind}): {peak} KiB (bound {PEAK_BOUND_KIB} KiB)")
        for why in loops.skipped:
            print(f"skipped {why}")
        if args.check:
            print("every image exact, and unchanged by a rewrite of its dump")
        if any(peak > PEAK_BOUND_KIB for _, peak in peaks):
            sys.exit("bench: peak memory over its bound")
    finally:
        loops.close()
        shutil.rmtree(base, ignore_errors=True)
        if shm:
            shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
