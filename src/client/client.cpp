#include <varnel/ldap/client.hpp>

#include <utility>

#include "connection/connection.hpp"
#include "connection/options.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"
#include "foundation/unicode_services.hpp"
#include "varnel_build_info.hpp"

namespace Varnel::Ldap {

Client::Client() : Client(std::make_shared<Connection>()) {}

Client::Client(std::shared_ptr<Connection> connection)
    : m_connection(std::move(connection)), m_options(std::make_shared<Options>()) {}

// The connection unbinds itself when its last holder, this client or an object of one of its searches,
// lets go.
Client::~Client() = default;

// A moved-from client holds no connection and no settings and counts as disposed, so that every operation
// stops at checkDisposed before it could reach them. A move is refused while an observer reports a request
// of the connection moved: that request is still in progress on it, and the client it is handed to (or the
// Dispose of the client assigned to) could release it under the request.
Client::Client(Client&& other) {  // NOLINT(performance-noexcept-move-constructor)
    if (other.m_connection) other.m_connection->refuseInsideObserver("Move");
    m_connection = std::move(other.m_connection);
    m_options = std::move(other.m_options);
    m_disposed = std::exchange(other.m_disposed, true);
}

Client& Client::operator=(Client&& other) {  // NOLINT(performance-noexcept-move-constructor)
    if (this == &other) return *this;
    if (other.m_connection) other.m_connection->refuseInsideObserver("Move");
    if (m_connection) m_connection->refuseInsideObserver("Move");
    Client::Dispose();  // cannot throw now: its one refusal, inside the observer, was checked above
    m_connection = std::move(other.m_connection);
    m_options = std::move(other.m_options);
    m_disposed = std::exchange(other.m_disposed, true);
    return *this;
}

void Client::checkDisposed() const {
    if (m_disposed) raise<ObjectDisposedException>("IDS_EX_CANNOT_PERFORM_ON_DISPOSED_OBJECT");
}

std::string Client::About() {
    checkDisposed();
    return std::string(build_info::vendor) + "\n" + build_info::product + "\n" + build_info::version;
}

void Client::Connect(const std::optional<std::string>& serverName) { Connect(serverName, -1, "", "", false); }

void Client::Connect(const std::optional<std::string>& serverName, bool useSSL) {
    Connect(serverName, -1, "", "", useSSL);
}

void Client::Connect(const std::optional<std::string>& serverName, const std::optional<std::string>& userName,
                     const std::optional<std::string>& password) {
    Connect(serverName, -1, userName, password, false);
}

void Client::Connect(const std::optional<std::string>& serverName, const std::optional<std::string>& userName,
                     const std::optional<std::string>& password, bool useSSL) {
    Connect(serverName, -1, userName, password, useSSL);
}

void Client::Connect(const std::optional<std::string>& serverName, std::int32_t port,
                     const std::optional<std::string>& userName, const std::optional<std::string>& password) {
    Connect(serverName, port, userName, password, false);
}

void Client::Connect(const std::optional<std::string>& serverName, std::int32_t port,
                     const std::optional<std::string>& userName, const std::optional<std::string>& password,
                     bool useSSL) {
    checkDisposed();
    m_connection->refuseInsideObserver("Connect");
    m_connection->Connect(serverName, port, userName, password, useSSL, m_options->GetProtocolVersion());
}

void Client::Connect(const ConnectionOptions& options) {
    checkDisposed();
    m_connection->refuseInsideObserver("Connect");
    m_connection->Connect(options, m_options->GetProtocolVersion());
}

std::string Client::WhoAmI() {
    checkDisposed();
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    berval* authzid = nullptr;
    const int rc = api.ldap_whoami_s(ld, &authzid, nullptr, nullptr);
    const BervalOwner owner(api, authzid);
    checkResult(api, ld, rc);
    return authzid != nullptr && authzid->bv_val != nullptr ? std::string(authzid->bv_val, authzid->bv_len)
                                                            : std::string();
}

void Client::Disconnect() {
    checkDisposed();
    m_connection->refuseInsideObserver("Disconnect");
    m_connection->Close();
}

void Client::set_RequestObserver(RequestObserver observer, bool includeValues) {
    checkDisposed();
    m_connection->SetRequestObserver(std::move(observer), includeValues);
}

void Client::Dispose() {
    if (m_disposed) return;
    m_connection->refuseInsideObserver("Dispose");
    m_connection->Dispose();
    m_disposed = true;
}

ProtocolVersion Client::get_ConnectedVersion() {
    checkDisposed();
    return m_connection->GetConnectedVersion();
}

ProtocolVersion Client::get_ProtocolVersion() {
    checkDisposed();
    return m_options->GetProtocolVersion();
}

void Client::set_ProtocolVersion(ProtocolVersion value) {
    checkDisposed();
    m_options->SetProtocolVersion(value);
}

Encoding Client::get_Encoding() {
    checkDisposed();
    return m_options->GetEncoding();
}

void Client::set_Encoding(const Encoding& value) {
    checkDisposed();
    m_options->SetEncoding(value);
}

std::int32_t Client::get_SearchSizeLimit() {
    checkDisposed();
    return m_options->GetSearchSizeLimit();
}

void Client::set_SearchSizeLimit(std::int32_t value) {
    checkDisposed();
    m_options->SetSearchSizeLimit(value);
}

std::string Client::get_SortLocale() {
    checkDisposed();
    return m_options->GetSortLocale();
}

void Client::set_SortLocale(const std::string& name) {
    checkDisposed();
    if (!name.empty()) (void)unicode().CollationLocaleName(name);  // refused now rather than at the next ordering
    m_options->SetSortLocale(name);
}

}  // namespace Varnel::Ldap
