/*
 * Drives W9 from the runner's side: a Directory connection makes the entries once, then each run
 * forks one consumer program as a Child and waits for its "ready entries=N" line. It then forks
 * the writer, reads its one line and reaps it, and reads the consumer's result line. Finally it
 * checks that consumer's counts and its copy's digest against a fresh search through the same
 * Directory. runW9 rotates which consumer goes first each round, keeps only the timed rounds, and
 * writes the notes.
 */
#include "w9.hpp"

#include <lber.h>
#include <ldap.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "timing.hpp"
#include "w9_common.hpp"

namespace VarnelBench {

namespace {

// Turns any libldap return code other than LDAP_SUCCESS into a std::runtime_error that carries the
// step's name and ldap_err2string's text.
void check(int rc, const char* what) {
    if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string("W9: ") + what + ": " + ldap_err2string(rc));
}

// readlink does not null-terminate, so only the first n bytes are used, and one byte is kept
// spare. The result is the directory of the running executable: "/opt/bench/varnel_bench" gives
// "/opt/bench", where runOnce expects the helper programs.
std::string ownDirectory() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) throw std::runtime_error("W9: cannot read /proc/self/exe");
    const std::string text(path, static_cast<std::size_t>(n));
    return text.substr(0, text.rfind('/'));
}

// The runner's own connection: makes the entries and reads them back after each run.
class Directory {
public:
    // Binds with a simple bind. The password is copied because berval takes a non-const char*. Any
    // failing step throws out of the constructor.
    explicit Directory(const Config& config) {
        check(ldap_initialize(&m_ld, config.uri().c_str()), "ldap_initialize");
        const int version = LDAP_VERSION3;
        check(ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version), "ldap_set_option");
        std::string password = config.password;
        berval credentials{password.size(), password.data()};
        check(ldap_sasl_bind_s(m_ld, config.bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr),
              "ldap_sasl_bind_s");
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory() { ldap_unbind_ext_s(m_ld, nullptr, nullptr); }

    // The base entry and `count` people below it, unless they are there already.
    void makeEntries(const std::string& base, std::size_t count) {
        // The base goes first so the people have a parent. An entry that already exists is
        // accepted in add, so a repeated benchmark reuses the entries. Existing entries are not
        // compared with the attributes given here.
        add(base, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"w9"}}});
        for (std::size_t i = 0; i < count; ++i) {
            char uid[32];
            // %03zu pads to at least three digits: i=7 gives "w9-007", while i=1234 gives
            // "w9-1234".
            std::snprintf(uid, sizeof uid, "w9-%03zu", i);
            const std::string n = std::to_string(i);
            add(std::string("uid=") + uid + "," + base,
                {{"objectClass", {"top", "person", "organizationalPerson", "inetOrgPerson"}},
                 {"uid", {uid}},
                 {"cn", {"Follower " + n, "F. " + n}},
                 {"sn", {"Follower"}},
                 {"givenName", {"Number " + n}},
                 {"mail", {std::string(uid) + "@example.org", std::string(uid) + "@mail.example.org"}},
                 {"telephoneNumber", {"+1 555 0100 " + n}},
                 {"employeeNumber", {n}},
                 {"description", {"w9 entry " + n}}});
        }
    }

    // A fresh search's digest of the entries below `base` matching `filter`, as the consumers digest their copies.
    Checksum digest(const std::string& base, const std::string& filter) {
        // The attribute list needs char*, hence writable arrays. "*" asks for the user attributes,
        // and entryUUID is requested by name beside it.
        char all[] = "*";
        char uuid[] = "entryUUID";
        char* attributes[] = {all, uuid, nullptr};
        LDAPMessage* result = nullptr;
        const int rc = ldap_search_ext_s(m_ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0, nullptr,
                                         nullptr, nullptr, LDAP_NO_LIMIT, &result);
        // The result may be allocated even on failure, so it is freed before check throws.
        if (rc != LDAP_SUCCESS) {
            ldap_msgfree(result);
            check(rc, "the search after the run");
        }
        // Entries are keyed by their entryUUID, which is kept out of the attributes. An entry
        // without one gets the empty key, and emplace keeps only the first entry for a repeated
        // key.
        std::map<std::string, W9Copy> copies;
        for (LDAPMessage* e = ldap_first_entry(m_ld, result); e != nullptr; e = ldap_next_entry(m_ld, e)) {
            W9Copy copy;
            std::string key;
            char* dn = ldap_get_dn(m_ld, e);
            copy.dn = dn != nullptr ? dn : "";
            ldap_memfree(dn);
            BerElement* ber = nullptr;
            for (char* name = ldap_first_attribute(m_ld, e, &ber); name != nullptr;
                 name = ldap_next_attribute(m_ld, e, ber)) {
                std::vector<std::string> values;
                if (berval** vals = ldap_get_values_len(m_ld, e, name)) {
                    // Each value is copied with its bv_len, so values with zero bytes or binary
                    // data keep every byte.
                    for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
                    ldap_value_free_len(vals);
                }
                // Attribute names compare case-insensitively here, so "entryUUID" and "entryuuid"
                // are both taken as the key.
                if (lowered(name) == "entryuuid") {
                    if (!values.empty()) key = values.front();
                } else {
                    copy.attributes.emplace_back(name, std::move(values));
                }
                ldap_memfree(name);
            }
            ber_free(ber, 0);
            copies.emplace(std::move(key), std::move(copy));
        }
        ldap_msgfree(result);
        // The key is passed on unchanged; w9DigestOf lower-cases it before ordering, as it does
        // for the consumers' copies.
        return w9DigestOf(copies, [](const std::string& key) { return key; });
    }

private:
    // Builds the null-terminated LDAPMod array libldap needs. The bervals point into the strings
    // of `entry`, so `entry` must outlive the call. `mods` is sized up front so the addresses
    // stored in modPointers stay valid.
    void add(const std::string& dn, const std::vector<std::pair<std::string, std::vector<std::string>>>& entry) {
        std::vector<std::vector<berval>> values(entry.size());
        std::vector<std::vector<berval*>> pointers(entry.size());
        std::vector<std::string> names;
        std::vector<LDAPMod> mods(entry.size());
        std::vector<LDAPMod*> modPointers;
        // mod_type is a non-const char*, so the names are copied into strings this call owns.
        for (const auto& [name, texts] : entry) names.push_back(name);
        for (std::size_t i = 0; i < entry.size(); ++i) {
            for (const std::string& text : entry[i].second) {
                values[i].push_back(berval{text.size(), const_cast<char*>(text.data())});
            }
            // The pointers are taken only after values[i] is complete, because a later push_back
            // could reallocate it and leave them dangling.
            for (berval& v : values[i]) pointers[i].push_back(&v);
            pointers[i].push_back(nullptr);
            mods[i].mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
            mods[i].mod_type = names[i].data();
            mods[i].mod_bvalues = pointers[i].data();
            modPointers.push_back(&mods[i]);
        }
        modPointers.push_back(nullptr);
        const int rc = ldap_add_ext_s(m_ld, dn.c_str(), modPointers.data(), nullptr, nullptr);
        // LDAP_ALREADY_EXISTS counts as success; any other failure throws with the DN.
        if (rc != LDAP_ALREADY_EXISTS) check(rc, ("adding " + dn).c_str());
    }

    LDAP* m_ld = nullptr;
};

// A child process started with its standard output on a pipe, read line by line.
class Child {
public:
    // argv is taken by value so data() yields the mutable char* that execvp needs. The streams are
    // flushed before fork so buffered output is not written twice, once by each process.
    Child(std::vector<std::string> argv, const std::string& what) : m_what(what) {
        std::vector<char*> args;
        for (std::string& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("W9: pipe: " + std::string(std::strerror(errno)));
        std::cout.flush();
        std::cerr.flush();
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("W9: fork: " + std::string(std::strerror(errno)));
        if (m_pid == 0) {
            // In the child, stdout becomes the pipe's write end. Exit code 127 reports a failed
            // exec, and waitText or wait then shows it.
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execvp(args[0], args.data());
            _exit(127);
        }
        // The parent closes its write end, so read returns 0 once the child has exited and closed
        // its own.
        close(fds[1]);
        m_fd = fds[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (m_fd >= 0) close(m_fd);
        // wait and waitText set m_pid to -1. A child still running here is killed and reaped, so
        // it does not outlive the runner.
        if (m_pid > 0) {  // not waited for: it failed or took too long
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    // The next line it prints, within `limit`; throws at the end of its output or when the time is up.
    std::string line(std::chrono::seconds limit) {
        // Returns the first complete line already buffered. Otherwise it polls with the
        // milliseconds left before the deadline and appends what it reads. A poll timeout loops
        // back to the deadline check, which throws. End of output throws with the partial text
        // and, if it can be reaped, the exit status.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto newline = m_buffer.find('\n'); newline != std::string::npos) {
                std::string text = m_buffer.substr(0, newline);
                m_buffer.erase(0, newline + 1);
                return text;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("W9: " + m_what + " said nothing in time");
            pollfd p{m_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) throw std::runtime_error("W9: poll: " + std::string(std::strerror(errno)));
            if (ready <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_fd, chunk, sizeof chunk);
            // An interrupted read is retried. A read returning 0 means end of output, and a
            // negative one is an error; both throw.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("W9: " + m_what + " ended early: " + m_buffer + waitText());
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for its exit; throws unless it exits with 0. Returns its CPU (user and system).
    double wait() {
        int status = 0;
        rusage usage{};
        // wait4 is retried on EINTR. It reports the child's resource usage, from which the user
        // and system CPU are summed: 1 s 600000 µs user plus 0 s 500000 µs system gives 2.1.
        while (wait4(m_pid, &status, 0, &usage) < 0) {
            if (errno != EINTR) throw std::runtime_error("W9: wait4: " + std::string(std::strerror(errno)));
        }
        // Reset before the status check, so the destructor never signals a process that has
        // already been reaped.
        m_pid = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("W9: " + m_what + " failed (status " + std::to_string(status) + ")");
        }
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }

private:
    // Blocks until the child exits; it is only called once its output has ended.
    std::string waitText() {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid) {
            m_pid = -1;
            return " (exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        }
        return "";
    }

    std::string m_what;
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buffer;
};

// Splits on whitespace and keeps every word that contains '=' as key and value; words without '='
// are ignored, and a repeated key keeps its last value. "ready entries=100" gives {entries:
// "100"}.
std::map<std::string, std::string> fieldsOf(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals != std::string::npos) fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return fields;
}

std::string field(const std::map<std::string, std::string>& fields, const char* name, const std::string& line) {
    const auto it = fields.find(name);
    if (it == fields.end()) throw std::runtime_error(std::string("W9: no ") + name + " in: " + line);
    return it->second;
}

// The values double as indexes into W9Result::sides, in the order runW9 pushes them.
enum Side { Library = 0, Plain = 1, Python = 2 };

const char* sideName(int side) {
    return side == Library ? "the library" : side == Plain ? "libldap's ldap_sync" : "python-ldap";
}

// One run of one consumer: started, its refresh awaited, the writer run, the consumer's report read, its copy
// compared with a fresh search.
W9Run runOnce(const Config& config, const W9Options& options, int side, const std::string& token,
              Directory& directory) {
    // The connection and change count go both to the consumer and to the writer.
    const std::vector<std::string> connection{
        "--host",    config.host,   "--port",     std::to_string(config.port),
        "--bind-dn", config.bindDn, "--password", config.password,
        "--base",    options.base,  "--changes",  std::to_string(options.changes)};
    std::vector<std::string> consumerArgs;
    if (side == Python) {
        consumerArgs = {options.python, options.pythonScript};
    } else {
        consumerArgs = {ownDirectory() + (side == Library ? "/varnel_w9_library" : "/varnel_w9_plain")};
    }
    consumerArgs.insert(consumerArgs.end(), connection.begin(), connection.end());
    const std::string what = std::string("W9's consumer through ") + sideName(side);
    Child consumer(consumerArgs, what);
    // The consumer has 60 s to end its refresh, and its first line must begin with "ready".
    const std::string ready = consumer.line(std::chrono::seconds(60));
    if (ready.rfind("ready", 0) != 0) throw std::runtime_error("W9: " + what + " said " + ready);
    // A refresh that returned a different number of entries refuses the run before the writer
    // starts.
    if (const std::string entries = field(fieldsOf(ready), "entries", ready); std::stoul(entries) != options.entries) {
        throw std::runtime_error("W9: " + what + " refreshed " + entries + " entries, not " +
                                 std::to_string(options.entries));
    }

    std::vector<std::string> writerArgs{ownDirectory() + "/varnel_w9_writer"};
    writerArgs.insert(writerArgs.end(), connection.begin(), connection.end());
    // A fresh token for each run keeps every run's change texts new.
    for (const std::string& a : {std::string("--entries"), std::to_string(options.entries), std::string("--window"),
                                 std::to_string(options.window), std::string("--token"), token}) {
        writerArgs.push_back(a);
    }
    Child writer(writerArgs, "W9's writer");
    // The writer's one line is read before waiting for it. Its written count must equal the
    // changes, and its seconds are kept.
    const std::string written = writer.line(std::chrono::seconds(600));
    writer.wait();
    const auto writerFields = fieldsOf(written);
    if (std::stoul(field(writerFields, "written", written)) != options.changes) {
        throw std::runtime_error("W9: the writer said " + written);
    }

    // The consumer reports only after seeing every change and then an idle stretch, or after
    // giving up, hence the long limit.
    const std::string report = consumer.line(std::chrono::seconds(600));
    W9Run run;
    run.processCpu = consumer.wait();
    run.writerSeconds = std::stod(field(writerFields, "seconds", written));
    const auto f = fieldsOf(report);
    run.events = std::stoul(field(f, "events", report));
    run.distinct = std::stoul(field(f, "distinct", report));
    run.extra = std::stoul(field(f, "extra", report));
    run.cpuSeconds = std::stod(field(f, "cpu", report));
    run.seconds = std::stod(field(f, "seconds", report));
    run.rssReadyKib = std::stol(field(f, "rssReady", report));
    run.rssHalfKib = std::stol(field(f, "rssHalf", report));
    run.rssDoneKib = std::stol(field(f, "rssDone", report));
    run.peakKib = std::stol(field(f, "hwm", report));
    // Every change must have arrived as one event, with no event beyond them.
    if (run.events != options.changes || run.extra != 0) {
        throw std::runtime_error("W9: " + what + " saw " + std::to_string(run.events) + " change events and " +
                                 std::to_string(run.extra) + " more for " + std::to_string(options.changes) +
                                 " changes");
    }
    // W9Args' default filter is the one the consumers use when no --filter is given, so both
    // searches select the same entries.
    const std::string expected = directory.digest(options.base, W9Args{}.filter).str();
    // The tail of the report from "entries=" is compared as text. If "entries=" is absent, substr
    // throws std::out_of_range.
    const std::string copy = report.substr(report.find("entries="));
    if (copy != expected) {
        throw std::runtime_error("W9: " + what +
                                 "'s copy differs from the server's entries, the result is refused\n"
                                 "  server: " +
                                 expected + "\n  copy:   " + copy);
    }
    return run;
}

}  // namespace

// The writer cycles its modifies over the entries with `window` of them in flight, so the window
// must stay below the entry count.
W9Result runW9(const Config& config, const W9Options& options) {
    if (options.entries == 0 || options.changes == 0 || options.window == 0 || options.window >= options.entries) {
        throw std::runtime_error("W9: entries and changes must not be 0, and the window must be below the entries");
    }
    Directory directory(config);
    directory.makeEntries(options.base, options.entries);
    const bool python = !options.pythonScript.empty();
    const int sides = python ? 3 : 2;
    W9Result result;
    result.sides.push_back({"Varnel::Ldap: Client::Sync, RefreshAndPersist", {}});
    result.sides.push_back({"libldap: ldap_sync_init (refreshAndPersist), ldap_sync_poll", {}});
    if (python) result.sides.push_back({"python-ldap: SyncreplConsumer on SimpleLDAPObject", {}});

    std::cerr << "W9: " << std::flush;
    std::size_t run = 0;
    // Negative rounds are warmups, run in full but not recorded.
    for (int round = -options.warmup; round < options.reps; ++round) {
        for (int turn = 0; turn < sides; ++turn) {
            // The starting side shifts by one each round. With three sides and one warmup, round
            // -1 runs 0,1,2, round 0 runs 1,2,0, and round 1 runs 2,0,1.
            const int side = (turn + round + options.warmup) % sides;
            settle();
            // The runner's pid and a run counter make each token unique across runs, warmups
            // included.
            const std::string token = std::to_string(getpid()) + "-" + std::to_string(++run);
            const W9Run outcome = runOnce(config, options, side, token, directory);
            if (round >= 0) result.sides[static_cast<std::size_t>(side)].runs.push_back(outcome);
        }
        std::cerr << (round < 0 ? "w" : ".") << std::flush;
    }
    std::cerr << "\n";

    std::ostringstream notes;
    notes << "W9: " << withThousands(options.changes) << " modifies of the description of "
          << withThousands(options.entries) << " entries below " << options.base
          << " (a database of its own under the syncprov overlay), made by a writer process of its own "
             "(ldap_modify_ext, "
          << withThousands(options.window)
          << " in flight, each result checked) once the consumer, a process of its own, has ended its refresh and "
             "said so. CPU per change: the consumer's own user and system time (getrusage) from the end of its "
             "refresh to the event of the last change, divided by the changes; wall time over the same stretch "
             "(the writer's pace bounds it). Every consumer keeps a copy keyed by entryUUID, reads the DN and "
             "every value of every attribute of each added or modified entry into it, counts the change events "
             "until it has seen every change, then waits one idle second for any event more; every run's events "
             "equal the changes with none more, and its copy equals a fresh search of the entries (a canonical "
             "digest of entryUUIDs, DNs, attributes and values).\n";
    // The notes name the reason the python-ldap consumer was skipped, as given in the options.
    if (!python) notes << "W9: the python-ldap consumer was skipped: " << options.pythonSkippedBecause << ".\n";
    result.notes = notes.str();
    return result;
}

}  // namespace VarnelBench
