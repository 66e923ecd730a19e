// Providers and consumers of one suffix: their replication lines, their start in order, and the wait until
// every server holds what the providers hold, judged by the contextCSN of the suffix.
#include <varnel/ldap/testing/slapd_cluster.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/config.hpp"
#include "testing/process.hpp"
#include "testing/tools.hpp"

namespace Varnel::Ldap::Testing {

namespace fs = std::filesystem;

using namespace detail;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// A server's contextCSN values by server ID (the third '#' field): with two providers the suffix carries one
// CSN per provider that has written, and only CSNs of the same server ID compare.
using Csns = std::map<std::string, std::string>;

std::string quoted(const std::string& value) { return "\"" + value + "\""; }

std::string serverId(const std::string& csn) {
    const auto first = csn.find('#');
    const auto second = first == std::string::npos ? first : csn.find('#', first + 1);
    const auto third = second == std::string::npos ? second : csn.find('#', second + 1);
    return third == std::string::npos ? csn : csn.substr(second + 1, third - second - 1);
}

std::string describe(const Csns& csns) {
    if (csns.empty()) return "none";
    std::string out;
    for (const auto& [id, csn] : csns) out += (out.empty() ? "" : " ") + csn;
    return out;
}

// A consumer of `providerUri` from the first refresh on: it retries every second for as long as it runs, so
// that a provider started later, restarted or resumed is found again.
std::string syncreplLine(int rid, const std::string& providerUri, const SlapdOptions& server) {
    std::string rid3 = std::to_string(rid);
    rid3.insert(0, 3 - rid3.size(), '0');
    return "syncrepl rid=" + rid3 + " provider=" + providerUri +
           " type=refreshAndPersist retry=\"1 +\" searchbase=" + quoted(server.suffix) +
           " bindmethod=simple binddn=" + quoted(server.rootDn) + " credentials=" + quoted(server.rootPassword);
}

template <typename Servers>
auto& at(Servers& servers, int i, const char* what) {
    if (i < 0 || static_cast<std::size_t>(i) >= servers.size()) throw std::out_of_range(what);
    return servers[static_cast<std::size_t>(i)];
}

}  // namespace

struct SlapdCluster::State {
    SlapdClusterOptions options;
    std::string ldapsearch;
    // Declared before the consumers, so that the consumers go first and do not retry against providers that
    // are already gone.
    std::vector<Slapd> providers;
    std::vector<Slapd> consumers;

    [[nodiscard]] Csns contextCsns(const Slapd& server) const;
    [[nodiscard]] std::string name(const Slapd& server) const;
};

Csns SlapdCluster::State::contextCsns(const Slapd& server) const {
    const Run run =
        runToEnd({ldapsearch, "-x", "-LLL", "-o", "ldif-wrap=no", "-H", server.get_Uri(), "-D", server.get_RootDn(),
                  "-w", server.get_RootPassword(), "-b", server.get_Suffix(), "-s", "base", "contextCSN"},
                 {}, ErrorStream::Joined, environmentWithoutLdapConfig());
    constexpr int kNoSuchObject = 32;  // a consumer that has not received the suffix entry yet
    if (run.exitCode() == kNoSuchObject) return {};
    if (!run.succeeded()) {
        throw SlapdException("SlapdCluster: cannot read the contextCSN of " + name(server) + ":\n" + run.out);
    }
    Csns csns;
    std::istringstream lines(run.out);
    const std::string attribute = "contextCSN: ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(attribute, 0) != 0) continue;
        const std::string csn = line.substr(attribute.size());
        csns[serverId(csn)] = csn;
    }
    return csns;
}

std::string SlapdCluster::State::name(const Slapd& server) const {
    for (std::size_t i = 0; i < providers.size(); ++i) {
        if (&providers[i] == &server) return "provider " + std::to_string(i) + " (" + server.get_Uri() + ")";
    }
    for (std::size_t i = 0; i < consumers.size(); ++i) {
        if (&consumers[i] == &server) return "consumer " + std::to_string(i) + " (" + server.get_Uri() + ")";
    }
    return server.get_Uri();
}

SlapdCluster::SlapdCluster(SlapdClusterOptions options) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.options = std::move(options);
    SlapdOptions& server = s.options.server;
    if (s.options.providers < 1 || s.options.providers > 2) {
        throw SlapdException("SlapdClusterOptions: providers must be 1 or 2, not " +
                             std::to_string(s.options.providers));
    }
    if (s.options.consumers < 0) throw SlapdException("SlapdClusterOptions: negative consumers");
    if (!server.directory.empty()) {
        throw SlapdException("SlapdClusterOptions: server.directory must be empty; each server makes its own");
    }
    if (server.suffix.empty()) throw SlapdException("SlapdClusterOptions: empty suffix");
    server.rootDn = rootDnOrDefault(server.rootDn, server.suffix);
    // Every missing program named at once, before any server starts.
    (void)findPrograms(server.tls, server.programDirectories);
    s.ldapsearch = findProgram("ldapsearch", server.programDirectories);
    if (s.ldapsearch.empty()) {
        throw SlapdException(
            "Varnel::Ldap::Testing::SlapdCluster cannot start: ldapsearch not found. Install the Debian package "
            "ldap-utils (apt-get install ldap-utils)");
    }

    // Each provider names the other in its configuration before either runs, and ports are chosen only at
    // start: the providers reach each other over the local socket of a directory made beforehand.
    const bool multiprovider = s.options.providers == 2;
    std::vector<std::string> directories;
    try {
        for (int i = 0; i < s.options.providers; ++i) {
            directories.push_back(multiprovider ? Slapd::MakeDirectory() : "");
        }
        for (int i = 0; i < s.options.providers; ++i) {
            SlapdOptions provider = server;
            provider.directory = directories[static_cast<std::size_t>(i)];
            provider.globalConfigLines.emplace_back("moduleload syncprov");
            std::vector<std::string> lines{"index entryCSN,entryUUID eq"};
            if (multiprovider) {
                provider.globalConfigLines.push_back("serverID " + std::to_string(i + 1));
                const int other = 1 - i;
                const std::string socket = directories[static_cast<std::size_t>(other)] + "/ldapi";
                lines.push_back(syncreplLine(other + 1, "ldapi://" + percentEscaped(socket), server));
                lines.emplace_back("multiprovider on");
            }
            lines.emplace_back("overlay syncprov");
            // Besides at shutdown, the contextCSN is stored every 100 writes or 10 minutes; a search reads slapd's
            // own, newer value in between.
            lines.emplace_back("syncprov-checkpoint 100 10");
            lines.insert(lines.end(), server.configLines.begin(), server.configLines.end());
            provider.configLines = std::move(lines);
            if (i > 0) {
                // The second provider takes the data from the first: loaded into both, the same entries would
                // carry different entryUUIDs.
                provider.ldif.clear();
                provider.ldifFiles.clear();
            }
            s.providers.emplace_back(std::move(provider));
        }
    } catch (...) {
        // A directory made for a provider that never started has no owner to remove it.
        for (std::size_t i = s.providers.size(); i < directories.size(); ++i) {
            std::error_code ignored;
            if (!directories[i].empty()) fs::remove_all(directories[i], ignored);
        }
        throw;
    }

    for (int i = 0; i < s.options.consumers; ++i) {
        const Slapd& provider = s.providers[static_cast<std::size_t>(i % s.options.providers)];
        SlapdOptions consumer = server;
        consumer.ldif.clear();
        consumer.ldifFiles.clear();
        std::vector<std::string> lines{"index entryCSN,entryUUID eq",
                                       syncreplLine(i % s.options.providers + 1, provider.get_Uri(), server),
                                       "updateref " + provider.get_Uri()};
        lines.insert(lines.end(), server.configLines.begin(), server.configLines.end());
        consumer.configLines = std::move(lines);
        s.consumers.emplace_back(std::move(consumer));
    }
    WaitForReplication(s.options.replicationTimeout);
}

SlapdCluster::SlapdCluster(SlapdCluster&&) noexcept = default;
SlapdCluster& SlapdCluster::operator=(SlapdCluster&&) noexcept = default;
SlapdCluster::~SlapdCluster() = default;

int SlapdCluster::get_ProviderCount() const noexcept { return static_cast<int>(m_state->providers.size()); }
int SlapdCluster::get_ConsumerCount() const noexcept { return static_cast<int>(m_state->consumers.size()); }

Slapd& SlapdCluster::get_Provider(int i) { return at(m_state->providers, i, "SlapdCluster::get_Provider"); }
const Slapd& SlapdCluster::get_Provider(int i) const { return at(m_state->providers, i, "SlapdCluster::get_Provider"); }
Slapd& SlapdCluster::get_Consumer(int i) { return at(m_state->consumers, i, "SlapdCluster::get_Consumer"); }
const Slapd& SlapdCluster::get_Consumer(int i) const { return at(m_state->consumers, i, "SlapdCluster::get_Consumer"); }

std::vector<std::string> SlapdCluster::get_ProviderUris() const {
    std::vector<std::string> uris;
    for (const Slapd& p : m_state->providers) uris.push_back(p.get_Uri());
    return uris;
}

std::vector<std::string> SlapdCluster::get_ConsumerUris() const {
    std::vector<std::string> uris;
    for (const Slapd& c : m_state->consumers) uris.push_back(c.get_Uri());
    return uris;
}

const SlapdClusterOptions& SlapdCluster::get_Options() const noexcept { return m_state->options; }

void SlapdCluster::WaitForReplication(std::chrono::milliseconds timeout) const {
    const State& s = *m_state;
    auto answers = [](const Slapd& server) { return server.get_IsRunning() && !server.get_IsFrozen(); };
    std::vector<const Slapd*> servers;  // the providers first
    for (const Slapd& p : s.providers) {
        if (answers(p)) servers.push_back(&p);
    }
    const std::size_t providers = servers.size();
    for (const Slapd& c : s.consumers) {
        if (answers(c)) servers.push_back(&c);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The newest CSN of each server ID among the providers, and which provider holds it.
        std::map<std::string, std::pair<std::string, const Slapd*>> newest;
        std::vector<Csns> held;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            held.push_back(s.contextCsns(*servers[i]));
            if (i >= providers) continue;
            for (const auto& [id, csn] : held.back()) {
                auto& entry = newest[id];
                if (csn > entry.first) entry = {csn, servers[i]};
            }
        }
        // CSNs are fixed-width UTC times with counters: within one server ID, text order is time order.
        std::string lag;
        for (std::size_t i = 0; i < servers.size() && lag.empty(); ++i) {
            for (const auto& [id, target] : newest) {
                const auto it = held[i].find(id);
                if (it != held[i].end() && it->second >= target.first) continue;
                lag = s.name(*servers[i]) + " has contextCSN " + describe(held[i]) + ", " + s.name(*target.second) +
                      " has " + target.first;
                break;
            }
        }
        if (lag.empty()) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            throw SlapdException("SlapdCluster: replication did not finish within " + std::to_string(timeout.count()) +
                                 " ms: " + lag);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace Varnel::Ldap::Testing
