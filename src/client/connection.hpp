// The one libldap connection handle of a Client, shared by the client and every object of its searches.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <varnel/ldap/connection_options.hpp>
#include <varnel/ldap/enums.hpp>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

/// Connected exactly when a handle is stored, bound or not. The last holder to let go unbinds a handle that
/// is still stored. Every option the library sets is set on the handle it makes, never process-wide. Not
/// thread-safe.
class ObservingLdapApi;

class Connection {
public:
    explicit Connection(std::shared_ptr<LdapApi> api = defaultLdapApi());
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    virtual ~Connection();

    /// The classic form: creates the handle (ldap_init or ldap_sslinit), applies the safe defaults, connects
    /// and binds. A handle stored before is unbound first; after a failure past the handle's creation the new
    /// handle stays stored (connected, unbound).
    void Connect(const std::optional<std::string>& serverName, std::int32_t port,
                 const std::optional<std::string>& userName, const std::optional<std::string>& password,
                 bool useSSL, ProtocolVersion protocolVersion);
    /// Tries each server of `options` in order until one connects and binds. A handle stored before is
    /// unbound first; after a failure nothing is stored.
    void Connect(const ConnectionOptions& options, ProtocolVersion protocolVersion);
    /// InvalidStateException ("Not connected to an LDAP server.") when there is no handle.
    void CheckConnection() const;
    /// The handle, or null.
    LDAP* GetLDAP() const noexcept { return m_pLDAP; }
    /// The handle for a server call; InvalidStateException when there is none, so libldap never gets null.
    /// A connection found lost is made again first when the options ask for it, and is otherwise reported
    /// (LDAP_SERVER_DOWN) instead of letting libldap open a new, unbound one by itself.
    LDAP* GetCheckedLDAP();
    /// The protocol version the handle reports; InvalidStateException without a handle.
    ProtocolVersion GetConnectedVersion() const;
    /// CheckConnection, then Dispose.
    void Close();
    /// Unbinds the handle if there is one and forgets how it was made (credentials wiped). Never throws.
    virtual void Dispose() noexcept;

    LdapApi& api() const noexcept { return *m_api; }
    /// Reports every request made through api() from now on to `observer` (Client::set_RequestObserver),
    /// by wrapping the api; an empty function unwraps it.
    void SetRequestObserver(RequestObserver observer, bool includeValues);

    /// True while a request sent on the handle waits for a reader that takes its responses by its message id
    /// (an entry stream's search, see OutstandingRequest): a batch must then not take the next response of
    /// any request, which could be one of them.
    bool hasOutstandingRequests() const noexcept { return m_outstanding > 0; }

    /// How to reach one server.
    struct Target {
        std::string uri;          // for ldap_initialize; empty for the classic forms
        std::optional<std::string> host;  // classic forms: ldap_init / ldap_sslinit
        int port = 0;
        bool ldaps = false;       // TLS from the first byte
        bool startTls = false;    // StartTLS before the bind
    };

private:
    struct Plan;
    /// Makes the handle for `target`, sets every option on it, opens the connection (with StartTLS where
    /// asked) and binds; the handle is stored in m_pLDAP as soon as it exists.
    void connectTo(const Plan& plan, const Target& target);
    void applyOptions(const Plan& plan, const Target& target);
    void openConnection(const Plan& plan, const Target& target);
    void bind(const Plan& plan);
    /// Tries the plan's servers in order; keeps the first that connects and binds.
    void connectAny(const Plan& plan);
    bool lost() const noexcept;
    /// Unbinds the stored handle; the plan stays.
    void dropHandle() noexcept;

    /// What libldap's rebind function needs to bind a connection opened to follow a referral: the handle's
    /// plan (credentials, connect timeout) and whether the stored handle's connection is TLS.
    struct Rebind {
        LdapApi* api = nullptr;
        const Plan* plan = nullptr;
        bool tls = false;       // the connection the referral came from is TLS
        bool startTls = false;  // ... upgraded with StartTLS
    };
    static int rebindProc(LDAP* ld, const char* url, ber_tag_t request, ber_int_t msgid, void* params) noexcept;

    std::shared_ptr<LdapApi> m_api;
    Rebind m_rebind;               // the rebind function's params: lives as long as the connection
    // Made on the first observer and kept: a reference to api() taken before the observer changes (a search
    // result releasing its chain, a call in progress when the observer removes itself) stays valid.
    std::shared_ptr<ObservingLdapApi> m_observing;
    LDAP* m_pLDAP = nullptr;
    std::unique_ptr<Plan> m_plan;  // how the stored handle was made: kept to make it again
    bool m_opened = false;         // the stored handle's connection was open once
    std::size_t m_outstanding = 0;  // OutstandingRequest flags set
    friend class OutstandingRequest;
};

/// A flag that says whether a request of its owner is outstanding on `connection` (sent, its result not yet
/// read), and counts it there while set (Connection::hasOutstandingRequests). Cleared when destroyed.
class OutstandingRequest {
public:
    explicit OutstandingRequest(Connection& connection) noexcept : m_connection(&connection) {}
    OutstandingRequest(const OutstandingRequest&) = delete;
    OutstandingRequest& operator=(const OutstandingRequest&) = delete;
    ~OutstandingRequest() { *this = false; }
    OutstandingRequest& operator=(bool outstanding) noexcept {
        if (outstanding != m_outstanding) {
            m_outstanding = outstanding;
            if (outstanding) {
                ++m_connection->m_outstanding;
            } else {
                --m_connection->m_outstanding;
            }
        }
        return *this;
    }
    explicit operator bool() const noexcept { return m_outstanding; }

private:
    Connection* m_connection;
    bool m_outstanding = false;
};

/// The targets of ConnectionOptions::servers under `mode`: URIs as given (bare host names get the scheme the
/// mode asks for), ArgumentException for a server that is empty, holds a NUL, has an unknown scheme or
/// contradicts the mode.
std::vector<Connection::Target> targetsOf(const std::vector<std::string>& servers, TlsMode mode);

}  // namespace Varnel::Ldap
