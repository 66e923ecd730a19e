// The benchmark runner: each workload through the library and as plain libldap code, against the same
// server in the same run, repeated after a warm-up, with a table of medians, ratios and peak memory. A run
// whose two sides report different checksums is refused: the numbers would compare different work.
// Long because it is one program: the options, the workload table and the report, each workload's sides in
// library_side.cpp and plain_side.cpp.
//
//   varnel_bench --port N --bind-dn DN --password PW [--suffix S] [--reps 7] [--warmup 1]
//                [--modify-count 2000] [--page-size 1000] [--batch-in-flight N] [--people 20000]
//                [--accounts-base DN] [--accounts 10000] [--w8-threads 8] [--w8-per-thread 5000]
//                [--python-ldap SCRIPT | --python-ldap-skipped REASON] [--w9-base DN] [--w9-changes 100000]
//                [--w9-python-ldap SCRIPT --python INTERPRETER | --w9-python-ldap-skipped REASON]
//                [--workloads W1,W2,W3,W4,W5,W6,W7,W8,W9,MEM,PROC,SCALE]
#include <malloc.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unicode/locid.h>

#include "bench_common.hpp"
#include "delay_proxy.hpp"
#include "library_side.hpp"
#include "plain_side.hpp"
#include "w7.hpp"
#include "w8.hpp"
#include "w9.hpp"

namespace VarnelBench {
namespace {

// A refused result: the two sides did not do the same work.
struct Mismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Everything the command line sets, starting from these defaults. parse fills it in and derives
// the search bases and the modify filter from it.
struct Options {
    Config config;
    std::string suffix = "dc=bench,dc=example";
    int reps = 7;
    int warmup = 1;
    // By default every workload runs. --workloads replaces this set; a name not listed here is
    // accepted but never matches anything in run.
    std::set<std::string> workloads{"W1",  "W2", "W3", "W4",  "W5",   "W6",   "W7",
                                    "W7L", "W8", "W9", "MEM", "PROC", "SCALE"};
    std::size_t batchInFlight = 0;                                // W7: the batch's window; 0 for its default
    std::vector<int> latenciesMs{1, 10};                          // W7L: the round trips added, in milliseconds
    std::vector<std::size_t> latencyWindows{32, 256};             // W7L: the windows tried at each round trip
    std::vector<long> scaleSizes{10000, 20000, 100000, 1000000};  // SCALE: the units read, smallest first
    int latencyReps = 3;                     // W7L: timed rounds (a synchronous round at 10 ms lasts a minute)
    W8Options w8;                            // W8: the accounts, the people, the threads, the python-ldap side
    W9Options w9;                            // W9: the followed entries, the changes, the python-ldap consumer
    // When this is set, main calls memoryChild instead of run, and this process is a measurement
    // child.
    std::optional<std::string> memoryChild;  // internal: run one side of one workload in this process and report
    // Every option parse accepted except --child-memory, each followed by its value, in order, so
    // a child starts with the parent's configuration.
    std::vector<std::string> forwardedArgs;  // what a memory child is started with
};

// Prints the problem and the usage and exits with status 64. Because it never returns, number()
// can end its catch block without a return.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "varnel_bench: " << problem << "\n"
              << "usage: varnel_bench --port N --bind-dn DN --password PW [--host H] [--suffix S] [--reps N]\n"
              << "                    [--warmup N] [--modify-count N] [--page-size N] [--batch-in-flight N]\n"
              << "                    [--people N] [--accounts-base DN] [--accounts N] [--w8-threads N]\n"
              << "                    [--w8-per-thread N] [--python-ldap SCRIPT | --python-ldap-skipped REASON]\n"
              << "                    [--w9-base DN] [--w9-changes N] [--w9-python-ldap SCRIPT --python PATH |\n"
              << "                    --w9-python-ldap-skipped REASON]\n"
              << "                    [--latencies-ms 1,10] [--latency-windows 32,256] [--latency-reps N]\n"
              << "                    [--scale-sizes 10000,20000,100000,1000000]\n"
              << "                    [--workloads W1,W2,W3,W4,W5,W6,W7,W7L,W8,W9,MEM,PROC,SCALE]\n";
    std::exit(64);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as this option's value; advancing i here makes the loop skip
        // that argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value after " + arg);
            return argv[++i];
        };
        // Accepts only a whole, non-negative decimal number. '12x' fails the used check, '-3'
        // fails the sign check, and 'abc' makes stol throw; every case ends in usage.
        auto number = [&](const std::string& text) {
            try {
                std::size_t used = 0;
                const long n = std::stol(text, &used);
                if (used != text.size() || n < 0) throw std::invalid_argument(text);
                return n;
            } catch (const std::exception&) {
                usage("not a number: " + text);
            }
        };
        // Handled before `before` is recorded, so --child-memory is never copied into
        // forwardedArgs.
        if (arg == "--child-memory") {
            o.memoryChild = value();
            continue;
        }
        // Records where this option starts, so that after the branch the option and every value it
        // consumed can be copied to forwardedArgs.
        const std::size_t before = static_cast<std::size_t>(i);
        if (arg == "--host") {
            o.config.host = value();
        } else if (arg == "--port") {
            o.config.port = static_cast<int>(number(value()));
        } else if (arg == "--bind-dn") {
            o.config.bindDn = value();
        } else if (arg == "--password") {
            o.config.password = value();
        } else if (arg == "--suffix") {
            o.suffix = value();
        } else if (arg == "--reps") {
            o.reps = static_cast<int>(number(value()));
        } else if (arg == "--warmup") {
            o.warmup = static_cast<int>(number(value()));
        } else if (arg == "--modify-count") {
            o.config.modifyCount = static_cast<std::size_t>(number(value()));
        } else if (arg == "--page-size") {
            o.config.pageSize = static_cast<int>(number(value()));
        } else if (arg == "--batch-in-flight") {
            o.batchInFlight = static_cast<std::size_t>(number(value()));
        } else if (arg == "--scale-sizes") {
            o.scaleSizes.clear();
            std::stringstream items(value());
            // Every comma-separated item must be a number. The sizes are sorted so that front() is
            // the smallest and back() the largest, which the SCALE growth ratios rely on.
            for (std::string item; std::getline(items, item, ',');) o.scaleSizes.push_back(number(item));
            if (o.scaleSizes.size() < 2) usage("--scale-sizes needs at least two sizes");
            std::sort(o.scaleSizes.begin(), o.scaleSizes.end());
        } else if (arg == "--latencies-ms" || arg == "--latency-windows") {
            std::vector<long> list;
            std::stringstream items(value());
            for (std::string item; std::getline(items, item, ',');) list.push_back(number(item));
            // An empty list text yields no items and is refused. The parsed longs are converted to
            // int or size_t by assign.
            if (list.empty()) usage("an empty list after " + arg);
            if (arg == "--latencies-ms") {
                o.latenciesMs.assign(list.begin(), list.end());
            } else {
                o.latencyWindows.assign(list.begin(), list.end());
            }
        } else if (arg == "--latency-reps") {
            o.latencyReps = static_cast<int>(number(value()));
        } else if (arg == "--people") {
            o.w8.people = static_cast<std::size_t>(number(value()));
        } else if (arg == "--accounts-base") {
            o.w8.accountsBase = value();
        } else if (arg == "--accounts") {
            o.w8.accounts = static_cast<std::size_t>(number(value()));
        } else if (arg == "--w8-threads") {
            o.w8.threads = static_cast<std::size_t>(number(value()));
        } else if (arg == "--w8-per-thread") {
            o.w8.perThread = static_cast<std::size_t>(number(value()));
        } else if (arg == "--python-ldap") {
            o.w8.pythonScript = value();
        } else if (arg == "--python-ldap-skipped") {
            o.w8.pythonSkippedBecause = value();
        } else if (arg == "--w9-base") {
            o.w9.base = value();
        } else if (arg == "--w9-changes") {
            o.w9.changes = static_cast<std::size_t>(number(value()));
        } else if (arg == "--w9-python-ldap") {
            o.w9.pythonScript = value();
        } else if (arg == "--python") {
            o.w9.python = value();
        } else if (arg == "--w9-python-ldap-skipped") {
            o.w9.pythonSkippedBecause = value();
        } else if (arg == "--workloads") {
            o.workloads.clear();
            std::istringstream list(value());
            // Names are kept as written. An empty value leaves the set empty, so no workload runs.
            for (std::string w; std::getline(list, w, ',');) o.workloads.insert(w);
        } else {
            usage("unknown argument " + arg);
        }
        // Copies argv[before] through argv[i], so '--port 389' is forwarded as two arguments.
        for (std::size_t k = before; k <= static_cast<std::size_t>(i); ++k) o.forwardedArgs.push_back(argv[k]);
    }
    if (o.config.bindDn.empty()) usage("--bind-dn is required");
    if (o.reps < 1) usage("--reps must be at least 1");
    if (o.config.pageSize < 1) usage("--page-size must be at least 1");
    // The modify filter has one clause per thousand entries, so the count must be a whole number
    // of thousands. 100000 gives clauses p000 through p099.
    if (o.config.modifyCount == 0 || o.config.modifyCount % 1000 != 0 || o.config.modifyCount > 100000) {
        usage("--modify-count must be a multiple of 1000, at most 100000");
    }
    if (o.w8.people == 0 || o.w8.accounts == 0 || o.w8.threads == 0 || o.w8.perThread == 0) {
        usage("--people, --accounts, --w8-threads and --w8-per-thread must be at least 1");
    }
    if (o.w9.changes == 0) usage("--w9-changes must be at least 1");
    // When no script and no reason is given, a default reason is filled in, so each python side
    // always has either a script or a reason.
    if (o.w9.pythonScript.empty() && o.w9.pythonSkippedBecause.empty()) {
        o.w9.pythonSkippedBecause = "no --w9-python-ldap script was given";
    }
    if (o.w8.accountsBase.empty()) o.w8.accountsBase = "ou=users,ou=accounts,dc=example";
    if (o.w8.pythonScript.empty() && o.w8.pythonSkippedBecause.empty()) {
        o.w8.pythonSkippedBecause = "no --python-ldap script was given";
    }
    // The unit bases are built from the suffix; with the default suffix, peopleBase is
    // ou=people,dc=bench,dc=example.
    o.config.peopleBase = "ou=people," + o.suffix;
    o.config.scaleBase10k = "ou=scale-10000," + o.suffix;
    o.config.scaleBase100k = "ou=scale-100000," + o.suffix;
    // Entry i has uid=p<i, six digits>: one substring per thousand entries picks the first modifyCount.
    std::ostringstream filter;
    filter << "(|";
    for (std::size_t k = 0; k < o.config.modifyCount / 1000; ++k) {
        // Three zero-padded digits per clause. modifyCount 2000 gives (|(uid=p000*)(uid=p001*)),
        // which matches uids p000000 to p001999.
        filter << "(uid=p" << std::setw(3) << std::setfill('0') << k << "*)";
    }
    filter << ")";
    o.config.modifyFilter = filter.str();
    return o;
}

// ---- statistics and formatting ---------------------------------------------------------------------------

struct Series {
    // The wall seconds and client CPU seconds of each timed run, kept as two lists of equal length
    // in run order.
    std::vector<double> seconds;
    std::vector<double> cpuSeconds;
    void add(const Timing& t) {
        seconds.push_back(t.seconds);
        cpuSeconds.push_back(t.cpuSeconds);
    }
};

// Takes the vector by value, so sorting leaves the caller's series untouched. With an even count
// it averages the two middle values: {1,2,3,4} gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Picks the unit from the size of the value: 0.00042 prints '420.0 µs', 0.0123 prints '12.30 ms',
// and 2.5 prints '2.500 s'.
std::string duration(double seconds) {
    std::ostringstream out;
    out << std::fixed;
    if (seconds < 1e-3) {
        out << std::setprecision(1) << seconds * 1e6 << " µs";
    } else if (seconds < 1.0) {
        out << std::setprecision(2) << seconds * 1e3 << " ms";
    } else {
        out << std::setprecision(3) << seconds << " s";
    }
    return out.str();
}

std::string ratio(double r) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(2) << r << "x";
    return out.str();
}

// Converts KiB to MiB with one decimal: 20480 KiB prints '20.0 MiB'.
std::string mebibytes(long kib) {
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << static_cast<double>(kib) / 1024.0 << " MiB";
    return out.str();
}

// One line of the main table: a workload's side, its timed series, an optional ratio cell and a
// free-text memory cell.
struct Row {
    std::string workload;
    std::string side;
    Series series;
    std::optional<double> ratioTo;  // ratio to the row it is compared with
    std::string memory;
};

// A goal in the targets table. Both limit and measured are printed through ratio() with an 'x',
// even when they are MiB or a fraction.
struct Target {
    std::string what;
    double limit;
    double measured;
    bool atLeast = false;  // met at or above the limit (a throughput), not at or below it
};

// Prints the main table only when there are rows, then the targets marked met or MISSED, then the
// notes, all in Markdown table syntax on standard output.
void printTable(const std::vector<Row>& rows, const std::vector<Target>& targets, const std::string& notes) {
    if (!rows.empty()) {
        std::cout << "\n| workload | side | median | min | max | ratio | client CPU (median) | peak RSS |\n"
                  << "|---|---|---:|---:|---:|---:|---:|---:|\n";
    }
    for (const Row& r : rows) {
        std::cout << "| " << r.workload << " | " << r.side << " | " << duration(median(r.series.seconds)) << " | "
                  << duration(minimum(r.series.seconds)) << " | " << duration(maximum(r.series.seconds)) << " | "
                  << (r.ratioTo ? ratio(*r.ratioTo) : "") << " | " << duration(median(r.series.cpuSeconds)) << " | "
                  << r.memory << " |\n";
    }
    if (!targets.empty()) {
        std::cout << "\n| target | limit | measured | |\n|---|---:|---:|---|\n";
        for (const Target& t : targets) {
            // A target is met at the limit itself: 1.05 measured against a limit of 1.05 counts as
            // met.
            const bool met = t.atLeast ? t.measured >= t.limit : t.measured <= t.limit;
            std::cout << "| " << t.what << " | " << (t.atLeast ? "at least " : "") << ratio(t.limit) << " | "
                      << ratio(t.measured) << " | " << (met ? "met" : "MISSED") << " |\n";
        }
    }
    if (!notes.empty()) std::cout << "\n" << notes;
    std::cout.flush();
}

// ---- running the two sides -------------------------------------------------------------------------------

void expectEqual(const std::string& workload, const Checksum& library, const Checksum& plain) {
    // The defaulted == compares every field, so any difference in counts, byte totals or the DN
    // hash refuses the run.
    if (!(library == plain)) {
        throw Mismatch(workload + ": the checksums differ, the result is refused\n  library: " + library.str() +
                       "\n  libldap: " + plain.str());
    }
}

// Runs `warmup` untimed rounds, then `reps` timed rounds of both sides, alternating which side goes first so
// that neither always profits from a warmer server. Every round's checksums must be equal.
void runPair(const std::string& workload, const Options& o, const std::function<RunResult()>& library,
             const std::function<RunResult()>& plain, Series& librarySeries, Series& plainSeries,
             const std::function<void(const RunResult&, const char*)>& verify = {}) {
    // Rounds run from -warmup up to reps-1. Warm-up rounds have negative numbers and are checked
    // but not recorded: with warmup 1 and reps 7, round -1 is untimed and rounds 0 to 6 fill the
    // series.
    std::cerr << workload << ": " << std::flush;
    Checksum last;
    for (int round = -o.warmup; round < o.reps; ++round) {
        RunResult a;
        RunResult b;
        // In C++, round % 2 is 0 for even rounds and -1 or 1 for odd ones. Odd rounds, including
        // warm-up round -1, therefore run the plain side first.
        if (round % 2 == 0) {
            a = library();
            // verify runs right after its own side, before the other side can change the server.
            // W3 uses it to count the texts that the run just wrote.
            if (verify) verify(a, "library");
            b = plain();
            if (verify) verify(b, "libldap");
        } else {
            b = plain();
            if (verify) verify(b, "libldap");
            a = library();
            if (verify) verify(a, "library");
        }
        // The sides are compared in every round, warm-up included. A mismatch ends the whole
        // benchmark with exit status 2.
        expectEqual(workload, a.checksum, b.checksum);
        // Only the library's checksum from the last round is printed on the progress line.
        last = a.checksum;
        if (round >= 0) {
            librarySeries.add(a.timing);
            plainSeries.add(b.timing);
        }
        std::cerr << (round < 0 ? "w" : ".") << std::flush;
    }
    std::cerr << " " << last.str() << "\n";
}

// ---- W4 --------------------------------------------------------------------------------------------------

struct IndexLoopSeries {
    Series indexFirst, enumeratorFirst;        // fresh collection: the walk builds the entries
    Series plainFirst;                         // libldap's own count and DN walk on a fresh result
    Series indexRepeated, enumeratorRepeated;  // the same collection again
    std::uint64_t entries = 0;                 // what every walk saw
};

// Times W4's first walks. Each walk gets a fresh search, so it builds its own entries, and plain's
// count-and-DN walk runs as a reference. All three results must report the same non-zero entry
// count.
IndexLoopSeries runIndexLoop(LibrarySide& library, PlainSide& plain, const std::string& base, const Options& o) {
    IndexLoopSeries s;
    std::cerr << "W4 " << base << ": " << std::flush;
    std::optional<std::uint64_t> count;
    // The first result seen fixes the expected count. Every later result must match it, and a
    // count of zero is refused as well.
    auto expectCount = [&](const RunResult& r) {
        if (!count) count = r.checksum.entries;
        if (r.checksum.entries != *count || *count == 0) {
            throw Mismatch("W4: the walks saw " + std::to_string(r.checksum.entries) + " and " +
                           std::to_string(*count) + " entries");
        }
    };
    for (int round = -o.warmup; round < o.reps; ++round) {
        RunResult index;
        RunResult enumerator;
        for (int k = 0; k < 2; ++k) {
            // One collection at a time, so the second search does not find the first one's memory in use.
            const bool indexTurn = (k == 0) == (round % 2 == 0);
            const auto entries = library.searchAll(base);
            // The server finishes earlier work before the walk, and the search stays outside the
            // walk's own timing.
            settle();
            (indexTurn ? index : enumerator) =
                indexTurn ? LibrarySide::indexLoop(*entries) : LibrarySide::enumeratorWalk(*entries);
        }
        // The plain reference runs after both library walks in every round; its position is not
        // alternated.
        const RunResult reference = plain.countAndReadDns(base);
        expectCount(index);
        expectCount(enumerator);
        expectCount(reference);
        if (round >= 0) {
            s.indexFirst.add(index.timing);
            s.enumeratorFirst.add(enumerator.timing);
            s.plainFirst.add(reference.timing);
        }
        std::cerr << (round < 0 ? "w" : ".") << std::flush;
    }
    std::cerr << " entries=" << count.value_or(0) << "\n";
    s.entries = count.value_or(0);
    return s;
}

// Walks over built entries: the two sizes take turns round by round, so that a slow or fast spell of the
// machine falls on both alike and their ratio shows the scaling alone. About two million items make one
// timed sample at either size (a single walk over 10,000 entries takes only some 100 microseconds).
void runRepeatedWalks(LibrarySide& library, const std::string& smallBase, const std::string& largeBase,
                      const Options& o, IndexLoopSeries& small, IndexLoopSeries& large) {
    // One collection per size, kept for the whole run, together with the number of walks that make
    // one timed sample.
    struct Size {
        std::shared_ptr<Varnel::Ldap::EntryCollection> entries;
        IndexLoopSeries* series;
        int walks;
    };
    std::vector<Size> sizes;
    for (auto [base, series] : {std::pair{smallBase, &small}, std::pair{largeBase, &large}}) {
        auto entries = library.searchAll(base);
        (void)LibrarySide::indexLoop(*entries);  // builds the entries
        const std::uint64_t perWalk = std::max<std::uint64_t>(series->entries, 1);
        // About two million items per sample: 100,000 entries give 20 walks and 10,000 give 200.
        // series->entries comes from runIndexLoop, which must therefore have run first. A count of
        // zero is treated as 1, and every sample has at least one walk.
        const auto walks = static_cast<int>(std::max<std::uint64_t>(1, 2'000'000 / perWalk));
        sizes.push_back(Size{std::move(entries), series, walks});
    }
    std::cerr << "W4 repeated walks: " << std::flush;
    // At least 15 timed rounds whatever --reps says, because each sample is short.
    const int repeated = std::max(o.reps, 15);
    for (int round = -o.warmup; round < repeated; ++round) {
        for (Size& size : sizes) {
            RunResult index;
            RunResult enumerator;
            if (round % 2 == 0) {
                index = LibrarySide::indexLoop(*size.entries, size.walks);
                enumerator = LibrarySide::enumeratorWalk(*size.entries, size.walks);
            } else {
                enumerator = LibrarySide::enumeratorWalk(*size.entries, size.walks);
                index = LibrarySide::indexLoop(*size.entries, size.walks);
            }
            // Two walks over the same built collection must hash the same handle addresses in the
            // same order.
            expectEqual("W4 (same objects in the same order)", index.checksum, enumerator.checksum);
            if (index.checksum.entries != size.series->entries) {
                throw Mismatch("W4: a repeated walk saw " + std::to_string(index.checksum.entries) + " entries");
            }
            if (round >= 0) {
                size.series->indexRepeated.add(index.timing);
                size.series->enumeratorRepeated.add(enumerator.timing);
            }
        }
        std::cerr << (round < 0 ? "w" : ".") << std::flush;
    }
    std::cerr << "\n";
}

// ---- peak memory -----------------------------------------------------------------------------------------

struct ChildResult {
    // The peak resident size the child reported for itself, not the kernel's ru_maxrss.
    long maxRssKib = 0;
    std::string output;  // the checksum of what the child read
};

// The child's own peak resident size (VmHWM): that of the program since its exec. The kernel's ru_maxrss of a
// child also counts the copy of the parent it was forked as, which is the parent's size once the parent has
// read large results itself.
long ownPeakKib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like 'VmHWM:   12345 kB'. stol skips the spaces after the six-character
        // tag and stops at ' kB', giving KiB.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmHWM in /proc/self/status");
}

// What a memory child prints last: its checksum, then its peak on a line of its own.
void reportChild(const Checksum& checksum) {
    // The peak is read after all the work and printed last, so runChild can find it as the last
    // '\npeak-kib ' line.
    std::cout << checksum.str() << "\npeak-kib " << ownPeakKib() << "\n" << std::flush;
}

// One run of a child program (`path`, with `args` after its name) that prints its checksum, then its own peak
// on a line "peak-kib N": its wall time from fork to exit, its CPU (user and system, from wait4), its output
// and its peak resident size. Throws, naming `what`, unless it exits with 0 and reports a peak.
struct ProgramRun {
    Timing timing;
    long peakKib = 0;
    std::string output;
};

// Puts the path in front as argv[0]. The char* pointers point into args, which stays alive until
// execv.
ProgramRun runChild(const std::string& path, std::vector<std::string> args, const std::string& what) {
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Flushes both streams before fork, so that buffered text is not written once by each process.
    std::cout.flush();
    std::cerr.flush();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Only the child's stdout goes into the pipe. Its stderr stays the parent's, so its
        // progress still reaches the same place.
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execv(path.c_str(), argv.data());
        // If exec fails, the child exits with 127, which the check after wait4 reports as a
        // failure.
        _exit(127);
    }
    // The parent closes its write end, so read returns 0 once the child has exited and closed its
    // own copy.
    close(pipeFds[1]);
    ProgramRun run;
    char buffer[512];
    // Reads to end of file before waiting, so a child that fills the pipe is never left blocked on
    // its writes while the parent waits.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills usage with the child's own user and system time; EINTR
    // retries the call.
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("wait4: ") + std::strerror(errno));
    }
    const auto end = std::chrono::steady_clock::now();
    run.timing.seconds = std::chrono::duration<double>(end - start).count();
    // CPU time is user plus system: 1 s 200000 µs of user and 0 s 300000 µs of system give 1.5 s.
    run.timing.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    // The peak line must follow a newline, after the checksum. A missing peak line, a non-zero
    // exit or a death by signal all throw, with the child's output in the message.
    const auto peak = run.output.rfind("\npeak-kib ");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || peak == std::string::npos) {
        throw std::runtime_error(what + " failed: " + run.output);
    }
    // 10 is the length of '\npeak-kib '. The output is then cut at that newline, leaving only the
    // checksum text that callers compare with a Checksum's str().
    run.peakKib = std::stol(run.output.substr(peak + 10));
    run.output.resize(peak);
    return run;
}

// Runs this program again with `--child-memory side`: a fresh process that does only that side's W1 (or one
// form of W5, W6 or the W1 walk over a scale unit: <form>@<entries>), so its peak resident size is that
// form's alone.
ChildResult runMemoryChild(const Options& o, const std::string& side) {
    std::vector<std::string> args{"--child-memory", side};
    args.insert(args.end(), o.forwardedArgs.begin(), o.forwardedArgs.end());
    // /proc/self/exe starts this same binary again, and the forwarded options give it the parent's
    // configuration.
    ProgramRun run = runChild("/proc/self/exe", std::move(args), "the memory run of " + side);
    return ChildResult{run.peakKib, std::move(run.output)};
}

// The unit of the scaling runs with `size` entries (ou=scale-<size>, which scripts/bench loads).
std::string scaleBase(const Options& o, const std::string& size) {
    // Only digits are accepted, so an empty size or one such as '1e5' stops the program through
    // usage.
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos) {
        usage("no unit of " + size + " entries");
    }
    return "ou=scale-" + size + "," + o.suffix;
}

// A memory side connects, reads once and prints its checksum and its own peak; nothing is timed
// here.
int memoryChild(const Options& o) {
    const std::string& side = *o.memoryChild;
    Checksum checksum;
    // <form>@<entries>: one plain form of W5, W6 or the W1 walk over a scale unit.
    if (const auto at = side.find('@'); at != std::string::npos) {
        const std::string form = side.substr(0, at);
        const std::string base = scaleBase(o, side.substr(at + 1));
        PlainSide plain(o.config);
        // A library- form builds a LibrarySide in addition to the PlainSide made above, so its
        // process holds both connections.
        if (form.rfind("library-", 0) == 0) {
            LibrarySide library(o.config);
            if (form == "library-all") {
                checksum = library.readAll(base).checksum;
            } else if (form == "library-stream") {
                checksum = library.streamAll(base).checksum;
            } else if (form == "library-paged") {
                checksum = library.pagedReadAll(base, o.config.pageSize).checksum;
            } else {
                usage("unknown memory side " + side);
            }
        } else if (form == "libldap-all") {
            checksum = plain.readAll(base).checksum;
        } else if (form == "libldap-ber") {
            checksum = plain.readAll(base, PlainWalk::ber).checksum;
        } else if (form == "libldap-stream") {
            checksum = plain.streamAll(base).checksum;
        } else if (form == "libldap-paged") {
            checksum = plain.pagedReadAll(base, o.config.pageSize).checksum;
        } else {
            usage("unknown memory side " + side);
        }
        reportChild(checksum);
        return 0;
    }
    if (side == "library") {
        LibrarySide library(o.config);
        checksum = library.readAll().checksum;
    } else if (side == "library-handles") {
        LibrarySide library(o.config);
        checksum = library.readAllByHandles().checksum;
    } else if (side == "libldap") {
        PlainSide plain(o.config);
        checksum = plain.readAll().checksum;
    } else if (side == "libldap-ber") {
        PlainSide plain(o.config);
        checksum = plain.readAll(PlainWalk::ber).checksum;
    } else if (side == "baseline") {
        // Connected, nothing read: what both sides start from.
        PlainSide plain(o.config);
        // The baseline holds both sides connected and reports an empty Checksum's text. MEM uses
        // only the peak from this run.
        LibrarySide library(o.config);
    } else if (side == "baseline-libldap") {
        // What the plain forms of W5 and W6 start from: connected through libldap only.
        PlainSide plain(o.config);
    } else {
        // An unknown side exits through usage with status 64, which runChild reports as a failed
        // memory run.
        usage("unknown memory side " + side);
    }
    reportChild(checksum);
    return 0;
}

// With an even count this takes the upper middle value instead of averaging: {10,20,30,40} gives
// 30. With the three samples used here it is the middle one.
long medianKib(std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- W5 and W6 -------------------------------------------------------------------------------------------

// One way of reading a whole unit, timed as one row (and its time to the first entry as another), with its
// peak memory from fresh processes.
struct Form {
    Form(std::string workload, std::string side, std::string name, std::string memorySide,
         std::function<RunResult()> run)
        : workload(std::move(workload)),
          side(std::move(side)),
          name(std::move(name)),
          memorySide(std::move(memorySide)),
          run(std::move(run)) {}

    std::string workload;
    std::string side;
    std::string name;        // short, for the notes
    std::string memorySide;  // the --child-memory name of the same form
    // Runs the form once in this process. Its RunResult must set firstEntry, which runForms
    // checks.
    std::function<RunResult()> run;
    Series series;
    Series firstEntry;
    // Set by measureForms to the median of the form's three child peaks.
    long peakKib = 0;
};

// Before each run of a form: the server finishes the work of the run before (settle), and so does the
// allocator. glibc sorts the chunks a run freed at the next large allocation; after a 100,000-entry result that
// costs the next run some 30 ms of client CPU, nearly all of it before its first entry.
void settleAll() {
    settle();
    // malloc_trim(0) gives freed heap memory back, so the next run does not start by sorting the
    // previous run's freed chunks.
    malloc_trim(0);
}

// Runs `warmup` untimed rounds, then `reps` timed rounds of every form, the form that goes first turning
// round by round; everything settles before each run (settleAll), so that none pays for the one before.
// Every form must report the first form's checksum, which is returned.
Checksum runForms(const std::string& label, const Options& o, std::vector<Form>& forms) {
    std::cerr << label << ": " << std::flush;
    std::optional<Checksum> first;
    for (int round = -o.warmup; round < o.reps; ++round) {
        for (std::size_t k = 0; k < forms.size(); ++k) {
            // The first form moves by one each round. With three forms and warmup 1, round -1
            // starts at form 0, round 0 at form 1 and round 1 at form 2.
            Form& form = forms[(k + static_cast<std::size_t>(round + o.warmup)) % forms.size()];
            settleAll();
            const RunResult r = form.run();
            // The first run always belongs to forms[0], because the rotation's offset is 0 in the
            // first round. That is why the message names forms[0].side as the reference.
            if (!first) first = r.checksum;
            if (!(r.checksum == *first)) {
                throw Mismatch(label + ": the checksums differ, the result is refused\n  " + forms[0].side + ": " +
                               first->str() + "\n  " + form.side + ": " + r.checksum.str());
            }
            // A form that did not time its first entry is a programming error, not a mismatch, so
            // main reports it with exit status 1.
            if (!r.firstEntry) throw std::logic_error(label + ": " + form.side + " did not time its first entry");
            if (round >= 0) {
                form.series.add(r.timing);
                form.firstEntry.add(*r.firstEntry);
            }
        }
        std::cerr << (round < 0 ? "w" : ".") << std::flush;
    }
    std::cerr << " " << first->str() << "\n";
    return *first;
}

// Peak RSS of each form, each alone in a fresh process, median of three; their checksums must be the timed
// runs'. Returns the median peak of a process that only connects through libldap.
long measureForms(const std::string& label, const Options& o, std::vector<Form>& forms, const Checksum& expected) {
    std::cerr << label << " peak memory: " << std::flush;
    std::vector<long> base;
    std::vector<std::vector<long>> peaks(forms.size());
    // Three samples per form, each one a fresh process. A libldap-only baseline is measured in
    // every sample, so it sees the same machine state as the forms.
    for (int i = 0; i < 3; ++i) {
        base.push_back(runMemoryChild(o, "baseline-libldap").maxRssKib);
        for (std::size_t k = 0; k < forms.size(); ++k) {
            const ChildResult r = runMemoryChild(o, forms[k].memorySide);
            // The child's output, already cut by runChild down to its checksum line, must equal
            // the timed runs' checksum text exactly.
            if (r.output != expected.str()) {
                throw Mismatch(label + " peak memory: the checksums differ, the result is refused\n  timed: " +
                               expected.str() + "\n  " + forms[k].memorySide + ": " + r.output);
            }
            peaks[k].push_back(r.maxRssKib);
        }
        std::cerr << "." << std::flush;
    }
    std::cerr << "\n";
    for (std::size_t k = 0; k < forms.size(); ++k) forms[k].peakKib = medianKib(peaks[k]);
    return medianKib(base);
}

// The counts for the notes, without the byte sum and the hash.
std::string counts(const Checksum& ck) {
    return withThousands(ck.entries) + " entries, " + withThousands(ck.attributes) + " attributes, " +
           withThousands(ck.values) + " values, " + withThousands(ck.bytes) + " bytes";
}

// ---- whole processes -------------------------------------------------------------------------------------

std::string ownDirectory() {
    char path[4096];
    // readlink does not terminate the path, so the length it returns builds the string. The
    // directory is everything before the last '/'.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    std::string text(path, static_cast<std::size_t>(n));
    return text.substr(0, text.rfind('/'));
}

// One run of a small whole-process program (bench/proc_*.cpp) from this program's directory.
ProgramRun runProgram(const std::string& program, std::vector<std::string> args) {
    return runChild(ownDirectory() + "/" + program, std::move(args), program);
}

// One whole-process form: a program, its mode and the unit it reads.
struct ProgramForm {
    std::string workload;
    std::string side;
    std::string program;
    std::string mode;
    std::string group;  // forms of one group must report one checksum
    Series series;
    std::vector<long> peaks;
    std::string output;
};

void runPrograms(const Options& o, std::vector<ProgramForm>& forms) {
    std::cerr << "PROC: " << std::flush;
    // The output of a group's first run becomes that group's reference. emplace keeps the first
    // value, and every later run of any form in the group must match it.
    std::map<std::string, std::string> checksums;
    for (int round = -o.warmup; round < o.reps; ++round) {
        for (std::size_t k = 0; k < forms.size(); ++k) {
            ProgramForm& form = forms[(k + static_cast<std::size_t>(round + o.warmup)) % forms.size()];
            // Only the server settles here: each program runs in a fresh process, so there is no
            // allocator state to trim.
            settle();
            // Every program gets the same connection, bind, base and filter, plus its own mode;
            // the password travels on the command line.
            const ProgramRun r =
                runProgram(form.program, {"--host", o.config.host, "--port", std::to_string(o.config.port), "--bind-dn",
                                          o.config.bindDn, "--password", o.config.password, "--base",
                                          o.config.peopleBase, "--filter", o.config.filter, "--mode", form.mode});
            const auto [known, fresh] = checksums.emplace(form.group, r.output);
            if (!fresh && known->second != r.output) {
                throw Mismatch("PROC " + form.group + ": the checksums differ, the result is refused\n  " +
                               known->second + "\n  " + form.side + ": " + r.output);
            }
            form.output = r.output;
            if (round >= 0) {
                form.series.add(r.timing);
                form.peaks.push_back(r.peakKib);
            }
        }
        std::cerr << (round < 0 ? "w" : ".") << std::flush;
    }
    std::cerr << "\n";
}

// ---- the whole run ---------------------------------------------------------------------------------------

int run(const Options& o) {
    // Both sides connect once here, and every in-process workload below reuses these two
    // connections. Memory and PROC children make connections of their own.
    LibrarySide library(o.config);
    PlainSide plain(o.config);
    std::vector<Row> rows;
    std::vector<Target> targets;
    std::ostringstream notes;
    // True only for names in the workload set, whether the default set or the one given with
    // --workloads.
    const auto want = [&](const char* w) { return o.workloads.count(w) != 0; };
    std::string scaleTable;  // printed after the main table
    std::string w8Table;     // printed after the scaling table
    std::string w9Table;     // printed after W8's

    std::map<std::string, std::string> memoryColumn;
    std::optional<double> memoryRatio;
    // MEM measures fresh child processes, three samples of each W1 form plus a connected baseline.
    // Its medians fill the memory column of the W1 rows built below.
    if (want("MEM")) {
        std::cerr << "MEM: " << std::flush;
        std::vector<long> base, lib, handles, ldap, ber;
        for (int i = 0; i < 3; ++i) {
            base.push_back(runMemoryChild(o, "baseline").maxRssKib);
            const ChildResult a = runMemoryChild(o, "library");
            const ChildResult h = runMemoryChild(o, "library-handles");
            const ChildResult b = runMemoryChild(o, "libldap");
            const ChildResult c = runMemoryChild(o, "libldap-ber");
            // All four W1 forms must print the same checksum text in every sample.
            if (a.output != b.output || a.output != c.output || a.output != h.output) {
                throw Mismatch("W1 peak memory: the checksums differ, the result is refused\n  library: " + a.output +
                               "\n  library, by handles: " + h.output + "\n  libldap: " + b.output +
                               "\n  libldap, in place: " + c.output);
            }
            lib.push_back(a.maxRssKib);
            handles.push_back(h.maxRssKib);
            ldap.push_back(b.maxRssKib);
            ber.push_back(c.maxRssKib);
            std::cerr << "." << std::flush;
        }
        std::cerr << "\n";
        const long b = medianKib(base), l = medianKib(lib), p = medianKib(ldap), h = medianKib(handles);
        // The library's in-place peak over the classic ldap_get_values_len walk's peak, both
        // including the connected baseline.
        memoryRatio = static_cast<double>(l) / static_cast<double>(p);
        memoryColumn["library"] = mebibytes(l) + " (" + ratio(*memoryRatio) + ")";
        memoryColumn["library-handles"] =
            mebibytes(h) + " (" + ratio(static_cast<double>(h) / static_cast<double>(p)) + ")";
        memoryColumn["libldap"] = mebibytes(p);
        memoryColumn["libldap-ber"] = mebibytes(medianKib(ber));
        // The notes also give the ratios above the baseline. With b at 10 MiB, l at 30 MiB and p
        // at 26 MiB, the library uses 20 MiB against libldap's 16 MiB, a ratio of 1.25.
        notes << "Peak RSS: median of 3 fresh processes each, W1 only. A process that only connects peaks at "
              << mebibytes(b) << "; above that, the library uses " << mebibytes(l - b) << " reading in place and "
              << mebibytes(h - b) << " by handles, libldap " << mebibytes(p - b) << " ("
              << ratio(static_cast<double>(l - b) / static_cast<double>(p - b)) << " and "
              << ratio(static_cast<double>(h - b) / static_cast<double>(p - b)) << ").\n";
    }

    // W1's entry count, printed in the header line; it stays 0 when W1 does not run.
    std::size_t people = 0;
    if (want("W1") || want("MEM")) {
        // The rows are built even when only MEM runs, but they go into the table only when W1
        // runs; MEM alone adds just its target.
        Row lib{"W1 read-all", "Varnel::Ldap: get_AttributeViews, in place", {}, {}, memoryColumn["library"]};
        Row handles{"W1 read-all",
                    "Varnel::Ldap: get_Attributes, get_Values, get_BinaryValue",
                    {},
                    {},
                    memoryColumn["library-handles"]};
        // The classic walk's row shows 1.00x like the ber row, but W1's computed ratios are all to
        // the ber row.
        Row ldap{"W1 read-all", "libldap: ldap_get_values_len", {}, 1.0, memoryColumn["libldap"]};
        Row ber{"W1 read-all", "libldap: ldap_get_attribute_ber, in place", {}, {}, memoryColumn["libldap-ber"]};
        if (want("W1")) {
            // The four forms in one rotation, everything settled before each run (settleAll).
            const std::string& base = o.config.peopleBase;
            std::vector<Form> forms;
            // The base overload of readAll is used because runForms needs firstEntry, which
            // readAll() without a base does not set. readAllByHandles sets it and reads peopleBase
            // itself.
            forms.emplace_back("W1", "library", "library", "library", [&] { return library.readAll(base); });
            forms.emplace_back("W1", "library-handles", "library-handles", "library-handles",
                               [&] { return library.readAllByHandles(); });
            forms.emplace_back("W1", "values", "values", "libldap", [&] { return plain.readAll(base); });
            forms.emplace_back("W1", "ber", "ber", "libldap-ber", [&] { return plain.readAll(base, PlainWalk::ber); });
            const Checksum once = runForms("W1", o, forms);
            lib.series = forms[0].series;
            handles.series = forms[1].series;
            ldap.series = forms[2].series;
            ber.series = forms[3].series;
            // The time ratios are to the in-place libldap walk. A library median of 210 ms against
            // 200 ms gives 1.05, exactly the limit, which counts as met.
            const double toBer = median(lib.series.seconds) / median(ber.series.seconds);
            const double handlesToBer = median(handles.series.seconds) / median(ber.series.seconds);
            lib.ratioTo = toBer;
            handles.ratioTo = handlesToBer;
            ber.ratioTo = 1.0;
            targets.push_back({"W1 read-all time, library in place / plain ldap_get_attribute_ber walk", 1.05, toBer});
            // people takes W1's entry count from the timed runs.
            people = once.entries;
            notes << "W1 reads " << withThousands(once.entries) << " entries, " << withThousands(once.attributes)
                  << " attributes, " << withThousands(once.values) << " values, " << withThousands(once.bytes)
                  << " bytes (DNs, names and values). W1's ratios are to the in-place libldap walk. Reading in place, "
                     "the library takes "
                  << ratio(toBer) << " its time (client CPU "
                  << ratio(median(lib.series.cpuSeconds) / median(ber.series.cpuSeconds)) << "); by handles "
                  << ratio(handlesToBer) << ", and "
                  << ratio(median(handles.series.seconds) / median(ldap.series.seconds))
                  << " the classic ldap_get_values_len walk.\n";
            rows.push_back(lib);
            rows.push_back(handles);
            rows.push_back(ldap);
            rows.push_back(ber);
        }
        // The memory target needs MEM, while W1's rows and its time target need W1.
        if (memoryRatio) targets.push_back({"W1 peak RSS, library in place / plain walk", 1.3, *memoryRatio});
    }
    if (want("W1")) {
        Row search{"W1 of which the search alone", "libldap", {}, {}, ""};
        // The search alone is timed reps times, without warm-up or alternation; searchOnly gives a
        // Timing directly.
        for (int i = 0; i < o.reps; ++i) search.series.add(plain.searchOnly());
        rows.push_back(search);
    }

    if (want("W2")) {
        Row lib{"W2 sort by sn, givenName", "Varnel::Ldap", {}, {}, ""};
        Row ldap{"W2 sort by sn, givenName", "libldap + ICU", {}, 1.0, ""};
        // The sides alternate through runPair. Because the checksum hashes the DNs in sorted
        // order, any difference between the library's order and ICU's is refused.
        runPair(
            "W2", o, [&] { return library.sortByName(); }, [&] { return plain.sortByName(); }, lib.series, ldap.series);
        lib.ratioTo = median(lib.series.seconds) / median(ldap.series.seconds);
        // A limit of 1.0: the library's end-to-end sort must be no slower than libldap with ICU.
        targets.push_back({"W2 sort time end to end, library / libldap", 1.0, *lib.ratioTo});
        rows.push_back(lib);
        rows.push_back(ldap);
    }

    if (want("PROC")) {
        // Eight forms in three checksum groups: the four W1 forms, the two connect-only forms and
        // the two sorts. The rows below refer to the forms by their position in this list.
        std::vector<ProgramForm> forms{
            {"W1 whole process",
             "Varnel::Ldap: get_AttributeViews, in place",
             "varnel_proc_library",
             "read",
             "W1",
             {},
             {},
             {}},
            {"W1 whole process",
             "Varnel::Ldap: get_Attributes, get_Values, get_BinaryValue",
             "varnel_proc_library",
             "read-handles",
             "W1",
             {},
             {},
             {}},
            {"W1 whole process", "libldap: ldap_get_values_len", "varnel_proc_plain", "values", "W1", {}, {}, {}},
            {"W1 whole process",
             "libldap: ldap_get_attribute_ber, in place",
             "varnel_proc_plain",
             "ber",
             "W1",
             {},
             {},
             {}},
            {"start-up, connect and bind only, whole process",
             "Varnel::Ldap",
             "varnel_proc_library",
             "connect",
             "connect",
             {},
             {},
             {}},
            {"start-up, connect and bind only, whole process",
             "libldap",
             "varnel_proc_plain",
             "connect",
             "connect",
             {},
             {},
             {}},
            {"W2 whole process", "Varnel::Ldap", "varnel_proc_library", "sort", "W2", {}, {}, {}},
            {"W2 whole process", "libldap + ICU", "varnel_proc_plain_sort", "sort", "W2", {}, {}, {}},
        };
        runPrograms(o, forms);
        const auto time = [&](std::size_t i) { return median(forms[i].series.seconds); };
        const auto peak = [&](std::size_t i) { return medianKib(forms[i].peaks); };
        // Peak memory is divided by form 2's peak, the classic ldap_get_values_len walk, while the
        // W1 time ratios below use form 3, the in-place ber walk.
        const auto memory = [&](std::size_t i) { return static_cast<double>(peak(i)) / static_cast<double>(peak(2)); };
        // W1's ratios are to the in-place walk, its memory to the classic walk's.
        rows.push_back(Row{forms[0].workload, forms[0].side, forms[0].series, time(0) / time(3),
                           mebibytes(peak(0)) + " (" + ratio(memory(0)) + ")"});
        rows.push_back(Row{forms[1].workload, forms[1].side, forms[1].series, time(1) / time(3),
                           mebibytes(peak(1)) + " (" + ratio(memory(1)) + ")"});
        rows.push_back(Row{forms[2].workload, forms[2].side, forms[2].series, {}, mebibytes(peak(2))});
        rows.push_back(Row{forms[3].workload, forms[3].side, forms[3].series, 1.0, mebibytes(peak(3))});
        // Each of the other library forms is compared with the plain form right after it: 4 over 5
        // for connecting, 6 over 7 for the sort.
        rows.push_back(Row{forms[4].workload, forms[4].side, forms[4].series, time(4) / time(5), mebibytes(peak(4))});
        rows.push_back(Row{forms[5].workload, forms[5].side, forms[5].series, 1.0, mebibytes(peak(5))});
        rows.push_back(Row{forms[6].workload, forms[6].side, forms[6].series, time(6) / time(7), mebibytes(peak(6))});
        rows.push_back(Row{forms[7].workload, forms[7].side, forms[7].series, 1.0, mebibytes(peak(7))});
        targets.push_back(
            {"W1 whole process time, library in place / plain ldap_get_attribute_ber walk", 1.05, time(0) / time(3)});
        targets.push_back({"W1 whole process peak RSS, library in place / plain walk", 1.3, memory(0)});
        targets.push_back({"start-up, connect and bind, whole process, library / libldap", 1.05, time(4) / time(5)});
        targets.push_back({"W2 whole process time, library / libldap + ICU", 1.0, time(6) / time(7)});
        notes << "Whole processes: each program (bench/proc_*.cpp) is started fresh for every run and timed from "
                 "fork to exit, median of "
              << o.reps << " after " << o.warmup
              << " warm-up round(s), the programs in turn; the client CPU is the child's own (wait4). The plain "
                 "W1 program links libldap alone, the library's the shared library alone; peak RSS is each "
                 "process's own VmHWM, W1's ratio to the classic walk's. W1 whole process by handles / in-place "
                 "libldap walk: "
              << ratio(time(1) / time(3)) << "; start-up, connect and bind alone: library " << duration(time(4))
              << ", libldap " << duration(time(5)) << ".\n";
    }

    if (want("W3")) {
        // The token joins the process id with the current time in seconds, so benchmark processes
        // started apart write different texts.
        const std::string token = std::to_string(getpid()) + "-" + std::to_string(time(nullptr));
        std::uint64_t generation = 0;
        Row lib{"W3 modify " + withThousands(o.config.modifyCount) + " descriptions", "Varnel::Ldap", {}, {}, ""};
        Row ldap{lib.workload, "libldap", {}, 1.0, ""};
        // After each side's run, the replacements the side made and a fresh count on the server of
        // texts with this token and generation must both equal modifyCount.
        const auto verify = [&](const RunResult& r, const char* side) {
            // generation is the value that the run just incremented, because verify is called
            // right after that side's lambda.
            const std::size_t written = plain.countWritten(token, generation);
            if (r.checksum.entries != o.config.modifyCount || written != o.config.modifyCount) {
                throw Mismatch(std::string("W3 (") + side + "): " + std::to_string(r.checksum.entries) +
                               " replacements made, " + std::to_string(written) + " found on the server, " +
                               std::to_string(o.config.modifyCount) + " expected");
            }
        };
        // W3's times are the server's round trips, which move the most from run to run: three times the
        // repetitions of the other workloads.
        Options w3 = o;
        // Three times the repetitions: --reps 7 gives 21 timed runs per side.
        w3.reps = o.reps * 3;
        runPair(
            "W3", w3, [&] { return library.modify(token, ++generation); },
            [&] { return plain.modify(token, ++generation); }, lib.series, ldap.series, verify);
        lib.ratioTo = median(lib.series.seconds) / median(ldap.series.seconds);
        targets.push_back({"W3 modify time, library / libldap", 1.0, *lib.ratioTo});
        rows.push_back(lib);
        rows.push_back(ldap);
        notes << "W3 times the walk and the writes after the search has returned; after every run a fresh "
                 "search checks that the server holds each new text. W3 runs "
              << w3.reps << " times per side.\n";
    }

    if (want("W4")) {
        // Both first-walk passes must run before runRepeatedWalks, which takes each size's entry
        // count from them.
        IndexLoopSeries small = runIndexLoop(library, plain, o.config.scaleBase10k, o);
        IndexLoopSeries large = runIndexLoop(library, plain, o.config.scaleBase100k, o);
        runRepeatedWalks(library, o.config.scaleBase10k, o.config.scaleBase100k, o, small, large);
        const auto add = [&](const std::string& what, const Series& index, const Series& enumerator) {
            Row i{"W4 " + what, "index loop", index, median(index.seconds) / median(enumerator.seconds), ""};
            Row e{"W4 " + what, "enumerator", enumerator, 1.0, ""};
            rows.push_back(i);
            rows.push_back(e);
            // add returns the ratio of the index loop's median to the enumerator's, so callers can
            // turn it into a target.
            return *i.ratioTo;
        };
        const double firstLarge = add("100,000 entries, first walk", large.indexFirst, large.enumeratorFirst);
        rows.push_back(
            Row{"W4 100,000 entries, first walk", "libldap: count, then ldap_get_dn each", large.plainFirst, {}, ""});
        const double repeatedLarge =
            add("100,000 entries, repeated walk", large.indexRepeated, large.enumeratorRepeated);
        add("10,000 entries, first walk", small.indexFirst, small.enumeratorFirst);
        rows.push_back(
            Row{"W4 10,000 entries, first walk", "libldap: count, then ldap_get_dn each", small.plainFirst, {}, ""});
        add("10,000 entries, repeated walk", small.indexRepeated, small.enumeratorRepeated);
        targets.push_back({"W4 index loop / enumerator over the same collection, 100,000 entries", 1.3, repeatedLarge});
        // With ten times the entries, a limit of 11 allows the index loop's repeated walk to take
        // a tenth longer than linear growth would.
        targets.push_back({"W4 index loop 100,000 / 10,000 entries, over the same collection", 11.0,
                           median(large.indexRepeated.seconds) / median(small.indexRepeated.seconds)});
        notes << "W4 compares the library with itself. A first walk runs on a fresh search result and builds "
                 "the entries (the search is not timed); a repeated walk runs over entries already built. The "
                 "libldap rows do what a first index loop needs from libldap (the count, then one DN per entry) "
                 "and show how that part alone scales from 10,000 to 100,000 entries: "
              << ratio(median(large.plainFirst.seconds) / median(small.plainFirst.seconds)) << " wall, "
              << ratio(median(large.plainFirst.cpuSeconds) / median(small.plainFirst.cpuSeconds))
              << " client CPU; the library's first index loop: "
              << ratio(median(large.indexFirst.cpuSeconds) / median(small.indexFirst.cpuSeconds)) << " client CPU.\n"
              << "On a fresh result the index loop's first get_Count walks the chain on its own (a count builds "
                 "no entry); the build that follows reuses what that walk found but cannot overlap it, which the "
                 "enumerator's build does with its own walk. First walk, index loop / enumerator, 100,000 "
                 "entries: "
              << ratio(firstLarge) << "; index loop 100,000 / 10,000 entries: "
              << ratio(median(large.indexFirst.seconds) / median(small.indexFirst.seconds))
              << " (libldap's count and DNs alone: "
              << ratio(median(large.plainFirst.seconds) / median(small.plainFirst.seconds)) << ").\n";
    }

    // W5 and W6 read the scale units through the plain forms: the W1 walk (the whole result from
    // ldap_search_ext_s), one message at a time with ldap_result(LDAP_MSG_ONE), and paged with each page freed.
    // The library's forms (LibrarySide::streamAll for W5, pagedReadAll for W6, and its W1 walk over the unit)
    // join the same groups, so that one rotation compares every checksum, and their rows go above the plain
    // row they are compared with, with the ratio to it, as in W1 to W3.
    if (want("W5") || want("W6")) {
        const std::string pages = "pages of " + withThousands(static_cast<std::size_t>(o.config.pageSize));
        // One unit size with its forms, the checksum they share and the median libldap-only
        // baseline measured alongside them.
        struct Group {
            std::string size;  // as the memory children name the unit
            std::string entries;
            const std::string* base;
            std::vector<Form> forms;
            Checksum checksum;
            long baselineKib = 0;
        };
        std::vector<Group> groups;
        // The 100,000-entry group is always built. The 10,000 group exists only when W5 runs,
        // because W6 forms are added only at 100,000.
        groups.push_back({"100000", "100,000", &o.config.scaleBase100k, {}, {}, 0});
        if (want("W5")) groups.push_back({"10000", "10,000", &o.config.scaleBase10k, {}, {}, 0});
        for (Group& g : groups) {
            const std::string& base = *g.base;
            if (want("W5")) {
                g.forms.emplace_back("W5 streaming read-all, " + g.entries + " entries", "Varnel::Ldap: SearchStream",
                                     "SearchStream", "library-stream@" + g.size,
                                     [&library, &base] { return library.streamAll(base); });
            }
            if (want("W6") && g.size == "100000") {
                g.forms.emplace_back("W6 paged read-all, " + g.entries + " entries, " + pages,
                                     "Varnel::Ldap: Search with pageSize, one collection", "paged collection",
                                     "library-paged@" + g.size,
                                     [&library, &base, &o] { return library.pagedReadAll(base, o.config.pageSize); });
            }
            // The library's W1 walk and the plain in-place walk below join every group, so each
            // group has a whole-result reference.
            g.forms.emplace_back("W1 read-all, " + g.entries + " entries", "Varnel::Ldap: Search, whole result",
                                 "Search", "library-all@" + g.size,
                                 [&library, &base] { return library.readAll(base); });
            if (want("W5")) {
                g.forms.emplace_back("W5 streaming read-all, " + g.entries + " entries",
                                     "libldap: ldap_search_ext, ldap_result(LDAP_MSG_ONE) each message, in place",
                                     "LDAP_MSG_ONE", "libldap-stream@" + g.size,
                                     [&plain, &base] { return plain.streamAll(base); });
            }
            if (want("W6") && g.size == "100000") {
                g.forms.emplace_back("W6 paged read-all, " + g.entries + " entries, " + pages,
                                     "libldap: ldap_search_ext_s per page, each page freed, in place", "paged",
                                     "libldap-paged@" + g.size,
                                     [&plain, &base, &o] { return plain.pagedReadAll(base, o.config.pageSize); });
            }
            g.forms.emplace_back("W1 read-all, " + g.entries + " entries",
                                 "libldap: ldap_search_ext_s, whole result, in place", "ldap_search_ext_s",
                                 "libldap-ber@" + g.size,
                                 [&plain, &base] { return plain.readAll(base, PlainWalk::ber); });
            // runForms rotates all the group's forms, library and plain together, and returns the
            // one checksum they share. measureForms then checks its children against that
            // checksum.
            g.checksum = runForms("W5/W6 " + g.entries, o, g.forms);
            g.baselineKib = measureForms("W5/W6 " + g.entries, o, g.forms, g.checksum);
            // Each library form above the plain forms of its workload, with its ratio to the first of them.
            auto find = [&g](const std::string& memorySide) -> const Form* {
                for (const Form& f : g.forms) {
                    if (f.memorySide == memorySide + "@" + g.size) return &f;
                }
                return nullptr;
            };
            auto time = [](const Form& f) { return median(f.series.seconds); };
            auto first = [](const Form& f) { return median(f.firstEntry.seconds); };
            for (const char* library : {"library-stream", "library-paged", "library-all"}) {
                const Form* lib = find(library);
                if (lib == nullptr) continue;
                // Each library form is paired with the plain form of the same reading style, and
                // the W1 walk with the in-place ber walk.
                const Form* plain = find(std::string(library) == "library-stream"  ? "libldap-stream"
                                         : std::string(library) == "library-paged" ? "libldap-paged"
                                                                                   : "libldap-ber");
                rows.push_back(
                    Row{lib->workload, lib->side, lib->series, time(*lib) / time(*plain), mebibytes(lib->peakKib)});
                rows.push_back(Row{plain->workload, plain->side, plain->series, {}, mebibytes(plain->peakKib)});
                // After the streaming pair, the plain whole-result walk is listed too, so the
                // stream's peak can be read against a walk that holds the whole result.
                if (std::string(library) == "library-stream") {
                    const Form* whole = find("libldap-ber");
                    rows.push_back(Row{whole->workload, whole->side, whole->series, {}, mebibytes(whole->peakKib)});
                }
            }
            // One time-to-first-entry row per form, with no ratio or memory.
            for (const Form& f : g.forms) {
                rows.push_back(
                    Row{"W5/W6 time to first entry, " + g.entries + " entries", f.side, f.firstEntry, {}, ""});
            }
            // Targets come only from the 100,000-entry group; the 10,000 group feeds only rows and
            // the side-by-side peaks.
            if (g.size == "100000") {
                if (const Form* stream = find("library-stream")) {
                    const Form* loop = find("libldap-stream");
                    targets.push_back({"W5 streaming, library / plain LDAP_MSG_ONE loop in place", 1.05,
                                       time(*stream) / time(*loop)});
                    targets.push_back({"W5 time to first entry, library / plain LDAP_MSG_ONE loop", 2.0,
                                       first(*stream) / first(*loop)});
                    targets.push_back({"W5 peak RSS 100,000 entries, library / plain LDAP_MSG_ONE loop", 1.5,
                                       static_cast<double>(stream->peakKib) / static_cast<double>(loop->peakKib)});
                }
                if (const Form* paged = find("library-paged")) {
                    targets.push_back({"W6 paged, library / plain paged loop in place", 1.05,
                                       time(*paged) / time(*find("libldap-paged"))});
                    targets.push_back(
                        {"W6 peak RSS, paged collection / plain whole-result walk", 1.3,
                         static_cast<double>(paged->peakKib) / static_cast<double>(find("libldap-ber")->peakKib)});
                }
            }
        }
        // Two groups means W5 ran, so both groups hold a library-stream form, and the difference
        // of their peaks is checked against 2 MiB.
        if (groups.size() == 2) {
            const Form* large = nullptr;
            const Form* small = nullptr;
            for (const Form& f : groups[0].forms) {
                if (f.memorySide == "library-stream@100000") large = &f;
            }
            for (const Form& f : groups[1].forms) {
                if (f.memorySide == "library-stream@10000") small = &f;
            }
            if (large != nullptr && small != nullptr) {
                // Dividing by 1024 turns KiB into MiB: peaks of 14336 and 12800 KiB give 1.5,
                // within the limit of 2.
                targets.push_back({"W5 peak RSS, 100,000 minus 10,000 entries, MiB (limit 2)", 2.0,
                                   static_cast<double>(large->peakKib - small->peakKib) / 1024.0});
            }
        }
        notes << "W5 and W6 read every value of every attribute of every entry of ou=scale-<n>: the library in "
                 "place (get_AttributeViews), libldap with the in-place walk (ldap_get_dn_ber, "
                 "ldap_get_attribute_ber); all forms of one size report one checksum. ";
        for (const Group& g : groups) notes << g.entries << ": " << counts(g.checksum) << ". ";
        notes << "Time to first entry: from the start of the search until the first entry is read (for "
                 "ldap_search_ext_s, once the whole result has arrived; paged, once the first page has).\n"
              << "Peak RSS of W5, W6 and W1 over the scale units: median of 3 fresh processes, one form and size "
                 "each. A process that only connects through libldap peaks at "
              << mebibytes(groups[0].baselineKib) << "; above that";
        // The separator starts as ': ' after 'above that' and becomes ', ' after the first item,
        // so the list reads ': a, b, c'.
        const char* separator = ": ";
        for (const Group& g : groups) {
            for (const Form& f : g.forms) {
                // Each form's peak is given above its own group's baseline.
                notes << separator << f.name << " " << g.entries << " " << mebibytes(f.peakKib - g.baselineKib);
                separator = ", ";
            }
        }
        notes << ".\n";
        if (groups.size() == 2) {
            // Bounded memory: a form's peak at 10,000 and at 100,000 entries side by side.
            for (const Form& large : groups[0].forms) {
                for (const Form& small : groups[1].forms) {
                    // Forms are matched across sizes by name, so each name found in both groups
                    // gets one line with its two peaks.
                    if (large.name != small.name) continue;
                    notes << large.name << " peaks at " << mebibytes(small.peakKib) << " over 10,000 entries and "
                          << mebibytes(large.peakKib) << " over 100,000 ("
                          << ratio(static_cast<double>(large.peakKib) / static_cast<double>(small.peakKib)) << "). ";
                }
            }
            notes << "\n";
        }
    }

    // Scaling: W1 and W5 over units of one kind from 10,000 to 1,000,000 entries (--scale-sizes), time and
    // peak memory per entry for each form. The plain forms show what the memory hierarchy costs a larger
    // result by itself; the library's per-entry costs should grow no more than theirs.
    if (want("SCALE")) {
        // Formats a size with thousands separators, so 1000000 prints as 1,000,000.
        const auto grouped = [](long n) { return withThousands(static_cast<std::size_t>(n)); };
        struct Kind {
            std::string name;
            std::string memorySide;
        };
        // The kinds are in the same order as the forms added below, so index k of perEntry and
        // peaks refers to kind k and form k.
        const std::vector<Kind> kinds{{"W1 Varnel::Ldap: Search, whole result", "library-all"},
                                      {"W1 libldap: ldap_get_values_len walk", "libldap-all"},
                                      {"W1 libldap: ldap_get_attribute_ber walk", "libldap-ber"},
                                      {"W5 Varnel::Ldap: SearchStream", "library-stream"},
                                      {"W5 libldap: LDAP_MSG_ONE loop", "libldap-stream"}};
        // [kind][size]: time per entry (s) and peak memory per entry above a connected process (bytes)
        std::vector<std::vector<std::pair<double, double>>> perEntry(kinds.size());
        // [kind][size]: peak memory above a connected process (bytes)
        std::vector<std::vector<double>> peaks(kinds.size());
        // scaleSizes is sorted, so the first pass reads the smallest unit, and front() and back()
        // below are the smallest and the largest.
        for (const long entries : o.scaleSizes) {
            const std::string size = std::to_string(entries);
            const std::string base = scaleBase(o, size);
            std::vector<Form> forms;
            forms.emplace_back("SCALE", kinds[0].name, kinds[0].name, "library-all@" + size,
                               [&library, &base] { return library.readAll(base); });
            forms.emplace_back("SCALE", kinds[1].name, kinds[1].name, "libldap-all@" + size,
                               [&plain, &base] { return plain.readAll(base); });
            forms.emplace_back("SCALE", kinds[2].name, kinds[2].name, "libldap-ber@" + size,
                               [&plain, &base] { return plain.readAll(base, PlainWalk::ber); });
            forms.emplace_back("SCALE", kinds[3].name, kinds[3].name, "library-stream@" + size,
                               [&library, &base] { return library.streamAll(base); });
            forms.emplace_back("SCALE", kinds[4].name, kinds[4].name, "libldap-stream@" + size,
                               [&plain, &base] { return plain.streamAll(base); });
            const Checksum checksum = runForms("SCALE " + grouped(entries), o, forms);
            // baseline is the median peak of a libldap-only child, measured together with this
            // size's forms.
            const long baseline = measureForms("SCALE " + grouped(entries), o, forms, checksum);
            const auto n = static_cast<double>(checksum.entries);
            for (std::size_t k = 0; k < forms.size(); ++k) {
                // The peak above the baseline, in bytes. 30720 KiB against a 10240 KiB baseline
                // gives 20971520 bytes, about 210 bytes per entry over 100,000 entries.
                const auto above = static_cast<double>(forms[k].peakKib - baseline) * 1024.0;
                perEntry[k].emplace_back(median(forms[k].series.seconds) / n, above / n);
                peaks[k].push_back(above);
            }
        }
        const std::string first = grouped(o.scaleSizes.front());
        const std::string last = grouped(o.scaleSizes.back());
        std::ostringstream table;
        table << std::fixed;
        table << "\n| scaling, per entry";
        std::string rule = "|---";
        // Each size adds two columns to the header and two right-aligned columns to the rule line.
        for (const long entries : o.scaleSizes) {
            table << " | " << grouped(entries) << ": time | peak";
            rule += "|---:|---:";
        }
        table << " | time " << last << " / " << first << " | peak " << last << " / " << first << " |\n"
              << rule << "|---:|---:|\n";
        for (std::size_t k = 0; k < kinds.size(); ++k) {
            table << "| " << kinds[k].name;
            for (const auto& [seconds, bytes] : perEntry[k]) {
                // Time per entry is printed in µs with two decimals, and memory per entry in whole
                // bytes.
                table << " | " << std::setprecision(2) << seconds * 1e6 << " µs | " << std::setprecision(0) << bytes
                      << " B";
            }
            const auto& small = perEntry[k].front();
            const auto& large = perEntry[k].back();
            table << " | " << ratio(large.first / small.first) << " | "
                  << (small.second > 0 ? ratio(large.second / small.second) : std::string("-")) << " |\n";
        }
        scaleTable = table.str();
        // Growth is the largest unit's per-entry time over the smallest unit's. The targets divide
        // the library's growth by the plain form's: 1.3 against 1.2 gives 1.08, under the limit of
        // 1.15.
        const auto growth = [&](std::size_t k) { return perEntry[k].back().first / perEntry[k].front().first; };
        const auto memoryGrowth = [&](std::size_t k) { return perEntry[k].back().second / perEntry[k].front().second; };
        const std::string span = first + " to " + last;
        targets.push_back({"SCALE W1 library time per entry growth " + span + ", over the plain walk's", 1.15,
                           growth(0) / growth(1)});
        targets.push_back({"SCALE W1 library peak per entry growth " + span + ", over the plain walk's", 1.15,
                           memoryGrowth(0) / memoryGrowth(1)});
        targets.push_back({"SCALE W5 library time per entry growth " + span + ", over the plain loop's", 1.15,
                           growth(3) / growth(4)});
        // A stream holds one entry at a time: its peak at the largest unit is that at the smallest, within 2 MiB.
        targets.push_back({"SCALE W5 library peak, " + last + " minus " + first + " entries, MiB (limit 2)", 2.0,
                           (peaks[3].back() - peaks[3].front()) / (1024.0 * 1024.0)});
        notes << "Scaling: time per entry is the median wall time of the in-process run divided by the entries; "
                 "peak per entry is the median peak RSS of 3 fresh processes above a process that only connects, "
                 "divided by the entries (the stream holds one entry at a time, so its peak does not grow). A "
                 "growth of per-entry cost from the smallest unit to the largest that the plain rows share is the "
                 "memory hierarchy's (caches, page faults on new memory), not the library's.\n";
    }

    if (want("W7")) {
        // W7 runs through runW7 with the command line's suffix, repetitions, warm-up and window,
        // and returns its timings for each kind.
        W7Options w7;
        w7.suffix = o.suffix;
        w7.reps = o.reps;
        w7.warmup = o.warmup;
        w7.maxInFlight = o.batchInFlight;
        const W7Result result = runW7(o.config, w7);
        std::ostringstream pipelinedRatios;
        for (const W7Kind& kind : result.kinds) {
            Row lib{kind.workload, kind.librarySide, {}, {}, ""};
            Row ldap{kind.workload, kind.plainSide, {}, 1.0, ""};
            Row pipelined{kind.workload, kind.pipelinedSide, {}, {}, ""};
            for (const Timing& t : kind.library) lib.series.add(t);
            for (const Timing& t : kind.plain) ldap.series.add(t);
            for (const Timing& t : kind.pipelined) pipelined.series.add(t);
            lib.ratioTo = median(lib.series.seconds) / median(ldap.series.seconds);
            // The batch must take at most a third of the synchronous calls' median time.
            targets.push_back({kind.workload + " time, batch / synchronous calls", 0.33, *lib.ratioTo});
            rows.push_back(lib);
            rows.push_back(ldap);
            rows.push_back(pipelined);
            // The separator is added only once the stream already holds an item. substr(3) drops
            // the first three characters of the workload name in this summary.
            pipelinedRatios << (pipelinedRatios.tellp() > 0 ? ", " : "") << kind.workload.substr(3) << " "
                            << ratio(median(pipelined.series.seconds) / median(ldap.series.seconds));
        }
        notes << result.notes << "Plain libldap pipelining with the same window, against the synchronous calls: "
              << pipelinedRatios.str() << ".\n";
    }

    // W7L: W7 over a round trip of real latency. The changes go through a relay that holds every byte for half
    // the round trip each way (the kernel here has no netem qdisc to add the delay on the loopback path).
    if (want("W7L")) {
        for (const int ms : o.latenciesMs) {
            // One relay per round trip. It is destroyed at the end of each iteration, which closes
            // its connections before the next latency is tried.
            const DelayProxy proxy(o.config.host, o.config.port, std::chrono::milliseconds(ms));
            Config far = o.config;
            // The changes go to the relay's loopback port instead of the configured server, and
            // the relay forwards them to o.config.host and port.
            far.host = "127.0.0.1";
            far.port = proxy.port();
            for (const std::size_t window : o.latencyWindows) {
                W7Options w7;
                w7.suffix = o.suffix;
                w7.reps = o.latencyReps;
                // No warm-up, and latencyReps rounds, because at 10 ms every synchronous call
                // waits a full round trip.
                w7.warmup = 0;
                w7.maxInFlight = window;
                const W7Result result = runW7(far, w7);
                for (const W7Kind& kind : result.kinds) {
                    const std::string workload = kind.workload + ", " + std::to_string(ms) + " ms round trip";
                    Row lib{workload, kind.librarySide, {}, {}, ""};
                    Row ldap{workload, kind.plainSide, {}, 1.0, ""};
                    Row pipelined{workload, kind.pipelinedSide, {}, {}, ""};
                    for (const Timing& t : kind.library) lib.series.add(t);
                    for (const Timing& t : kind.plain) ldap.series.add(t);
                    for (const Timing& t : kind.pipelined) pipelined.series.add(t);
                    lib.ratioTo = median(lib.series.seconds) / median(ldap.series.seconds);
                    pipelined.ratioTo = median(pipelined.series.seconds) / median(ldap.series.seconds);
                    const std::string of = workload + ", " + std::to_string(window) + " in flight";
                    // Under real latency the batch must take at most a tenth of the synchronous
                    // calls' time and at most 1.05 times plain pipelining with the same window.
                    targets.push_back({of + ": time, batch / synchronous calls", 0.1, *lib.ratioTo});
                    targets.push_back({of + ": time, batch / plain pipelining", 1.05,
                                       median(lib.series.seconds) / median(pipelined.series.seconds)});
                    rows.push_back(lib);
                    rows.push_back(ldap);
                    rows.push_back(pipelined);
                }
            }
        }
        notes << "W7L: W7 through a relay that delivers every byte half the round trip after it was read, in each "
                 "direction, on 127.0.0.1 (the kernel has no netem qdisc for tc to add the delay).\n";
    }

    // W8 counts operations per second of many threads together, with the latency of one operation: a table
    // of its own.
    if (want("W8")) {
        W8Options w8 = o.w8;
        w8.reps = o.reps;
        w8.warmup = o.warmup;
        const W8Result result = runW8(o.config, w8);
        // Rounds the rate to a whole number before grouping: 12345.6 prints '12,346 /s'.
        const auto perSecond = [](double rate) {
            return withThousands(static_cast<std::size_t>(std::llround(rate))) + " /s";
        };
        std::ostringstream table;
        table << "\n| workload | side | operations per second (median) | min | max | ratio to libldap | "
                 "latency p50 | latency p99 | client CPU per operation |\n"
                 "|---|---|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const W8Kind& kind : result.kinds) {
            const auto operations = static_cast<double>(kind.operations);
            const auto rates = [&](const W8Side& side) {
                std::vector<double> v;
                // Each run's rate is the kind's operation count over that run's wall time: 40,000
                // operations in 2 s give 20,000 /s.
                for (const Timing& t : side.runs) v.push_back(operations / t.seconds);
                return v;
            };
            // Every rate is divided by libldap's median rate, so the plain row prints 1.00x.
            const double plainRate = median(rates(kind.plain));
            const auto row = [&](const W8Side& side) {
                const std::vector<double> r = rates(side);
                std::vector<double> cpu;
                // CPU per operation: 0.8 s of client CPU over 40,000 operations prints '20.0 µs'.
                for (const Timing& t : side.runs) cpu.push_back(t.cpuSeconds / operations);
                table << "| " << kind.workload << " | " << side.name << " | " << perSecond(median(r)) << " | "
                      << perSecond(minimum(r)) << " | " << perSecond(maximum(r)) << " | "
                      << ratio(median(r) / plainRate) << " | " << duration(median(side.p50Seconds)) << " | "
                      << duration(median(side.p99Seconds)) << " | " << duration(median(cpu)) << " |\n";
                return median(r) / plainRate;
            };
            const double libraryRatio = row(kind.library);
            row(kind.plain);
            // The python-ldap row appears only when that side ran.
            if (kind.python) row(*kind.python);
            // The only target here is a throughput, met at or above 0.9 of libldap's rate.
            targets.push_back({kind.workload + ", operations per second, library / libldap", 0.9, libraryRatio, true});
        }
        w8Table = table.str();
        notes << result.notes;
    }

    // W9 counts the consumer's CPU per change, with its wall time and resident sizes: a table of its own.
    if (want("W9")) {
        W9Options w9 = o.w9;
        w9.reps = o.reps;
        w9.warmup = o.warmup;
        const W9Result result = runW9(o.config, w9);
        // Per-change figures divide by the number of changes configured, not by the events the
        // consumer saw.
        const auto changes = static_cast<double>(w9.changes);
        const auto perChange = [&](const W9Side& side) {
            std::vector<double> v;
            for (const W9Run& r : side.runs) v.push_back(r.cpuSeconds / changes);
            return v;
        };
        // Takes one KiB field of every run through a pointer to member and returns its median,
        // truncated to long.
        const auto kib = [](const W9Side& side, long W9Run::*member) {
            std::vector<double> v;
            for (const W9Run& r : side.runs) v.push_back(static_cast<double>(r.*member));
            return static_cast<long>(median(v));
        };
        // The ratio column divides by sides[1]'s median CPU per change, and sides[0] is used below
        // as the library's side.
        const double plainCpu = median(perChange(result.sides[1]));
        std::ostringstream table;
        table << "\n| workload | consumer | client CPU per change (median) | min | max | ratio to ldap_sync | "
                 "wall time (median) | changes per second | writer's time (median) | change events seen | whole "
                 "process CPU (median) | RSS after the refresh, at half, at the end | peak RSS (VmHWM) |\n"
                 "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        for (const W9Side& side : result.sides) {
            const std::vector<double> cpu = perChange(side);
            std::vector<double> wall, writer, process, events, distinct;
            for (const W9Run& r : side.runs) {
                wall.push_back(r.seconds);
                writer.push_back(r.writerSeconds);
                process.push_back(r.processCpu);
                events.push_back(static_cast<double>(r.events));
                distinct.push_back(static_cast<double>(r.distinct));
            }
            // The events and distinct columns show the fewest over all runs, so each row reports
            // its worst run against the changes made.
            table << "| W9 follow " << withThousands(w9.changes) << " modifies, persist | " << side.name << " | "
                  << duration(median(cpu)) << " | " << duration(minimum(cpu)) << " | " << duration(maximum(cpu))
                  << " | " << ratio(median(cpu) / plainCpu) << " | " << duration(median(wall)) << " | "
                  << withThousands(static_cast<std::size_t>(std::llround(changes / median(wall)))) << " /s | "
                  << duration(median(writer)) << " | " << withThousands(static_cast<std::size_t>(minimum(events)))
                  << " of " << withThousands(w9.changes) << " (distinct "
                  << withThousands(static_cast<std::size_t>(minimum(distinct))) << ") | " << duration(median(process))
                  << " | " << mebibytes(kib(side, &W9Run::rssReadyKib)) << ", "
                  << mebibytes(kib(side, &W9Run::rssHalfKib)) << ", " << mebibytes(kib(side, &W9Run::rssDoneKib))
                  << " | " << mebibytes(kib(side, &W9Run::peakKib)) << " |\n";
        }
        w9Table = table.str();
        const W9Side& lib = result.sides[0];
        targets.push_back(
            {"W9 client CPU per change, library / libldap ldap_sync", 1.2, median(perChange(lib)) / plainCpu});
        std::size_t leastSeen = w9.changes;
        // Uses the library run that saw the fewest events. leastSeen starts at the number of
        // changes, so the target is met only when every run saw them all.
        for (const W9Run& r : lib.runs) leastSeen = std::min(leastSeen, r.events);
        targets.push_back({"W9 change events seen / changes made, library (fewest of the runs)", 1.0,
                           static_cast<double>(leastSeen) / changes, true});
        double peak = 0;
        // The largest peak of the library's runs, in MiB, checked against a 16 MiB limit.
        for (const W9Run& r : lib.runs) peak = std::max(peak, static_cast<double>(r.peakKib) / 1024.0);
        targets.push_back({"W9 library peak RSS, MiB, largest of the runs (limit 16)", 16.0, peak});
        notes << result.notes;
    }

    // About() gives vendor, product and version on three lines.
    std::istringstream about(library.about());
    std::string vendor, product, version;
    // Only the product and version lines are printed; the vendor line is read just to get past it.
    std::getline(about, vendor);
    std::getline(about, product);
    std::getline(about, version);
    std::cout << "Versions: " << product << " " << version << "; " << plainVersions() << "\n";
    // Without W1, the number the data was generated with.
    if (people == 0) people = o.w8.people;
    // The header line names the unit, the repetitions and how ratios read. The main table follows,
    // then the scaling, W8 and W9 tables in that order.
    std::cout << "N = " << withThousands(people) << " entries in " << o.config.peopleBase << "; " << o.reps
              << " timed runs per side after " << o.warmup
              << " warm-up run(s); median, min and max are wall-clock times; the ratio is to the row below "
                 "it (libldap, or the enumerator in W4).\n";
    printTable(rows, targets, notes.str());
    std::cout << scaleTable << w8Table << w9Table;
    return 0;
}

}  // namespace
}  // namespace VarnelBench

// Exit status: 0 for a full run or a child's report, 2 when checksums differ, 1 for any other
// exception, and 64 from usage.
int main(int argc, char** argv) {
    using namespace VarnelBench;
    try {
        const Options o = parse(argc, argv);
        // Both sides order under the same collation: the default locale is fixed here rather than left to
        // the environment the benchmark happens to run in.
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en", "US"), status);
        if (U_FAILURE(status)) throw std::runtime_error("cannot set the ICU default locale");
        // A memory child returns here without running the workloads, after the same ICU default
        // locale has been set as in the parent.
        if (o.memoryChild) return memoryChild(o);
        return run(o);
    } catch (const Mismatch& e) {
        std::cerr << "\nvarnel_bench: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "\nvarnel_bench: " << e.what() << "\n";
        return 1;
    }
}
