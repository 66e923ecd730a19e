// Batch: changes pipelined on one connection, each result taken as it arrives and matched to its request by
// its message id.
#include <varnel/ldap/batch.hpp>

#include <unordered_map>
#include <utility>

#include "client/batch_order.hpp"
#include "client/change_checks.hpp"
#include "client/client_access.hpp"
#include "client/request_cancel.hpp"
#include "connection/modification_request.hpp"
#include "foundation/control_arrays.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"
#include "model/entry_impl.hpp"
#include "model/modify_plan.hpp"

namespace Varnel::Ldap {

namespace {

enum class Kind { Add, Modify, Delete, Rename };

struct Request {
    Kind kind = Kind::Modify;
    std::string dn;  // an entry's request: read from the entry when the batch runs
    // Add and Modify: the caller's changes, copied, and the request built on them (it points into them; a
    // vector's elements stay where they are when the vector moves).
    std::vector<Modification> changes;
    std::unique_ptr<ModificationRequest> encoded;
    std::string newRdn;
    std::optional<std::string> newParent;
    bool deleteOldRdn = false;
    std::shared_ptr<EntryImpl> entry;  // the object that follows the request's success
    std::vector<Control> controls;     // sent with this request only
};

Reach reachOfRequest(const Request& request) {
    return request.kind == Kind::Rename ? renameReachOf(request.dn, request.newRdn, request.newParent)
                                        : reachOf(request.dn);
}

// ---- one run ----------------------------------------------------------------------------------------------

bool live(const EntryImpl& entry) noexcept { return !entry.isDisposed() && !entry.isDeleted(); }

class Pipeline {
public:
    /// Everything that can fail before the first request goes: the handle (InvalidStateException when not
    /// connected), the entries' DNs, where each request reaches.
    Pipeline(Connection& connection, std::vector<Request>& requests, std::size_t maxInFlight, CancelTarget& cancel)
        : m_connection(connection),
          m_api(connection.api()),
          m_ld(connection.GetCheckedLDAP()),
          m_generation(connection.generation()),
          m_requests(requests),
          m_maxInFlight(maxInFlight) {
        m_limit = operationTimeout(m_api, m_ld);
        for (Request& request : m_requests) {
            if (request.entry) request.dn = request.entry->dnText();
        }
        m_reaches.reserve(m_requests.size());
        for (const Request& request : m_requests) m_reaches.push_back(reachOfRequest(request));
        m_results.resize(m_requests.size());
        m_inFlight.reserve(maxInFlight);
        m_cancel = &cancel;
        m_cancel->rearm();
        m_cancel->open(m_ld);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // Whatever ends the run early (out of memory) leaves nothing outstanding on the connection.
    ~Pipeline() {
        abandonInFlight();
        endCancels();
    }

    /// Sends, then takes an answer, while the window and the order allow; once stopped, the answers of what
    /// is still in flight are taken until they end too.
    std::vector<BatchResult> run() {
        std::size_t next = 0;
        for (;;) {
            while (!m_stopped && next < m_requests.size() && m_inFlight.size() < m_maxInFlight &&
                   !m_inReach.conflicts(m_reaches[next], !m_inFlight.empty())) {
                if (m_cancel->requested()) {
                    stop(LDAP_CANCELLED);  // the caller's cancel: nothing more goes
                    break;
                }
                send(next++);
            }
            if (m_inFlight.empty()) break;  // all sent and answered, or stopped
            awaitOne();
        }
        for (std::size_t i = next; i < m_requests.size(); ++i) notSent(i);
        endCancels();
        return std::move(m_results);
    }

private:
    struct Pending {
        std::size_t index;
        std::unique_ptr<ModifyPlan> plan;  // an entry's modify: what the entry becomes on success
    };

    // The handle is still the one the requests went on: a reconnection made on the way (a read-back of a
    // modified entry, a request of the observer) or a Dispose has unbound it, and the answers went with it.
    bool sameHandle() const noexcept { return m_connection.generation() == m_generation; }

    void send(std::size_t index) {
        Request& request = m_requests[index];
        if (!sameHandle()) {
            stop(LDAP_SERVER_DOWN);
            return notSent(index);
        }
        Pending pending{index, nullptr};
        if (request.kind == Kind::Modify && request.entry && live(*request.entry)) {
            pending.plan = std::make_unique<ModifyPlan>(request.entry->attributesBeforeModify(), *request.encoded);
        }
        int msgid = -1;
        int rc = LDAP_OTHER;
        ControlArray controls(nullptr, request.controls);
        switch (request.kind) {
            case Kind::Add:
                rc = m_api.ldap_add_ext(m_ld, request.dn.c_str(), request.encoded->get(), controls.get(), nullptr,
                                        &msgid);
                break;
            case Kind::Modify:
                rc = m_api.ldap_modify_ext(m_ld, request.dn.c_str(), request.encoded->get(), controls.get(), nullptr,
                                           &msgid);
                break;
            case Kind::Delete:
                rc = m_api.ldap_delete_ext(m_ld, request.dn.c_str(), controls.get(), nullptr, &msgid);
                break;
            case Kind::Rename:
                rc = m_api.ldap_rename(m_ld, request.dn.c_str(), request.newRdn.c_str(), textArg(request.newParent),
                                       request.deleteOldRdn ? 1 : 0, controls.get(), nullptr, &msgid);
                break;
        }
        if (rc == LDAP_SUCCESS) {
            m_inReach.insert(m_reaches[index]);
            m_inFlight.emplace(msgid, std::move(pending));
            m_cancel->running(msgid);
            return;
        }
        if (outcomeUnknown(rc)) {
            // The connection failed while the request was being written.
            unknown(pending, rc);
            return stop(rc);
        }
        finish(pending, rc, ResultDetails{});  // libldap could not send it: nothing went out
    }

    // Takes the next answer: of any request, or, while another reader has requests outstanding on the
    // connection, of the oldest one in flight (libldap keeps the other answers until they are asked for).
    void awaitOne() {
        if (!sameHandle()) return giveUp(LDAP_SERVER_DOWN);
        int wanted = LDAP_RES_ANY;
        if (m_connection.hasOutstandingRequests()) {
            wanted = m_inFlight.begin()->first;
            for (const auto& [msgid, pending] : m_inFlight) wanted = std::min(wanted, msgid);
        }
        timeval wait = m_limit ? *m_limit : timeval{-1, 0};
        LDAPMessage* message = nullptr;
        const int type = m_api.ldap_result(m_ld, wanted, LDAP_MSG_ONE, &wait, &message);
        const MessageOwner owner(m_api, message);
        if (!sameHandle()) return giveUp(LDAP_SERVER_DOWN);
        if (type == 0) {
            abandonInFlight();
            return giveUp(LDAP_TIMEOUT);
        }
        if (type < 0 || !owner) {
            int rc = LDAP_OTHER;
            (void)m_api.ldap_get_option(m_ld, LDAP_OPT_RESULT_CODE, &rc);
            return giveUp(rc != LDAP_SUCCESS ? rc : LDAP_OTHER);
        }
        const int msgid = m_api.ldap_msgid(owner.get());
        const auto found = m_inFlight.find(msgid);
        if (found == m_inFlight.end()) {
            // Not a request's: an unsolicited notice, a late answer, or the answer to a cancel.
            m_cancel->answered(msgid);
            return;
        }
        Pending pending = std::move(found->second);
        m_inFlight.erase(found);
        m_cancel->finished(msgid);
        m_inReach.erase(m_reaches[pending.index]);

        int rc = LDAP_OTHER;
        char* matched = nullptr;
        char* text = nullptr;
        char** referrals = nullptr;
        LDAPControl** controls = nullptr;
        const int parsed = m_api.ldap_parse_result(m_ld, owner.get(), &rc, &matched, &text, &referrals, &controls, 0);
        const ControlsOwner controlsOwner(m_api, controls);
        const LdapString matchedOwner(m_api, matched);
        const LdapString textOwner(m_api, text);
        const TextsOwner referralsOwner(m_api, referrals);
        if (parsed != LDAP_SUCCESS) {
            // An answer that cannot be read: whether it says the change was made is not known.
            unknown(pending, parsed);
            return;
        }
        ResultDetails details;
        if (text != nullptr && *text != '\0') details.diagnosticMessage = std::string(text);
        if (matched != nullptr && *matched != '\0') details.matchedDN = std::string(matched);
        for (char** url = referrals; url != nullptr && *url != nullptr; ++url) details.referrals.emplace_back(*url);
        details.controls = controlsOf(controls);
        finish(pending, rc, std::move(details));
    }

    // The server's answer (or libldap's refusal to send): the request succeeded or was refused.
    void finish(Pending& pending, int rc, ResultDetails details) {
        BatchResult& result = m_results[pending.index];
        result.outcome = rc == LDAP_SUCCESS ? BatchOutcome::Succeeded : BatchOutcome::Refused;
        describe(result, rc);
        result.details = std::move(details);
        Request& request = m_requests[pending.index];
        if (!request.entry) return;
        if (pending.plan) {
            request.entry->modifyEnded(*pending.plan, rc);
        } else if (request.kind == Kind::Delete && rc == LDAP_SUCCESS && live(*request.entry)) {
            try {
                request.entry->deletedOnServer();
            } catch (...) {
                // Out of memory on the way: the deletion stands, and the result says so.
            }
        }
    }

    // A request whose answer will not come.
    void unknown(Pending& pending, int rc) noexcept {
        BatchResult& result = m_results[pending.index];
        result.outcome = BatchOutcome::Unknown;
        result.details.outcomeUnknown = true;
        describe(result, rc);
        if (pending.plan) pending.plan->markUncertain();
    }

    void notSent(std::size_t index) {
        BatchResult& result = m_results[index];
        result.outcome = BatchOutcome::NotSent;
        describe(result, m_stopCode);
    }

    void describe(BatchResult& result, int rc) noexcept {
        result.resultCode = rc;
        try {
            const char* text = m_api.ldap_err2string(rc);
            result.message = text != nullptr ? text : "";
        } catch (...) {
        }
    }

    // No answer will come for any request in flight; nothing more is sent.
    void giveUp(int rc) {
        for (auto& [msgid, pending] : m_inFlight) unknown(pending, rc);
        m_inFlight.clear();
        stop(rc);
    }

    void stop(int rc) noexcept {
        m_stopped = true;
        m_stopCode = rc;
    }

    // A canceller can no longer reach the run; the answers to the cancels it sent are taken off the connection.
    void endCancels() noexcept {
        const std::vector<int> cancels = m_cancel->close();
        if (sameHandle()) dropCancelAnswers(m_api, m_ld, cancels);
    }

    // The requests still in flight are abandoned, so that their late answers do not stay on the connection.
    void abandonInFlight() noexcept {
        if (!sameHandle()) return;  // their connection is gone
        for (const auto& [msgid, pending] : m_inFlight) (void)m_api.ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);
    }

    Connection& m_connection;
    LdapApi& m_api;
    LDAP* m_ld;
    std::uint64_t m_generation;  // the connection's generation the requests are sent in
    std::vector<Request>& m_requests;
    std::size_t m_maxInFlight;
    std::optional<timeval> m_limit;
    std::vector<Reach> m_reaches;
    std::vector<BatchResult> m_results;
    std::unordered_map<int, Pending> m_inFlight;
    Reaches m_inReach;
    bool m_stopped = false;
    CancelTarget* m_cancel = nullptr;
    int m_stopCode = LDAP_SUCCESS;
};

}  // namespace

struct Batch::State {
    Client* client;
    BatchOptions options;
    std::vector<Request> requests;
    std::shared_ptr<CancelTarget> cancelTarget = std::make_shared<CancelTarget>();

    // Keeps a request whose client, DN or entry each operation has checked; its changes are checked as they are
    // encoded. Nothing of it is kept when it is refused.
    std::size_t add(Request request) {
        if (request.kind == Kind::Modify && request.changes.empty()) {
            throw ArgumentException("A modify request needs at least one change.");
        }
        if (request.kind == Kind::Add || request.kind == Kind::Modify) {
            request.encoded = std::make_unique<ModificationRequest>(request.changes, *ClientAccess::options(*client));
        }
        requests.push_back(std::move(request));
        return requests.size() - 1;
    }
};

namespace {

std::shared_ptr<EntryImpl> entryOf(Entry& entry, const Client& client) {
    ClientAccess::checkDisposed(client);  // a client moved from holds no connection to compare with
    auto* impl = dynamic_cast<EntryImpl*>(&entry);
    if (impl == nullptr || !impl->belongsTo(*ClientAccess::connection(client))) {
        throw ArgumentException("The entry was not found by a search of the batch's client.");
    }
    if (impl->isDisposed()) raise<ObjectDisposedException>("IDS_EX_CANNOT_PERFORM_ON_DISPOSED_OBJECT");
    if (impl->isDeleted()) raise<LdapException>("IDS_EX_CANNOT_PERFORM_ON_DELETED_OBJECT");
    return impl->share();
}

}  // namespace

Batch::Batch(Client& client, BatchOptions options) : m_state(std::make_unique<State>()) {
    if (options.maxInFlight == 0) {
        throw ArgumentOutOfRangeException("A batch needs at least one request in flight (maxInFlight).");
    }
    m_state->client = &client;
    m_state->options = options;
}

Batch::~Batch() = default;
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&&) noexcept = default;

std::size_t Batch::Add(const std::string& dn, std::span<const Modification> attributes) {
    ClientAccess::checkDisposed(*m_state->client);
    checkAdd(dn, attributes);
    Request request;
    request.kind = Kind::Add;
    request.dn = dn;
    request.changes.assign(attributes.begin(), attributes.end());
    return m_state->add(std::move(request));
}

std::size_t Batch::Modify(const std::string& dn, std::span<const Modification> changes) {
    ClientAccess::checkDisposed(*m_state->client);
    refuseNul(dn, "DN");
    Request request;
    request.kind = Kind::Modify;
    request.dn = dn;
    request.changes.assign(changes.begin(), changes.end());
    return m_state->add(std::move(request));
}

std::size_t Batch::Modify(Entry& entry, std::span<const Modification> changes) {
    Request request;
    request.kind = Kind::Modify;
    request.entry = entryOf(entry, *m_state->client);
    request.changes.assign(changes.begin(), changes.end());
    return m_state->add(std::move(request));
}

std::size_t Batch::Delete(const std::string& dn) {
    ClientAccess::checkDisposed(*m_state->client);
    refuseNul(dn, "DN");
    Request request;
    request.kind = Kind::Delete;
    request.dn = dn;
    return m_state->add(std::move(request));
}

std::size_t Batch::Delete(Entry& entry) {
    Request request;
    request.kind = Kind::Delete;
    request.entry = entryOf(entry, *m_state->client);
    return m_state->add(std::move(request));
}

std::size_t Batch::Rename(const std::string& dn, const std::string& newRdn, const std::optional<std::string>& newParent,
                          bool deleteOldRdn) {
    ClientAccess::checkDisposed(*m_state->client);
    checkRename(dn, newRdn, newParent);
    Request request;
    request.kind = Kind::Rename;
    request.dn = dn;
    request.newRdn = newRdn;
    request.newParent = newParent;
    request.deleteOldRdn = deleteOldRdn;
    return m_state->add(std::move(request));
}

void Batch::SetControls(std::size_t index, std::vector<Control> controls) {
    if (!m_state) throw InvalidOperationException("The batch was moved from.");
    if (index >= m_state->requests.size()) {
        throw ArgumentOutOfRangeException("No request of the batch has the index " + std::to_string(index) + ".");
    }
    m_state->requests[index].controls = std::move(controls);
}

Canceller Batch::GetCanceller() const {
    if (!m_state) throw InvalidOperationException("The batch was moved from.");
    return Canceller(m_state->cancelTarget);
}

std::size_t Batch::size() const noexcept { return m_state ? m_state->requests.size() : 0; }

std::vector<BatchResult> Batch::Run() {
    if (!m_state) throw InvalidOperationException("The batch was moved from.");
    State& state = *m_state;
    ClientAccess::checkDisposed(*state.client);
    std::vector<Request> requests = std::move(state.requests);
    state.requests.clear();
    // The batch's requests carry their own controls (SetControls), never those attached to the client's next.
    const HeldControls held(*ClientAccess::connection(*state.client));
    std::optional<Pipeline> pipeline;
    try {
        pipeline.emplace(*ClientAccess::connection(*state.client), requests, state.options.maxInFlight,
                         *state.cancelTarget);
    } catch (...) {
        // Nothing was sent (not connected, out of memory): the requests wait for the next Run.
        if (state.requests.empty()) state.requests = std::move(requests);
        throw;
    }
    return pipeline->run();
}

}  // namespace Varnel::Ldap
