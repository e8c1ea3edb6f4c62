#!/usr/bin/env python3
"""Whole-process time of tabrix against an independent program.

Each row of bench/peers/*.tsv names a case, a file of the benchmark set (or
any path) and the peer's command with {file} for the input; both sides write
their result to /dev/null. Our side decodes the file unless the row's fifth
field gives tabrix's arguments (again with {file}). A goal of "-" reports the
row without judging it: a peer that does less work than we must. A command is started directly, without a shell,
unless it needs one (a pipeline, a redirection): a shell's own start would be
counted as part of the process being timed. Runs alternate between the two
commands so that a busy machine slows both alike; the median of the runs is
compared.

    python3 bench/peer_decode.py [--tabrix build/release/tabrix]
        [--corpus /tmp/tabrix-bench-corpus] [--runs 15] [--only SUBSTR] [TSV...]
"""
import argparse
import glob
import os
import shlex
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def load_rows(paths):
    rows = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.rstrip("\n")
                if not line or line.startswith("#"):
                    continue
                fields = line.split("\t")
                if len(fields) < 3:
                    sys.exit(f"{path}: want name<TAB>file<TAB>peer command[<TAB>goal ratio[<TAB>our arguments]]: {line!r}")
                goal = fields[3] if len(fields) > 3 and fields[3] else "1"
                goal = None if goal == "-" else float(goal)
                ours = fields[4] if len(fields) > 4 and fields[4] else "--decode {file} -o /dev/null"
                rows.append((fields[0], fields[1], fields[2], goal, ours))
    return rows


SHELL_SYNTAX = set("|&;<>()$`*?[]{}~#=\\\"'\n")


def runnable(cmd):
    """The command as an argument list when it needs no shell, else as it is."""
    if SHELL_SYNTAX.isdisjoint(cmd):
        return shlex.split(cmd)
    return cmd


def timed(cmd):
    argv = cmd if isinstance(cmd, list) else runnable(cmd)
    start = time.perf_counter()
    done = subprocess.run(argv, shell=isinstance(argv, str), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise RuntimeError(f"{cmd}: exit {done.returncode}: {done.stderr.decode(errors='replace').strip()}")
    return elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tabrix", default=os.path.join(HERE, "..", "build", "release", "tabrix"))
    ap.add_argument("--corpus", default="/tmp/tabrix-bench-corpus")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--only", default="")
    ap.add_argument("tsv", nargs="*")
    args = ap.parse_args()
    tsvs = args.tsv or sorted(glob.glob(os.path.join(HERE, "peers", "*.tsv")))
    tabrix = os.path.abspath(args.tabrix)
    failed = False
    print(f"{'case':32} {'tabrix ms':>10} {'peer ms':>10} {'ratio':>7} {'goal':>6}")
    for name, file, peer, goal, our_args in load_rows(tsvs):
        if args.only not in name:
            continue
        path = file if os.path.isabs(file) else os.path.join(args.corpus, file)
        if not os.path.exists(path):
            print(f"{name:32} missing {path}: skipped")
            continue
        quoted = shlex.quote(path)
        # our arguments never need a shell, whatever quoting they carry
        ours = [tabrix] + [a.replace("{file}", path) for a in shlex.split(our_args)]
        theirs = peer.replace("{file}", quoted)
        t_ours, t_peer = [], []
        try:
            timed(ours), timed(theirs)  # warm the page cache
            for _ in range(args.runs):
                t_ours.append(timed(ours))
                t_peer.append(timed(theirs))
        except RuntimeError as e:
            print(f"{name:32} {e}")
            failed = True
            continue
        a, b = statistics.median(t_ours) * 1e3, statistics.median(t_peer) * 1e3
        # goal: the peer's time over ours must reach it (2 = twice as fast)
        speedup = b / a
        if goal is None:
            print(f"{name:32} {a:10.1f} {b:10.1f} {speedup:6.2f}x {'-':>6}")
            continue
        mark = "" if speedup >= goal else "  MISSED"
        print(f"{name:32} {a:10.1f} {b:10.1f} {speedup:6.2f}x {goal:5.1f}x{mark}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
