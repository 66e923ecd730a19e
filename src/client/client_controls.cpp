// The client's operations that take controls, the password check, the extended operations and the root DSE's
// lists of what the server supports.
#include <varnel/ldap/client.hpp>

#include <varnel/ldap/batch.hpp>

#include <algorithm>
#include <map>

#include "connection/connection.hpp"
#include "connection/control_attaching_api.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

namespace {

// The controls of `controls` attached to the next request of `connection` while `request` runs: the request
// takes them, or they are withdrawn when it sends nothing or fails before sending. A refusal's exception
// carries the response controls (the exception reads them where the request left them).
template <class Request>
std::vector<Control> sendWith(Connection& connection, std::vector<Control> controls, Request request) {
    // Attaching happens before `request` runs so that its request is the one that takes the
    // controls. If `request` throws, `attached` is destroyed while the exception passes through
    // and `takeResponse` is never reached, so the caller sees the exception and no response list.
    NextRequestControls attached(connection, std::move(controls));
    request();
    return attached.takeResponse();
}

// The values of `name` in `entry`, as texts.
std::set<std::string, std::less<>> textsOf(Entry& entry, const std::string& name) {
    // The transparent `std::less<>` lets callers look up a `std::string_view` without building a
    // string. Values are copied as raw bytes, without any decoding, and equal values collapse into
    // one. An attribute the entry lacks gives an empty set.
    std::set<std::string, std::less<>> out;
    const auto attribute = entry.get_Attributes()->get_Item(name);
    if (!attribute) return out;
    for (const auto& value : attribute->get_Values()) {
        const std::span<const std::uint8_t> bytes = value->get_BinaryView();
        out.emplace(bytes.begin(), bytes.end());
    }
    return out;
}

// These are the request names of the RFC 5805 start and end operations, used by `StartTransaction`
// and `Transaction::end`.
constexpr const char* c_startTransaction = "1.3.6.1.1.21.1";
constexpr const char* c_endTransaction = "1.3.6.1.1.21.3";

// txnEndReq ::= SEQUENCE { commit BOOLEAN DEFAULT TRUE, identifier OCTET STRING }: a commit leaves the default
// out, as DER asks.
ByteArray endTransactionValue(const ByteArray& id, bool commit) {
    // DER mode is what lets the `commit` BOOLEAN be left out when it holds its default value of
    // TRUE.
    BerElement* ber = ber_alloc_t(LBER_USE_DER);
    if (ber == nullptr) throw std::bad_alloc();
    const auto releaseBer = [](BerElement* b) noexcept { ber_free(b, 1); };
    // The owner frees the element and its buffer on every way out, including the encoding error
    // thrown below.
    const std::unique_ptr<BerElement, decltype(releaseBer)> owner(ber, releaseBer);
    // The berval points into `id` rather than copying it. An empty identifier is given a null
    // pointer with length 0.
    berval identifier{static_cast<ber_len_t>(id.size()),
                      const_cast<char*>(reinterpret_cast<const char*>(id.empty() ? nullptr : id.data()))};
    // Abort encodes `{ FALSE, identifier }`, and commit encodes `{ identifier }` alone.
    const int rc =
        commit ? ber_printf(ber, "{O}", &identifier) : ber_printf(ber, "{bO}", static_cast<ber_int_t>(0), &identifier);
    berval* flat = nullptr;
    // A failure of either the encoding or the flattening is reported as an encoding error with
    // empty result details, since no server took part.
    if (rc < 0 || ber_flatten(ber, &flat) < 0 || flat == nullptr) {
        throw LdapNetworkLibraryException(std::string("The end of the transaction could not be encoded."),
                                          LDAP_ENCODING_ERROR, ResultDetails{});
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(flat->bv_val);
    // The bytes are copied out before `ber_bvfree` releases the berval that `ber_flatten`
    // allocated.
    ByteArray value(bytes, bytes + flat->bv_len);
    ber_bvfree(flat);
    return value;
}

// Depth is the number of RDNs. For example, "cn=a,ou=b,dc=c" has depth 3.
std::size_t depthOf(const std::string& dn) { return DistinguishedName::Parse(dn).get_Rdns().size(); }

}  // namespace

// ---- AttachedControls ----------------------------------------------------------------------------------------

AttachedControls::AttachedControls(std::shared_ptr<Connection> connection, std::shared_ptr<ControlSlot> slot) noexcept
    : m_connection(std::move(connection)), m_slot(std::move(slot)) {}

// A moved-from object holds no connection and no slot, so its `Withdraw` does nothing.
AttachedControls::~AttachedControls() { Withdraw(); }

// After the move, `other` reports not taken and an empty response list.
AttachedControls::AttachedControls(AttachedControls&& other) noexcept
    : m_connection(std::move(other.m_connection)), m_slot(std::move(other.m_slot)) {}

AttachedControls& AttachedControls::operator=(AttachedControls&& other) noexcept {
    if (this != &other) {
        // The controls this object already holds are withdrawn first, so they do not stay attached
        // to the connection once their handle is gone.
        Withdraw();
        m_connection = std::move(other.m_connection);
        m_slot = std::move(other.m_slot);
    }
    return *this;
}

// The slot is shared with the connection, which sets `taken` when a request uses the controls.
bool AttachedControls::get_Taken() const noexcept { return m_slot && m_slot->taken; }

const std::vector<Control>& AttachedControls::get_ResponseControls() const noexcept {
    // A static empty list gives a reference that stays valid even when there is no slot.
    static const std::vector<Control> none;
    return m_slot ? m_slot->response : none;
}

void AttachedControls::Withdraw() noexcept {
    if (m_connection && m_slot) m_connection->DetachControls(m_slot.get());
}

// ---- Client ----------------------------------------------------------------------------------------------------

AttachedControls Client::AttachControls(std::vector<Control> controls) {
    checkDisposed();
    // The connection and the returned handle share one slot. The connection fills it with the
    // response controls, and the handle reads them or withdraws the request controls.
    auto slot = std::make_shared<ControlSlot>();
    slot->request = std::move(controls);
    m_connection->AttachControls(slot);
    return AttachedControls(m_connection, std::move(slot));
}

OperationResult Client::Modify(const std::string& dn, std::span<const Modification> changes,
                               const std::vector<Control>& controls) {
    checkDisposed();
    // The overload without controls does the checks and the sending. The controls are copied into
    // `sendWith`, and its response controls become the result.
    return {sendWith(*m_connection, controls, [&] { Modify(dn, changes); })};
}

OperationResult Client::Add(const std::string& dn, std::span<const Modification> attributes,
                            const std::vector<Control>& controls) {
    checkDisposed();
    return {sendWith(*m_connection, controls, [&] { Add(dn, attributes); })};
}

OperationResult Client::Delete(const std::string& dn, const std::vector<Control>& controls) {
    checkDisposed();
    return {sendWith(*m_connection, controls, [&] { Delete(dn); })};
}

OperationResult Client::Rename(const std::string& dn, const std::string& newRdn,
                               const std::optional<std::string>& newParent, bool deleteOldRdn,
                               const std::vector<Control>& controls) {
    checkDisposed();
    return {sendWith(*m_connection, controls, [&] { Rename(dn, newRdn, newParent, deleteOldRdn); })};
}

bool Client::Compare(const std::string& dn, const std::string& attribute, const ModificationValue& value,
                     const std::vector<Control>& controls) {
    checkDisposed();
    bool matches = false;
    (void)sendWith(*m_connection, controls, [&] { matches = Compare(dn, attribute, value); });
    return matches;
}

ExtendedResult Client::ExtendedOperation(const std::string& oid, const std::optional<ByteArray>& value,
                                         const std::vector<Control>& controls) {
    checkDisposed();
    // An empty OID is refused before the NUL check, with its own message.
    if (oid.empty()) throw ArgumentException("An extended operation needs an OID.");
    refuseNul(oid, "extended operation's OID");
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    berval data{};
    if (value) {
        data.bv_len = static_cast<ber_len_t>(value->size());
        // A present but empty value still gets a non-null pointer, so it stays distinct from an
        // absent value, for which a null berval pointer is passed below.
        data.bv_val =
            value->empty() ? const_cast<char*>("") : reinterpret_cast<char*>(const_cast<std::uint8_t*>(value->data()));
    }
    char* oidOut = nullptr;
    berval* dataOut = nullptr;
    ExtendedResult result;
    result.controls = sendWith(*m_connection, controls, [&] {
        const int rc = api.ldap_extended_operation_s(ld, oid.c_str(), value ? &data : nullptr, nullptr, nullptr,
                                                     &oidOut, &dataOut);
        // The owners are created before `checkResult` so that `oidOut` and `dataOut` are freed
        // even when `checkResult` throws.
        const LdapString oidOwner(api, oidOut);
        const BervalOwner dataOwner(api, dataOut);
        checkResult(api, ld, rc);
        // The answer is copied while the owners still hold the buffers.
        if (oidOut != nullptr) result.oid = std::string(oidOut);
        if (dataOut != nullptr) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(dataOut->bv_val);
            result.value = ByteArray(bytes, bytes + dataOut->bv_len);
        }
    });
    return result;
}

AuthenticationResult Client::Authenticate(const std::string& dn, const std::string& password,
                                          std::vector<Control> controls) {
    checkDisposed();
    refuseNul(dn, "DN");
    refuseNul(password, "password");
    // A DN with an empty password is an unauthenticated bind, which servers may accept as anonymous: it must
    // never pass for a correct password.
    if (dn.empty() || password.empty()) {
        throw ArgumentException("A password check needs a DN and a password that are not empty.");
    }
    // `Authenticate` returns the outcome instead of throwing on a result code, so the code can be
    // judged here.
    Connection::BindOutcome outcome = m_connection->Authenticate(dn, password, std::move(controls));
    LdapApi& api = m_connection->api();
    // Only success and invalid credentials answer the password question. For example,
    // `LDAP_INVALID_CREDENTIALS` yields `authenticated == false` with no throw, while any other
    // code becomes an exception carrying its details.
    if (outcome.resultCode != LDAP_SUCCESS && outcome.resultCode != LDAP_INVALID_CREDENTIALS) {
        const char* text = api.ldap_err2string(outcome.resultCode);
        throw LdapNetworkLibraryException(text != nullptr ? std::optional<std::string>(text) : std::nullopt,
                                          outcome.resultCode, std::move(outcome.details));
    }
    AuthenticationResult result;
    result.authenticated = outcome.resultCode == LDAP_SUCCESS;
    result.resultCode = outcome.resultCode;
    result.diagnosticMessage = std::move(outcome.details.diagnosticMessage);
    result.controls = std::move(outcome.details.controls);
    return result;
}

const std::vector<Control>& Client::get_BindResponseControls() {
    checkDisposed();
    // This is a reference to the connection's own list of controls.
    return m_connection->bindResponseControls();
}

ServerCapabilities Client::GetServerCapabilities() {
    // A base-scope search of the empty DN reads the root DSE, and exactly one entry is required.
    SearchOptions options;
    options.scope = Scope::Base;
    options.attributes = {"supportedControl", "supportedExtension", "supportedFeatures"};
    const auto found = Search(std::string(), "(objectClass=*)", options);
    if (found->get_Count() != 1) throw LdapException(std::string("The server returned no root DSE."));
    const auto root = found->get_Item(0);
    return {textsOf(*root, "supportedControl"), textsOf(*root, "supportedExtension"),
            textsOf(*root, "supportedFeatures")};
}

// The root DSE is fetched again on every call, since nothing is cached.
bool Client::SupportsControl(std::string_view oid) { return GetServerCapabilities().SupportsControl(oid); }

DeleteSubtreeResult Client::DeleteSubtree(const std::string& dn, const DeleteSubtreeOptions& options) {
    checkDisposed();
    refuseNul(dn, "DN");
    if (options.maxInFlight == 0) throw ArgumentOutOfRangeException("maxInFlight must be at least 1.");
    const HeldControls held(*m_connection);  // many requests of the library's: none takes the caller's
    DeleteSubtreeResult result;
    // A missing result code is reported as `LDAP_OTHER`, and a diagnostic message is appended to
    // the exception's text.
    const auto refused = [&](const std::string& failed, const LdapNetworkLibraryException& e) {
        result.failedDn = failed;
        result.resultCode = e.get_ResultCode().value_or(LDAP_OTHER);
        result.message = e.what();
        if (e.get_DiagnosticMessage()) result.message += ": " + *e.get_DiagnosticMessage();
    };
    // With the tree-delete control, which is used only when the server lists it, a single request
    // removes the whole subtree. A refusal is recorded in the result rather than thrown.
    if (options.useTreeDeleteControl && SupportsControl("1.2.840.113556.1.4.805")) {
        try {
            (void)Delete(dn, {Control{"1.2.840.113556.1.4.805", true, std::nullopt}});
            result.deleted.push_back(dn);
        } catch (const LdapNetworkLibraryException& e) {
            refused(dn, e);
        }
        return result;
    }
    // Every DN of the subtree, the deepest first: an entry goes once everything below it has gone.
    SearchOptions search;
    // "1.1" asks for no attributes, only DNs, and a size limit of 0 sets no client-side limit.
    search.attributes = {"1.1"};
    search.sizeLimit = 0;
    // `std::greater` orders the map deepest first. For dc=c (depth 1), ou=b,dc=c (depth 2) and
    // cn=a,ou=b,dc=c (depth 3), the batches run for depth 3, then 2, then 1.
    std::map<std::size_t, std::vector<std::string>, std::greater<>> byDepth;
    for (const auto& entry : SearchStream(dn, "(objectClass=*)", search)) {
        const std::string found = entry->get_DN();
        byDepth[depthOf(found)].push_back(found);
    }
    // The entries of one depth are leaves by then, independent of each other: they go pipelined.
    for (const auto& [depth, dns] : byDepth) {
        Batch batch(*this, BatchOptions{options.maxInFlight});
        for (const std::string& leaf : dns) (void)batch.Delete(leaf);
        // Results are read by position, so `results[i]` is taken to answer the delete of `dns[i]`.
        const std::vector<BatchResult> results = batch.Run();
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (results[i].outcome == BatchOutcome::Succeeded) {
                result.deleted.push_back(dns[i]);
            } else if (!result.failedDn) {
                result.failedDn = dns[i];
                result.resultCode = results[i].resultCode;
                result.message = results[i].message;
                if (results[i].get_DiagnosticMessage()) result.message += ": " + *results[i].get_DiagnosticMessage();
            }
        }
        // Once a depth has a failure, the loop stops: entries above it could still have children.
        if (result.failedDn) break;
    }
    return result;
}

// ---- transactions ----------------------------------------------------------------------------------------------

Transaction Client::StartTransaction() {
    try {
        // A started transaction without any value is treated as a decoding error, which also lands
        // in the handler below.
        ExtendedResult started = ExtendedOperation(c_startTransaction);
        // An empty identifier is one: slapd, which runs one transaction per connection, gives that.
        if (!started.value) {
            throw LdapNetworkLibraryException(std::string(
                                                  "The server began a transaction without giving it an identifier."),
                                              LDAP_DECODING_ERROR, ResultDetails{});
        }
        return Transaction(*this, std::move(*started.value));
    } catch (const LdapNetworkLibraryException& e) {
        // Only a protocol error or unwilling-to-perform gets the explanation added. Every other
        // code, and a missing one mapped to `LDAP_OTHER`, is rethrown unchanged.
        const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
        if (rc != LDAP_PROTOCOL_ERROR && rc != LDAP_UNWILLING_TO_PERFORM) throw;
        rethrowWithMessage(std::current_exception(),
                           std::string(e.what()) + ": the server does not support LDAP transactions (RFC 5805) here.");
    }
}

Transaction::~Transaction() {
    // A committed or aborted transaction needs nothing. An open one is aborted, and any error from
    // that is swallowed because a destructor must not throw.
    if (!m_open) return;
    try {
        end(false);
    } catch (...) {
        // The server drops an open transaction with the connection.
    }
}

// The client pointer is shared, while `other` is marked closed so that its destructor does not
// abort the moved transaction.
Transaction::Transaction(Transaction&& other) noexcept
    : m_client(other.m_client), m_id(std::move(other.m_id)), m_open(std::exchange(other.m_open, false)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
    if (this != &other) {
        // `old` takes over this object's state and is destroyed at the end of the block, which
        // aborts it if it is still open.
        Transaction old(std::move(*this));  // aborted if open, when it goes
        m_client = other.m_client;
        m_id = std::move(other.m_id);
        m_open = std::exchange(other.m_open, false);
    }
    return *this;
}

// Every request meant to be part of the transaction carries this critical control holding its
// identifier.
Control Transaction::get_Control() const { return Control{"1.3.6.1.1.21.2", true, m_id}; }

void Transaction::Commit() { end(true); }

void Transaction::Abort() { end(false); }

void Transaction::end(bool commit) {
    if (!m_open) throw InvalidOperationException("The transaction was already committed or aborted.");
    // Because the flag is cleared before the request, a failed end still leaves the object closed,
    // and a second `Commit` or `Abort` throws `InvalidOperationException`.
    m_open = false;  // whatever the answer: the server ends a transaction at its first end request
    (void)m_client->ExtendedOperation(c_endTransaction, endTransactionValue(m_id, commit));
}

}  // namespace Varnel::Ldap
