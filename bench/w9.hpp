// W9: following a directory's changes. A separate writer process makes 100,000 modifies of a small subtree under
// the syncprov overlay while one consumer at a time, each in a process of its own, follows them in a persist
// session: the library's Client::Sync, libldap's ldap_sync API, and python-ldap's SyncreplConsumer.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench_common.hpp"

namespace VarnelBench {

struct W9Options {
    std::string base = "ou=w9,dc=example";  // a database of its own under the syncprov overlay
    std::size_t entries = 100;              // the modifies cycle over uid=w9-<i, three digits>,base
    std::size_t changes = 100000;
    std::size_t window = 64;           // the writer's modifies in flight
    std::string pythonScript;          // bench/w9_python.py; empty: the python-ldap consumer is not run
    std::string python = "python3";    // the interpreter that can import python-ldap
    std::string pythonSkippedBecause;  // said in the notes when the python-ldap consumer is not run
    int reps = 7;
    int warmup = 1;
};

/// One run of one consumer.
struct W9Run {
    double cpuSeconds = 0;     // the consumer's own CPU from the end of its refresh to the last change's event
    double seconds = 0;        // wall time over the same stretch
    double processCpu = 0;     // the whole process's CPU (wait4): start-up, refresh and the idle wait included
    double writerSeconds = 0;  // the writer's time for its modifies
    std::size_t events = 0;    // change events counted (at most the changes)
    std::size_t distinct = 0;  // distinct changes among them (each event's description names its change)
    std::size_t extra = 0;     // events beyond the changes, in the idle second after the last
    long rssReadyKib = 0;      // resident size at the end of the refresh, after half the changes, after all
    long rssHalfKib = 0;
    long rssDoneKib = 0;
    long peakKib = 0;  // VmHWM at the end
};

struct W9Side {
    std::string name;
    std::vector<W9Run> runs;
};

struct W9Result {
    std::vector<W9Side> sides;  // the library, libldap's ldap_sync, python-ldap (when it runs)
    std::string notes;
};

/// Makes the W9 entries when they are not there, then runs `warmup` untimed rounds and `reps` timed rounds; in
/// each round every consumer runs once (the one that goes first turns round by round). A run is refused
/// (std::runtime_error) unless the consumer saw every change as one event and its copy equals a fresh search.
W9Result runW9(const Config& config, const W9Options& options);

}  // namespace VarnelBench
