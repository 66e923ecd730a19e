// An LDAP proxy that answers as Active Directory does for attributes with many values: in ranges.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"

namespace Varnel::Ldap::TestSupport {

/// Passes every message between its clients and a server (plain LDAP), except that an attribute with more than
/// `maxValues` values in a search result entry is sent as "name;range=0-(maxValues-1)" with the first
/// `maxValues` values, and a search asking for "name;range=LOW-*" (or "LOW-HIGH") is asked of the server for
/// "name" and answered with that range only: "name;range=LOW-END", or "name;range=LOW-*" for the last one.
/// Servers that return all values at once (slapd, Samba) then look like Active Directory with its
/// MaxValRange. Closed with the object.
class RangeProxy {
public:
    RangeProxy(std::string serverHost, int serverPort, std::size_t maxValues);
    RangeProxy(const RangeProxy&) = delete;
    RangeProxy& operator=(const RangeProxy&) = delete;
    ~RangeProxy();

    /// ldap://127.0.0.1:<port>
    [[nodiscard]] std::string uri() const { return m_listener.uri(); }
    /// The searches that asked for a range of an attribute, so far.
    [[nodiscard]] int rangeSearches() const noexcept { return m_rangeSearches.load(); }
    /// Entries the proxy cut into ranges, so far.
    [[nodiscard]] int rangedEntries() const noexcept { return m_rangedEntries.load(); }

private:
    struct Pair;
    void accept() noexcept;
    void toServer(Pair& pair) noexcept;
    void toClient(Pair& pair) noexcept;

    std::string m_serverHost;
    int m_serverPort;
    std::size_t m_maxValues;
    LoopbackListener m_listener;
    int m_wake[2] = {-1, -1};
    std::atomic<int> m_rangeSearches{0};
    std::atomic<int> m_rangedEntries{0};
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Pair>> m_pairs;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

}  // namespace Varnel::Ldap::TestSupport
