// LDIF (RFC 2849): entries written as LDIF, and LDIF content and change records read and applied.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <varnel/ldap/batch.hpp>
#include <varnel/ldap/entry_stream.hpp>
#include <varnel/ldap/exceptions.hpp>
#include <varnel/ldap/export.hpp>
#include <varnel/ldap/modification.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

class Client;
class Entry;
class EntryCollection;
class EntryStream;

/// How LdifWriter lays out its output. The defaults write what `ldapsearch -LLL` writes for the same entries.
struct LdifWriterOptions {
    /// Lines longer than this many bytes are folded onto continuation lines (RFC 2849); 0 never folds.
    std::size_t lineWidth = 78;
    /// Writes "version: 1" before the first entry.
    bool versionLine = false;
};

/// Writes entries as LDIF content records to a stream: the DN, then every attribute in the order the entry
/// holds them, each value on its own line. A DN or value that is not a safe LDIF string (non-ASCII bytes,
/// control characters, a leading space, colon or less-than sign, a trailing space) is written in base64, so
/// binary values and UTF-8 text come back exactly; so are passwords (userPassword), as ldapsearch writes
/// them. Each entry ends with an empty line. The writer reads the entries as they are in memory and sends
/// nothing to the server. Stream errors are the stream's: check it (or set its exceptions mask) after writing.
///
/// Writing an entry throws what reading its DN and attributes throws (see Entry).
///
/// @par Lifetime
/// The writer keeps a reference to `out`, which must outlive it.
/// @par Threads
/// Not thread-safe: use it on the thread that uses the entries' client.
class VARNEL_LDAP_EXPORT LdifWriter {
public:
    /// A writer to `out`, laid out as `options` say.
    explicit LdifWriter(std::ostream& out, LdifWriterOptions options = {});

    /// The entry.
    /// @{
    void Write(Entry& entry);
    void Write(const std::shared_ptr<Entry>& entry) { Write(*entry); }
    /// @}
    /// Every entry of the collection, in its order.
    /// @{
    void Write(EntryCollection& entries);
    void Write(const std::shared_ptr<EntryCollection>& entries) { Write(*entries); }
    /// @}
    /// Every entry of the stream, as it arrives: memory stays bounded for a result of any size.
    /// @throws LdapNetworkLibraryException for what the server sends instead of an entry, after the entries
    ///     written.
    /// @{
    void Write(EntryStream& entries) {
        for (const auto& entry : entries) Write(*entry);
    }
    void Write(EntryStream&& entries) { Write(entries); }
    /// @}

private:
    void line(std::string_view name, std::string_view value);

    std::ostream* m_out;
    LdifWriterOptions m_options;
    bool m_started = false;
    std::string m_buffer;
};

/// What an LDIF record asks for.
enum class LdifChangeType {
    /// An entry to add: "changetype: add", or a record of LDIF content (no changetype line).
    Add,
    Delete,
    Modify,
    /// "changetype: modrdn" or "moddn": a new RDN, a new parent, or both.
    ModifyDn,
};

/// One record read from LDIF. Texts (DN, new RDN, new superior) and values are the bytes the LDIF holds,
/// base64 decoded: UTF-8 text, or binary values exactly.
struct LdifRecord {
    /// What the record asks for.
    LdifChangeType changeType = LdifChangeType::Add;
    /// The DN of the entry it is about.
    std::string dn{};
    /// Add: one ModificationKind::Add per attribute, in the order of first appearance, values in order.
    /// Modify: the changes in order, each with its values (bytes).
    std::vector<Modification> modifications{};
    /// ModifyDn: the new RDN.
    std::string newRdn{};
    /// ModifyDn: whether the old RDN's values are removed.
    bool deleteOldRdn = false;
    /// ModifyDn: the new parent, if any.
    std::optional<std::string> newSuperior{};
    /// The line of the input where the record starts (1-based).
    std::size_t line = 0;
};

/// LDIF that is not well-formed, or asks for what the library does not do: the message names the line.
class VARNEL_LDAP_EXPORT LdifException : public LdapException {
public:
    /// An exception with `message` about line `line`.
    LdifException(const std::string& message, std::size_t line);
    /// The 1-based line of the input the error was found on.
    [[nodiscard]] std::size_t get_Line() const noexcept { return m_line; }

private:
    std::size_t m_line;
};

/// Reads LDIF records (RFC 2849) from a stream one at a time: LDIF content (entries) and change records
/// (add, delete, modify with add, delete, replace and increment, modrdn and moddn). Folded lines, comments,
/// base64 values, CRLF line ends and an optional "version: 1" are understood. Refused with LdifException
/// (naming the line): a malformed record, controls (they could change what a request means, and are not sent),
/// and values given by URL ("attr:< file:///..."; reading local files named by the input is not done). A
/// record is read whole before it is returned, so an error is found before anything of it is used. The
/// reader also works with range-for: `for (const LdifRecord& r : reader)`.
///
/// @par Lifetime
/// The reader keeps a reference to `in`, which must outlive it.
/// @par Threads
/// Not thread-safe.
class VARNEL_LDAP_EXPORT LdifReader {
public:
    /// A reader of `in`; nothing is read yet.
    explicit LdifReader(std::istream& in);
    ~LdifReader();
    LdifReader(const LdifReader&) = delete;
    LdifReader& operator=(const LdifReader&) = delete;

    /// The next record, or nullopt at the end of the input.
    /// @throws LdifException for a malformed record, controls, or a value given by URL, naming the line.
    [[nodiscard]] std::optional<LdifRecord> Next();

    /// The input iterator of range-for: the current record, and each increment reads the next.
    class iterator {
    public:
        /// What it hands out.
        using value_type = LdifRecord;
        /// For the iterator concepts; never used to measure.
        using difference_type = std::ptrdiff_t;
        /// The end.
        iterator() = default;
        /// The current record.
        const LdifRecord& operator*() const { return *m_reader->m_current; }
        /// The current record's address.
        const LdifRecord* operator->() const { return &*m_reader->m_current; }
        /// Reads the next record.
        /// @throws LdifException as Next.
        iterator& operator++() {
            m_reader->advance();
            return *this;
        }
        /// The same, without a result.
        void operator++(int) { ++*this; }
        /// True at the end of the input.
        bool operator==(std::default_sentinel_t) const { return !m_reader || !m_reader->m_current; }

    private:
        friend class LdifReader;
        explicit iterator(LdifReader* reader) : m_reader(reader) {}
        LdifReader* m_reader = nullptr;
    };
    /// Reads the first record; call once.
    /// @throws LdifException as Next.
    [[nodiscard]] iterator begin();
    /// The end of the input.
    [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

private:
    struct State;
    void advance();

    std::unique_ptr<State> m_state;
    std::optional<LdifRecord> m_current;
};

/// Applies every record of `in` through `client`, in order, each as one request (an add, a delete, a modify,
/// a modify DN); a content record is an add. Returns the number of records applied. Each record is read
/// whole before its request is sent, so a malformed record sends nothing of itself; records before it stay
/// applied. To apply nothing unless the whole input is well-formed, or to apply past a refusal, use the form
/// with LdifApplyOptions.
///
/// The message of a refusal, or of what the library refuses to send, names the record after libldap's
/// text: "No such object (line 12, dn: cn=x,dc=example,dc=com)", the line being the record's first (its
/// "dn:" line) and the DN as the LDIF holds it (cut after 256 bytes, control characters written as '\' and
/// two hex digits).
/// @throws LdifException for a malformed record, naming its line.
/// @throws LdapNetworkLibraryException for a refusal by the server, as for any request (class, result code,
///     diagnostic message, matched DN and referrals), after the records before it were applied.
/// @throws ArgumentException for a DN or new RDN holding a NUL, or an increment that is not an integer.
/// @throws IndexOutOfRangeException for a value of no bytes.
VARNEL_LDAP_EXPORT std::size_t ApplyLdif(Client& client, std::istream& in);

/// How ApplyLdif with a report runs.
struct LdifApplyOptions {
    /// A record the server refused does not stop the run: the records after it are applied. Without it the
    /// run stops at the first refusal.
    bool continueOnError = false;
};

/// What became of one record of the input, in ApplyLdif's report.
struct LdifApplyResult {
    /// The record's first line in the input (its "dn:" line, 1-based).
    std::size_t line = 0;
    /// The record's DN as the LDIF holds it.
    std::string dn{};
    /// What the record asked for.
    LdifChangeType changeType = LdifChangeType::Add;
    /// What became of its request, as a Batch reports one: Succeeded; Refused (by the server, or libldap
    /// could not send it) with the server's code, diagnostic message, matched DN and referrals; Unknown (sent,
    /// and its answer never came: a timeout or a lost connection; the server may or may not have applied it);
    /// NotSent (the run stopped before it), with the code of what stopped the run.
    BatchResult result{};
};

/// Applies every record of `in` through `client`, in order, each as one request, and reports each record
/// (one result per record, in the order of the input). The whole input is read first, and each record checked
/// as the library checks a request before sending it; a broken input is not half applied. The records are
/// held in memory until sent: for an input too large for that, use the form without options, which reads one
/// record at a time.
///
/// Then every record is sent in turn, waiting for its answer. A record the server refuses is Refused; with
/// options.continueOnError the next records are applied, without it the rest are NotSent (with the refusal's
/// code). A record whose outcome is unknown (the operation timeout passed, or the connection was lost) is
/// Unknown and ends the run: the rest are NotSent with its code (-5 timeout, -1 connection lost), since what
/// the server holds is not known. Nothing is thrown once the first request is sent.
///
///     LdifApplyOptions options;
///     options.continueOnError = true;
///     for (const LdifApplyResult& r : ApplyLdif(client, in, options))
///         if (r.result.outcome != BatchOutcome::Succeeded)
///             std::cerr << "line " << r.line << ", " << r.dn << ": " << r.result.message << "\n";
///
/// @throws LdifException for malformed LDIF, naming its line, before anything is sent.
/// @throws ArgumentException, IndexOutOfRangeException for what the library refuses to send, naming the
///     record's line and DN, before anything is sent.
/// @throws ObjectDisposedException after the client's Dispose.
/// @throws InvalidStateException without a connection, and what a reconnection throws.
[[nodiscard]] VARNEL_LDAP_EXPORT std::vector<LdifApplyResult> ApplyLdif(Client& client, std::istream& in,
                                                                        const LdifApplyOptions& options);

}  // namespace Varnel::Ldap
