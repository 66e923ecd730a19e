#!/usr/bin/env python3
"""W8's python-ldap side: one timed run of password checks or of searches by uid, in the way services
written with python-ldap commonly do them.

Password checks: a fresh connection per check (ldap.initialize, simple_bind_s, unbind_s). Searches: one
connection per thread, bound once before the run, search_ext_s for each uid, every value read. The accounts
and uids are those of bench/w8.cpp (the same spread over them), and so is the checksum, so that the runner
can compare the sides. Prints one line: seconds, cpu, p50, p99 and the checksum's counts, as key=value.
"""

import argparse
import math
import resource
import sys
import threading
import time

import ldap

ATTRIBUTES = ["cn", "sn", "givenName", "mail"]


def pick(operation, count):
    return operation * 7919 % count


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def percentile(sorted_values, p):
    rank = max(1, math.ceil(p * len(sorted_values)))
    return sorted_values[min(rank, len(sorted_values)) - 1]


class Counts:
    def __init__(self):
        self.entries = self.attributes = self.values = self.bytes = self.byte_sum = 0

    def touch(self, data):
        self.bytes += len(data)
        self.byte_sum += sum(data)

    def add(self, other):
        self.entries += other.entries
        self.attributes += other.attributes
        self.values += other.values
        self.bytes += other.bytes
        self.byte_sum += other.byte_sum


def connect(args):
    conn = ldap.initialize(args.uri)
    conn.protocol_version = ldap.VERSION3
    conn.simple_bind_s(args.bind_dn, args.password)
    return conn


def check(args, thread, i, counts):
    uid = "a%06d" % pick(thread * args.per_thread + i, args.accounts)
    conn = ldap.initialize(args.uri)
    conn.protocol_version = ldap.VERSION3
    try:
        conn.simple_bind_s(f"uid={uid},{args.accounts_base}", f"Bench-{uid}-pw")
        counts.entries += 1
    except ldap.INVALID_CREDENTIALS:
        pass
    finally:
        conn.unbind_s()


def search(args, conn, thread, i, counts):
    uid = "p%06d" % pick(thread * args.per_thread + i, args.people)
    for dn, attributes in conn.search_ext_s(args.people_base, ldap.SCOPE_SUBTREE, f"(uid={uid})", ATTRIBUTES):
        if dn is None:
            continue  # a search reference
        counts.entries += 1
        counts.touch(dn.encode("utf-8"))
        for name, values in attributes.items():
            counts.attributes += 1
            counts.touch(name.encode("utf-8"))
            for value in values:
                counts.values += 1
                counts.touch(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--uri", required=True)
    parser.add_argument("--bind-dn", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--kind", choices=["checks", "searches"], required=True)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--per-thread", type=int, default=5000)
    parser.add_argument("--people-base", required=True)
    parser.add_argument("--people", type=int, default=20000)
    parser.add_argument("--accounts-base", required=True)
    parser.add_argument("--accounts", type=int, default=10000)
    args = parser.parse_args()

    connections = [connect(args) for _ in range(args.threads)] if args.kind == "searches" else []
    latencies = [[0.0] * args.per_thread for _ in range(args.threads)]
    counts = [Counts() for _ in range(args.threads)]
    failures = []
    start = threading.Barrier(args.threads + 1)

    def work(thread):
        start.wait()
        try:
            for i in range(args.per_thread):
                begin = time.perf_counter()
                if args.kind == "checks":
                    check(args, thread, i, counts[thread])
                else:
                    search(args, connections[thread], thread, i, counts[thread])
                latencies[thread][i] = time.perf_counter() - begin
        except Exception as failure:  # reported after the run, which is then refused
            failures.append(repr(failure))

    workers = [threading.Thread(target=work, args=(t,)) for t in range(args.threads)]
    for worker in workers:
        worker.start()
    cpu = cpu_seconds()
    began = time.perf_counter()
    start.wait()
    for worker in workers:
        worker.join()
    seconds = time.perf_counter() - began
    cpu = cpu_seconds() - cpu
    for conn in connections:
        conn.unbind_s()
    if failures:
        sys.exit("w8_python: " + failures[0])

    total = Counts()
    for c in counts:
        total.add(c)
    everything = sorted(value for thread in latencies for value in thread)
    print(f"seconds={seconds!r} cpu={cpu!r} p50={percentile(everything, 0.50)!r} "
          f"p99={percentile(everything, 0.99)!r} entries={total.entries} attributes={total.attributes} "
          f"values={total.values} bytes={total.bytes} byteSum={total.byte_sum}")


if __name__ == "__main__":
    main()
