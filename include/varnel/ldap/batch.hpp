// Many changes sent without waiting for each answer: a pipelined batch of adds, modifies, deletes and renames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <varnel/ldap/canceller.hpp>
#include <varnel/ldap/client.hpp>
#include <varnel/ldap/entry.hpp>
#include <varnel/ldap/exceptions.hpp>
#include <varnel/ldap/export.hpp>
#include <varnel/ldap/modification.hpp>
#include <varnel/ldap/result_code.hpp>

namespace Varnel::Ldap {

/// How a Batch runs.
struct BatchOptions {
    /// The most requests sent and not yet answered at any moment; at least 1 (1 sends each request once the
    /// one before has been answered).
    std::size_t maxInFlight = 32;
};

/// What became of one request of a batch.
enum class BatchOutcome : std::int32_t {
    /// The server applied it.
    Succeeded = 0,
    /// The server refused it, or libldap could not send it: nothing of it was applied.
    Refused = 1,
    /// It was sent and its answer never came (the connection was lost, or the wait for the next answer took
    /// longer than the operation timeout and the request was abandoned): the server may or may not have
    /// applied it.
    Unknown = 2,
    /// It was never sent: the batch stopped before its turn (the connection was lost, or a wait timed out).
    NotSent = 3,
};

/// The result of one request of a batch. It reads as the exceptions of a refused request do: get_Code and
/// the details the server's result held beside it.
struct BatchResult {
    /// What became of the request.
    BatchOutcome outcome = BatchOutcome::NotSent;
    /// The server's result code (0 on success), or libldap's own negative one: the request could not be sent,
    /// or, for Unknown and NotSent, what stopped the batch (-1 connection lost, -5 timeout).
    std::int32_t resultCode = 0;
    /// libldap's text for the result code.
    std::string message{};
    /// What the server's result said beside its code (diagnostic message, matched DN, referral URLs; a batch
    /// never follows a referral), and for Unknown, outcomeUnknown.
    ResultDetails details{};

    /// The response controls of the request's result.
    [[nodiscard]] const std::vector<Control>& get_ResponseControls() const noexcept { return details.controls; }
    /// The result code by name, to compare with: `result.get_Code() == ResultCode::NoSuchObject`.
    [[nodiscard]] ResultCode get_Code() const noexcept { return static_cast<ResultCode>(resultCode); }
    /// The server's diagnostic message, when it sent one.
    [[nodiscard]] const std::optional<std::string>& get_DiagnosticMessage() const noexcept {
        return details.diagnosticMessage;
    }
    /// The matched DN of a refusal: for a name that does not exist, the longest part of it the server holds.
    [[nodiscard]] const std::optional<std::string>& get_MatchedDN() const noexcept { return details.matchedDN; }
    /// The referral URLs of a referral (result code 10).
    [[nodiscard]] const std::vector<std::string>& get_Referrals() const noexcept { return details.referrals; }
    /// The request was sent and its answer never came: the server may or may not have applied it.
    [[nodiscard]] bool get_OutcomeUnknown() const noexcept { return details.outcomeUnknown; }
};

/// A batch of changes sent on a client's connection without waiting for each answer. The requests go out in
/// the order they were added, at most BatchOptions::maxInFlight at a time, and each result is taken as it
/// arrives. Run reports every request on its own, in the order added; one refusal stops nothing. Use it for
/// bulk work, where waiting for each answer before sending the next request would cost a round trip each.
///
///     Batch batch(client);
///     for (const auto& [dn, text] : updates)
///         batch.Modify(dn, {Modification::Replace("description", {text})});
///     for (const BatchResult& r : batch.Run())
///         if (r.outcome != BatchOutcome::Succeeded) ...;
///
/// Order: the requests are sent in the order added. A server may process the requests it has in hand in any
/// order, so a request whose entry is the same as, above or below that of a request still unanswered (the same
/// DN, an ancestor, a descendant; for a rename, the old DN or the new one) waits, and the requests after it
/// with it, until that one's answer has come. A subtree deleted children first, an entry added and then
/// modified, two changes of one entry: each is applied as added. Requests on unrelated entries overlap. A DN
/// that cannot be read as one goes with nothing else in flight.
///
/// Objects: Modify and Delete of an Entry go by the entry's DN when the batch runs, and the entry follows its
/// own request only: when its success arrives, through the routes of Entry::Modify and Entry::Delete (values
/// added and removed, read back where the model cannot work them out; the entry marked deleted and gone from
/// its collection). A refused request, or one not sent, leaves its objects as they were; one whose outcome is
/// unknown marks the values it would have removed or changed uncertain, as Entry::Modify does. An entry
/// disposed or deleted by the time its request is sent still has its request sent, and takes no news.
///
/// Errors: each request is checked when it is added, before anything is sent, and a refused request is not
/// added (see Add). Run throws only when nothing can be sent. Everything that happens once the first request
/// is sent (refusals, a lost connection, a timeout) is in the results.
///
/// Timeouts and records: the connection's operation timeout bounds each wait for the next answer; when it
/// passes, every request in flight is abandoned and Unknown, and the rest NotSent. The request observer
/// (Client::set_RequestObserver) gets one record per request sent, once its answer came or it was given up.
///
/// @par Lifetime
/// The batch holds a reference to its client, which must outlive it (a client moved from is disposed: Run
/// then throws ObjectDisposedException). Requests on an entry keep that entry's search alive until the batch
/// has run or is destroyed. Run sends what was added since the last Run and leaves the batch empty, to be
/// filled again.
/// @par Threads
/// Not thread-safe: use a batch on the thread that uses its client. A stream (Client::SearchStream) may be
/// open on the client meanwhile; the batch then waits for its answers one by one in the order sent, which
/// leaves the stream's entries to it.
class VARNEL_LDAP_EXPORT Batch {
public:
    /// An empty batch on `client`'s connection.
    /// @throws ArgumentOutOfRangeException when options.maxInFlight is 0.
    explicit Batch(Client& client, BatchOptions options = {});
    /// Drops the requests not yet run; sends nothing.
    ~Batch();
    /// Hands the requests over; the batch moved from is empty and may only be destroyed or assigned to.
    /// @{
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;
    /// @}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    /// Adds the entry `dn` with `attributes`: each one a Modification::Add of an attribute and its values.
    /// Returns the index of its result in what the next Run returns, as do the others.
    ///
    /// Each operation that adds a request checks it as Client::Modify checks one, before anything is sent;
    /// a refused request is not added.
    /// @throws ArgumentException for a DN, RDN or attribute name holding a NUL, a change without attribute
    ///     name, an Add without values, an Increment that is not one integer, an empty list of changes or
    ///     attributes, an attribute of an add that is not an Add.
    /// @throws IndexOutOfRangeException for a value of no bytes.
    /// @throws ObjectDisposedException after the client's Dispose.
    /// @{
    std::size_t Add(const std::string& dn, std::span<const Modification> attributes);
    std::size_t Add(const std::string& dn, std::initializer_list<Modification> attributes) {
        return Add(dn, std::span(attributes.begin(), attributes.size()));
    }
    /// @}
    /// Sends `changes` to the entry `dn` as one modify request, applied all together or not at all. Checked
    /// as Add checks.
    /// @{
    std::size_t Modify(const std::string& dn, std::span<const Modification> changes);
    std::size_t Modify(const std::string& dn, std::initializer_list<Modification> changes) {
        return Modify(dn, std::span(changes.begin(), changes.size()));
    }
    /// @}
    /// The same for `entry`, which follows once the server has accepted (see Entry::Modify).
    /// @throws LdapException for an entry deleted, ObjectDisposedException for one disposed, when added.
    /// @throws ArgumentException for an entry that no search of the batch's client found.
    /// @{
    std::size_t Modify(Entry& entry, std::span<const Modification> changes);
    std::size_t Modify(Entry& entry, std::initializer_list<Modification> changes) {
        return Modify(entry, std::span(changes.begin(), changes.size()));
    }
    /// @}
    /// Deletes the entry `dn` (a leaf). Checked as Add checks.
    std::size_t Delete(const std::string& dn);
    /// The same for `entry`, which is marked deleted and leaves its collection once the server has deleted it.
    /// @throws LdapException for an entry deleted, ObjectDisposedException for one disposed, when added.
    /// @throws ArgumentException for an entry that no search of the batch's client found.
    std::size_t Delete(Entry& entry);
    /// Gives the entry `dn` the RDN `newRdn`, under `newParent` when given (LDAPv3); `deleteOldRdn` removes the
    /// old RDN's values from the entry. Entries in memory are not renamed by it. Checked as Add checks.
    std::size_t Rename(const std::string& dn, const std::string& newRdn, const std::optional<std::string>& newParent,
                       bool deleteOldRdn);

    /// Sends `controls` with the request at `index` (what Add, Modify, Delete or Rename returned) and with no
    /// other; replaces controls set for it before. Its result's details.controls holds the response controls.
    ///
    ///     batch.SetControls(batch.Modify(dn, {Modification::Replace("description", {"new"})}),
    ///                       {Controls::Assertion("(description=old)")});
    /// @throws ArgumentOutOfRangeException for an index of no request waiting for the next Run.
    void SetControls(std::size_t index, std::vector<Control> controls);
    /// A handle that cancels a Run of this batch from another thread (see Canceller): what is in flight is
    /// cancelled, the rest not sent. It reaches every later Run of the batch; a cancel asked for while no Run
    /// is in progress does nothing.
    /// @throws InvalidOperationException on a batch moved from.
    [[nodiscard]] Canceller GetCanceller() const;
    /// The number of requests waiting for the next Run.
    [[nodiscard]] std::size_t size() const noexcept;
    /// True when no request waits for the next Run.
    [[nodiscard]] bool empty() const noexcept { return size() == 0; }

    /// Sends every request waiting and waits until each has its result, or until the batch stops (connection
    /// lost, timeout); returns one result per request, in the order they were added. Never throws for what
    /// happens to a request: see the class.
    /// @throws InvalidStateException without a connection; the requests stay in the batch.
    /// @throws ObjectDisposedException after the client's Dispose; the requests stay in the batch.
    [[nodiscard]] std::vector<BatchResult> Run();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace Varnel::Ldap
