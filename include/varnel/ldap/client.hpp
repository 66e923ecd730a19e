// The library's entry point.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include <varnel/ldap/active_directory.hpp>
#include <varnel/ldap/connection_options.hpp>
#include <varnel/ldap/control.hpp>
#include <varnel/ldap/controls.hpp>
#include <varnel/ldap/encoding.hpp>
#include <varnel/ldap/entry.hpp>
#include <varnel/ldap/entry_collection.hpp>
#include <varnel/ldap/entry_stream.hpp>
#include <varnel/ldap/enums.hpp>
#include <varnel/ldap/export.hpp>
#include <varnel/ldap/modification.hpp>
#include <varnel/ldap/name_value_collection.hpp>
#include <varnel/ldap/operation_results.hpp>
#include <varnel/ldap/schema.hpp>
#include <varnel/ldap/search_options.hpp>
#include <varnel/ldap/sync.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

class Connection;
class Options;
struct ClientAccess;

/// What a password check answered (Client::Authenticate).
struct AuthenticationResult {
    /// The password is right: the server accepted the bind.
    bool authenticated = false;
    /// 0, or 49 (invalidCredentials): a wrong password, an unknown user, or an account the server refuses
    /// (the password policy state says why).
    std::int32_t resultCode = 0;
    /// The server's diagnostic message, when it sent one.
    std::optional<std::string> diagnosticMessage{};
    /// The response controls: the password policy state among them when it was asked for (the default).
    std::vector<Control> controls{};

    /// Why Active Directory refused the bind, read from its diagnostic message ("data 52e": wrong password,
    /// "data 775": locked out...); absent for other servers' messages.
    [[nodiscard]] std::optional<ActiveDirectoryDiagnostic> get_ActiveDirectoryDiagnostic() const {
        return diagnosticMessage ? ActiveDirectoryDiagnostic::Parse(*diagnosticMessage) : std::nullopt;
    }
};

/// A client of one LDAP server: connect and bind (plain, StartTLS or LDAPS), change its settings, search, add,
/// change and compare entries, disconnect, dispose.
///
/// Every operation that needs the server throws InvalidStateException ("Not connected to an LDAP server.")
/// when the client has no connection, and LdapNetworkLibraryException for what libldap or the server refuses:
/// libldap's text, the result code (get_ResultCode, get_Code) and the server's diagnostic message. After
/// Dispose, and on a client moved from, every operation but Dispose throws ObjectDisposedException.
///
/// @par Lifetime
/// The client owns its connection and its settings and shares both with every object its searches return;
/// those objects keep them alive and read the settings at each use. Disconnect closes the connection (later
/// server calls of existing objects throw InvalidStateException); destroying the client closes it once no
/// object of its searches is left. A client moves but does not copy: the client moved to carries on with the
/// connection, the settings, the request observer and the objects of earlier searches; the one moved from is
/// disposed.
/// @par Threads
/// Not thread-safe: use one client, and the objects it returned, from one thread at a time.
class VARNEL_LDAP_EXPORT Client {
public:
    /// A search size limit of 0: no limit (set_SearchSizeLimit).
    static constexpr std::int32_t NoSearchLimit = 0;
    /// A search timeout of 0: no time limit (Search).
    static constexpr std::int32_t NoTimeout = 0;

    /// A client that is not connected; nothing reaches the network.
    Client();
    /// Closes the connection once no object of the client's searches is left.
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    /// A client that takes over `other`'s connection (connected or not), settings and request observer; the
    /// objects of `other`'s searches go on working through it. `other` is left disposed: every operation but
    /// Dispose throws ObjectDisposedException, Dispose does nothing, and it may be destroyed or assigned to.
    /// @throws InvalidOperationException from inside `other`'s request observer (see set_RequestObserver): the
    ///     request it reports still uses the connection. Nothing changes.
    Client(Client&& other);  // NOLINT(performance-noexcept-move-constructor): refused inside an observer
    /// Disposes what this client held, as Dispose does (unbinding its connection; objects of its searches
    /// then have none), then takes over `other`'s connection, settings and request observer, leaving `other`
    /// disposed as the move constructor does. Moving a client into itself changes nothing.
    /// @throws InvalidOperationException from inside either client's request observer; nothing changes.
    Client& operator=(Client&& other);  // NOLINT(performance-noexcept-move-constructor): as the constructor

    /// Three lines: vendor, product, and the version "4.0.0.0".
    [[nodiscard]] std::string About();

    /// Connects and binds: the six classic forms. An absent user name or password reaches the bind as a null
    /// text; empty texts give an anonymous bind. An absent or empty server name lets libldap choose the server
    /// (LDAPURI, ldap.conf), for an anonymous bind only. A port of -1 picks 389, or 636 with useSSL. useSSL
    /// takes a bool only: a port or a text in its place (Connect(host, 389)) is deleted, not converted.
    ///
    /// Connecting while connected closes the earlier connection first, whatever the outcome: after a refusal
    /// of either kind the earlier connection is gone. Referrals are never followed (see
    /// LdapNetworkLibraryException::get_Referrals). These forms wait at most 10 s for the connection and the
    /// bind, and check the certificate over LDAPS; Connect(ConnectionOptions) offers every setting.
    /// @throws ArgumentException for a user name with an empty or absent password (an unauthenticated bind),
    ///     or credentials without a server name; no new connection is made, and the client is not connected.
    /// @throws LdapNetworkLibraryException for a refused bind; the client stays connected on the unbound
    ///     handle.
    /// @throws LdapTlsException when TLS fails, with the reason.
    /// @throws InvalidOperationException from inside the request observer (see set_RequestObserver).
    /// @{
    void Connect(const std::optional<std::string>& serverName);
    void Connect(const std::optional<std::string>& serverName, bool useSSL);
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, bool>)
    void Connect(const std::optional<std::string>& serverName, T useSSL) = delete;
    void Connect(const std::optional<std::string>& serverName, const std::optional<std::string>& userName,
                 const std::optional<std::string>& password);
    void Connect(const std::optional<std::string>& serverName, const std::optional<std::string>& userName,
                 const std::optional<std::string>& password, bool useSSL);
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, bool>)
    void Connect(const std::optional<std::string>& serverName, const std::optional<std::string>& userName,
                 const std::optional<std::string>& password, T useSSL) = delete;
    void Connect(const std::optional<std::string>& serverName, std::int32_t port,
                 const std::optional<std::string>& userName, const std::optional<std::string>& password);
    void Connect(const std::optional<std::string>& serverName, std::int32_t port,
                 const std::optional<std::string>& userName, const std::optional<std::string>& password, bool useSSL);
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, bool>)
    void Connect(const std::optional<std::string>& serverName, std::int32_t port,
                 const std::optional<std::string>& userName, const std::optional<std::string>& password,
                 T useSSL) = delete;
    /// @}

    /// Connects as `options` describe (servers in order, TLS, credentials, timeouts, reconnection,
    /// referrals) and binds, with the protocol version of get_ProtocolVersion. A connection made before is
    /// closed first. A server that cannot be reached, does not answer within the connect timeout or fails TLS
    /// is skipped; when none connects, the last server's failure is thrown, its message naming every server
    /// tried and why each failed, and the client is not connected.
    /// @throws LdapNetworkLibraryException for a server's refusal of the bind (e.g. code 49), at once; the
    ///     client is not connected.
    /// @throws LdapTlsException for a TLS failure, with the reason.
    /// @throws ArgumentException for options that cannot describe a connection (no server, an unknown scheme,
    ///     a DN without password).
    /// @throws InvalidOperationException from inside the request observer (see set_RequestObserver).
    void Connect(const ConnectionOptions& options);

    /// Unbinds.
    /// @throws InvalidStateException when not connected.
    /// @throws InvalidOperationException from inside the request observer (see set_RequestObserver).
    void Disconnect();

    /// Reports every request this client sends from now on to `observer`: one RequestRecord per request
    /// (connect, StartTLS, bind, search, change, Who am I?), on the calling thread, once the request has
    /// ended, refused and timed-out ones included; for logs, metrics and traces. A record never holds a
    /// password, nor the bytes of any value unless includeValues is true (values may be personal data, or
    /// passwords a change sets: opt in only where the records are kept safe). The observer stays with the
    /// client across Connect, Disconnect and reconnects; setting another replaces it, an empty function
    /// removes it. An exception the observer throws is caught and ignored: the request's outcome stands.
    /// Requests the observer makes through this client itself are not reported, nor are unbinds.
    ///
    /// The request reported is still in progress while the observer runs, with the connection in use: from
    /// inside the observer, Connect, Disconnect, Dispose and moves of this client are refused with
    /// InvalidOperationException (nothing changes), and a connection found lost there is not made again (its
    /// request throws the lost connection; the first call after the observer returned reconnects, when
    /// reconnect is on).
    void set_RequestObserver(RequestObserver observer, bool includeValues = false);

    /// Who the server thinks this connection is ("Who am I?", RFC 4532): "dn:<DN>" after a bind as a DN,
    /// "u:<name>" for some SASL identities, empty for an anonymous connection.
    [[nodiscard]] std::string WhoAmI();

    /// Runs one synchronous search: the five classic forms. An empty attribute list asks for all attributes; a
    /// timeout of 0 or less means no time limit.
    /// @throws LdapNetworkLibraryException for a refusal; a size-limit result (code 4) too unless
    ///     ignoreSizeLimitError is true.
    /// @throws ArgumentException for a text holding a NUL, or a filter nested too deep, before anything is
    ///     sent.
    /// @{
    [[nodiscard]] std::shared_ptr<EntryCollection> Search(const std::optional<std::string>& base,
                                                          const std::optional<std::string>& filter);
    [[nodiscard]] std::shared_ptr<EntryCollection> Search(const std::optional<std::string>& base,
                                                          const std::optional<std::string>& filter, Scope scope);
    [[nodiscard]] std::shared_ptr<EntryCollection> Search(const std::optional<std::string>& base,
                                                          const std::optional<std::string>& filter, Scope scope,
                                                          const StringList& attributeNames);
    [[nodiscard]] std::shared_ptr<EntryCollection> Search(const std::optional<std::string>& base,
                                                          const std::optional<std::string>& filter, Scope scope,
                                                          const StringList& attributeNames, std::int32_t timeout);
    [[nodiscard]] std::shared_ptr<EntryCollection> Search(const std::optional<std::string>& base,
                                                          const std::optional<std::string>& filter, Scope scope,
                                                          const StringList& attributeNames, std::int32_t timeout,
                                                          bool ignoreSizeLimitError);
    /// @}

    /// A search with every setting of SearchOptions; with a page size it follows the pages until the server
    /// says the result is complete and returns them as one collection. An absent or empty filter is
    /// "(objectClass=*)".
    /// @throws LdapNetworkLibraryException for a refusal: code 12 (unavailable critical extension) from a
    ///     server without the paged results control.
    /// @throws LdapException for a paged search whose server hands out pages forever.
    /// @throws ArgumentException for settings that cannot be sent (a negative limit or page size).
    [[nodiscard]] std::shared_ptr<EntryCollection> Search(const std::optional<std::string>& base,
                                                          const std::optional<std::string>& filter,
                                                          const SearchOptions& options);

    /// The same search, its entries handed out as they arrive (see EntryStream). The request is sent now.
    /// @throws ArgumentException for settings that cannot be sent, before anything is sent.
    /// @throws LdapNetworkLibraryException when the request cannot be sent; the server's refusals and errors
    ///     met on the way are thrown by the stream's iterator (see EntryStream).
    [[nodiscard]] EntryStream SearchStream(const std::optional<std::string>& base,
                                           const std::optional<std::string>& filter, const SearchOptions& options = {});

    /// Follows the content under `base` that `filter` selects with content synchronisation (RFC 4533): the
    /// server's changes as a range of SyncEvent (see SyncStream and SyncOptions), from the cookie of an earlier
    /// run or from the whole content. The request is sent now. An absent or empty filter is "(objectClass=*)".
    /// @throws ArgumentException for settings that cannot be sent, before anything is sent, and on an LDAPv2
    ///     connection.
    /// @throws LdapNetworkLibraryException when the request cannot be sent; the server's refusals (code 12 from
    ///     a server without content synchronisation) are thrown by the range's iterator.
    [[nodiscard]] SyncStream Sync(const std::optional<std::string>& base, const std::optional<std::string>& filter,
                                  const SyncOptions& options = {});

    /// Creates the entry on the server and returns it as read back by a search.
    /// @throws LdapNetworkLibraryException when the server refuses; nothing is created.
    /// @throws ArgumentException for a DN holding a NUL, or an attribute without name or values.
    /// @throws LdapException ("The entry was created without errors, but it could not be retrieved from the
    ///     directory.") when the entry was created but cannot be read back; the entry stays on the server.
    std::shared_ptr<Entry> AddNewEntry(const std::string& dn, const NameValueCollection& attributes);

    /// Sends `changes` to the entry `dn` as one modify request, applied by the server all together or not at
    /// all; for callers without an Entry (Entry::Modify also keeps the entry's objects in step). An empty list
    /// sends nothing.
    /// @throws ArgumentException for a DN holding a NUL, and for the changes Entry::Modify refuses.
    /// @throws IndexOutOfRangeException for a value of no bytes.
    /// @throws LdapNetworkLibraryException for a refusal; after a timeout or a lost connection its
    ///     get_OutcomeUnknown says the change may have been applied.
    /// @{
    void Modify(const std::string& dn, std::span<const Modification> changes);
    void Modify(const std::string& dn, std::initializer_list<Modification> changes) {
        Modify(dn, std::span(changes.begin(), changes.size()));
    }
    /// @}

    /// Adds the entry `dn` with `attributes`, each a Modification::Add of an attribute and its values, as one
    /// add request; nothing is read back (AddNewEntry returns the entry as the server holds it).
    /// @throws ArgumentException for a DN holding a NUL, no attributes, or an attribute that is not an Add;
    ///     nothing is sent.
    /// @throws IndexOutOfRangeException for a value of no bytes.
    /// @throws LdapNetworkLibraryException for a refusal (68 when the entry exists); after a timeout or a lost
    ///     connection its get_OutcomeUnknown says the entry may have been added.
    /// @{
    void Add(const std::string& dn, std::span<const Modification> attributes);
    void Add(const std::string& dn, std::initializer_list<Modification> attributes) {
        Add(dn, std::span(attributes.begin(), attributes.size()));
    }
    /// @}

    /// Deletes the entry `dn`, a leaf. Entry objects of earlier searches are not told; Entry::Delete keeps its
    /// own objects in step.
    /// @throws ArgumentException for a DN holding a NUL; nothing is sent.
    /// @throws LdapNetworkLibraryException for a refusal (66 for an entry with children, 32 for none); after a
    ///     timeout or a lost connection its get_OutcomeUnknown says the entry may have been deleted.
    void Delete(const std::string& dn);

    /// Renames the entry `dn` to `newRdn`, under `newParent` when given (a move), keeping the old RDN's values
    /// in the entry unless `deleteOldRdn`. Entry objects of earlier searches keep their DN; Entry::Rename keeps
    /// its own in step.
    /// @throws ArgumentException for a DN, RDN or parent holding a NUL; nothing is sent.
    /// @throws LdapNetworkLibraryException for a refusal; after a timeout or a lost connection its
    ///     get_OutcomeUnknown says the entry may have been renamed.
    void Rename(const std::string& dn, const std::string& newRdn, const std::optional<std::string>& newParent,
                bool deleteOldRdn);

    /// True when the entry `dn` holds `value` in `attribute` by the attribute's equality rule (one compare
    /// request).
    /// @throws LdapNetworkLibraryException when the server cannot compare (see Entry::Compare).
    [[nodiscard]] bool Compare(const std::string& dn, const std::string& attribute, const ModificationValue& value);

    /// The same requests sent with `controls` (the typed ones of controls.hpp, or any Control): they go with
    /// this one request only. Returns the response controls. A server that cannot honour a control sent as
    /// critical refuses the request with code 12 (unavailableCriticalExtension), and the message names the
    /// control; a refusal's exception carries the response controls (get_ResponseControls).
    /// @throws the exceptions of the form without controls.
    /// @{
    OperationResult Modify(const std::string& dn, std::span<const Modification> changes,
                           const std::vector<Control>& controls);
    OperationResult Modify(const std::string& dn, std::initializer_list<Modification> changes,
                           const std::vector<Control>& controls) {
        return Modify(dn, std::span(changes.begin(), changes.size()), controls);
    }
    OperationResult Add(const std::string& dn, std::span<const Modification> attributes,
                        const std::vector<Control>& controls);
    OperationResult Add(const std::string& dn, std::initializer_list<Modification> attributes,
                        const std::vector<Control>& controls) {
        return Add(dn, std::span(attributes.begin(), attributes.size()), controls);
    }
    OperationResult Delete(const std::string& dn, const std::vector<Control>& controls);
    OperationResult Rename(const std::string& dn, const std::string& newRdn,
                           const std::optional<std::string>& newParent, bool deleteOldRdn,
                           const std::vector<Control>& controls);
    [[nodiscard]] bool Compare(const std::string& dn, const std::string& attribute, const ModificationValue& value,
                               const std::vector<Control>& controls);
    /// @}

    /// Attaches `controls` to the next request this client sends, whatever it is: for the write-through
    /// model's changes (Value::set_StringValue, Entry::Delete, ...) and other operations without a form that
    /// takes controls. See AttachedControls.
    /// @throws ObjectDisposedException after Dispose.
    [[nodiscard]] AttachedControls AttachControls(std::vector<Control> controls);

    /// Sends the extended operation `oid` with `value` (absent: none) and `controls`, and returns the server's
    /// answer.
    /// @throws LdapNetworkLibraryException for a refusal (code 2, protocolError, from a server that does not
    ///     know the operation).
    /// @throws ArgumentException for an empty OID or one holding a NUL.
    [[nodiscard]] ExtendedResult ExtendedOperation(const std::string& oid, const std::optional<ByteArray>& value = {},
                                                   const std::vector<Control>& controls = {});

    /// Checks the password of `dn` on the open connection (a simple bind sent with `controls`, by default the
    /// password policy control), for login services: no new connection, no TLS handshake. The connection is
    /// then bound again as it was (its own credentials, or anonymously), so that what follows, and a reconnect,
    /// run with the identity it had: two binds in all. A wrong password (or an unknown user, or an account the
    /// policy refuses) is an answer, not an exception: authenticated false, code 49, and the policy state in
    /// the response controls (PasswordPolicyState::From(result.controls)).
    /// @throws ArgumentException for an empty DN or password (an unauthenticated bind, which servers may take
    ///     as anonymous) or one holding a NUL; nothing is sent.
    /// @throws LdapNetworkLibraryException for any other failure of the check; for a failure to bind again the
    ///     connection is closed (InvalidStateException next, or a reconnect with ConnectionOptions::reconnect).
    AuthenticationResult Authenticate(const std::string& dn, const std::string& password,
                                      std::vector<Control> controls = {Controls::PasswordPolicy()});

    /// The response controls of the last bind made with ConnectionOptions::bindControls (the password policy
    /// state after Connect, for example); empty otherwise.
    /// @throws ObjectDisposedException after Dispose.
    [[nodiscard]] const std::vector<Control>& get_BindResponseControls();

    /// What the server's root DSE lists in supportedControl, supportedExtension and supportedFeatures (one base
    /// search each call).
    /// @throws LdapException when the server returns no root DSE.
    [[nodiscard]] ServerCapabilities GetServerCapabilities();
    /// True when the server lists the control `oid` (GetServerCapabilities).
    [[nodiscard]] bool SupportsControl(std::string_view oid);

    /// Begins an LDAP transaction (RFC 5805) on this connection (see Transaction).
    /// @throws LdapNetworkLibraryException when the server refuses; one without transactions is said to be so
    ///     (slapd with a backend that has none, most other servers).
    [[nodiscard]] Transaction StartTransaction();

    /// Deletes the entry `dn` and everything below it: with the tree delete control in one request when the
    /// server lists it (and options allow), otherwise entry by entry, the deepest first, pipelined, stopping at
    /// the first refusal. What was deleted, and the refusal, are in the result: a refusal is not thrown.
    /// @throws LdapNetworkLibraryException when the subtree cannot be read (e.g. 32 when `dn` does not exist).
    /// @throws ArgumentException for a DN holding a NUL; ArgumentOutOfRangeException for maxInFlight 0.
    DeleteSubtreeResult DeleteSubtree(const std::string& dn, const DeleteSubtreeOptions& options = {});

    /// Changes a password with the password modify extended operation (RFC 3062). `userDn` absent changes the
    /// bound user's password; `oldPassword` is what servers ask of a user changing their own; with
    /// `newPassword` absent the server makes up a new password and it is returned (otherwise nullopt). The
    /// library keeps no copy of any password, and wipes the server's generated one from libldap's memory once
    /// copied into the result. A record of the request (set_RequestObserver) never holds a password.
    /// @throws LdapNetworkLibraryException for a refusal (e.g. 50 insufficient access, 53 unwilling to
    ///     perform, 2 for a server without the operation); with code -4 (decoding error) when the server
    ///     accepted a change without new password but its answer holds no generated password that can be read
    ///     (none, empty, malformed): the password has changed to one nobody knows, and the message says so;
    ///     set a new password.
    /// @throws ArgumentException for a text holding a NUL, before anything is sent.
    [[nodiscard]] std::optional<std::string> ModifyPassword(const std::optional<std::string>& userDn,
                                                            const std::optional<std::string>& oldPassword,
                                                            const std::optional<std::string>& newPassword);

    /// The server's root DSE (the entry of the empty DN): its user and operational attributes (namingContexts,
    /// supportedControl, supportedExtension, subschemaSubentry, ...), read by a base search with "*" and
    /// "+".
    /// @throws LdapException when the server returns no such entry.
    [[nodiscard]] std::shared_ptr<Entry> GetRootDse();

    /// Reads the server's schema: the subschema subentry the root DSE names (subschemaSubentry), its
    /// attributeTypes and objectClasses, each parsed by libldap (leniently: a description libldap cannot read
    /// at all is left out). Two requests. The client keeps the schema from then on, and every search made
    /// afterwards treats an attribute's aliases as its name in memory: get_Item("surname") finds sn,
    /// Add("surname", v) adds to sn, deleting rfc822Mailbox deletes mail. Collections of earlier searches
    /// keep matching names by spelling. A later call reads the schema again and replaces it.
    /// @throws LdapException when the root DSE names no subschema subentry or the subentry cannot be read.
    std::shared_ptr<const Schema> GetSchema();

    /// Unbinds if connected and retires the client; a second call does nothing more.
    /// @throws InvalidOperationException only when called from the request observer (see
    ///     set_RequestObserver).
    virtual void Dispose();

    /// The protocol version the open connection uses, as libldap reports it.
    /// @throws InvalidStateException when not connected.
    [[nodiscard]] ProtocolVersion get_ConnectedVersion();
    /// The protocol version of the next Connect (not of the open connection).
    [[nodiscard]] ProtocolVersion get_ProtocolVersion();
    /// Stores 2 for Version2 and 3 for every other value.
    void set_ProtocolVersion(ProtocolVersion value);
    /// The encoding of value text (Value::get_StringValue and the texts of changes); UTF-8 by default. Read at
    /// each use, also by objects of earlier searches.
    [[nodiscard]] Encoding get_Encoding();
    /// Sets the encoding get_Encoding returns.
    void set_Encoding(const Encoding& value);
    /// The most entries a search asks the server for when its SearchOptions give no sizeLimit; NoSearchLimit
    /// (0) by default.
    [[nodiscard]] std::int32_t get_SearchSizeLimit();
    /// Sets the limit get_SearchSizeLimit returns.
    void set_SearchSizeLimit(std::int32_t value);
    /// The locale whose collation orders entries (EntryCollection::SortBy), for callers who sort for another
    /// language than the process's, e.g. per user: a POSIX or ICU locale name ("sv_SE.UTF-8", "de-DE").
    /// Empty, the default, means the process's collation locale: LC_ALL, then LC_COLLATE, then LANG, where
    /// C and POSIX (and no setting at all) mean the root collation, never the order of character codes. Read
    /// each time an ordering is applied, also by collections of earlier searches. An environment variable
    /// holding a name that is not a locale name means the root collation, as the C library takes a name it
    /// does not know for C.
    [[nodiscard]] std::string get_SortLocale();
    /// Sets the locale get_SortLocale returns.
    /// @throws ArgumentException for a text that is not a locale name, keeping the setting it had: one whose
    ///     language is not an ISO 639 code ICU knows ("Swedish", "xx_NOTALOCALE"), or whose script or region
    ///     ICU does not know ("sv_XX").
    void set_SortLocale(const std::string& name);

private:
    friend struct ClientAccess;
    explicit Client(std::shared_ptr<Connection> connection);
    void checkDisposed() const;

    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<Options> m_options;
    bool m_disposed = false;
};

}  // namespace Varnel::Ldap
