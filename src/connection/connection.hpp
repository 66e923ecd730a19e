// The one libldap connection handle of a Client, shared by the client and every object of its searches.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <varnel/ldap/connection_options.hpp>
#include <varnel/ldap/enums.hpp>
#include <varnel/ldap/exceptions.hpp>

#include "connection/server_targets.hpp"
#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

/// Connected exactly when a handle is stored, bound or not. The last holder to let go unbinds a handle that
/// is still stored. Every option the library sets is set on the handle it makes, never process-wide. Not
/// thread-safe.
class ObservingLdapApi;
class ControlAttachingLdapApi;
struct ControlSlot;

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
                 const std::optional<std::string>& userName, const std::optional<std::string>& password, bool useSSL,
                 ProtocolVersion protocolVersion);
    /// Tries each server of `options` in order until one connects and binds. A handle stored before is
    /// unbound first; after a failure nothing is stored.
    void Connect(const ConnectionOptions& options, ProtocolVersion protocolVersion);
    /// InvalidStateException ("Not connected to an LDAP server.") when there is no handle.
    void CheckConnection() const;
    /// The handle, or null.
    [[nodiscard]] LDAP* GetLDAP() const noexcept { return m_pLDAP; }
    /// Changes whenever the stored handle is released or replaced. A request belongs to the generation it was
    /// sent in: its answers can only come on that handle, and a new handle may well get the old one's address
    /// (and its message ids start again), so readers compare generations, never addresses.
    [[nodiscard]] std::uint64_t generation() const noexcept { return m_generation; }
    /// The handle for a server call; InvalidStateException when there is none, so libldap never gets null.
    /// A connection found lost is made again first when the options ask for it, and is otherwise reported
    /// (LDAP_SERVER_DOWN) instead of letting libldap open a new, unbound one by itself.
    LDAP* GetCheckedLDAP();
    /// Makes the connection again now, as it was made (the same servers, options and bind), whether or not its
    /// options ask for reconnecting: for work that resumes itself after a loss. The handle it replaces goes
    /// first, so when no server can be reached it throws as Connect does, and a later call tries again.
    /// InvalidStateException when the connection was never made or was disposed of.
    void Reconnect();
    /// The protocol version the handle reports; InvalidStateException without a handle.
    [[nodiscard]] ProtocolVersion GetConnectedVersion() const;
    /// CheckConnection, then Dispose.
    void Close();
    /// True while the request observer runs. The request it reports is still in progress with the handle, so
    /// the handle may then be neither released nor replaced: Connect, Close and Dispose from the observer are
    /// refused (refuseInsideObserver), and a lost connection is made again only after the observer returned.
    [[nodiscard]] bool insideObserver() const noexcept;
    /// InvalidOperationException naming `operation` when insideObserver().
    void refuseInsideObserver(const char* operation) const;
    /// With referral chasing on: whether libldap could follow a continuation reference to one of `urls`, that
    /// is, holds a bound connection to its server (the one connected to, or one a referral was followed to).
    [[nodiscard]] bool followed(const std::vector<std::string>& urls) const;
    /// Whether the connection follows referrals (ConnectionOptions::chaseReferrals).
    [[nodiscard]] bool chasesReferrals() const noexcept;
    /// Unbinds the handle if there is one and forgets how it was made (credentials wiped). Never throws.
    virtual void Dispose() noexcept;

    [[nodiscard]] LdapApi& api() const noexcept { return *m_api; }
    /// The next request on this connection takes the controls of `slot` (see control_attaching_api.hpp); a
    /// slot attached before and not yet taken is dropped.
    void AttachControls(std::shared_ptr<ControlSlot> slot) noexcept;
    /// Drops `slot` if no request has taken it.
    void DetachControls(const ControlSlot* slot) noexcept;
    /// Drops whatever controls wait for the next request.
    void ClearAttachedControls() noexcept;
    /// Connected, not found lost, and no request of a reader still outstanding (an open stream): fit to be
    /// used by someone who knows nothing of its past.
    [[nodiscard]] bool Usable() const noexcept { return m_pLDAP != nullptr && !lost() && m_outstanding == 0; }
    /// The response controls of the last bind made with ConnectionOptions::bindControls.
    [[nodiscard]] const std::vector<Control>& bindResponseControls() const noexcept { return m_bindResponse; }
    /// What a password check's bind answered: its code and what its result held (response controls included).
    struct BindOutcome {
        int resultCode;
        ResultDetails details;
    };
    /// Checks `password` of `dn` with a simple bind on the open connection, sent with `controls`, then binds
    /// again as the connection was bound. A failure of the check is returned, not thrown; a failure of the bind
    /// back throws and closes the connection.
    BindOutcome Authenticate(const std::string& dn, const std::string& password, std::vector<Control> controls);
    /// Reports every request made through api() from now on to `observer` (Client::set_RequestObserver),
    /// by wrapping the api; an empty function unwraps it.
    void SetRequestObserver(RequestObserver observer, bool includeValues);

    /// True while a request sent on the handle waits for a reader that takes its responses by its message id
    /// (an entry stream's search, see OutstandingRequest): a batch must then not take the next response of
    /// any request, which could be one of them.
    [[nodiscard]] bool hasOutstandingRequests() const noexcept { return m_outstanding > 0; }

    /// How to reach one server.
    using Target = ServerTarget;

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
    /// A server that could not be used, and why.
    struct Attempt {
        const Target* target;
        std::exception_ptr failure;
    };
    static std::string describe(const Target& target);
    [[noreturn]] static void rethrowNamingServers(const Plan& plan, const std::vector<Attempt>& attempts);
    [[nodiscard]] bool lost() const noexcept;
    /// Unbinds the stored handle; the plan stays.
    void dropHandle() noexcept;

    /// What libldap's rebind function needs to bind a connection opened to follow a referral: the handle's
    /// plan (credentials, connect timeout) and whether the stored handle's connection is TLS.
    struct Rebind {
        Connection* connection = nullptr;
        const Plan* plan = nullptr;
        bool tls = false;       // the connection the referral came from is TLS
        bool startTls = false;  // ... upgraded with StartTLS
    };
    static int rebindProc(LDAP* ld, const char* url, ber_tag_t request, ber_int_t msgid, void* params) noexcept;

    // Below the observer, which reports a request once, as the caller made it.
    std::shared_ptr<ControlAttachingLdapApi> m_controls;
    std::shared_ptr<LdapApi> m_api;
    Rebind m_rebind;  // the rebind function's params: lives as long as the connection
    // Made on the first observer and kept: a reference to api() taken before the observer changes (a search
    // result releasing its chain, a call in progress when the observer removes itself) stays valid.
    std::shared_ptr<ObservingLdapApi> m_observing;
    LDAP* m_pLDAP = nullptr;
    std::unique_ptr<Plan> m_plan;  // how the stored handle was made: kept to make it again
    bool m_opened = false;         // the stored handle's connection was open once
    std::uint64_t m_generation = 0;
    // The servers the stored handle holds bound connections to, as "scheme://host:port": the one connected to
    // and those referrals were followed to.
    std::vector<std::string> m_servers;
    std::size_t m_outstanding = 0;  // OutstandingRequest flags set
    std::vector<Control> m_bindResponse;
    friend class OutstandingRequest;
    friend class HeldControls;
};

/// Controls for the next request on a connection while this object lives: the request takes them, or they are
/// withdrawn when it goes (nothing was sent, or sending failed first); then what that request's response
/// carried.
class NextRequestControls {
public:
    NextRequestControls(Connection& connection, std::vector<Control> controls);
    NextRequestControls(const NextRequestControls&) = delete;
    NextRequestControls& operator=(const NextRequestControls&) = delete;
    ~NextRequestControls();
    /// The response controls of the request that took them (empty before, or when none came).
    [[nodiscard]] std::vector<Control> takeResponse() noexcept;

private:
    Connection& m_connection;
    std::shared_ptr<ControlSlot> m_slot;
};

/// Keeps the controls attached to the next request (Client::AttachControls) from the requests the library
/// makes on its own while it lives: a reconnect's or a referral's bind, a stream's next page, the end of a paged
/// search, a batch's requests. They wait for the next request the caller makes.
class HeldControls {
public:
    explicit HeldControls(Connection& connection) noexcept;
    HeldControls(const HeldControls&) = delete;
    HeldControls& operator=(const HeldControls&) = delete;
    ~HeldControls();

private:
    ControlAttachingLdapApi* m_api;
    std::shared_ptr<ControlSlot> m_slot;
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

}  // namespace Varnel::Ldap
