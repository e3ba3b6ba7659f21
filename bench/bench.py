"""Runs velloth on synthetic sound directories and prints what a run costs.

Each data set is a directory of ACM files (about 1 in 10 are not ACM, some names upper-case)
and a sorted sound list. Every run starts from the same list, copied back before it.

  --quick            the same shapes smaller: a hundred times, the typical folder and
                     set d ten times
  --cold             the many-files sets on a loop-mounted ext4 image, remounted before every
                     run so that nothing of it is cached (needs root)
  --against PROGRAM  times PROGRAM too, run by run beside the first, and prints each time as a
                     ratio to PROGRAM's
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ACM_SIGNATURE = b"\x97\x28\x03\x01"
RUNS = 7


def data_sets(scale, cold):
    files_a, records_a = 100_000 // scale, 1_000 // scale
    files_b, records_b = 2_000 // scale, 1_000_000 // scale
    many = [("a: many files", files_a, records_a), ("a/2", files_a // 2, records_a // 2)]
    if cold:
        return many
    return many + [
        ("b: long list", files_b, records_b),
        ("b/2", files_b // 2, records_b // 2),
        ("c: a typical folder", 500 // min(scale, 10), 500 // min(scale, 10)),
        (f"d: {1_000 // min(scale, 10):,} files", 1_000 // min(scale, 10), 10),
    ]


def sound_name(i):
    name = f"snd{i:06d}.acm"
    return name.upper() if i % 7 == 0 else name


def write_directory(path, files, records):
    # Every file is named *.acm, so each costs the scan its system calls, sound or not.
    # A cold set's directory is the mount point of its image, and stays.
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path, exist_ok=True)
    for i in range(files):
        if i % 10 == 9:
            content = b"RIFF\x24\x00\x00\x00WAVEfmt "
        else:
            content = ACM_SIGNATURE + (1000 + i).to_bytes(4, "little") + bytes(56)
        with open(os.path.join(path, sound_name(i)), "wb") as out:
            out.write(content)
    # A list as the program writes it: sorted by the upper-cased name, CR LF after every token.
    names = sorted((f"rec{i:07d}.acm" for i in range(records)), key=str.upper)
    lines = [str(records)]
    for sequence, name in enumerate(names, start=1):
        lines += [name, str(2 * sequence + 600), str(sequence + 214), str(2 * sequence)]
    with open(os.path.join(path, "pristine.lst"), "wb") as out:
        out.write(("\r\n".join(lines) + "\r\n").encode())


def fresh_list(path):
    shutil.copyfile(os.path.join(path, "pristine.lst"), os.path.join(path, "sndlist.lst"))


class ColdImage:
    """An ext4 image on a loop device, mounted at `path` and remounted to empty its caches."""

    def __init__(self, path):
        self.path, self.image = path, path + ".img"
        os.makedirs(path, exist_ok=True)
        subprocess.run(["truncate", "-s", "2G", self.image], check=True)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-N", "300000", self.image], check=True)
        # Direct I/O keeps the image's blocks out of the host's page cache too.
        self.device = subprocess.run(["losetup", "-f", "--show", "--direct-io=on", self.image],
                                     check=True, capture_output=True, text=True).stdout.strip()
        self.mount()

    def mount(self):
        subprocess.run(["mount", self.device, self.path], check=True)

    def remount(self):
        subprocess.run(["umount", self.path], check=True)
        self.mount()

    def remove(self):
        subprocess.run(["umount", self.path], check=False)
        subprocess.run(["losetup", "-d", self.device], check=False)
        os.remove(self.image)
        os.rmdir(self.path)


def why_cold_cannot_run():
    if os.geteuid() != 0:
        return "--cold mounts a file system image, which only root may do"
    missing = [tool for tool in ("mkfs.ext4", "losetup", "mount") if not shutil.which(tool)]
    return f"--cold needs {', '.join(missing)}" if missing else None


def timed_run(program, path, cold=None):
    """Returns (wall seconds, peak RSS in bytes or None) of one run."""
    fresh_list(path)
    if cold:
        cold.remount()
    # A child forked from Python starts with Python's peak RSS on its account: GNU time, which
    # reports the peak of its own child, measures velloth alone.
    report = os.path.join(path, "..", "time.txt")
    command = [program]
    if os.path.exists("/usr/bin/time"):
        command = ["/usr/bin/time", "-f", "%M", "-o", report, program]
    start = time.perf_counter()
    subprocess.run(command, cwd=path, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    if command[0] != program:
        with open(report) as text:
            return wall, int(text.read().split()[-1]) * 1024
    return wall, None


def system_calls(program, path):
    """Returns all system calls of one run, or None without strace."""
    if not shutil.which("strace"):
        return None
    fresh_list(path)
    report = os.path.join(path, "..", "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", report, program], cwd=path,
                   stdout=subprocess.DEVNULL, check=True)
    with open(report) as text:
        for line in text:
            words = line.split()
            if words and words[-1] == "total":
                return int(words[3] if len(words) > 4 else words[2])
    return None


def threads(program, path, cold):
    """Returns the threads that one run starts, its main thread's included, as the kernel's
    tracepoints count them with perf, at full speed; None without perf or the tracepoints."""
    if not shutil.which("perf"):
        return None
    fresh_list(path)
    if cold:
        cold.remount()
    report = os.path.join(path, "..", "threads.txt")
    done = subprocess.run(["perf", "stat", "-x", ",", "-o", report, "-e",
                           "syscalls:sys_enter_clone,syscalls:sys_enter_clone3", program],
                          cwd=path, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        return None
    started = 1
    with open(report) as text:
        for line in text:
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("syscalls:"):
                if not fields[0].isdigit():
                    return None
                started += int(fields[0])
    return started


def instructions(program, path):
    if not shutil.which("valgrind"):
        return None
    fresh_list(path)
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           program], cwd=path, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=True)
    collected = re.search(r"Collected : (\d+)", done.stderr)
    return int(collected.group(1)) if collected else None


def phases(program, path, cold):
    """Returns the median milliseconds of each stage of a run (load, scan, save) and of one pass
    over the directory alone, as the stage timer built beside `program` measures them."""
    timer = os.path.join(os.path.dirname(program), "velloth_phases")
    if not os.path.exists(timer):
        return None
    runs = []
    for _ in range(RUNS):
        fresh_list(path)
        if cold:
            cold.remount()
        done = subprocess.run([timer], cwd=path, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, check=True)
        runs.append([float(word) for word in done.stderr.split()])
    return [statistics.median(run[i] for run in runs) for i in range(4)]


def per(value, count, digits=1):
    return "-" if value is None or count == 0 else f"{value / count:,.{digits}f}"


def measure(programs, path, files, records, cold):
    """Times each program, run by run in turn, and returns a row of figures for each."""
    for program in programs:
        timed_run(program, path, cold)  # warms the caches; not counted
    runs = {program: [] for program in programs}
    for _ in range(RUNS):
        for program in programs:
            runs[program].append(timed_run(program, path, cold))
    rows = []
    for program in programs:
        wall = statistics.median(run[0] for run in runs[program])
        rss = max(run[1] for run in runs[program]) if runs[program][0][1] else None
        calls = system_calls(program, path) if not cold else None
        started = threads(program, path, cold)
        instr = instructions(program, path) if not cold else None
        rows.append((wall, rss, calls, started, instr))
    return rows


def main():
    arguments = sys.argv[3:]
    program, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    programs = [program]
    if "--against" in arguments:
        programs.append(os.path.abspath(arguments[arguments.index("--against") + 1]))
    scale = 100 if "--quick" in arguments else 1
    cold = "--cold" in arguments
    if cold and (why := why_cold_cannot_run()):
        print(f"skipped: {why}")
        return
    results = []
    for name, files, records in data_sets(scale, cold):
        path = os.path.join(work, name.split(":")[0].replace("/", "_half"))
        image = None
        if cold:
            shutil.rmtree(path, ignore_errors=True)
            image = ColdImage(path)
        try:
            write_directory(path, files, records)
            rows = measure(programs, path, files, records, image)
            results.append((name, files, records, rows, phases(program, path, image)))
        finally:
            if image:
                image.remove()
            else:
                shutil.rmtree(path)

    if not shutil.which("perf"):
        print("threads: not counted, perf is missing (apt-get install linux-perf)")
    print(("cold cache: " if cold else "") + "  ".join(
        f"{'ABCDEFG'[i]} = {p}" for i, p in enumerate(programs)))
    print(f"{'data set':<20}{'files':>9}{'records':>10}{'median ms':>11}{'peak RSS MB':>13}"
          f"{'RSS B/rec':>11}{'syscalls':>10}{'/.acm file':>11}{'instr/rec':>11}{'threads':>9}"
          + (f"{'ratio':>8}" if len(programs) > 1 else ""))
    for name, files, records, rows, _ in results:
        for i, (wall, rss, calls, started, instr) in enumerate(rows):
            label = name if len(rows) == 1 else f"{name[:17]} {'ABCDEFG'[i]}"
            ratio = f"{wall / rows[-1][0]:>8.2f}" if len(rows) > 1 else ""
            print(f"{label:<20}{files:>9,}{records:>10,}{wall * 1000:>11.1f}"
                  f"{per(rss, 2**20):>13}{per(rss, records, 0):>11}{calls if calls else '-':>10}"
                  f"{per(calls, files, 2):>11}{per(instr, records, 0):>11}"
                  f"{started if started else '-':>9}{ratio}")
    walls = {name.split(":")[0]: rows[0][0] for name, _, _, rows, _ in results}
    growth = [f"{key} {walls[key] / walls[key + '/2']:.2f}x" for key in ("a", "b")
              if key in walls and key + "/2" in walls]
    print("growth from half to full (A): " + ", ".join(growth))
    if all(stages for *_, stages in results):
        print("stages of a run of A, median ms: load (lock, the directory read that the look for"
              " leftovers and the scan share, list); scan (probes left, collection, registration);"
              " save (backup, list); and one directory pass alone")
        print(f"{'data set':<20}{'load':>9}{'scan':>9}{'save':>9}{'dir pass':>10}")
        for name, _, _, _, stages in results:
            print(f"{name:<20}" + "".join(f"{ms:>9.1f}" for ms in stages[:3]) + f"{stages[3]:>10.1f}")


if __name__ == "__main__":
    main()
