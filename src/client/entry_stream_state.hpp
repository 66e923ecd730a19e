// What an EntryStream reads from: the search it sent, and each response as it arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <varnel/ldap/entry.hpp>

#include "client/request_cancel.hpp"
#include "connection/connection.hpp"
#include "connection/options.hpp"
#include "connection/search_request.hpp"

namespace Varnel::Ldap {

class EntryStreamState {
public:
    /// Sends the search (the first page of a paged one) now.
    EntryStreamState(std::shared_ptr<Connection> connection, std::shared_ptr<Options> options,
                     std::unique_ptr<SearchRequest> request);
    EntryStreamState(const EntryStreamState&) = delete;
    EntryStreamState& operator=(const EntryStreamState&) = delete;
    ~EntryStreamState() { Abandon(); }

    /// The next entry, read as it arrives; null at the end. Throws what the server sends instead (or a
    /// timeout, or a lost connection); the stream has ended then.
    std::shared_ptr<Entry> next();
    /// Ends the search on the server if it still runs. Never throws.
    void Abandon() noexcept;

    bool begun = false;
    bool partial = false;
    std::vector<std::vector<std::string>> references;
    std::vector<Control> responseControls;  // of the last result message read
    bool canceled = false;
    /// Where another thread cancels the search (EntryStream::GetCanceller).
    std::shared_ptr<CancelTarget> cancelTarget = std::make_shared<CancelTarget>();

private:
    /// The handle the search was sent on; the stream ends (connection lost) when the connection has another.
    LDAP* handle();
    /// Reads the search's result: ends the stream, or asks for the next page.
    void finishPage(LDAP* ld, LDAPMessage* result);
    /// Sends the search's request (the next page's) and lets a canceller reach it.
    void sendRequest(LDAP* ld);
    /// The search no longer runs: the canceller is let go, and the answer to a cancel it sent is read and
    /// dropped (within the operation timeout), so that it does not wait on the connection.
    void stopCancels(LDAP* ld) noexcept;

    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<Options> m_options;
    std::unique_ptr<SearchRequest> m_request;
    std::uint64_t m_generation = 0;  // the connection's generation the search was sent in
    int m_msgid = -1;
    OutstandingRequest m_running{*m_connection};  // a request is out and its result has not come
    bool m_ended = false;
    std::string m_cookie;  // a paged search's position: the next page follows it
    PagedProgress m_progress;
    std::size_t m_received = 0;  // entries and references of the page being read
};

}  // namespace Varnel::Ldap
