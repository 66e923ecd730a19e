#!/usr/bin/env python3
"""W9's python-ldap consumer: ldap.syncrepl.SyncreplConsumer on a SimpleLDAPObject in refreshAndPersist mode,
each entry it hands over kept in a copy keyed by entryUUID, until every change the writer makes has come;
then one idle poll shows that nothing more comes.

Says "ready" once the refresh is over (the runner then starts the writer), and reports as bench/w9_common.hpp
does: the change events, the distinct changes among them, the events beyond the changes, the CPU and wall time
from the refresh's end to the last change, the resident sizes and the digest of the copy.
"""

import argparse
import resource
import sys
import time

import ldap
from ldap.ldapobject import SimpleLDAPObject
from ldap.syncrepl import SyncreplConsumer

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK = (1 << 64) - 1


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def change_number(description):
    if not description.startswith(b"w9 change "):
        return -1
    tail = description.rsplit(b" ", 1)[1]
    return int(tail) if tail.isdigit() else -1


class Progress:
    """The count of change events after the refresh, as W9Progress in bench/w9_common.hpp keeps it."""

    def __init__(self, changes):
        self.changes = changes
        self.seen = bytearray(changes)
        self.refreshed = False
        self.events = self.distinct = self.extra = self.idles = 0
        self.rss_ready = self.rss_half = self.rss_done = -1
        self.cpu = self.seconds = -1.0

    def ready(self, entries):
        self.refreshed = True
        self.rss_ready = status_kib("VmRSS")
        print(f"ready entries={entries}", flush=True)
        self.wall_ready = time.perf_counter()
        self.cpu_ready = cpu_seconds()

    def change(self, description):
        if not self.refreshed:
            return
        self.idles = 0
        if self.events == self.changes:
            self.extra += 1
            return
        self.events += 1
        seq = change_number(description)
        if 0 <= seq < self.changes and not self.seen[seq]:
            self.seen[seq] = 1
            self.distinct += 1
        if self.events == self.changes // 2:
            self.rss_half = status_kib("VmRSS")
        if self.events == self.changes:
            self.cpu = cpu_seconds() - self.cpu_ready
            self.seconds = time.perf_counter() - self.wall_ready
            self.rss_done = status_kib("VmRSS")

    def idle(self):
        if not self.refreshed:
            return False
        if self.events == self.changes:
            return True
        self.idles += 1
        return self.idles >= 60


class Digest:
    """The canonical digest of bench/w9_common.hpp (w9Digest): counts, byte sum and FNV-1a."""

    def __init__(self):
        self.entries = self.attributes = self.values = self.bytes = self.byte_sum = 0
        self.hash = FNV_OFFSET

    def touch(self, data):
        self.bytes += len(data)
        self.byte_sum += sum(data)

    def mix(self, data):
        h = self.hash
        for b in data:
            h = ((h ^ b) * FNV_PRIME) & MASK
        self.hash = ((h ^ 0xFF) * FNV_PRIME) & MASK

    def of(self, copy):
        for uuid in sorted(uuid.lower() for uuid in copy):
            dn, attributes = copy[uuid]
            self.entries += 1
            self.mix(uuid.encode())
            self.touch(dn.encode())
            self.mix(dn.encode())
            for name, values in sorted((name.lower().encode(), sorted(values)) for name, values in attributes.items()):
                self.attributes += 1
                self.touch(name)
                self.mix(name)
                for value in values:
                    self.values += 1
                    self.touch(value)
                    self.mix(value)
        return (f"entries={self.entries} attributes={self.attributes} values={self.values} bytes={self.bytes} "
                f"byteSum={self.byte_sum} hash={self.hash:x}")


class Consumer(SyncreplConsumer, SimpleLDAPObject):
    def __init__(self, uri, changes):
        SimpleLDAPObject.__init__(self, uri)
        self.copy = {}
        self.cookie = None
        self.progress = Progress(changes)

    def syncrepl_get_cookie(self):
        return self.cookie

    def syncrepl_set_cookie(self, cookie):
        self.cookie = cookie

    def syncrepl_entry(self, dn, attributes, uuid):
        self.copy[uuid] = (dn, {name: list(values) for name, values in attributes.items()})
        description = attributes.get("description")
        self.progress.change(description[0] if description else b"")

    def syncrepl_delete(self, uuids):
        for uuid in uuids:
            self.copy.pop(uuid, None)
            self.progress.change(b"")

    def syncrepl_present(self, uuids, refreshDeletes=False):
        pass

    def syncrepl_refreshdone(self):
        self.progress.ready(len(self.copy))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", required=True)
    parser.add_argument("--bind-dn", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--filter", default="(objectClass=inetOrgPerson)")
    parser.add_argument("--changes", type=int, default=100000)
    args = parser.parse_args()

    conn = Consumer(f"ldap://{args.host}:{args.port}/", args.changes)
    conn.protocol_version = ldap.VERSION3
    conn.simple_bind_s(args.bind_dn, args.password)
    msgid = conn.syncrepl_search(args.base, ldap.SCOPE_SUBTREE, mode="refreshAndPersist", filterstr=args.filter)
    while True:
        try:
            if not conn.syncrepl_poll(msgid=msgid, timeout=1, all=1):
                break  # the server ended the search
        except ldap.TIMEOUT:
            if conn.progress.idle():
                break
    conn.abandon(msgid)
    digest = Digest().of(conn.copy)
    conn.unbind_s()
    p = conn.progress
    print(f"result events={p.events} distinct={p.distinct} extra={p.extra} cpu={p.cpu!r} seconds={p.seconds!r} "
          f"rssReady={p.rss_ready} rssHalf={p.rss_half} rssDone={p.rss_done} hwm={status_kib('VmHWM')} {digest}",
          flush=True)


if __name__ == "__main__":
    sys.exit(main())
