// Reads on replicas, writes on providers, and the contextCSN that tells whether a replica holds a write.
#include <varnel/ldap/replicated_pool.hpp>

#include <algorithm>
#include <map>
#include <thread>

#include "foundation/errors.hpp"

namespace Varnel::Ldap {

namespace {

using Clock = std::chrono::steady_clock;

// A CSN: "YYYYmmddHHMMSS.uuuuuuZ#count#sid#mod". The server id is the third part.
std::string serverIdOf(const std::string& csn) {
    const auto first = csn.find('#');
    const auto second = first == std::string::npos ? first : csn.find('#', first + 1);
    const auto third = second == std::string::npos ? second : csn.find('#', second + 1);
    if (third == std::string::npos) return {};
    return csn.substr(second + 1, third - second - 1);
}

std::vector<std::string> contextCsns(Client& client, const std::string& namingContext) {
    SearchOptions options;
    options.scope = Scope::Base;
    options.attributes = {"contextCSN"};
    const auto found = client.Search(namingContext, "(objectClass=*)", options);
    std::vector<std::string> csns;
    if (found->get_Count() != 1) return csns;
    const auto attribute = found->get_Item(0)->get_Attributes()->get_Item("contextCSN");
    if (!attribute) return csns;
    for (const auto& value : attribute->get_Values()) csns.push_back(value->get_StringValue());
    return csns;
}

}  // namespace

bool CoversWriteMark(const std::vector<std::string>& held, const WriteMark& mark) {
    std::map<std::string, std::string> newest;  // per server id, the newest CSN held
    for (const std::string& csn : held) {
        std::string& best = newest[serverIdOf(csn)];
        best = std::max(best, csn);
    }
    return std::all_of(mark.csns.begin(), mark.csns.end(), [&](const std::string& csn) {
        const auto it = newest.find(serverIdOf(csn));
        return it != newest.end() && it->second >= csn;
    });
}

ReplicatedPool::ReplicatedPool(ReplicatedPoolOptions options)
    : m_options(std::move(options)), m_providers(m_options.providers), m_replicas(m_options.replicas) {
    if (m_options.namingContext.empty()) throw ArgumentException("A replicated pool needs its naming context.");
}

WriteMark ReplicatedPool::markOf(Client& client) { return WriteMark{contextCsns(client, m_options.namingContext)}; }

bool ReplicatedPool::caughtUp(Client& client, const WriteMark& mark) {
    if (mark.csns.empty()) return true;
    const Clock::time_point deadline = Clock::now() + m_options.catchUpWait;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        if (CoversWriteMark(contextCsns(client, m_options.namingContext), mark)) return true;
        if (Clock::now() + pause > deadline) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

bool ReplicatedPool::lostConnection(const LdapNetworkLibraryException& e) noexcept {
    const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_UNAVAILABLE;
}

}  // namespace Varnel::Ldap
