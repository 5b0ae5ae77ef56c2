#!/usr/bin/env python3
"""Every mode of flashimg at the speed of the filesystem, as users run it: whole runs against
cat over the same dump, on the benchmark folder's filesystem, tmpfs (/dev/shm) and, as root,
loop-mounted XFS and btrfs; and flashimg's peak memory.

    bench/bench.py BUILD_DIR [--check] [--chrt] [--runs N] [--rows LIST] [--sizes 16,256]
                   [--split-sizes 16,1024] [--nvs-pages 64,256,1024,2048]
                   [--filesystems LIST] [--no-peak]

The rows, by group (--rows picks among them; default all):
- image: noise dumps of --sizes MiB whose factory partition covers everything past 0x10000
  (the image is the whole dump with the RF data, 0xF000, erased), and the sample dumps of
  make_sample_dump at 16 MiB: one 1.3 MiB app, and two of 1.5 MiB (--apps 2).
- real: dumps laid out from the real builds of tests/data/real-builds by make_bench_dumps
  (a real bootloader and table, an NVS of 3 pages made by ESP-IDF's NVS generator, otadata,
  an erased phy_init and real apps): "app + hello" (hello_world in factory, the largest real
  ESP32 app in ota_0), "2 apps + hello" (that app in ota_1 too), "hello twice" (4 MiB each),
  and "2 MiB" (an ESP32-C6's whole 2 MB flash).
- split: --split into a new folder and again over the last split, at --split-sizes MiB
  (noise dumps), against cat writing a new copy and over the last one.
- map: --map at --split-sizes MiB, against cat into /dev/null, the dump in the page cache.
- nvs: 16 MiB dumps whose NVS has --nvs-pages pages of one namespace of unique u32 keys: the
  plain run (a new image), --nvs and --json, each against cat writing a new copy (its time)
  and its peak memory. These measure the run's work more than the filesystem's: they run on
  the first filesystem only.
- encrypted: the 16 MiB sample dump with two apps of 1.5 MiB (an ESP32's), and the same dump
  as its board holds it once its bootloader encrypted it (make_bench_dumps encrypted: AES-256
  with the ESP32's address tweak, the slowest scheme), read with its key: the plain dump's run,
  then the encrypted dump's as dumped (--flash-key), --decrypt and --encrypt-for another key.
- peak: the peak memory of a run on a 1 GiB noise dump (no app), and on 32 MiB ESP32-S3
  dumps whose apps fill their partitions: two of 8 MiB, one of 16 MiB; with the NVS rows' own.
  The bound is 16 MiB; --check fails where a row passes it.

A "new" run writes an image that is not there yet (cat: a copy that is not there); a
"replaced" one writes over the previous run's (cat: over a file of the same size, truncated by
the harness's open). cat is started directly, with its output opened by this harness. Runs
alternate, flashimg then cat, and the ratio is the median of the pairs' ratios. Each row has as
many pairs as its length allows (101 where a run takes under 5 ms, 31 under 0.1 s, 11 under
1 s, else 5; --runs N sets it). For a dump with an app each pair also has a floor: its cat
plus the SHA-256 of the dump's largest app, timed in this process right after it (hashlib:
OpenSSL, with the CPU's SHA instructions where it has them), which is what a checked run
cannot do without.

The runs are as users start them: the harness's scheduling, no real-time priority, every
processor. --chrt adds, beside each timing row, the same row with the harness and its runs
under SCHED_FIFO priority 10 on the first four processors it may use (taskset -c 0-3
chrt -f 10), as root. The run prints the machine's load (loadavg) at its start and end.

--check only verifies, once each, that every image is exact and stays so when the dump is
rewritten, that the real and NVS dumps run silent, that a split's files laid out at their
addresses are the image (a new split and one over it), that --map, --nvs and --json run, and
the peak memory bounds.
"""
import argparse
import csv
import hashlib
import json
import os
import random
import shlex
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
PEAK_BOUND_KIB = 16 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GROUPS = ("image", "real", "split", "map", "nvs", "encrypted", "peak")
ENCRYPTED = "16 MiB, 2 apps"
REAL_DUMPS = (("app", "app + hello"), ("apps", "2 apps + hello"), ("hello-twice", "hello twice"), ("small", "2 MiB"))


def noise_table(size):
    def entry(label, ptype, subtype, offset, length):
        return struct.pack("<HBBII16sI", 0x50AA, ptype, subtype, offset, length, label.encode(), 0)

    entries = (entry("nvs", 1, 2, 0x9000, 0x6000) + entry("phy_init", 1, 1, 0xF000, 0x1000)
               + entry("factory", 0, 0, 0x10000, size - 0x10000))
    checksum = b"\xeb\xeb" + b"\xff" * 14 + hashlib.md5(entries).digest()
    return (entries + checksum).ljust(0xC00, b"\xff")


def make_noise_dump(path, size):
    """A dump of size bytes: random bytes 1 MiB at a time (each MiB its own, cheaply: one
    random MiB with the chunk's number in its first bytes) and the table at 0x8000."""
    pattern = bytearray(os.urandom(MIB))
    with open(path, "wb") as out:
        for at in range(0, size, MIB):
            chunk = bytearray(pattern)
            chunk[0:8] = struct.pack("<Q", at)
            if at == 0:
                chunk[0x8000:0x8C00] = noise_table(size)
            out.write(chunk)


def realistic_nvs_values(path):
    """The CSV of ESP-IDF's NVS generator for the real dumps' NVS: what a board that joined a
    Wi-Fi network holds (the Wi-Fi library's nvs.net80211 keys, the PHY calibration of phy)
    and an app's settings, certificates and key in storage; three pages of NVS. The generator
    adds the Wi-Fi library's sta.apinfo, sta.pmk and sta.apsw itself."""
    rng = random.Random(0xE5F)

    def noise(n):
        return bytes(rng.getrandbits(8) for _ in range(n))

    def pem(kind, n):
        body = __import__("base64").b64encode(noise(n)).decode()
        return "".join([f"-----BEGIN {kind}-----\n"] + [body[i:i + 64] + "\n" for i in range(0, len(body), 64)]
                       + [f"-----END {kind}-----\n"])

    def ssid(name):
        return (struct.pack("<I", len(name)) + name.ljust(32, b"\0")).hex()

    rows = [("key", "type", "encoding", "value"), ("nvs.net80211", "namespace", "", "")]
    rows += [(k, "data", e, v) for k, e, v in (
        ("sta.ssid", "hex2bin", ssid(b"ShopFloor-2.4G")),
        ("sta.pswd", "hex2bin", b"correct horse battery".ljust(65, b"\0").hex()),
        ("sta.authmode", "u8", "3"), ("sta.chan", "u8", "6"), ("sta.bssid", "hex2bin", noise(6).hex()),
        ("bssid.set", "u8", "0"), ("sta.lis_intval", "u16", "3"), ("sta.phym", "u8", "3"),
        ("sta.phybw", "u8", "2"), ("sta.scan_method", "u8", "0"), ("sta.sort_method", "u8", "0"),
        ("sta.minrssi", "i8", "-127"), ("sta.minauth", "u8", "0"), ("opmode", "u8", "1"),
        ("country", "hex2bin", noise(12).hex()), ("ap.ssid", "hex2bin", ssid(b"ESP_A1B2C3")),
        ("ap.passwd", "hex2bin", bytes(65).hex()), ("ap.chan", "u8", "1"), ("ap.authmode", "u8", "0"),
        ("ap.hidden", "u8", "0"), ("ap.max.conn", "u8", "4"), ("bcn.interval", "u16", "100"))]
    rows += [("phy", "namespace", "", ""), ("cal_data", "data", "hex2bin", noise(1904).hex()),
             ("cal_mac", "data", "hex2bin", noise(6).hex()), ("cal_version", "data", "u32", "4660")]
    rows += [("storage", "namespace", "", "")]
    rows += [(k, "data", e, v) for k, e, v in (
        ("boots", "u32", "412"), ("serial", "string", "SN-2026-000417"), ("fw_channel", "string", "stable"),
        ("config", "string", '{"mqtt":"mqtts://broker.example.net:8883","interval":60,"units":"metric",'
                             '"tz":"CET-1CEST,M3.5.0,M10.5.0/3","leds":[12,14,27],"name":"greenhouse-3"}'),
        ("ca_cert", "string", pem("CERTIFICATE", 950)), ("client_cert", "string", pem("CERTIFICATE", 880)),
        ("client_key", "string", pem("PRIVATE KEY", 1210)))]
    rows += [(f"sensor{i}.cal", "data", "i32", str(rng.randrange(-5000, 5000))) for i in range(24)]
    rows += [(f"zone{i}.name", "data", "string", f"zone {i}: bench {i % 4}, row {i // 4}") for i in range(12)]
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows(rows)


def make_realistic_nvs(base, size):
    """The real dumps' NVS partition of size bytes, made by ESP-IDF's generator
    (tests/data/nvs_partition_gen)."""
    values = os.path.join(base, "values.csv")
    out = os.path.join(base, f"nvs-{size:#x}.bin")
    realistic_nvs_values(values)
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tests", "data", "nvs_partition_gen"))
    run = subprocess.run([sys.executable, "-m", "esp_idf_nvs_partition_gen", "generate", values, out, hex(size)],
                         env=env, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("bench: ESP-IDF's NVS generator failed (it needs python3-cryptography; --rows without 'real' "
                 f"leaves the real dumps out): {run.stderr.strip().splitlines()[-1:]}")
    return out


def read_table(dump):
    """The partitions of the dump's table at 0x8000: (type, subtype, offset, size)."""
    with open(dump, "rb") as f:
        f.seek(0x8000)
        table = f.read(0xC00)
    parts = []
    for at in range(0, len(table), 32):
        magic, ptype, subtype, offset, size = struct.unpack_from("<HBBII", table, at)
        if magic != 0x50AA:
            break
        parts.append((ptype, subtype, offset, size))
    return parts


def image_layout(dump):
    """The image's length (up to the last partition's end) and its erased ranges (the RF data
    partitions)."""
    parts = read_table(dump)
    if not parts:
        sys.exit(f"bench: {dump}: no partition table at 0x8000")
    length = max(offset + size for _, _, offset, size in parts)
    erased = [(offset, size) for ptype, subtype, offset, size in parts if (ptype, subtype) == (1, 1)]
    return length, erased


def expected_digest(dump, table_from=None):
    """The SHA-256 of the dump's image: up to its last partition, its RF data erased, as the
    table of table_from (a plain dump of the same board, for an encrypted one) lays it out."""
    length, erased = image_layout(table_from or dump)
    h = hashlib.sha256()
    with open(dump, "rb") as f:
        at = 0
        while at < length:
            chunk = bytearray(f.read(min(MIB, length - at)))
            if not chunk:
                sys.exit(f"bench: {dump} ends before its last partition")
            for offset, size in erased:
                lo, hi = max(offset, at), min(offset + size, at + len(chunk))
                if lo < hi:
                    chunk[lo - at:hi - at] = b"\xff" * (hi - lo)
            h.update(chunk)
            at += len(chunk)
    return h.hexdigest()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


def split_digest(folder, length):
    """The SHA-256 of the split's files laid out at their addresses over 0xFF, up to length,
    as its flash_args names them (esptool's argument file, used from inside the folder)."""
    with open(os.path.join(folder, "flash_args")) as f:
        lines = f.read().split("\n")[1:]
    files = sorted((int(addr, 16), path) for addr, path in (shlex.split(line) for line in lines if line))
    h, at = hashlib.sha256(), 0
    erased = b"\xff" * MIB

    def fill(to):
        nonlocal at
        while at < to:
            n = min(MIB, to - at)
            h.update(erased[:n])
            at += n

    for addr, path in files:
        if addr < at:
            sys.exit(f"bench: {folder}: {path} at {addr:#x} overlaps the file before it")
        fill(addr)
        with open(os.path.join(folder, path), "rb") as f:
            while chunk := f.read(MIB):
                h.update(chunk)
                at += len(chunk)
    if at > length:
        sys.exit(f"bench: {folder}: the files end at {at:#x}, past the image's {length:#x}")
    fill(length)
    return h.hexdigest()


def largest_app(dump):
    """The bytes of the largest app image in the dump's app partitions: its header,
    segments, checksum byte and appended SHA-256; b"" where none holds one."""
    best = b""
    with open(dump, "rb") as f:
        for ptype, _, offset, size in read_table(dump):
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


def spawn_wait(argv, stdout_fd, stderr_fd):
    """Runs argv with stdout on stdout_fd and stderr on stderr_fd; returns its exit status."""
    actions = [(os.POSIX_SPAWN_DUP2, stdout_fd, 1), (os.POSIX_SPAWN_DUP2, stderr_fd, 2)]
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def build_tools(build, base):
    """make_bench_dumps (a target of the build, built here if it is not yet) and
    bench/peak_rss.cpp, compiled with the system's C++ compiler."""
    made = subprocess.run(["cmake", "--build", build, "--target", "make_bench_dumps"], capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit(f"bench: cannot build make_bench_dumps in {build}:\n{made.stdout[-2000:]}{made.stderr[-2000:]}")
    binary = os.path.join(base, "peak_rss")
    compiler = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    source = os.path.join(HERE, "peak_rss.cpp")
    if compiler is None or subprocess.run([compiler, "-O2", "-o", binary, source]).returncode != 0:
        sys.exit("bench: cannot compile bench/peak_rss.cpp (a C++ compiler is needed)")
    return os.path.join(build, "make_bench_dumps"), binary


class Scheduling:
    """The harness's scheduling, which its runs inherit: as it was started, or (chrt) SCHED_FIFO
    priority 10 on the first four processors it may use."""

    def __init__(self):
        self.cpus = os.sched_getaffinity(0)
        self.policy = os.sched_getscheduler(0)
        self.param = os.sched_getparam(0)
        self.why_not = None
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
            os.sched_setscheduler(0, self.policy, self.param)
        except OSError as e:
            self.why_not = f"chrt rows: cannot take SCHED_FIFO here ({e.strerror}; root can)"

    def set(self, chrt):
        if chrt:
            os.sched_setaffinity(0, sorted(self.cpus)[:4])
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        else:
            os.sched_setscheduler(0, self.policy, self.param)
            os.sched_setaffinity(0, self.cpus)


class Runner:
    def __init__(self, flashimg, cat):
        self.flashimg, self.cat = flashimg, cat
        self.devnull = os.open(os.devnull, os.O_WRONLY)

    def flashimg_run(self, args, what):
        start = time.perf_counter()
        # The noise dumps hold no bootloader or app, which the run warns about, as it should.
        status = spawn_wait([self.flashimg] + args, self.devnull, self.devnull)
        elapsed = time.perf_counter() - start
        if status != 0:
            sys.exit(f"bench: flashimg {' '.join(args)} ({what}) exited with {status}")
        return elapsed

    def flashimg_output(self, args):
        """flashimg's standard output and error, for the checks."""
        out = subprocess.run([self.flashimg] + args, capture_output=True)
        if out.returncode != 0:
            sys.exit(f"bench: flashimg {' '.join(args)} exited with {out.returncode}: {out.stderr.decode()[-500:]}")
        return out.stdout, out.stderr.decode()

    def flashimg_peak(self, peak_rss, args):
        """flashimg's peak resident memory in KiB."""
        out = subprocess.run([peak_rss, self.flashimg] + args, capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"bench: {out.stderr.strip()}")
        return int(out.stdout)

    def cat_run(self, dump, copy):
        """cat dump > copy, or with copy None cat dump > /dev/null."""
        start = time.perf_counter()
        fd = os.open(copy, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666) if copy else self.devnull
        status = spawn_wait([self.cat, dump], fd, self.devnull)
        if copy:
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
    except IsADirectoryError:
        shutil.rmtree(path)


def pairs_for(seconds):
    """Pairs for a row whose longer run takes seconds: more where noise is a larger share."""
    return 101 if seconds < 0.005 else 31 if seconds < 0.1 else 11 if seconds < 1 else 5


def measure(runner, args, what, dump, copy, prepare, runs, app, schedules):
    """Paired runs of flashimg ARGS and cat dump (> copy, or > /dev/null where copy is None),
    prepare() before each pair, a pair under each of schedules (set(False) or set(True) on the
    harness's Scheduling) in turn; for each, returns (flashimg median s, cat median s, median of
    the pairs' ratios, floor median s, median of the pairs' flashimg/floor, pairs). The floor
    of a pair is its cat plus the SHA-256 of the dump's largest app, timed right after it."""
    samples = [([], [], [], [], []) for _ in schedules]
    i = 0
    while i < runs + 2:  # two warm-up rounds
        for (flash_times, cat_times, ratios, floors, floor_ratios), schedule in zip(samples, schedules):
            schedule()
            try:
                prepare()
                f = runner.flashimg_run(args, what)
                c = runner.cat_run(dump, copy)
                floor = c + hash_time(app)
            finally:
                schedules[0]()
            if i >= 2:
                flash_times.append(f)
                cat_times.append(c)
                ratios.append(f / c)
                floors.append(floor)
                floor_ratios.append(f / floor)
            elif i == 1 and runs == 0:
                runs = pairs_for(max(f, c))
        i += 1
    return [tuple(statistics.median(x) for x in sample) + (runs,) for sample in samples]


def rewrite_dump(dump):
    """A new read_flash over the dump file: 1 MiB of it changed in place."""
    with open(dump, "r+b") as f:
        f.seek(0x10000)
        f.write(os.urandom(MIB))
        f.flush()
        os.fsync(f.fileno())


def check_image(dump, image, want, name):
    if digest(image) != want:
        sys.exit(f"bench: {name}: the image is not the dump up to its last partition with its RF data erased")


def check_split(folder, dump, want, name):
    if split_digest(folder, image_layout(dump)[0]) != want:
        sys.exit(f"bench: {name}: the split's files at their addresses are not the image")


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


def load():
    return "/".join(f"{x:.2f}" for x in os.getloadavg())


class Bench:
    def __init__(self, args, runner, makers, peak_rss, sched):
        self.args, self.runner, self.peak_rss, self.sched = args, runner, peak_rss, sched
        self.sample_maker, self.dump_maker = makers
        self.rows, self.peaks, self.nvs_plain = [], [], {}
        self.real_nvs = {}

    def timed(self, kind, name, how, args, dump, copy, prepare, app):
        """One timing row, and with --chrt the same under chrt beside it, their pairs taken in
        turn."""
        chrt = self.args.chrt and not self.sched.why_not
        schedules = [lambda: self.sched.set(False)] + ([lambda: self.sched.set(True)] if chrt else [])
        if sys.stderr.isatty():
            print(f"bench: {kind} {name} {how}", file=sys.stderr, flush=True)
        results = measure(self.runner, args, f"{kind} {name}", dump, copy, prepare, self.args.runs, app, schedules)
        for sched, (f, c, ratio, floor, floor_ratio, pairs) in zip(("-", "chrt"), results):
            self.rows.append((kind, name, how, sched, f, c, ratio, floor if app else None, floor_ratio, pairs))
            if how == "plain, new" and sched == "-":
                self.nvs_plain[name] = f

    def peak(self, kind, name, how, args):
        peak = self.runner.flashimg_peak(self.peak_rss, args)
        self.peaks.append((kind, name, how, peak))

    def image_rows(self, kind, folder, dump, name, silent):
        """New and replaced images of dump: timed, or checked with --check."""
        image = os.path.splitext(dump)[0] + ".img"
        copy = os.path.join(folder, "copy")
        remove(image)
        want = expected_digest(dump)
        if self.args.check:
            _, err = self.runner.flashimg_output([dump])
            if silent and err:
                sys.exit(f"bench: {kind} {name}: a clean dump's run warned: {err.strip()}")
            check_image(dump, image, want, f"{kind} {name}")
            self.runner.flashimg_run([dump], name)  # replacing the image
            check_image(dump, image, want, f"{kind} {name}, replaced")
        else:
            app = largest_app(dump)
            for replaced in (False, True):
                def prepare():
                    if not replaced:
                        remove(image)
                        remove(copy)
                self.timed(kind, name, "replaced" if replaced else "new", [dump], dump, copy, prepare, app)
            check_image(dump, image, want, f"{kind} {name}")
        # A new read_flash over the dump file: the image keeps its bytes (shared blocks or not).
        rewrite_dump(dump)
        check_image(dump, image, want, f"{kind} {name}, after a rewrite of its dump")
        remove(image)
        remove(copy)

    def split_map_rows(self, kind, folder, dump, name):
        split = os.path.join(folder, "parts")
        copy = os.path.join(folder, "copy")
        want = expected_digest(dump)
        if self.args.check:
            remove(split)
            self.runner.flashimg_run(["--split", split, dump], name)
            check_split(split, dump, want, f"{kind} {name} --split")
            self.runner.flashimg_run(["--split", split, dump], name)
            check_split(split, dump, want, f"{kind} {name} --split again")
            out, _ = self.runner.flashimg_output(["--map", dump])
            if len(out.splitlines()) < 4:
                sys.exit(f"bench: {kind} {name}: --map printed {out!r}")
            remove(split)
            return
        if "split" in self.args.rows:
            for again in (False, True):
                def prepare():
                    if not again:
                        remove(split)
                        remove(copy)
                self.timed(kind, name, "--split again" if again else "--split new", ["--split", split, dump],
                           dump, copy, prepare, b"")
            check_split(split, dump, want, f"{kind} {name} --split")
            remove(split)
            remove(copy)
        if "map" in self.args.rows:
            self.timed(kind, name, "--map", ["--map", dump], dump, None, lambda: None, b"")

    def nvs_rows(self, kind, folder, pages):
        dump = os.path.join(folder, "nvs.bin")
        image = os.path.join(folder, "nvs.img")
        copy = os.path.join(folder, "copy")
        subprocess.run([self.dump_maker, "nvs", str(pages), os.path.join(ROOT, "tests", "data"), dump], check=True)
        os.sync()
        name = f"NVS {pages} pages"
        if self.args.check:
            remove(image)
            _, err = self.runner.flashimg_output([dump])
            if err:
                sys.exit(f"bench: {kind} {name}: a clean dump's run warned: {err.strip()}")
            check_image(dump, image, expected_digest(dump), f"{kind} {name}")
            out, _ = self.runner.flashimg_output(["--nvs", dump])
            if len(out.splitlines()) < (pages - 2) * 126:
                sys.exit(f"bench: {kind} {name}: --nvs printed {len(out.splitlines())} lines")
            remove(image)
            out, _ = self.runner.flashimg_output(["--json", dump])
            json.loads(out)
        else:
            app = largest_app(dump)

            def prepare():
                remove(image)
                remove(copy)
            for how, opts in (("plain, new", []), ("--nvs", ["--nvs"]), ("--json, new", ["--json"])):
                self.timed(kind, name, how, opts + [dump], dump, copy, prepare, app)
        if not self.args.no_peak:
            for how, opts in (("plain", []), ("--nvs", ["--nvs"]), ("--json", ["--json"])):
                remove(image)
                self.peak(kind, name, how, opts + [dump])
        for path in (dump, image, copy):
            remove(path)

    def encrypted_rows(self, kind, folder):
        """The plain 16 MiB dump with two apps, and the same dump encrypted, read with its key."""
        plain = os.path.join(folder, "plain.bin")
        dump = os.path.join(folder, "encrypted.bin")
        key, other = os.path.join(folder, "board.key"), os.path.join(folder, "other.key")
        image, copy = os.path.join(folder, "encrypted.img"), os.path.join(folder, "copy")
        subprocess.run([self.sample_maker, "--flash-size", "16M", "--apps", "2", plain], check=True)
        for path, seed in ((key, 1), (other, 2)):
            with open(path, "wb") as f:
                f.write(random.Random(seed).randbytes(32))
        subprocess.run([self.dump_maker, "encrypted", plain, key, dump], check=True)
        os.sync()
        runs = (("--flash-key, new", ["--flash-key", key, dump], expected_digest(dump, plain),
                 "the image holds the dump's own ciphertext"),
                ("--flash-key --decrypt, new", ["--flash-key", key, "--decrypt", dump], expected_digest(plain),
                 "the image is decrypted (--decrypt)"),
                ("--flash-key --encrypt-for, new", ["--flash-key", key, "--encrypt-for", other, dump], None,
                 "the image is encrypted again"))
        # Each image exact, and the runs silent but for what the image holds: timed or not.
        for how, args, want, warned in runs:
            remove(image)
            _, err = self.runner.flashimg_output(args)
            lines = err.strip().splitlines()
            if len(lines) != 1 or warned not in lines[0]:
                sys.exit(f"bench: {kind} {ENCRYPTED} {how}: warned {err.strip()!r}, not only {warned!r}")
            if want is not None:
                check_image(dump, image, want, f"{kind} {ENCRYPTED} {how}")
        if not self.args.check:
            app = largest_app(plain)

            def prepare():
                remove(image)
                remove(copy)
                remove(os.path.splitext(plain)[0] + ".img")
            self.timed(kind, f"{ENCRYPTED}, plain", "new", [plain], plain, copy, prepare, app)
            for how, args, _, _ in runs:
                self.timed(kind, f"{ENCRYPTED}, encrypted", how, args, dump, copy, prepare, app)
        for path in (plain, dump, key, other, image, copy, os.path.splitext(plain)[0] + ".img"):
            remove(path)

    def filesystem(self, kind, folder, first):
        args = self.args
        dump = os.path.join(folder, "flash.bin")
        noise_sizes = sorted(set((args.sizes if "image" in args.rows else [])
                                 + (args.split_sizes if {"split", "map"} & set(args.rows) else [])
                                 + ([1024] if "peak" in args.rows and not args.no_peak else [])))
        for size in noise_sizes:
            make_noise_dump(dump, size * MIB)
            # Written back before the pairs, so that none of them meets the flusher writing
            # the new dump.
            os.sync()
            name = f"{size} MiB"
            if size in args.split_sizes and {"split", "map"} & set(args.rows):
                self.split_map_rows(kind, folder, dump, name)
            if size == 1024 and "peak" in args.rows and not args.no_peak:
                image = os.path.join(folder, "flash.img")
                remove(image)
                self.peak(kind, name, "plain", [dump])
                check_image(dump, image, expected_digest(dump), f"{kind} {name}")
                remove(image)
            if size in args.sizes and "image" in args.rows:
                self.image_rows(kind, folder, dump, name, False)
            remove(dump)
            remove(os.path.join(folder, "flash.img"))
        if "image" in args.rows:
            for apps, name in ((1, "sample"), (2, "sample, 2 apps")):
                subprocess.run([self.sample_maker, "--flash-size", "16M", "--apps", str(apps), dump], check=True)
                os.sync()
                self.image_rows(kind, folder, dump, f"16 MiB {name}", True)
                remove(dump)
        if "real" in args.rows:
            for what, name in REAL_DUMPS:
                nvs = self.real_nvs[0x6000 if what == "small" else 0x4000]
                subprocess.run([self.dump_maker, "real", what, os.path.join(ROOT, "tests", "data"), nvs, dump], check=True)
                os.sync()
                if args.check and what == "apps":
                    self.split_map_rows(kind, folder, dump, f"real: {name}")
                self.image_rows(kind, folder, dump, f"real: {name}", True)
                remove(dump)
        if "peak" in args.rows and not args.no_peak:
            for what, name in (("two-8m", "two 8 MiB apps"), ("one-16m", "one 16 MiB app")):
                subprocess.run([self.dump_maker, "big-apps", what, dump], check=True)
                os.sync()
                image = os.path.join(folder, "flash.img")
                remove(image)
                self.peak(kind, name, "plain", [dump])
                check_image(dump, image, expected_digest(dump), f"{kind} {name}")
                remove(image)
                remove(dump)
        if "nvs" in args.rows and first:
            for pages in args.nvs_pages:
                self.nvs_rows(kind, folder, pages)
        if "encrypted" in args.rows:
            self.encrypted_rows(kind, folder)

    def report(self):
        if self.rows:
            # By filesystem, then by group in GROUPS' order (the runs took them otherwise).
            def group(row):
                name, how = row[1], row[2]
                return GROUPS.index("split" if how.startswith("--split") else "map" if how == "--map" else
                                    "nvs" if name.startswith("NVS") else "real" if name.startswith("real") else
                                    "encrypted" if name.startswith(ENCRYPTED) else "image")
            kinds = list(dict.fromkeys(r[0] for r in self.rows))
            self.rows.sort(key=lambda row: (kinds.index(row[0]), group(row)))
            print("| filesystem | dump | run | sched | flashimg | cat | ratio | floor | vs floor | pairs |")
            print("|---|---|---|---|---|---|---|---|---|---|")
            for kind, name, how, sched, f, c, ratio, floor, floor_ratio, pairs in self.rows:
                floors = f"{floor * 1e3:.2f} ms | {floor_ratio:.2f}x" if floor is not None else "- | -"
                print(f"| {kind} | {name} | {how} | {sched} | {f * 1e3:.2f} ms | {c * 1e3:.2f} ms | {ratio:.2f}x "
                      f"| {floors} | {pairs} |")
            print("(times: medians; cat: `cat dump > copy`, for --map `cat dump > /dev/null`; ratio: the median of "
                  "the pairs' flashimg/cat; floor: cat plus the SHA-256 of the dump's largest app at the CPU's rate, "
                  "vs floor the median of the pairs' flashimg/floor; sched: - as started, chrt under "
                  "taskset -c 0-3 chrt -f 10)")
            for kind in kinds:
                small = self.nvs_plain.get(f"NVS {min(self.args.nvs_pages)} pages")
                large = self.nvs_plain.get(f"NVS {max(self.args.nvs_pages)} pages")
                if small and large and small != large and any(r[0] == kind and r[1].startswith("NVS") for r in self.rows):
                    print(f"NVS, plain run: {max(self.args.nvs_pages)} pages take {large / small:.1f}x the time of "
                          f"{min(self.args.nvs_pages)} ({kind})")
        if self.peaks:
            print()
            print("| filesystem | dump | run | peak memory | bound | ratio |")
            print("|---|---|---|---|---|---|")
            for kind, name, how, peak in self.peaks:
                print(f"| {kind} | {name} | {how} | {peak} KiB | {PEAK_BOUND_KIB} KiB | "
                      f"{peak / PEAK_BOUND_KIB:.2f}x |")


def sizes(text):
    return [int(s) for s in text.split(",") if s.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build")
    parser.add_argument("--check", action="store_true", help="verify only, no timing")
    parser.add_argument("--chrt", action="store_true", help="add each timing row under taskset -c 0-3 chrt -f 10")
    parser.add_argument("--runs", type=int, default=0, help="pairs per row (default: by the run's length)")
    parser.add_argument("--rows", default=",".join(GROUPS), help=f"which rows ({', '.join(GROUPS)}; default all)")
    parser.add_argument("--sizes", type=sizes, default=[16, 256],
                        help="noise dump sizes in MiB for the image rows (default 16,256; '' for none)")
    parser.add_argument("--split-sizes", type=sizes, default=[16, 1024],
                        help="noise dump sizes in MiB for --split and --map (default 16,1024)")
    parser.add_argument("--nvs-pages", type=sizes, default=[64, 256, 1024, 2048],
                        help="NVS sizes in pages (default 64,256,1024,2048)")
    parser.add_argument("--filesystems", default="here,tmpfs,xfs,btrfs",
                        help="where to measure: here (the build folder's filesystem), tmpfs, xfs, btrfs")
    parser.add_argument("--no-peak", action="store_true", help="leave out the peak memory rows")
    args = parser.parse_args()
    args.rows = [r for r in args.rows.split(",") if r]
    unknown = set(args.rows) - set(GROUPS)
    if unknown:
        sys.exit(f"bench: unknown rows {', '.join(sorted(unknown))} ({', '.join(GROUPS)})")
    if args.check:
        args.split_sizes = [s for s in args.split_sizes if s <= 16]  # a split's check reads it all
    if any(not 4 <= p <= 2048 for p in args.nvs_pages):
        sys.exit("bench: --nvs-pages from 4 to 2048")
    flashimg = os.path.abspath(os.path.join(args.build, "flashimg"))
    sample_maker = os.path.abspath(os.path.join(args.build, "make_sample_dump"))
    cat = shutil.which("cat")
    if not os.access(flashimg, os.X_OK):
        sys.exit(f"bench: no {flashimg}: build it first")
    wanted = set(args.filesystems.split(","))
    unknown = wanted - {"here", "tmpfs", "xfs", "btrfs"}
    if unknown:
        sys.exit(f"bench: unknown filesystem {', '.join(sorted(unknown))} (here, tmpfs, xfs, btrfs)")
    # Killed or hung up, the run still unmounts and removes what it made (Ctrl-C does too).
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, frame: sys.exit(128 + signum))

    started = time.monotonic()
    print(f"machine: {os.uname().sysname} {os.uname().release}, {len(os.sched_getaffinity(0))} processors (nproc), "
          f"load {load()} (1/5/15 min) at the start", flush=True)
    base = tempfile.mkdtemp(prefix="flashimg-bench.", dir=os.path.abspath(args.build))
    loops = LoopMounts(base)
    shm = None
    sched = Scheduling()
    try:
        dump_maker, peak_rss = build_tools(os.path.abspath(args.build), base)
        # The runs are of a copy, as an installed binary is one: the file the linker wrote
        # starts 0.05 to 0.1 ms slower on every run here, the same bytes (docs/performance.md).
        installed = os.path.join(base, "flashimg")
        shutil.copy2(flashimg, installed)
        bench = Bench(args, Runner(installed, cat), (sample_maker, os.path.abspath(dump_maker)), peak_rss, sched)
        if "real" in args.rows:
            bench.real_nvs = {size: make_realistic_nvs(base, size) for size in (0x4000, 0x6000)}
        folders = []
        if "here" in wanted:
            folders.append((fs_type(base), os.path.join(base, "here")))
            os.makedirs(folders[0][1])
        if "tmpfs" in wanted and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
            shm = tempfile.mkdtemp(prefix="flashimg-bench.", dir="/dev/shm")
            folders.append((fs_type(shm), shm))
        for kind in ("xfs", "btrfs"):
            # A 1 GiB dump, its copy and two splits at once (the one replaced and the new one).
            point = loops.make(kind, 6 << 30) if kind in wanted else None
            if point is not None:
                folders.append((kind, point))
        for i, (kind, folder) in enumerate(folders):
            bench.filesystem(kind, folder, i == 0)
        bench.report()
        for why in loops.skipped + ([sched.why_not] if args.chrt and sched.why_not else []):
            print(f"skipped {why}")
        if args.check:
            print("every image exact, and unchanged by a rewrite of its dump; every split's files the image; "
                  "--map, --nvs and --json ran; the real and NVS dumps ran silent; the encrypted dump's images, as "
                  "dumped and decrypted, exact")
        print(f"load {load()} (1/5/15 min) at the end; the bench took {time.monotonic() - started:.0f} s")
        over = [p for p in bench.peaks if p[3] > PEAK_BOUND_KIB]
        if over:
            sys.exit("bench: peak memory over its bound: " + ", ".join(f"{p[0]} {p[1]}" for p in over))
    finally:
        sched.set(False)
        loops.close()
        shutil.rmtree(base, ignore_errors=True)
        if shm:
            shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
