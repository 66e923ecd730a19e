// Which requests of a batch may be in flight together. A server may process the requests it has in hand in
// any order, so a request whose entry is the same as, above or below that of one in flight (for a rename, its
// old DN or its new one) waits until that one is answered.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace Varnel::Ldap {

/// Where in the tree a request reaches: its DN, and a rename's new DN, each as the hashes of its suffixes
/// from the RDN below the root to the whole DN. `alone`: a DN that cannot be read as one (or the root's): the
/// request goes with nothing else in flight.
struct Reach {
    std::vector<std::vector<std::size_t>> dns;
    bool alone = false;
};

/// The reach of an add, modify or delete of `dn`.
Reach reachOf(const std::string& dn);
/// The reach of a rename of `dn` to `newRdn` under `newParent` (its own parent when absent).
Reach renameReachOf(const std::string& dn, const std::string& newRdn, const std::optional<std::string>& newParent);

// The DNs of the requests in flight.
class Reaches {
public:
    bool conflicts(const Reach& reach, bool anyInFlight) const {
        if (!anyInFlight) return false;
        if (reach.alone || m_alone > 0) return true;
        for (const auto& suffixes : reach.dns) {
            for (const std::size_t hash : suffixes) {
                if (m_whole.count(hash) != 0) return true;  // one in flight is this DN or above it
            }
            if (m_suffixes.count(suffixes.back()) != 0) return true;  // this DN is one in flight or above it
        }
        return false;
    }
    void insert(const Reach& reach) {
        if (reach.alone) ++m_alone;
        for (const auto& suffixes : reach.dns) {
            m_whole.insert(suffixes.back());
            m_suffixes.insert(suffixes.begin(), suffixes.end());
        }
    }
    void erase(const Reach& reach) noexcept {
        if (reach.alone) --m_alone;
        for (const auto& suffixes : reach.dns) {
            eraseOne(m_whole, suffixes.back());
            for (const std::size_t hash : suffixes) eraseOne(m_suffixes, hash);
        }
    }

private:
    static void eraseOne(std::unordered_multiset<std::size_t>& set, std::size_t hash) noexcept {
        const auto found = set.find(hash);
        if (found != set.end()) set.erase(found);
    }

    std::unordered_multiset<std::size_t> m_whole;
    std::unordered_multiset<std::size_t> m_suffixes;
    std::size_t m_alone = 0;
};

}  // namespace Varnel::Ldap
