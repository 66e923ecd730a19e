#include "client/batch_order.hpp"

#include <varnel/ldap/dn.hpp>
#include <varnel/ldap/exceptions.hpp>

namespace Varnel::Ldap {

namespace {

// A DN is known by the hashes of its suffixes, from the RDN below the root to the whole DN: DN a is b or above
// it exactly when a's whole hash is among b's suffix hashes (a collision can only hold a request back).
std::size_t combine(std::size_t seed, std::size_t value) noexcept {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::vector<std::size_t> suffixHashes(const DistinguishedName& dn) {
    const auto& rdns = dn.get_Rdns();
    std::vector<std::size_t> hashes;
    hashes.reserve(rdns.size());
    std::size_t hash = 0;
    for (auto rdn = rdns.rbegin(); rdn != rdns.rend(); ++rdn) {
        hash = combine(hash, DistinguishedName(std::vector<Rdn>{*rdn}).Hash());
        hashes.push_back(hash);
    }
    return hashes;
}

Reach reachOfText(const std::string& dnText, const std::string* newRdn, const std::optional<std::string>& newParent) {
    Reach reach;
    try {
        const DistinguishedName dn(dnText);
        if (dn.IsEmpty()) {
            reach.alone = true;
            return reach;
        }
        reach.dns.push_back(suffixHashes(dn));
        if (newRdn != nullptr) {
            const DistinguishedName parent = newParent ? DistinguishedName(*newParent) : dn.Parent();
            reach.dns.push_back(suffixHashes(parent.Child(Rdn::Parse(*newRdn))));
        }
    } catch (const ArgumentException&) {
        reach.alone = true;  // the server will judge the text; nothing is assumed about where it reaches
    }
    return reach;
}

}  // namespace

Reach reachOf(const std::string& dn) { return reachOfText(dn, nullptr, std::nullopt); }

Reach renameReachOf(const std::string& dn, const std::string& newRdn, const std::optional<std::string>& newParent) {
    return reachOfText(dn, &newRdn, newParent);
}

}  // namespace Varnel::Ldap
