/*
 * Times two kinds of concurrent work against one LDAP server, password checks (a simple bind with
 * the password policy control) and searches by uid, on up to three sides: the library's
 * ConnectionPool shared by every thread, plain libldap with one connection per thread, and, when a
 * script is given, python3 running a program that times itself and prints key=value pairs.
 * runThreads releases every worker thread at once through a latch, times the run and each
 * operation, and merges the threads' checksums and latencies into a RunOutcome. runW8 builds the
 * library and libldap sides once, turns which side goes first each round, throws when a run's
 * entry count or checksum disagrees, and records only the rounds after the warmup.
 */
#include "w8.hpp"

#include <lber.h>
#include <ldap.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <varnel/ldap.hpp>

#include "library_side.hpp"
#include "plain_walk.hpp"

namespace VarnelBench {

namespace {

using namespace Varnel::Ldap;

// What a lookup asks for: a few attributes of a person, as a service showing a user would.
const char* const lookedUpAttributes[] = {"cn", "sn", "givenName", "mail"};

// Any result other than LDAP_SUCCESS becomes a std::runtime_error naming the step and carrying
// ldap_err2string's text.
void check(int rc, const char* what) {
    if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string("W8: ") + what + ": " + ldap_err2string(rc));
}

// The prefix and at least six zero-padded digits: ('a', 42) gives "a000042". The 24 bytes hold the
// prefix, the 20 digits of the largest 64-bit size_t and the terminating NUL.
std::string numbered(char prefix, std::size_t i) {
    char text[24];
    std::snprintf(text, sizeof text, "%c%06zu", prefix, i);
    return text;
}

// As bench/generate_accounts.py makes them.
std::string accountPassword(const std::string& uid) { return "Bench-" + uid + "-pw"; }

// The operations of a run spread over the accounts or people: a step coprime with their number visits each of
// them before any twice.
std::size_t pick(std::size_t operation, std::size_t count) { return operation * 7919 % count; }

// Threads end in any order: only the counts and sums of their checksums are compared.
void add(Checksum& into, const Checksum& from) {
    into.entries += from.entries;
    into.attributes += from.attributes;
    into.values += from.values;
    into.bytes += from.bytes;
    into.byteSum += from.byteSum;
}

// Nearest rank.
double percentile(const std::vector<double>& sorted, double p) {
    // rank is ceil(p * n), clamped to 1..n and then made 0-based: for 2,000 sorted latencies, p
    // 0.99 gives rank 1,980, read at sorted[1979], and p 0.5 gives sorted[999]. runW8 refuses zero
    // threads or operations, so the vector it gets here is never empty.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// One run of one side: its wall and CPU time, the checksum summed over every thread, and the
// operations' median and 99th-percentile latency in seconds.
struct RunOutcome {
    Timing timing;
    Checksum checksum;
    double p50 = 0;
    double p99 = 0;
};

// `options.threads` threads each run `operation(thread, i, checksum)` for i below options.perThread, all released
// at once; the run's time is from their release until the last one ends, and each operation is timed alone.
RunOutcome runThreads(const W8Options& options,
                      const std::function<void(std::size_t, std::size_t, Checksum&)>& operation) {
    const std::size_t n = options.threads;
    // Each thread writes only its own row and its own checksum, so the threads share nothing that
    // needs a lock.
    std::vector<std::vector<double>> latencies(n, std::vector<double>(options.perThread));
    std::vector<Checksum> checksums(n);
    // An exception is caught inside its thread, since one escaping a std::thread calls
    // std::terminate; it is rethrown only after every thread has been joined.
    std::vector<std::exception_ptr> failures(n);
    // With a count of 1, every worker blocks in start.wait() until the main thread counts down, so
    // making the threads falls outside the timed span.
    std::latch start(1);
    std::vector<std::thread> workers;
    const auto work = [&](std::size_t t) {
        start.wait();
        try {
            for (std::size_t i = 0; i < options.perThread; ++i) {
                const auto begin = std::chrono::steady_clock::now();
                operation(t, i, checksums[t]);
                latencies[t][i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            }
        } catch (...) {
            failures[t] = std::current_exception();
        }
    };
    try {
        for (std::size_t t = 0; t < n; ++t) workers.emplace_back(work, t);
    } catch (...) {
        start.count_down();  // the threads already made must end
        for (std::thread& w : workers) w.join();
        throw;
    }
    // The stopwatch starts just before the release and stops after the last join, so the run's
    // time covers the slowest thread.
    const Stopwatch watch;
    start.count_down();
    for (std::thread& w : workers) w.join();
    RunOutcome outcome;
    outcome.timing = watch.stop();
    // Only the first failure in thread order is rethrown; the others are dropped.
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    // All threads' latencies are pooled before sorting, so the percentiles are over the whole run
    // and not per thread.
    std::vector<double> all;
    all.reserve(n * options.perThread);
    for (std::size_t t = 0; t < n; ++t) {
        add(outcome.checksum, checksums[t]);
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    }
    std::sort(all.begin(), all.end());
    outcome.p50 = percentile(all, 0.50);
    outcome.p99 = percentile(all, 0.99);
    return outcome;
}

// ---- the library: one pool for every thread ----------------------------------------------------------------

class LibraryW8 {
public:
    // m_options is held by reference, so the W8Options must outlive the object; runW8 keeps both
    // alive for its whole call.
    LibraryW8(const Config& config, const W8Options& options)
        : m_options(options), m_peopleBase(config.peopleBase), m_pool(poolOptions(config, options)) {
        m_attributes.assign(std::begin(lookedUpAttributes), std::end(lookedUpAttributes));
    }

    RunOutcome checks() {
        return runThreads(m_options, [this](std::size_t t, std::size_t i, Checksum& ck) {
            // t * perThread + i numbers each operation of a run once: with 500 per thread, thread
            // 1's operation 3 is 503. pick then spreads those numbers over the accounts.
            const std::string uid = numbered('a', pick(t * m_options.perThread + i, m_options.accounts));
            const AuthenticationResult result =
                m_pool.Authenticate("uid=" + uid + "," + m_options.accountsBase, accountPassword(uid));
            // Only authenticated checks count, and runW8 requires one per operation, so a single
            // wrong password refuses the run.
            if (result.authenticated) ++ck.entries;
            // Found, not decoded: the plain side decodes nothing either.
            if (FindControl(result.controls, ControlOid::PasswordPolicy) != nullptr) ++m_policyAnswers;
        });
    }

    RunOutcome lookups() {
        return runThreads(m_options, [this](std::size_t t, std::size_t i, Checksum& ck) {
            // The same numbering as the checks, spread over the people instead of the accounts.
            const std::string uid = numbered('p', pick(t * m_options.perThread + i, m_options.people));
            // Collected inside the lease: a read run again after a lost connection starts afresh.
            add(ck, m_pool.Read([&](Client& client) {
                // A fresh checksum per lease, added to the thread's only after Read returns it.
                Checksum found;
                const auto entries =
                    client.Search(m_peopleBase, Filter::Equal("uid", uid).ToString(), Scope::SubTree, m_attributes);
                for (const auto& entry : *entries) readLibraryEntry(found, *entry);
                return found;
            }));
        });
    }

    /// Checks answered with the password policy response control, over every run so far.
    [[nodiscard]] std::size_t policyAnswers() const noexcept { return m_policyAnswers; }
    // Pool counters are read once, after every round, so they cover the warmup runs too.
    [[nodiscard]] ConnectionPoolStatistics statistics() const { return m_pool.get_Statistics(); }

private:
    // Only the server, the service bind, a 30 second operation timeout and maxConnections are set;
    // every other pool option keeps its default.
    static ConnectionPoolOptions poolOptions(const Config& config, const W8Options& options) {
        ConnectionPoolOptions pool;
        pool.servers = {config.uri()};
        pool.connection.bind = SimpleBind{config.bindDn, config.password};
        pool.connection.operationTimeout = std::chrono::seconds(30);
        pool.maxConnections = options.maxConnections;
        return pool;
    }

    const W8Options& m_options;
    std::string m_peopleBase;
    StringList m_attributes;
    ConnectionPool m_pool;
    // Counts over every run on this object, warmups included; runW8 compares it with rounds times
    // operations.
    std::atomic<std::size_t> m_policyAnswers{0};
};

// ---- plain libldap: one connection per thread --------------------------------------------------------------

class PlainW8 {
public:
    PlainW8(const Config& config, const W8Options& options)
        : m_options(options), m_config(config), m_connections(options.threads, nullptr) {
        try {
            for (LDAP*& ld : m_connections) {
                check(ldap_initialize(&ld, config.uri().c_str()), "ldap_initialize");
                const int version = LDAP_VERSION3;
                check(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), "ldap_set_option");
                // Each connection starts bound as the service, the state that checks() restores
                // after every user bind and that lookups() searches in.
                bindService(ld);
            }
        } catch (...) {
            // A constructor that throws runs no destructor, so the connections made so far are
            // unbound here.
            close();
            throw;
        }
    }
    // Copies would unbind the same LDAP handles twice, so the class cannot be copied.
    PlainW8(const PlainW8&) = delete;
    PlainW8& operator=(const PlainW8&) = delete;
    ~PlainW8() { close(); }

    // A simple bind of the user with the password policy control, then the connection bound back as the
    // service, as the library's check does.
    RunOutcome checks() {
        return runThreads(m_options, [this](std::size_t t, std::size_t i, Checksum& ck) {
            // Thread t uses only connection t, so no libldap handle is shared between threads.
            LDAP* ld = m_connections[t];
            const std::string uid = numbered('a', pick(t * m_options.perThread + i, m_options.accounts));
            const std::string dn = "uid=" + uid + "," + m_options.accountsBase;
            std::string password = accountPassword(uid);
            // berval takes a non-const char*, hence the local copy of the password.
            berval credentials{password.size(), password.data()};
            char oid[] = LDAP_CONTROL_PASSWORDPOLICYREQUEST;
            // The request control has no value and is not critical; its OID is copied into a char
            // array because LDAPControl holds a non-const pointer.
            LDAPControl policy{oid, {0, nullptr}, 0};
            LDAPControl* controls[] = {&policy, nullptr};
            const int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, controls, nullptr, nullptr);
            // A wrong password is not an error here: it only goes uncounted, and runW8's count
            // then refuses the run.
            if (rc == LDAP_SUCCESS) {
                ++ck.entries;
            } else if (rc != LDAP_INVALID_CREDENTIALS) {
                check(rc, "a password check");
            }
            // Binding back as the service after each check, whatever its outcome, keeps the
            // connection in the state the next operation expects.
            bindService(ld);
        });
    }

    RunOutcome lookups() {
        return runThreads(m_options, [this](std::size_t t, std::size_t i, Checksum& ck) {
            LDAP* ld = m_connections[t];
            const std::string filter =
                "(uid=" + numbered('p', pick(t * m_options.perThread + i, m_options.people)) + ")";
            // libldap wants a null-terminated array of non-const char*, so the attribute names are
            // copied into strings that live until the search returns.
            std::string names[std::size(lookedUpAttributes)];
            char* attributes[std::size(lookedUpAttributes) + 1] = {};
            for (std::size_t a = 0; a < std::size(lookedUpAttributes); ++a) {
                names[a] = lookedUpAttributes[a];
                attributes[a] = names[a].data();
            }
            LDAPMessage* result = nullptr;
            const int rc = ldap_search_ext_s(ld, m_config.peopleBase.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                             attributes, 0, nullptr, nullptr, nullptr, LDAP_NO_LIMIT, &result);
            // The result is freed before throwing, since check does not return on failure.
            if (rc != LDAP_SUCCESS) {
                ldap_msgfree(result);
                check(rc, "ldap_search_ext_s");
            }
            // Every entry's values go into the thread's checksum, the same counts and byte sums
            // the library side gathers.
            for (LDAPMessage* e = ldap_first_entry(ld, result); e != nullptr; e = ldap_next_entry(ld, e)) {
                readEntryValues(ld, e, ck);
            }
            ldap_msgfree(result);
        });
    }

private:
    void bindService(LDAP* ld) const {
        // Copied for the same reason as in checks(): berval needs a writable pointer.
        std::string password = m_config.password;
        berval credentials{password.size(), password.data()};
        check(ldap_sasl_bind_s(ld, m_config.bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr),
              "binding back as the service");
    }

    void close() noexcept {
        // Each handle is unbound once and nulled, so the destructor after a failed or repeated
        // close unbinds nothing twice.
        for (LDAP*& ld : m_connections) {
            if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
            ld = nullptr;
        }
    }

    const W8Options& m_options;
    const Config& m_config;
    std::vector<LDAP*> m_connections;
};

// ---- python-ldap: a program of its own, which times itself ----------------------------------------------------

// Runs python3 with `args` and returns what it printed; throws unless it exits with 0.
std::string runPython(std::vector<std::string> args) {
    // "python3" becomes argv[0]; execvp also searches PATH for it.
    args.insert(args.begin(), "python3");
    std::vector<char*> argv;
    // argv points into the strings of args, which stay alive until execvp runs.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) throw std::runtime_error(std::string("W8: pipe: ") + std::strerror(errno));
    // Flushed before forking so output still buffered is not written a second time by the child.
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("W8: fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The child's stdout goes into the pipe; its stderr stays the parent's, so the python
        // side's messages still reach the terminal.
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        execvp("python3", argv.data());
        // Reached only when execvp fails; _exit skips the copied parent's exit handlers and
        // buffers.
        _exit(127);
    }
    // The parent closes its copy of the write end, otherwise read would never see end of file.
    close(pipeFds[1]);
    std::string output;
    char buffer[512];
    // Reads until end of file, retrying on EINTR; any other read error ends the loop with what was
    // read so far.
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    // The child is always reaped; an interrupted wait is retried, any other failure throws.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(std::string("W8: waitpid: ") + std::strerror(errno));
    }
    // A nonzero exit, or an end by a signal, throws with everything the child printed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("W8: the python-ldap side failed: " + output);
    }
    return output;
}

// The python side's one line of key=value pairs: seconds, cpu, p50, p99 and the checksum's counts.
RunOutcome pythonRun(const Config& config, const W8Options& options, const char* kind) {
    const std::pair<const char*, std::string> named[] = {
        {"--uri", config.uri()},
        {"--bind-dn", config.bindDn},
        {"--password", config.password},
        {"--kind", kind},
        {"--threads", std::to_string(options.threads)},
        {"--per-thread", std::to_string(options.perThread)},
        {"--people-base", config.peopleBase},
        {"--people", std::to_string(options.people)},
        {"--accounts-base", options.accountsBase},
        {"--accounts", std::to_string(options.accounts)},
    };
    std::vector<std::string> args{options.pythonScript};
    for (const auto& [name, value] : named) {
        args.emplace_back(name);
        args.push_back(value);
    }
    // The output is split on whitespace and each word holding '=' is split at its first '='; words
    // without one are ignored, and a repeated key keeps its last value.
    const std::string output = runPython(std::move(args));
    std::map<std::string, std::string> fields;
    std::istringstream words(output);
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    // A missing key throws with the whole output; std::stod and std::stoull throw in turn on
    // values that are not numbers.
    const auto field = [&](const char* name) {
        const auto it = fields.find(name);
        if (it == fields.end()) throw std::runtime_error(std::string("W8: no ") + name + " from python: " + output);
        return it->second;
    };
    RunOutcome outcome;
    outcome.timing.seconds = std::stod(field("seconds"));
    outcome.timing.cpuSeconds = std::stod(field("cpu"));
    outcome.p50 = std::stod(field("p50"));
    outcome.p99 = std::stod(field("p99"));
    outcome.checksum.entries = std::stoull(field("entries"));
    outcome.checksum.attributes = std::stoull(field("attributes"));
    outcome.checksum.values = std::stoull(field("values"));
    outcome.checksum.bytes = std::stoull(field("bytes"));
    outcome.checksum.byteSum = std::stoull(field("byteSum"));
    return outcome;
}

// ---- the runs --------------------------------------------------------------------------------------------------

enum Side { Library = 0, Plain = 1, Python = 2 };

// Side numbers as Side defines them; any other number is named python-ldap.
const char* sideName(int side) { return side == Library ? "library" : side == Plain ? "libldap" : "python-ldap"; }

// The three vectors grow together, so index r of each belongs to the same run.
void record(W8Side& side, const RunOutcome& outcome) {
    side.runs.push_back(outcome.timing);
    side.p50Seconds.push_back(outcome.p50);
    side.p99Seconds.push_back(outcome.p99);
}

}  // namespace

W8Result runW8(const Config& config, const W8Options& options) {
    // Zero threads or operations would leave percentile an empty vector, and zero accounts or
    // people would make pick divide by zero.
    if (options.threads == 0 || options.perThread == 0 || options.accounts == 0 || options.people == 0) {
        throw std::runtime_error("W8: threads, operations, accounts and people must not be 0");
    }
    // Both sides are built before the first round, so making libldap's connections is never timed.
    LibraryW8 library(config, options);
    PlainW8 plain(config, options);
    const bool python = !options.pythonScript.empty();
    const int sides = python ? 3 : 2;
    const std::size_t operations = options.threads * options.perThread;
    const std::string shape = withThousands(options.threads) + " threads x " + withThousands(options.perThread);
    const std::string connections = withThousands(options.maxConnections);

    W8Result result;
    result.kinds.resize(2);
    W8Kind& checks = result.kinds[0];
    W8Kind& lookups = result.kinds[1];
    checks.workload = "W8 password checks, " + shape;
    lookups.workload = "W8 searches by uid, " + shape;
    checks.library.name = "Varnel::Ldap: ConnectionPool::Authenticate, one pool of " + connections;
    checks.plain.name = "libldap: ldap_sasl_bind_s with the policy control, then bound back, a connection per thread";
    lookups.library.name = "Varnel::Ldap: ConnectionPool::Read, Search, one pool of " + connections;
    lookups.plain.name = "libldap: ldap_search_ext_s, a connection per thread";
    if (python) {
        checks.python = W8Side{"python-ldap: ldap.initialize and simple_bind_s per check", {}, {}, {}};
        lookups.python = W8Side{"python-ldap: search_ext_s, a connection per thread", {}, {}, {}};
    }
    for (W8Kind* kind : {&checks, &lookups}) kind->operations = operations;

    std::cerr << "W8: " << std::flush;
    // Negative rounds are the warmup: they run and are checked like the others but are not
    // recorded.
    for (int round = -options.warmup; round < options.reps; ++round) {
        for (std::size_t k = 0; k < 2; ++k) {
            W8Kind& kind = result.kinds[k];
            // Reset for each kind in each round, so the sides are compared only within the same
            // round and kind.
            std::optional<Checksum> first;
            for (int turn = 0; turn < sides; ++turn) {
                // The first side turns with the round: with one warmup and three sides, round -1
                // starts with the library, round 0 with libldap, round 1 with python-ldap.
                const int side = (turn + round + options.warmup) % sides;
                settle();
                const RunOutcome outcome = side == Library ? (k == 0 ? library.checks() : library.lookups())
                                           : side == Plain ? (k == 0 ? plain.checks() : plain.lookups())
                                                           : pythonRun(config, options, k == 0 ? "checks" : "searches");
                // Every check is of a right password, and every uid looked up is there once.
                if (outcome.checksum.entries != operations) {
                    throw std::runtime_error(
                        kind.workload + " (" + sideName(side) + "): " + std::to_string(outcome.checksum.entries) +
                        " of " + std::to_string(operations) + (k == 0 ? " checks authenticated" : " entries found"));
                }
                // The first side to run this round sets the checksum every later side must match.
                if (!first) first = outcome.checksum;
                if (!(outcome.checksum == *first)) {
                    throw std::runtime_error(kind.workload + ": the checksums differ, the result is refused\n  " +
                                             first->str() + "\n  " + sideName(side) + ": " + outcome.checksum.str());
                }
                if (round < 0) continue;
                // Side 2 comes up only when sides is 3, that is when python is set and kind.python
                // holds a value.
                record(side == Library ? kind.library : side == Plain ? kind.plain : *kind.python, outcome);
            }
        }
        std::cerr << (round < 0 ? "w" : ".") << std::flush;
    }
    std::cerr << "\n";

    const ConnectionPoolStatistics stats = library.statistics();
    // Every round made library checks, warmups included, so the policy answers are set against
    // this total.
    const std::size_t rounds = static_cast<std::size_t>(options.warmup + options.reps);
    std::ostringstream notes;
    notes << "W8: " << shape << " operations per run on each side; the time of a run is from the release of its "
          << withThousands(options.threads)
          << " threads until the last one ends, and each operation is timed alone for the percentiles (nearest "
             "rank over the run's "
          << withThousands(operations) << " operations; median over the runs). Password checks: right passwords of "
          << withThousands(options.accounts) << " accounts below " << options.accountsBase
          << " (a database of their own under the ppolicy overlay, a default policy with lockout), each check a "
             "simple bind with the password policy control and a bind back as "
          << config.bindDn << "; the library's checks answered with the policy response control: "
          << withThousands(library.policyAnswers()) << " of " << withThousands(rounds * operations)
          << " (libldap's ldap_sasl_bind_s drops response controls). Searches: (uid=p<n>) below " << config.peopleBase
          << " over " << withThousands(options.people)
          << " people (uid indexed for equality), subtree, cn, sn, givenName and mail, every value read (library: "
             "get_BinaryValue; libldap: ldap_get_values_len); every side reads the same entries, attributes and "
             "bytes. The pool (maxConnections "
          << connections << ", the other options as they come) made " << stats.created << " connections, closed "
          << stats.closed << ", failed " << stats.failedHealthChecks << " health checks and retried " << stats.retries
          << " reads over every run; libldap's " << withThousands(options.threads)
          << " connections were made once, before the first run.\n";
    // Without a script the notes say why the python-ldap side was skipped, using the reason the
    // options give.
    if (!python) notes << "W8: the python-ldap side was skipped: " << options.pythonSkippedBecause << ".\n";
    result.notes = notes.str();
    return result;
}

}  // namespace VarnelBench
