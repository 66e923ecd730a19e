/*
 * Times three kinds of writes against the server, each done by three sides: replacing the one
 * description of the entries W3 selects, adding n inetOrgPerson entries below ou=w7, and deleting
 * them again, through a Varnel Batch, through one synchronous libldap call after another, and
 * through pipelined libldap calls. The constructor finds the DNs to modify and makes the empty
 * unit over a plain connection that also serves every check. Each run is settled, timed and then
 * checked by a fresh untimed search that yields a checksum, and the three sides' checksums of a
 * kind must agree. A side's delete removes exactly what its own add made earlier in the same
 * round.
 */
#include "w7.hpp"

#include <lber.h>
#include <ldap.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

namespace VarnelBench {

namespace {

using namespace Varnel::Ldap;

// Turns any result code but LDAP_SUCCESS into an exception that names the step and carries
// libldap's text for the code.
void check(int rc, const char* what) {
    if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string("W7: ") + what + ": " + ldap_err2string(rc));
}

// Deleter that lets Message own a result chain and free it with ldap_msgfree, also when a check
// throws on the way out.
struct MessageFree {
    void operator()(LDAPMessage* m) const noexcept { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

// The plain side's connection, made as PlainSide makes its own: LDAPv3, simple bind.
class PlainConnection {
public:
    explicit PlainConnection(const Config& config) {
        check(ldap_initialize(&m_ld, config.uri().c_str()), "ldap_initialize");
        const int version = LDAP_VERSION3;
        check(ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version), "ldap_set_option");
        // A local copy, since berval wants a non-const char*; it only has to live until the bind
        // returns.
        std::string password = config.password;
        berval credentials{};
        credentials.bv_val = password.data();
        credentials.bv_len = password.size();
        check(ldap_sasl_bind_s(m_ld, config.bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr),
              "ldap_sasl_bind_s");
    }
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;
    // Unbinding also releases the handle, so nothing else frees m_ld.
    ~PlainConnection() { ldap_unbind_ext_s(m_ld, nullptr, nullptr); }
    LDAP* get() const noexcept { return m_ld; }

    /// The entries below `base` in `scope` matching `filter`, with `attribute`'s values (or none).
    Message search(const std::string& base, int scope, const std::string& filter, const char* attribute) const {
        // "1.1", the only name asked for, asks the server for no attributes; the caller gets DNs
        // alone.
        std::string name = attribute != nullptr ? attribute : "1.1";
        char* attributes[] = {name.data(), nullptr};
        LDAPMessage* result = nullptr;
        const int rc = ldap_search_ext_s(m_ld, base.c_str(), scope, filter.c_str(), attributes, 0, nullptr, nullptr,
                                         nullptr, LDAP_NO_LIMIT, &result);
        // Owned before the check, so a result chain that came back with a failing code is still
        // freed when check throws.
        Message owner(result);
        check(rc, "ldap_search_ext_s");
        return owner;
    }

private:
    LDAP* m_ld = nullptr;
};

// An added entry's description: about the 100 bytes of the generated people's.
std::string addedText(std::size_t i) {
    // For i = 7 the prefix is 35 characters, thirteen "desk " make exactly 100, and resize keeps
    // 100 either way. The "Entry " start is what verify's filter (description=Entry *) looks for.
    std::string text = "Entry " + std::to_string(i) + " added by the W7 benchmark: ";
    while (text.size() < 100) text += "desk ";
    text.resize(100);
    return text;
}

class W7 {
public:
    // Members start in their declared order, so m_plain is bound before its search below runs.
    W7(const Config& config, const W7Options& options)
        : m_config(config), m_options(options), m_plain(config), m_unit("ou=w7," + options.suffix) {
        m_client.Connect(config.host, config.port, config.bindDn, config.password);
        // Process id and time make the token, so the texts modifyText builds differ from those any
        // earlier process wrote.
        m_token = std::to_string(getpid()) + "-" + std::to_string(time(nullptr)) + "-w7";
        // The W3 entries, as W3 picks them, in the server's order.
        const Message found = m_plain.search(config.peopleBase, LDAP_SCOPE_SUBTREE, config.modifyFilter, "1.1");
        // Kept in the server's order: verify pairs each entry of a later search with m_modified by
        // position alone.
        for (LDAPMessage* e = ldap_first_entry(m_plain.get(), found.get()); e != nullptr;
             e = ldap_next_entry(m_plain.get(), e)) {
            char* dn = ldap_get_dn(m_plain.get(), e);
            m_modified.emplace_back(dn);
            ldap_memfree(dn);
        }
        // Every run addresses m_modified[0..modifyCount), so any other count is refused before
        // timing starts.
        if (m_modified.size() != config.modifyCount) {
            throw std::runtime_error("W7: " + std::to_string(m_modified.size()) + " entries to modify, " +
                                     std::to_string(config.modifyCount) + " expected");
        }
        // The unit the added entries go to: made once, left empty by every run.
        std::string ou = "organizationalUnit", w7 = "w7";
        char* classes[] = {ou.data(), nullptr};
        char* names[] = {w7.data(), nullptr};
        std::string objectClass = "objectClass", ouName = "ou";
        LDAPMod a{LDAP_MOD_ADD, objectClass.data(), {classes}};
        LDAPMod b{LDAP_MOD_ADD, ouName.data(), {names}};
        LDAPMod* mods[] = {&a, &b, nullptr};
        const int rc = ldap_add_ext_s(m_plain.get(), m_unit.c_str(), mods, nullptr, nullptr);
        // An ou=w7 left by an earlier process is accepted as it stands; any other failure throws.
        if (rc != LDAP_ALREADY_EXISTS) check(rc, "adding ou=w7");
        // Leftover entries would be counted by the check after each round's deletes, so the unit
        // must start empty.
        if (count(m_unit, "(objectClass=*)") != 0) throw std::runtime_error("W7: " + m_unit + " is not empty");
    }

    // Builds one result record per kind with its labels, then the timing rounds fill the three
    // timing lists of each.
    W7Result run() {
        const std::size_t n = m_config.modifyCount;
        const std::string inFlight = std::to_string(window());
        W7Result result;
        const char* kinds[] = {"modify", "add", "delete"};
        const std::string what[] = {" descriptions", " entries", " entries"};
        for (int kind = 0; kind < 3; ++kind) {
            const std::string call = std::string("ldap_") + kinds[kind] + "_ext";
            result.kinds.push_back({"W7 " + std::string(kinds[kind]) + " " + withThousands(n) + what[kind],
                                    "Varnel::Ldap: Batch, " + inFlight + " in flight",
                                    "libldap: " + call + "_s each",
                                    "libldap: " + call + " pipelined, " + inFlight + " in flight (reference)",
                                    {},
                                    {},
                                    {}});
        }
        std::cerr << "W7: " << std::flush;
        // Rounds below zero are warm-up: they run and are checked in full but their timings are
        // not kept.
        for (int round = -m_options.warmup; round < m_options.reps; ++round) {
            // Modify, add and delete, each kind by every side before the next kind; the side that goes first
            // turns round by round.
            for (std::size_t kind = 0; kind < 3; ++kind) {
                Checksum checksums[3];
                for (int turn = 0; turn < 3; ++turn) {
                    // round + warmup is never negative, so the modulo stays in 0..2. With warmup
                    // 2, round -2 runs Plain, Library, Pipelined and round -1 starts with Library,
                    // so each side takes each place in turn.
                    const auto side = static_cast<Side>((turn + round + m_options.warmup) % 3);
                    // Each run, a delete too, takes a fresh generation; for modifies it picks the
                    // texts that run must leave on the server.
                    const Timing t = runOne(kind, side, ++m_generation, checksums[side]);
                    if (round < 0) continue;
                    W7Kind& k = result.kinds[kind];
                    (side == Library ? k.library : side == Plain ? k.plain : k.pipelined).push_back(t);
                }
                // The synchronous libldap side is the yardstick: the library and the pipelined
                // side must each match its checksum for the kind.
                for (const int side : {Library, Pipelined}) {
                    if (!(checksums[side] == checksums[Plain])) {
                        throw std::runtime_error(result.kinds[kind].workload + ": the checksums differ, the result " +
                                                 "is refused\n  " + sideName(static_cast<Side>(side)) + ": " +
                                                 checksums[side].str() + "\n  libldap: " + checksums[Plain].str());
                    }
                }
            }
            // Each side's delete has removed its add of this round, so the unit must be empty
            // again before the next round.
            if (count(m_unit, "(objectClass=*)") != 0) {
                throw std::runtime_error("W7: entries left below " + m_unit + " after every side's deletes");
            }
            std::cerr << (round < 0 ? "w" : ".") << std::flush;
        }
        std::cerr << "\n";
        result.notes = "W7 sends " + withThousands(n) + " replacements of the W3 entries' one description (new texts " +
                       "in every run), then adds " + withThousands(n) + " inetOrgPerson entries below " + m_unit +
                       " and deletes them again: through one Batch per kind (every result checked Succeeded), as " +
                       "one synchronous libldap call after the other, and, for reference, as plain libldap " +
                       "pipelining with the same window (ldap_*_ext, ldap_result(LDAP_RES_ANY, LDAP_MSG_ONE), " +
                       "ldap_parse_result); after every run a fresh search checks that the server holds every " +
                       "change of that run.\n";
        return result;
    }

private:
    enum Side { Plain = 0, Library = 1, Pipelined = 2 };

    static const char* sideName(Side side) {
        return side == Library ? "library" : side == Plain ? "libldap" : "libldap pipelined";
    }
    static const char* sideTag(Side side) { return side == Library ? "lib" : side == Plain ? "ldap" : "pipe"; }

    // A maxInFlight of 0 falls back to BatchOptions' default, and the pipelined side uses the same
    // window.
    std::size_t window() const {
        return m_options.maxInFlight != 0 ? m_options.maxInFlight : BatchOptions{}.maxInFlight;
    }

    // Side Pipelined, generation 12 and i = 3 give cn "w7-pipe-12-3", and the DN
    // "cn=w7-pipe-12-3," followed by m_unit.
    std::string addedCn(Side side, std::uint64_t generation, std::size_t i) const {
        return "w7-" + std::string(sideTag(side)) + "-" + std::to_string(generation) + "-" + std::to_string(i);
    }
    std::string addedDn(Side side, std::uint64_t generation, std::size_t i) const {
        return "cn=" + addedCn(side, generation, i) + "," + m_unit;
    }

    // The number of entries below `base` (one level) matching `filter`.
    std::size_t count(const std::string& base, const std::string& filter) const {
        // No attributes are asked for; only the count of the one-level result is used, and a
        // negative count is an error.
        const Message found = m_plain.search(base, LDAP_SCOPE_ONELEVEL, filter, nullptr);
        const int n = ldap_count_entries(m_plain.get(), found.get());
        if (n < 0) throw std::runtime_error("W7: ldap_count_entries failed");
        return static_cast<std::size_t>(n);
    }

    // Requires exactly n results and every one Succeeded; the first other outcome throws with the
    // message it carries.
    static void expectAllSucceeded(const std::vector<BatchResult>& results, std::size_t n, const char* what) {
        if (results.size() != n) throw std::runtime_error(std::string("W7 ") + what + ": results missing");
        for (const BatchResult& r : results) {
            if (r.outcome != BatchOutcome::Succeeded) {
                throw std::runtime_error(std::string("W7 ") + what + ": a request was not applied: " + r.message);
            }
        }
    }

    // One timed run of one kind by one side, checked against the server afterwards (`checksum`: what the
    // server was found to hold).
    Timing runOne(std::size_t kind, Side side, std::uint64_t generation, Checksum& checksum) {
        // Adds go in a fresh generation; a delete removes what the same side added in the run before.
        if (kind == 1) m_added[side] = generation;
        // Read after the add updated it, so a delete run gets the generation its own side's add
        // used, not its new one.
        const std::uint64_t added = m_added[side];
        settle();
        // The watch spans only the sending and waiting, while the check against the server below
        // stays outside the timed part.
        const Stopwatch watch;
        if (side == Library) {
            runLibrary(kind, generation, added);
        } else {
            runPlain(kind, side, generation, added);
        }
        const Timing t = watch.stop();
        checksum = verify(kind, side, generation, added);
        return t;
    }

    void runLibrary(std::size_t kind, std::uint64_t generation, std::uint64_t added) {
        const std::size_t n = m_config.modifyCount;
        // One Batch per run, with the same window as the pipelined side; its requests are queued
        // in the loop and Run's results are checked after it.
        Batch batch(m_client, BatchOptions{window()});
        for (std::size_t i = 0; i < n; ++i) {
            switch (kind) {
                case 0:
                    batch.Modify(m_modified[i],
                                 {Modification::Replace("description", {modifyText(m_token, generation, i)})});
                    break;
                case 1: {
                    // The cn also serves as sn, as in the plain side's add, so both sides write
                    // the same attributes.
                    const std::string cn = addedCn(Library, added, i);
                    batch.Add(addedDn(Library, added, i),
                              {Modification::Add("objectClass", {"inetOrgPerson"}), Modification::Add("cn", {cn}),
                               Modification::Add("sn", {cn}), Modification::Add("description", {addedText(i)})});
                    break;
                }
                default:
                    batch.Delete(addedDn(Library, added, i));
                    break;
            }
        }
        // The word given only names the kind in a failure message.
        expectAllSucceeded(batch.Run(), n, kind == 0 ? "modify" : kind == 1 ? "add" : "delete");
    }

    // Request `i` of `kind` as plain libldap code: synchronous (msgid null) or sent asynchronously.
    int sendPlain(std::size_t kind, Side side, std::uint64_t generation, std::uint64_t added, std::size_t i,
                  int* msgid) {
        LDAP* ld = m_plain.get();
        // A writable array because mod_type is a char*; the other names below are arrays for the
        // same reason.
        char description[] = "description";
        switch (kind) {
            case 0: {
                std::string text = modifyText(m_token, generation, i);
                berval value{text.size(), text.data()};
                berval* values[] = {&value, nullptr};
                LDAPMod mod{};
                // LDAP_MOD_BVALUES makes libldap read mod_bvalues, the berval arrays, rather than
                // C strings.
                mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
                mod.mod_type = description;
                mod.mod_bvalues = values;
                LDAPMod* mods[] = {&mod, nullptr};
                const char* dn = m_modified[i].c_str();
                return msgid == nullptr ? ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr)
                                        : ldap_modify_ext(ld, dn, mods, nullptr, nullptr, msgid);
            }
            case 1: {
                std::string cn = addedCn(side, added, i);
                std::string text = addedText(i);
                char objectClass[] = "objectClass", person[] = "inetOrgPerson", cnName[] = "cn", snName[] = "sn";
                // sizeof counts the terminating zero, so 13 leaves the value "inetOrgPerson"
                // without it.
                berval classValue{sizeof person - 1, person};
                berval cnValue{cn.size(), cn.data()};
                berval textValue{text.size(), text.data()};
                berval* classes[] = {&classValue, nullptr};
                berval* cns[] = {&cnValue, nullptr};
                berval* texts[] = {&textValue, nullptr};
                LDAPMod mods[4]{};
                char* names[] = {objectClass, cnName, snName, description};
                // cns appears twice: the same value goes to cn and to sn.
                berval** values[] = {classes, cns, cns, texts};
                // Five slots for four mods: the last stays null and ends the list.
                LDAPMod* list[5] = {};
                for (int m = 0; m < 4; ++m) {
                    mods[m].mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
                    mods[m].mod_type = names[m];
                    mods[m].mod_bvalues = values[m];
                    list[m] = &mods[m];
                }
                const std::string dn = addedDn(side, added, i);
                return msgid == nullptr ? ldap_add_ext_s(ld, dn.c_str(), list, nullptr, nullptr)
                                        : ldap_add_ext(ld, dn.c_str(), list, nullptr, nullptr, msgid);
            }
            default: {
                const std::string dn = addedDn(side, added, i);
                return msgid == nullptr ? ldap_delete_ext_s(ld, dn.c_str(), nullptr, nullptr)
                                        : ldap_delete_ext(ld, dn.c_str(), nullptr, nullptr, msgid);
            }
        }
    }

    void runPlain(std::size_t kind, Side side, std::uint64_t generation, std::uint64_t added) {
        const std::size_t n = m_config.modifyCount;
        if (side == Plain) {
            // Each synchronous call returns the server's result code, which check turns into an
            // exception.
            for (std::size_t i = 0; i < n; ++i) check(sendPlain(kind, side, generation, added, i, nullptr), "a change");
            return;
        }
        // Pipelined: the window kept full, each result read as it arrives.
        LDAP* ld = m_plain.get();
        std::size_t sent = 0, answered = 0;
        while (answered < n) {
            // Keeps at most window() requests unanswered. With a window of 8 and n = 100, eight go
            // out first, then each result read lets one more out until all 100 are sent.
            while (sent < n && sent - answered < window()) {
                int msgid = -1;
                check(sendPlain(kind, side, generation, added, sent++, &msgid), "an asynchronous change");
            }
            LDAPMessage* received = nullptr;
            // A null timeout waits until any one result arrives; results are counted, not matched
            // to their message ids.
            const int type = ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, nullptr, &received);
            const Message message(received);
            // Both -1 and 0 mean no result was received, and either ends the run as
            // LDAP_SERVER_DOWN.
            if (type <= 0) check(LDAP_SERVER_DOWN, "ldap_result");
            // Preset so a parse that leaves the code untouched still counts as a failure.
            int code = LDAP_OTHER;
            // freeit is 0 because Message frees the result itself.
            check(ldap_parse_result(ld, message.get(), &code, nullptr, nullptr, nullptr, nullptr, 0),
                  "ldap_parse_result");
            check(code, "an asynchronous change");
            ++answered;
        }
    }

    // The server holds every change of the run: each W3 entry its new text; the run's n entries added, each
    // with its description; none of them left after the delete. The checksum counts what was found, and sums
    // the DNs modified or the numbers of the entries added (in any order: a batch's adds may land in another
    // order than they were sent), so that both sides of a kind report the same one.
    Checksum verify(std::size_t kind, Side by, std::uint64_t generation, std::uint64_t added) {
        const std::size_t n = m_config.modifyCount;
        const char* side = sideName(by);
        Checksum ck;
        std::size_t found = 0;
        if (kind == 0) {
            const Message entries =
                m_plain.search(m_config.peopleBase, LDAP_SCOPE_SUBTREE, m_config.modifyFilter, "description");
            // i follows the entries' position, so the text expected of entry i is the one sent to
            // m_modified[i].
            std::size_t i = 0;
            for (LDAPMessage* e = ldap_first_entry(m_plain.get(), entries.get()); e != nullptr;
                 e = ldap_next_entry(m_plain.get(), e), ++i) {
                berval** values = ldap_get_values_len(m_plain.get(), e, "description");
                // Counts only an entry whose description has exactly one value, equal to this
                // run's text.
                if (values != nullptr && values[0] != nullptr && values[1] == nullptr &&
                    std::string(values[0]->bv_val, values[0]->bv_len) == modifyText(m_token, generation, i)) {
                    ++found;
                    ck.mix(m_modified[i]);
                }
                ldap_value_free_len(values);
            }
        } else {
            // The DN prefix the side used for the generation under check, e.g. "w7-lib-12-".
            const std::string prefix = "w7-" + std::string(sideTag(by)) + "-" + std::to_string(added) + "-";
            const Message entries =
                m_plain.search(m_unit, LDAP_SCOPE_ONELEVEL, "(&(cn=" + prefix + "*)(description=Entry *))", "cn");
            std::size_t there = 0;
            for (LDAPMessage* e = ldap_first_entry(m_plain.get(), entries.get()); e != nullptr;
                 e = ldap_next_entry(m_plain.get(), e)) {
                ++there;
                berval** values = ldap_get_values_len(m_plain.get(), e, "cn");
                if (kind == 1 && values != nullptr && values[0] != nullptr) {
                    // Adds the number after the prefix, "3" for cn "w7-lib-12-3", and only for
                    // adds; a delete's checksum carries only its count.
                    ck.touch(std::string_view(values[0]->bv_val, values[0]->bv_len).substr(prefix.size()));
                }
                ldap_value_free_len(values);
            }
            // For deletes, found is n less what is left: with n = 100 and 5 left it is 95 and the
            // check below throws; min keeps more than n leftovers from wrapping below zero.
            found = kind == 1 ? there : n - std::min(n, there);
        }
        if (found != n) {
            throw std::runtime_error(std::string("W7 ") +
                                     (kind == 0   ? "modify"
                                      : kind == 1 ? "add"
                                                  : "delete") +
                                     " (" + side + "): " + std::to_string(found) + " of " + std::to_string(n) +
                                     " changes found on the server");
        }
        // Set here so the count of changes found enters the comparison between sides.
        ck.entries = found;
        return ck;
    }

    Config m_config;
    W7Options m_options;
    PlainConnection m_plain;
    Client m_client;
    std::string m_unit;
    std::string m_token;
    std::vector<std::string> m_modified;
    std::uint64_t m_generation = 0;
    std::uint64_t m_added[3] = {0, 0, 0};  // by side: the generation of the entries it added last
};

}  // namespace

// The W7 object and both its connections last only for this one call.
W7Result runW7(const Config& config, const W7Options& options) { return W7(config, options).run(); }

}  // namespace VarnelBench
