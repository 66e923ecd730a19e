// W8: a service's traffic through one ConnectionPool shared by many threads (password checks, lookups by uid),
// against plain libldap with one connection per thread, and python-ldap as services commonly use it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "timing.hpp"

namespace VarnelBench {

struct W8Options {
    std::string accountsBase;  // the accounts checked: uid=a<i, six digits>,accountsBase
    std::size_t accounts = 10000;
    std::size_t people = 20000;  // the entries looked up: uid=p<i, six digits> below config.peopleBase
    std::size_t threads = 8;
    std::size_t perThread = 5000;      // operations of each thread in one run
    std::size_t maxConnections = 8;    // the pool's
    std::string pythonScript;          // bench/w8_python.py; empty: the python-ldap side is not run
    std::string pythonSkippedBecause;  // said in the notes when the python-ldap side is not run
    int reps = 7;
    int warmup = 1;
};

/// One side's timed runs of one kind of operation.
struct W8Side {
    std::string name;
    std::vector<Timing> runs;        // wall time of the whole run (all threads), the client's CPU
    std::vector<double> p50Seconds;  // each run's median latency of one operation
    std::vector<double> p99Seconds;
};

struct W8Kind {
    std::string workload;        // "W8 password checks, 8 threads x 5,000"
    std::size_t operations = 0;  // in one run, all threads together
    W8Side library;
    W8Side plain;
    std::optional<W8Side> python;  // when the python-ldap side runs
};

struct W8Result {
    std::vector<W8Kind> kinds;  // password checks, then searches
    std::string notes;          // what was checked, for the table's notes
};

/// Runs `warmup` untimed rounds and then `reps` timed rounds; each round runs the checks, then the searches,
/// through every side (the side that goes first turns round by round). Every check must authenticate, and
/// every side's searches must read the same entries, attributes and bytes, or the run is refused
/// (std::runtime_error).
W8Result runW8(const Config& config, const W8Options& options);

}  // namespace VarnelBench
