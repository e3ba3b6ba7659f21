"""Runs velloth on synthetic sound directories and prints what a run costs.

Each data set is a directory of ACM files (about 1 in 10 are not ACM, some names upper-case)
and a sorted sound list. Every run starts from the same list, copied back before it.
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


def data_sets(scale):
    files_a, records_a = 100_000 // scale, 1_000 // scale
    files_b, records_b = 2_000 // scale, 1_000_000 // scale
    return [
        ("a: many files", files_a, records_a),
        ("a/2", files_a // 2, records_a // 2),
        ("b: long list", files_b, records_b),
        ("b/2", files_b // 2, records_b // 2),
    ]


def sound_name(i):
    name = f"snd{i:06d}.acm"
    return name.upper() if i % 7 == 0 else name


def write_directory(path, files, records):
    # Every file is named *.acm, so each costs the scan its system calls, sound or not.
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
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


def timed_run(program, path):
    """Returns (wall seconds, peak RSS in bytes or None) of one run."""
    fresh_list(path)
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
    if not shutil.which("strace"):
        return None
    fresh_list(path)
    report = os.path.join(path, "..", "strace.txt")
    subprocess.run(["strace", "-c", "-f", "-o", report, program], cwd=path,
                   stdout=subprocess.DEVNULL, check=True)
    with open(report) as text:
        total = [line for line in text if line.rstrip().endswith("total")]
    return int(total[-1].split()[3]) if total else None


def instructions(program, path):
    if not shutil.which("valgrind"):
        return None
    fresh_list(path)
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           program], cwd=path, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, check=True)
    collected = re.search(r"Collected : (\d+)", done.stderr)
    return int(collected.group(1)) if collected else None


def per(value, count, digits=1):
    return "-" if value is None or count == 0 else f"{value / count:,.{digits}f}"


def main():
    program, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    scale = 100 if "--quick" in sys.argv[3:] else 1
    rows = []
    for name, files, records in data_sets(scale):
        path = os.path.join(work, name.split(":")[0].replace("/", "_half"))
        write_directory(path, files, records)
        timed_run(program, path)  # warms the caches; not counted
        runs = [timed_run(program, path) for _ in range(RUNS)]
        wall = statistics.median(run[0] for run in runs)
        rss = max(run[1] for run in runs) if runs[0][1] else None
        rows.append((name, files, records, wall, rss, system_calls(program, path),
                     instructions(program, path)))
        shutil.rmtree(path)

    print(f"{'data set':<14}{'files':>9}{'records':>10}{'median ms':>11}{'peak RSS MB':>13}"
          f"{'RSS B/rec':>11}{'syscalls':>10}{'/.acm file':>11}{'instr/rec':>11}")
    for name, files, records, wall, rss, calls, instr in rows:
        print(f"{name:<14}{files:>9,}{records:>10,}{wall * 1000:>11.1f}{per(rss, 2**20):>13}"
              f"{per(rss, records, 0):>11}{calls if calls else '-':>10}"
              f"{per(calls, files, 2):>11}{per(instr, records, 0):>11}")
    walls = {row[0].split(":")[0]: row[3] for row in rows}
    print(f"growth from half to full: a {walls['a'] / walls['a/2']:.2f}x, "
          f"b {walls['b'] / walls['b/2']:.2f}x")


if __name__ == "__main__":
    main()
