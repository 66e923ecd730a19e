// A small LDAP server on loopback that answers what a test scripts, for the faults a real server does not
// make on request: a cookie that never ends a paged search, a notice of disconnection in place of an answer,
// a response cut off mid-message, an entry whose encoding lies about its length, attributes with options.
//
// It speaks plain LDAP (no TLS) on 127.0.0.1 at a free port. Each connection has a thread of its own that
// reads whole LDAP messages and hands each to the script with a Session to answer on; the script may answer
// any number of times, not at all (a silent server), or close the connection. Every request is kept for the
// test to look at. The destructor closes every connection and joins the threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.hpp"

namespace Varnel::Ldap::TestSupport {

/// The protocol operation of a request, by its BER tag (RFC 4511).
enum class Op : unsigned {
    Bind = 0x60,
    Unbind = 0x42,
    Search = 0x63,
    Modify = 0x66,
    Add = 0x68,
    Delete = 0x4a,
    ModifyDn = 0x6c,
    Compare = 0x6e,
    Abandon = 0x50,
    Extended = 0x77,
};

/// One control of a request: its OID and value.
struct ScriptedControl {
    std::string oid;
    bool critical = false;
    std::optional<std::string> value;
};

/// One change of a modify request: the operation (0 add, 1 delete, 2 replace, 3 increment), the attribute
/// and its values.
struct ScriptedChange {
    int operation = 0;
    std::string type;
    std::vector<std::string> values;
};

/// A request as the server read it, with the parts tests ask about.
struct ScriptedRequest {
    int messageId = 0;
    unsigned tag = 0;  // Op
    /// The bind name, search base, or DN of a change or compare; an extended request's name (its OID).
    std::string name;
    /// A simple bind's password, or a SASL bind's mechanism.
    std::string credentials;
    bool sasl = false;
    std::vector<ScriptedControl> controls;
    /// A modify request's changes, in the order sent.
    std::vector<ScriptedChange> changes;
    /// A search request's attribute list.
    std::vector<std::string> attributes;
    std::string raw;  // the whole message

    bool is(Op op) const noexcept { return tag == static_cast<unsigned>(op); }
    /// The value of the control `oid`, if the request carries it.
    const ScriptedControl* control(const std::string& oid) const;
};

class ScriptedServer;

/// The server side of one connection, handed to the script.
class Session {
public:
    /// Writes `bytes` as they are (one or more messages, or a part of one).
    void send(const std::string& bytes);
    /// Closes the connection (both directions).
    void close();
    /// The number of this connection, from 0 in the order accepted.
    int number() const noexcept { return m_number; }

private:
    friend class ScriptedServer;
    Session(int fd, int number) : m_fd(fd), m_number(number) {}
    int m_fd;
    int m_number;
};

class ScriptedServer {
public:
    using Script = std::function<void(Session&, const ScriptedRequest&)>;

    /// Listens now; `script` answers every request but unbinds and abandons (which have no answer).
    explicit ScriptedServer(Script script);
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    ~ScriptedServer();

    int port() const noexcept { return m_listener.port(); }
    std::string uri() const { return m_listener.uri(); }
    /// Every request read so far, unbinds and abandons included, in the order read.
    std::vector<ScriptedRequest> requests() const;
    /// The connections accepted so far.
    int connections() const;

private:
    void accept() noexcept;
    void serve(int fd, int number) noexcept;

    Script m_script;
    LoopbackListener m_listener;
    int m_wake[2] = {-1, -1};  // written to stop the threads
    mutable std::mutex m_mutex;
    std::vector<ScriptedRequest> m_requests;
    std::vector<int> m_sockets;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// ---- answers: whole LDAP messages, encoded in BER --------------------------------------------------------

namespace ber {

std::string tlv(unsigned tag, const std::string& content);
std::string integer(long long value, unsigned tag = 0x02);
std::string octets(const std::string& value, unsigned tag = 0x04);
std::string sequence(const std::vector<std::string>& items, unsigned tag = 0x30);

/// One element read from BER: its tag and content.
struct Element {
    unsigned tag = 0;
    std::string_view content;
};
/// Reads the element at `pos` of `in` and moves `pos` past it; false when the bytes do not hold a whole one.
bool next(std::string_view in, std::size_t& pos, Element& out);

}  // namespace ber

/// A control of a response: its OID, and its value when it has one.
std::string control(const std::string& oid, const std::optional<std::string>& value = std::nullopt,
                    bool critical = false);
/// The simple paged results control's value (RFC 2696).
std::string pagedResultsValue(int size, const std::string& cookie);

/// An LDAPMessage: message id, protocol operation, and controls (already encoded with control()).
std::string message(int messageId, const std::string& protocolOp, const std::vector<std::string>& controls = {});
/// An LDAPResult of operation `tag` (0x61 bind, 0x65 search done, 0x67 modify, 0x69 add, 0x6b delete, 0x6d
/// modify DN, 0x6f compare): result code, matched DN, diagnostic message, and the extra fields it carries.
std::string result(unsigned tag, int code, const std::string& matched = "", const std::string& diagnostic = "",
                   const std::string& extra = "");
std::string bindResponse(int messageId, int code = 0);
std::string searchDone(int messageId, int code = 0, const std::vector<std::string>& controls = {});
std::string modifyResponse(int messageId, int code = 0, const std::string& diagnostic = "");
/// A search result entry with its attributes and values (an attribute's name may carry options).
std::string searchEntry(int messageId, const std::string& dn,
                        const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes);
std::string searchReference(int messageId, const std::vector<std::string>& urls);
/// An extended response: result code, and the response name and value when given.
std::string extendedResponse(int messageId, int code, const std::optional<std::string>& name,
                             const std::optional<std::string>& value, const std::string& diagnostic = "");
/// The unsolicited notice of disconnection (message id 0, RFC 4511 4.4.1).
std::string noticeOfDisconnection(int code = 52, const std::string& diagnostic = "server going down");

/// Answers a bind with success, a search of the root DSE with an empty entry and success, and everything else
/// with unwillingToPerform (53): the base of most scripts, which answer the rest first.
void answerPlainly(Session& session, const ScriptedRequest& request);

}  // namespace Varnel::Ldap::TestSupport
