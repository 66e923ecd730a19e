// W7: many changes pipelined through the library's Batch, against the same changes as synchronous libldap
// calls, one after the other, on the same server in the same run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "timing.hpp"

namespace VarnelBench {

struct W7Options {
    std::string suffix;  // the bench tree; W7 adds and deletes below ou=w7 under it
    int reps = 7;
    int warmup = 1;
    std::size_t maxInFlight = 0;  // the batch's window; 0: BatchOptions' default
};

/// One kind of change (modify, add, delete): the timed runs of each side.
struct W7Kind {
    std::string workload;       // "W7 modify 2,000 descriptions"
    std::string librarySide;    // "Varnel::Ldap: Batch, 32 in flight"
    std::string plainSide;      // "libldap: ldap_modify_ext_s each"
    std::string pipelinedSide;  // plain libldap pipelining with the same window: what the server allows
    std::vector<Timing> library;
    std::vector<Timing> plain;
    std::vector<Timing> pipelined;
};

struct W7Result {
    std::vector<W7Kind> kinds;  // modify, add, delete
    std::string notes;          // what was checked, for the table's notes
};

/// Runs `warmup` untimed rounds and then `reps` timed rounds. Each round, on each side (the library's Batch, one
/// synchronous libldap call after the other, and plain libldap pipelining as a reference; which goes first
/// turns): config.modifyCount replacements of the description of the W3 entries, as many entries added
/// below ou=w7, and those entries deleted. After every run the server is read back (untimed): every change of
/// that run must be there, or the run is refused (std::runtime_error), as are runs whose requests were not
/// all accepted.
W7Result runW7(const Config& config, const W7Options& options);

}  // namespace VarnelBench
