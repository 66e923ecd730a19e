// Long because a connection's life is one job around the plan it keeps: making the handle, TLS, binding (and
// binding again after a password check), reconnecting and binding the connections referrals open, all with the
// same private credentials.
#include "connection/connection.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>
#include <variant>

#include "connection/control_attaching_api.hpp"
#include "connection/request_timeout.hpp"
#include "connection/sasl_bind.hpp"
#include "connection/server_address.hpp"
#include "connection/tls_diagnosis.hpp"
#include "connection/tls_settings.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"
#include "foundation/observing_ldap_api.hpp"

namespace Varnel::Ldap {

namespace {

// The classic forms' credentials: absent and empty texts reach the bind differently.
struct ClassicBind {
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// A result code that says the server could not be reached or did not answer: the next server may.
bool unreachable(int rc) noexcept {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT || rc == LDAP_UNAVAILABLE ||
           rc == LDAP_BUSY;
}

// A connection that could not be opened, or whose TLS handshake did not end in time: nothing came from the
// server, so the handle's text is libldap's own and goes into the message, never as the server's diagnostic.
[[noreturn]] void throwConnectFailure(LdapApi& api, LDAP* ld, int rc) {
    const char* text = api.ldap_err2string(rc);
    std::string message = (text != nullptr ? text : "") + localReason(api, ld);
    if (rc == LDAP_TIMEOUT) throw LdapTimeoutException(std::move(message), rc, ResultDetails{});
    throw LdapNetworkLibraryException(std::move(message), rc, ResultDetails{});
}

using Credentials = std::variant<AnonymousBind, SimpleBind, SaslBind, ClassicBind>;

// The bind of a connection, the first one and each one after a reconnect or on a referred server.
void bindAs(LdapApi& api, LDAP* ld, const Credentials& credentials) {
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, AnonymousBind>) {
                checkResult(api, ld, api.ldap_simple_bind_s(ld, "", ""));
            } else if constexpr (std::is_same_v<B, SimpleBind>) {
                checkResult(api, ld, api.ldap_simple_bind_s(ld, b.dn.c_str(), b.password.c_str()));
            } else if constexpr (std::is_same_v<B, SaslBind>) {
                saslBind(api, ld, b);
            } else {
                checkResult(api, ld, api.ldap_simple_bind_s(ld, textArg(b.user), textArg(b.password)));
            }
        },
        credentials);
}

}  // namespace

struct Connection::Plan {
    std::vector<Target> targets;
    TlsOptions tls;
    Credentials bind;
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds operationTimeout{0};
    Keepalive keepalive;
    bool reconnect = false;
    bool chaseReferrals = false;
    ProtocolVersion version = ProtocolVersion::Version3;
    std::vector<Control> bindControls;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    // The credentials are kept to bind again after a reconnect; their memory is wiped when they go.
    ~Plan() {
        if (auto* simple = std::get_if<SimpleBind>(&bind)) wipeBytes(simple->password);
        if (auto* sasl = std::get_if<SaslBind>(&bind)) wipeBytes(sasl->password);
        if (auto* classic = std::get_if<ClassicBind>(&bind); classic != nullptr && classic->password) {
            wipeBytes(*classic->password);
        }
    }
};

Connection::Connection(std::shared_ptr<LdapApi> api)
    : m_controls(std::make_shared<ControlAttachingLdapApi>(std::move(api), *this)), m_api(m_controls) {}

Connection::~Connection() { Dispose(); }

void Connection::Connect(const std::optional<std::string>& serverName, std::int32_t port,
                         const std::optional<std::string>& userName, const std::optional<std::string>& password,
                         bool useSSL, ProtocolVersion protocolVersion) {
    // A second Connect must not leak the connection it replaces, and whatever follows must not leave it
    // bound: a caller switching to another identity never keeps the earlier session by mistake.
    Dispose();
    // A user name with an empty password is an unauthenticated bind (RFC 4513): a server that allows it
    // reports success without checking anything, so an application that binds to check a password would let
    // anyone in. Refused before any libldap call for the new connection; an anonymous bind has an empty user
    // name.
    if (userName && !userName->empty() && (!password || password->empty())) {
        throw ArgumentException("A user name needs a password: a bind with an empty password is unauthenticated.");
    }
    if (serverName) refuseNul(*serverName, "server name");
    if (userName) refuseNul(*userName, "user name");
    if (password) refuseNul(*password, "password");
    // Without a server name libldap connects to whatever LDAPURI, ldap.conf or an ldaprc file names: a
    // password must only ever go to a server the program chose.
    const bool credentials = (userName && !userName->empty()) || (password && !password->empty());
    if (credentials && (!serverName || serverName->find_first_not_of(' ') == std::string::npos)) {
        throw ArgumentException(
            "A bind with a user name or password needs a server name: without one, libldap "
            "would send the credentials to the server its configuration names.");
    }

    // The classic forms get the safe defaults: a bounded connect, certificates always checked over LDAPS,
    // no referral chasing. These forms never reconnect; the credentials are kept (and wiped when the connection
    // goes) to bind back after a password check (Authenticate).
    auto kept = std::make_unique<Plan>();
    Plan& plan = *kept;
    Target target;
    target.host = serverName;
    target.port = port == -1 ? (useSSL ? 636 : 389) : port;
    target.ldaps = useSSL;
    plan.targets.push_back(target);
    // Copied straight into the plan, which wipes them: a temporary would leave a short password's bytes
    // behind (a moved-from string keeps its small buffer).
    auto& classic = plan.bind.emplace<ClassicBind>();
    classic.user = userName;
    classic.password = password;
    plan.connectTimeout = ConnectionOptions().connectTimeout;
    plan.version = protocolVersion;
    // The handle stays stored whatever fails after its creation: the client counts as connected.
    try {
        connectTo(plan, plan.targets.front());
        m_plan = std::move(kept);
    } catch (const LdapNetworkLibraryException& e) {
        if (dynamic_cast<const LdapTlsException*>(&e) != nullptr || !e.get_ResultCode() ||
            !unreachable(*e.get_ResultCode())) {
            throw;
        }
        rethrowNamingServers(plan, {{&plan.targets.front(), std::current_exception()}});
    }
}

void Connection::Connect(const ConnectionOptions& options, ProtocolVersion protocolVersion) {
    Dispose();
    auto plan = std::make_unique<Plan>();
    plan->targets = targetsOf(options.servers, options.tls.mode);
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, SimpleBind>) {
                refuseNul(b.dn, "bind DN");
                refuseNul(b.password, "password");
                if (!b.dn.empty() && b.password.empty()) {
                    throw ArgumentException(
                        "A user name needs a password: a bind with an empty password is unauthenticated.");
                }
            } else if constexpr (std::is_same_v<B, SaslBind>) {
                checkSaslBind(b);
            }
            // In place: assigning the alternative would copy it into a temporary variant first, whose
            // moved-from password leaves its bytes behind.
            plan->bind.emplace<B>(b);
        },
        options.bind);
    for (const std::string* file :
         {&options.tls.caFile, &options.tls.caDirectory, &options.tls.certificateFile, &options.tls.keyFile}) {
        refuseNul(*file, "TLS file name");
    }
    if (options.tls.certificateFile.empty() != options.tls.keyFile.empty()) {
        throw ArgumentException("A client certificate needs its key, and a key its certificate.");
    }
    plan->tls = options.tls;
    plan->connectTimeout = options.connectTimeout;
    plan->operationTimeout = options.operationTimeout;
    plan->keepalive = options.keepalive;
    plan->reconnect = options.reconnect;
    plan->chaseReferrals = options.chaseReferrals;
    plan->bindControls = options.bindControls;
    plan->version = protocolVersion;
    connectAny(*plan);
    m_plan = std::move(plan);
}

void Connection::connectAny(const Plan& plan) {
    std::vector<Attempt> failed;
    for (const Target& target : plan.targets) {
        try {
            connectTo(plan, target);
            return;
        } catch (const LdapTlsException&) {
            failed.push_back({&target, std::current_exception()});
        } catch (const LdapNetworkLibraryException& e) {
            if (!e.get_ResultCode() || !unreachable(*e.get_ResultCode())) {
                dropHandle();
                throw;
            }
            failed.push_back({&target, std::current_exception()});
        } catch (...) {
            dropHandle();
            throw;
        }
        dropHandle();
    }
    rethrowNamingServers(plan, failed);
}

std::string Connection::describe(const Target& target) {
    if (!target.uri.empty()) return target.uri;
    const std::string host = target.host.value_or("");
    return (target.ldaps ? "ldaps://" : "ldap://") + host + ":" + std::to_string(target.port);
}

// The failure of the last server tried, its message naming every server tried and why each failed: "Can't
// contact LDAP server: ldap://a:389 (connection refused), ldaps://b:636 (no answer within 5 s)".
void Connection::rethrowNamingServers(const Plan& plan, const std::vector<Attempt>& attempts) {
    std::string tried;
    std::string lead;
    for (const Attempt& attempt : attempts) {
        std::string why;
        try {
            std::rethrow_exception(attempt.failure);
        } catch (const LdapTlsException& e) {
            if (attempts.size() == 1) throw;  // its message names the server and the reason already
            why = e.what();
            lead = "No server could be used";
        } catch (const LdapNetworkLibraryException& e) {
            const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
            lead = e.what();
            if (rc == LDAP_TIMEOUT) {
                why = "no answer within " + durationText(plan.connectTimeout);
            } else if (const auto address = parseServerUri(describe(*attempt.target))) {
                why = unreachableReason(*address, plan.connectTimeout);
            }
            if (why.empty()) why = e.what();
        }
        tried += (tried.empty() ? "" : ", ") + describe(*attempt.target) + " (" + why + ")";
    }
    rethrowWithMessage(attempts.back().failure, lead + ": " + tried + ".");
}

void Connection::connectTo(const Plan& plan, const Target& target) {
    const HeldControls held(*this);  // the caller's controls are for a request of theirs, not this bind
    m_opened = false;
    m_servers.clear();
    ++m_generation;
    if (!target.uri.empty()) {
        LDAP* ld = nullptr;
        const int rc = m_api->ldap_initialize(&ld, target.uri.c_str());
        if (rc != LDAP_SUCCESS || ld == nullptr) {
            if (ld != nullptr) (void)m_api->ldap_unbind(ld);
            throw ArgumentException("'" + target.uri + "' is not a server URI libldap accepts.");
        }
        m_pLDAP = ld;
    } else if (target.ldaps) {
        m_pLDAP = m_api->ldap_sslinit(textArg(target.host), target.port, 1);
    } else {
        m_pLDAP = m_api->ldap_init(textArg(target.host), target.port);
    }
    if (m_pLDAP == nullptr) raise<LdapException>("IDS_EX_SERVER_CONNECTION_FAILED");
    applyOptions(plan, target);
    openConnection(plan, target);
    bind(plan);
    m_servers.push_back(serverKey(describe(target)));
}

void Connection::applyOptions(const Plan& plan, const Target& target) {
    LDAP* ld = m_pLDAP;
    LdapApi& api = *m_api;
    // libldap follows referrals by itself, anonymously and in clear text, to whichever server a referral
    // names: a filter, or a new entry with its password, would reach a server the application never chose,
    // and that server's entries would mix with this one's. A referral is reported instead (result code 10,
    // LdapNetworkLibraryException::get_Referrals), unless the caller asked for chasing with credentials.
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_REFERRALS, plan.chaseReferrals ? LDAP_OPT_ON : LDAP_OPT_OFF));
    if (plan.chaseReferrals) {
        // Each connection libldap opens for a referral is bound with this connection's credentials (never
        // left anonymous) by rebindProc; it opens it with this handle's options: the network timeout, and for
        // ldaps:// the TLS context made below, certificate checks included.
        m_rebind = Rebind{this, &plan, target.ldaps || target.startTls, target.startTls};
        checkResult(api, ld, api.ldap_set_rebind_proc(ld, &Connection::rebindProc, &m_rebind));
    }
    const int version = static_cast<int>(plan.version);
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version));
    // The connect timeout bounds each step of the connection (TCP, TLS handshake, StartTLS, the bind); the
    // operation timeout takes over once it is bound.
    const timeval connect = timevalOf(plan.connectTimeout);
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect));
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_TIMEOUT, &connect));
    const std::pair<int, int> keepalive[] = {
        {LDAP_OPT_X_KEEPALIVE_IDLE, static_cast<int>(plan.keepalive.idle.count())},
        {LDAP_OPT_X_KEEPALIVE_PROBES, plan.keepalive.probes},
        {LDAP_OPT_X_KEEPALIVE_INTERVAL, static_cast<int>(plan.keepalive.interval.count())},
    };
    for (const auto& [option, value] : keepalive) {
        if (value > 0) checkResult(api, ld, api.ldap_set_option(ld, option, &value));
    }
    if (const auto* sasl = std::get_if<SaslBind>(&plan.bind)) {
        // Cyrus SASL's security properties otherwise come from ldap.conf, ldaprc and LDAPSASL_SECPROPS, where
        // "none" lets PLAIN send the password in clear text over ldap://. The handle gets what the caller set
        // in code, or libldap's own defaults, whatever the environment says: no anonymous mechanism, no
        // mechanism that sends the password in clear unless TLS protects it, and any security layer the
        // mechanism can offer.
        const std::string& properties = sasl->securityProperties;
        checkResult(api, ld,
                    api.ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS,
                                        properties.empty() ? "noanonymous,noplain,maxssf=2147483647"
                                                           : properties.c_str()));
    }
    if (!target.ldaps && !target.startTls) return;

    applyTlsSettings(api, ld, plan.tls);
}

void Connection::openConnection(const Plan& plan, const Target& target) {
    LDAP* ld = m_pLDAP;
    LdapApi& api = *m_api;
    const timeval timeout = timevalOf(plan.connectTimeout);
    int rc = api.ldap_connect(ld);
    if (rc != LDAP_SUCCESS) {
        // A handshake that did not end within the connect timeout is a timeout, not a TLS failure.
        if (target.ldaps && rc != LDAP_TIMEOUT) throwTlsFailure(api, ld, rc, uriOf(api, ld), false, timeout);
        throwConnectFailure(api, ld, rc);
    }
    m_opened = true;
    if (target.ldaps) checkNegotiatedVersion(api, ld, plan.tls);
    if (!target.startTls) return;
    rc = api.ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
        checkNegotiatedVersion(api, ld, plan.tls);
        return;
    }
    if (rc > 0) {
        const auto diagnostic = diagnosticMessage(api, ld);
        throw LdapTlsException("TLS: the server refused StartTLS" +
                                   (diagnostic ? ": " + *diagnostic : std::string(".")),
                               TlsFailure::StartTlsRefused, rc, diagnostic);
    }
    if (rc == LDAP_TIMEOUT) throwConnectFailure(api, ld, rc);
    throwTlsFailure(api, ld, rc, uriOf(api, ld), true, timeout);
}

void Connection::bind(const Plan& plan) {
    LDAP* ld = m_pLDAP;
    LdapApi& api = *m_api;
    m_bindResponse.clear();
    if (plan.bindControls.empty()) {
        bindAs(api, ld, plan.bind);
    } else {
        NextRequestControls controls(*this, plan.bindControls);
        bindAs(api, ld, plan.bind);
        m_bindResponse = controls.takeResponse();
    }
    const timeval operation = timevalOf(plan.operationTimeout);
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation));
}

// libldap calls this with the handle whose default connection is, for the length of the call, the connection
// it has just opened to follow a referral to `url`. What it returns decides: anything but LDAP_SUCCESS drops
// that connection, and the referral is not followed.
int Connection::rebindProc(LDAP* ld, const char* url, ber_tag_t /*request*/, ber_int_t /*msgid*/,
                           void* params) noexcept {
    const auto& rebind = *static_cast<const Rebind*>(params);
    Connection& connection = *rebind.connection;
    // The api at the time of the call: an observer set after Connect sees the referred connection's bind, and
    // its record names the server referred to rather than the one the handle was made for.
    LdapApi& api = connection.api();
    const Plan& plan = *rebind.plan;
    const std::string_view referred(url != nullptr ? url : "");
    const HeldControls held(connection);
    try {
        std::optional<ObservingLdapApi::ReportedServer> reported;
        if (connection.m_observing) reported.emplace(*connection.m_observing, std::string(referred));
        const auto colon = referred.find("://");
        const std::string scheme =
            lowerAscii(std::string(referred.substr(0, colon == std::string_view::npos ? 0 : colon)));
        // The referred connection's request and bind are bounded like a connection's, whatever the operation
        // timeout: a referred server that accepts and never answers cannot hang the operation.
        const RequestTimeout bounded(api, ld, timevalOf(plan.connectTimeout));
        if (rebind.tls && scheme != "ldaps") {
            // A referral must not lead a TLS connection's credentials and requests into clear text: an ldap://
            // server is upgraded with StartTLS when this connection was (under the same TLS context and
            // checks), and refused otherwise.
            if (!rebind.startTls || scheme != "ldap") return LDAP_CONFIDENTIALITY_REQUIRED;
            const int rc = api.ldap_start_tls_s(ld, nullptr, nullptr);
            if (rc != LDAP_SUCCESS) return rc;
            checkNegotiatedVersion(api, ld, plan.tls);
        }
        bindAs(api, ld, plan.bind);
        connection.m_servers.push_back(serverKey(referred));
        return LDAP_SUCCESS;
    } catch (const LdapNetworkLibraryException& e) {
        const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
        return rc == LDAP_SUCCESS ? LDAP_OTHER : rc;
    } catch (...) {
        return LDAP_OTHER;
    }
}

// A reconnecting connection whose last attempt failed still counts as connected: its next call tries again.
void Connection::CheckConnection() const {
    if (m_pLDAP == nullptr && !(m_plan && m_plan->reconnect)) raise<InvalidStateException>("IDS_EX_NOT_CONNECTED");
}

// libldap leaves a handle whose connection broke in place, failing every later request with "Can't contact
// LDAP server"; the last result code on the handle tells.
bool Connection::lost() const noexcept {
    if (!m_opened) return false;
    int rc = LDAP_SUCCESS;
    if (m_api->ldap_get_option(m_pLDAP, LDAP_OPT_RESULT_CODE, &rc) == LDAP_OPT_SUCCESS && rc == LDAP_SERVER_DOWN) {
        return true;
    }
    // A connection libldap closed itself (after a notice of disconnection) has no socket any more.
    ber_socket_t fd = -1;
    return m_api->ldap_get_option(m_pLDAP, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0;
}

LDAP* Connection::GetCheckedLDAP() {
    CheckConnection();
    if (m_plan && m_plan->reconnect && (m_pLDAP == nullptr || lost())) {
        // The request the observer reports still uses the handle: the connection is made again once the
        // observer has returned, and the observer's own request finds it lost.
        if (insideObserver()) throwResultCode(*m_api, m_pLDAP, LDAP_SERVER_DOWN);
        // The same servers, options and credentials; the handle it replaces goes first. When no server can be
        // reached now, this call throws and the next one tries again.
        dropHandle();
        connectAny(*m_plan);
    }
    return m_pLDAP;
}

void Connection::Reconnect() {
    if (!m_plan) raise<InvalidStateException>("IDS_EX_NOT_CONNECTED");
    if (insideObserver()) throwResultCode(*m_api, m_pLDAP, LDAP_SERVER_DOWN);
    dropHandle();
    connectAny(*m_plan);
}

void Connection::SetRequestObserver(RequestObserver observer, bool includeValues) {
    if (!m_observing) {
        if (!observer) return;
        m_observing = std::make_shared<ObservingLdapApi>(m_api);
    }
    const bool observing = static_cast<bool>(observer);
    m_observing->setObserver(std::move(observer), includeValues);
    m_api = observing ? std::static_pointer_cast<LdapApi>(m_observing) : m_observing->inner();
}

ProtocolVersion Connection::GetConnectedVersion() const {
    CheckConnection();
    int version = 0;
    checkResult(*m_api, m_pLDAP, m_api->ldap_get_option(m_pLDAP, LDAP_OPT_PROTOCOL_VERSION, &version));
    return static_cast<ProtocolVersion>(version);
}

void Connection::Close() {
    CheckConnection();
    Dispose();
}

void Connection::dropHandle() noexcept {
    if (m_pLDAP != nullptr) {
        ++m_generation;
        (void)m_api->ldap_unbind(std::exchange(m_pLDAP, nullptr));
    }
    m_opened = false;
    m_servers.clear();
}

Connection::BindOutcome Connection::Authenticate(const std::string& dn, const std::string& password,
                                                 std::vector<Control> controls) {
    LDAP* ld = GetCheckedLDAP();
    LdapApi& api = *m_api;
    NextRequestControls attached(*this, std::move(controls));
    const int rc = api.ldap_simple_bind_s(ld, dn.c_str(), password.c_str());
    BindOutcome outcome{rc, rc == LDAP_SUCCESS ? ResultDetails{} : resultDetails(api, ld, rc)};
    outcome.details.controls = attached.takeResponse();
    if (outcomeUnknown(rc)) return outcome;  // the connection is gone or unusable: nothing to bind again
    // Back to the connection's own identity, so that what follows, and a reconnect, run as before: without a
    // plan the connection's bind was refused, and it was anonymous. When that fails, the connection's identity
    // is not what its owner bound: it is closed rather than used as another.
    try {
        bindAs(api, ld, m_plan ? m_plan->bind : Credentials{AnonymousBind{}});
    } catch (...) {
        dropHandle();
        throw;
    }
    return outcome;
}

void Connection::AttachControls(std::shared_ptr<ControlSlot> slot) noexcept { m_controls->attach(std::move(slot)); }

void Connection::DetachControls(const ControlSlot* slot) noexcept { m_controls->detach(slot); }

void Connection::ClearAttachedControls() noexcept { m_controls->attach(nullptr); }

NextRequestControls::NextRequestControls(Connection& connection, std::vector<Control> controls)
    : m_connection(connection), m_slot(std::make_shared<ControlSlot>()) {
    m_slot->request = std::move(controls);
    m_connection.AttachControls(m_slot);
}

NextRequestControls::~NextRequestControls() { m_connection.DetachControls(m_slot.get()); }

std::vector<Control> NextRequestControls::takeResponse() noexcept { return std::move(m_slot->response); }

HeldControls::HeldControls(Connection& connection) noexcept
    : m_api(connection.m_controls.get()), m_slot(m_api->hold()) {}

HeldControls::~HeldControls() { m_api->release(std::move(m_slot)); }

bool Connection::insideObserver() const noexcept { return m_observing && m_observing->reporting(); }

void Connection::refuseInsideObserver(const char* operation) const {
    if (insideObserver()) {
        throw InvalidOperationException(std::string(operation) +
                                        " cannot be called from the request observer: the request it reports "
                                        "is still using the connection.");
    }
}

bool Connection::followed(const std::vector<std::string>& urls) const {
    return std::any_of(urls.begin(), urls.end(), [&](const std::string& url) {
        const std::string key = serverKey(url);
        return !key.empty() && std::find(m_servers.begin(), m_servers.end(), key) != m_servers.end();
    });
}

bool Connection::chasesReferrals() const noexcept { return m_plan && m_plan->chaseReferrals; }

void Connection::Dispose() noexcept {
    dropHandle();
    m_plan.reset();
}

}  // namespace Varnel::Ldap
