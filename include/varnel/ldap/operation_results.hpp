// What the requests that take controls answer, and the objects that attach controls to a client's requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/ldap/control.hpp>
#include <varnel/ldap/export.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

class Client;
class Connection;
struct ControlSlot;

/// What a change answered beside its success: the controls of its response (a post-read entry, a password
/// policy warning...). Read the typed ones with their From (ReadEntry::FromPostRead(result.controls)).
struct OperationResult {
    /// The response controls; empty when the server sent none.
    std::vector<Control> controls{};
};

/// The answer of an extended operation (Client::ExtendedOperation).
struct ExtendedResult {
    /// The response's name, when the server sent one.
    std::optional<std::string> oid{};
    /// The response's value, when the server sent one.
    std::optional<ByteArray> value{};
    /// The response controls.
    std::vector<Control> controls{};
};

/// What the server's root DSE says it supports (Client::GetServerCapabilities): the OIDs of its
/// supportedControl, supportedExtension and supportedFeatures values.
struct ServerCapabilities {
    /// supportedControl.
    std::set<std::string, std::less<>> controls{};
    /// supportedExtension: the extended operations.
    std::set<std::string, std::less<>> extensions{};
    /// supportedFeatures.
    std::set<std::string, std::less<>> features{};
    /// True when the server lists the control `oid`.
    [[nodiscard]] bool SupportsControl(std::string_view oid) const { return controls.find(oid) != controls.end(); }
    /// True when the server lists the extended operation `oid`.
    [[nodiscard]] bool SupportsExtension(std::string_view oid) const {
        return extensions.find(oid) != extensions.end();
    }
    /// True when the server lists the feature `oid`.
    [[nodiscard]] bool SupportsFeature(std::string_view oid) const { return features.find(oid) != features.end(); }
};

/// How Client::DeleteSubtree deletes.
struct DeleteSubtreeOptions {
    /// Use the tree delete control (one request) when the server lists it in supportedControl; otherwise, or
    /// when false, delete entry by entry, deepest first.
    bool useTreeDeleteControl = true;
    /// Entry by entry: the most delete requests in flight at once (entries of one depth go together).
    std::size_t maxInFlight = 32;
};

/// What Client::DeleteSubtree did.
struct DeleteSubtreeResult {
    /// The DNs deleted, in the order their deletion was confirmed; with the tree delete control, the subtree's
    /// top alone.
    std::vector<std::string> deleted{};
    /// The entry whose deletion was refused (or whose outcome is unknown), when one was; nothing was sent after
    /// it but the deletions already in flight.
    std::optional<std::string> failedDn{};
    /// The result code of that refusal (0 when everything was deleted).
    std::int32_t resultCode = 0;
    /// libldap's text for it and the server's diagnostic message.
    std::string message{};
    /// True when the whole subtree is gone.
    [[nodiscard]] bool get_Complete() const noexcept { return !failedDn.has_value(); }
};

/// Controls attached to the next request of a client (Client::AttachControls): the one request the client
/// sends next takes them, whatever it is and whatever its outcome, and no other request ever sees them. Use it
/// for the write-through model's changes, which take no controls of their own:
///
///     {
///         auto attached = client.AttachControls({Controls::Assertion("(description=old)")});
///         value->set_StringValue("new");  // sent with the assertion; code 122 when it fails
///     }
///
/// Controls not taken by the time the object goes are withdrawn. Attaching again replaces controls not yet
/// taken. The change a model operation sends is its first request (a read-back, when one follows, goes
/// without them). Requests the library makes on its own never take them: a stream's next page, the end of a
/// paged search left early, a reconnect's or a referral's bind, a batch's requests (Batch::SetControls gives
/// those their own), the requests of DeleteSubtree.
///
/// @par Lifetime
/// Independent of the client; it keeps the client's connection object alive until it goes.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
class VARNEL_LDAP_EXPORT AttachedControls {
public:
    /// Withdraws the controls if no request took them.
    ~AttachedControls();
    /// Hands the attachment over; the object moved from withdraws nothing.
    /// @{
    AttachedControls(AttachedControls&& other) noexcept;
    AttachedControls& operator=(AttachedControls&& other) noexcept;
    /// @}
    AttachedControls(const AttachedControls&) = delete;
    AttachedControls& operator=(const AttachedControls&) = delete;
    /// True once a request took the controls.
    [[nodiscard]] bool get_Taken() const noexcept;
    /// The response controls of the request that took them, once it was answered (also when it was refused:
    /// the exception carries them too); empty before.
    [[nodiscard]] const std::vector<Control>& get_ResponseControls() const noexcept;
    /// Withdraws the controls now if no request took them.
    void Withdraw() noexcept;

private:
    friend class Client;
    AttachedControls(std::shared_ptr<Connection> connection, std::shared_ptr<ControlSlot> slot) noexcept;
    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<ControlSlot> m_slot;
};

/// An LDAP transaction (RFC 5805), begun with Client::StartTransaction: the changes sent with its control
/// (get_Control) are applied by the server all together when Commit succeeds, or not at all.
///
///     Transaction transaction = client.StartTransaction();
///     client.Modify(from, {Modification::Delete("member", {user})}, {transaction.get_Control()});
///     client.Modify(to, {Modification::Add("member", {user})}, {transaction.get_Control()});
///     transaction.Commit();  // both or neither
///
/// Until Commit a change sent with the control is only queued by the server, whose answer says nothing about
/// its outcome: send them with the Client forms that take controls, not as write-through model changes, whose
/// objects would follow a change that may never be made.
///
/// @par Lifetime
/// Holds its client, which must outlive it. A transaction neither committed nor aborted is aborted when it
/// goes (a failure then is ignored: the server drops it with the connection anyway).
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
class VARNEL_LDAP_EXPORT Transaction {
public:
    /// Aborts the transaction if it is still open. Never throws.
    ~Transaction();
    /// Hands the transaction over; the one moved from is closed.
    /// @{
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&& other) noexcept;
    /// @}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    /// The identifier the server gave the transaction.
    [[nodiscard]] const ByteArray& get_Id() const noexcept { return m_id; }
    /// The control that names the transaction (RFC 5805), to send with each change of it.
    [[nodiscard]] Control get_Control() const;
    /// True until Commit or Abort was called.
    [[nodiscard]] bool get_IsOpen() const noexcept { return m_open; }
    /// Asks the server to apply the transaction's changes, all together.
    /// @throws LdapNetworkLibraryException for a refusal (nothing of the transaction was applied).
    /// @throws InvalidOperationException when the transaction is no longer open.
    void Commit();
    /// Asks the server to drop the transaction's changes.
    /// @throws LdapNetworkLibraryException for a refusal.
    /// @throws InvalidOperationException when the transaction is no longer open.
    void Abort();

private:
    friend class Client;
    Transaction(Client& client, ByteArray id) noexcept : m_client(&client), m_id(std::move(id)) {}
    void end(bool commit);
    Client* m_client;
    ByteArray m_id;
    bool m_open = true;
};

}  // namespace Varnel::Ldap
