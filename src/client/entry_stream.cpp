#include <varnel/ldap/entry_stream.hpp>

#include <utility>

#include <varnel/ldap/exceptions.hpp>

#include "client/entry_stream_state.hpp"
#include "foundation/control_arrays.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"
#include "model/entry_collection_impl.hpp"
#include "model/search_tree.hpp"

namespace Varnel::Ldap {

EntryStreamState::EntryStreamState(std::shared_ptr<Connection> connection, std::shared_ptr<Options> options,
                                   std::unique_ptr<SearchRequest> request)
    : m_connection(std::move(connection)), m_options(std::move(options)), m_request(std::move(request)) {
    LDAP* ld = m_connection->GetCheckedLDAP();
    m_generation = m_connection->generation();
    sendRequest(ld);
}

void EntryStreamState::sendRequest(LDAP* ld) {
    m_msgid = m_request->send(m_connection->api(), ld, m_cookie);
    m_running = true;
    cancelTarget->open(ld);
    cancelTarget->running(m_msgid);
}

void EntryStreamState::stopCancels(LDAP* ld) noexcept {
    const std::vector<int> cancels = cancelTarget->close();
    if (ld != nullptr) dropCancelAnswers(m_connection->api(), ld, cancels);
}

LDAP* EntryStreamState::handle() {
    LDAP* ld = m_connection->GetLDAP();
    if (ld == nullptr) {
        m_running = false;
        m_ended = true;
        raise<InvalidStateException>("IDS_EX_NOT_CONNECTED");
    }
    if (m_connection->generation() != m_generation) {
        // Connected again since the search was sent: the search went with the old connection, and the new
        // handle's answers (its message ids start again) are not this stream's.
        m_running = false;
        m_ended = true;
        throwResultCode(m_connection->api(), nullptr, LDAP_SERVER_DOWN);
    }
    return ld;
}

std::shared_ptr<Entry> EntryStreamState::next() {
    LdapApi& api = m_connection->api();
    while (!m_ended) {
        LDAP* ld = handle();
        if (!m_running) {
            if (cancelTarget->requested()) {  // cancelled between two pages
                canceled = true;
                Abandon();
                break;
            }
            // The next page of a paged search: the library's request, not one the caller made.
            const HeldControls held(*m_connection);
            sendRequest(ld);
        }
        MessageOwner owner(api, nullptr);
        int type = 0;
        try {
            type = nextResponse(api, ld, m_msgid, owner);
        } catch (const LdapTimeoutException&) {
            m_running = false;  // abandoned already; a paged search is still ended on the server
            Abandon();
            throw;
        } catch (...) {
            m_running = false;
            m_ended = true;
            throw;
        }
        switch (type) {
            case LDAP_RES_SEARCH_ENTRY: {
                ++m_received;
                if (m_request->pageSize() > 0) m_progress.noteEntry(api, ld, owner.get());
                // Each entry is a search tree of its own, holding its one message: it lives as long as the
                // caller holds it, and the stream keeps nothing of it.
                auto tree = SearchTree::Create(m_connection, m_options, owner.release());
                tree->setRequestedAttributes(m_request->attributeNames());
                std::shared_ptr<Entry> entry = tree->entryCollection().get_Item(0);
                return entry;
            }
            case LDAP_RES_SEARCH_REFERENCE: {
                ++m_received;
                const bool chasing = m_connection->chasesReferrals();
                if (!chasing && !m_request->keepReferences()) break;
                std::vector<std::string> urls = referenceUrls(api, ld, owner.get());
                // A reference followed brings its entries into the stream. One that could not be followed ends
                // the stream there, after the entries delivered: the entries below it are missing, and libldap
                // would not end a search one of whose references the rebind refused.
                if (chasing && m_connection->followed(urls)) break;
                if (m_request->keepReferences()) references.push_back(urls);
                if (chasing) {
                    Abandon();
                    throwUnfollowed(api, urls);
                }
                break;
            }
            case LDAP_RES_SEARCH_RESULT:
                finishPage(ld, owner.get());
                break;
            default:  // intermediate responses carry nothing for the stream
                break;
        }
    }
    return nullptr;
}

void EntryStreamState::finishPage(LDAP* ld, LDAPMessage* result) {
    LdapApi& api = m_connection->api();
    m_running = false;
    cancelTarget->finished(m_msgid);
    int rc = LDAP_OTHER;
    checkResult(api, ld, api.ldap_parse_result(ld, result, &rc, nullptr, nullptr, nullptr, nullptr, 0));
    responseControls = resultControls(api, ld, result);
    if (rc == LDAP_CANCELLED && cancelTarget->requested()) {
        // Asked for by the caller: the range ends here, and get_IsCanceled says so.
        canceled = true;
        m_ended = true;
        stopCancels(ld);
        return;
    }
    if (rc == LDAP_SIZELIMIT_EXCEEDED && m_request->ignoreSizeLimit()) {
        partial = true;
        m_ended = true;
        return;
    }
    if (rc != LDAP_SUCCESS) {
        m_ended = true;
        throwSearchResult(api, ld, *m_request, rc);
    }
    m_cookie = m_request->pageSize() > 0 ? pageCookie(api, ld, result) : std::string();
    if (m_cookie.empty()) {
        m_ended = true;
        stopCancels(ld);
        return;
    }
    const std::size_t received = std::exchange(m_received, 0);
    try {
        m_progress.check(m_cookie, received);
    } catch (const LdapException&) {
        Abandon();  // ends the paged search on the server
        throw;
    }
}

void EntryStreamState::Abandon() noexcept {
    LDAP* ld = m_connection->GetLDAP();
    stopCancels(ld != nullptr && m_connection->generation() == m_generation ? ld : nullptr);
    if (ld == nullptr || m_connection->generation() != m_generation) {
        m_running = false;  // the search went with its connection
        m_ended = true;
        return;
    }
    LdapApi& api = m_connection->api();
    if (m_running) {
        (void)api.ldap_abandon_ext(ld, m_msgid, nullptr, nullptr);
        m_running = false;
    }
    // A paged search left before its last page: the server keeps its position until told.
    if (!m_ended) {
        const HeldControls held(*m_connection);
        endPagedSearch(api, ld, *m_request, m_cookie);
    }
    m_cookie.clear();
    m_ended = true;
}

// ---- the public range ------------------------------------------------------------------------------------

EntryStream::EntryStream(std::unique_ptr<EntryStreamState> state) : m_state(std::move(state)) {}
EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;
EntryStream::~EntryStream() = default;

EntryStream::iterator EntryStream::begin() {
    if (!m_state) throw InvalidOperationException("The stream was moved from.");
    if (m_state->begun) throw InvalidOperationException("An entry stream can be walked once.");
    m_state->begun = true;
    iterator it(m_state.get());
    it.m_current = m_state->next();
    return it;
}

EntryStream::iterator& EntryStream::iterator::operator++() {
    m_current.reset();  // the entry handed out is the caller's to keep or drop
    if (m_state != nullptr) m_current = m_state->next();
    return *this;
}

bool EntryStream::get_IsPartial() const noexcept { return m_state && m_state->partial; }

bool EntryStream::get_IsCanceled() const noexcept { return m_state && m_state->canceled; }

Canceller EntryStream::GetCanceller() const {
    if (!m_state) throw InvalidOperationException("The stream was moved from.");
    return Canceller(m_state->cancelTarget);
}

bool Canceller::Cancel() const noexcept { return m_target && m_target->cancel(); }

void dropCancelAnswers(LdapApi& api, LDAP* ld, const std::vector<int>& msgids) noexcept {
    for (const int msgid : msgids) {
        try {
            const std::optional<timeval> limit = operationTimeout(api, ld);
            timeval wait = limit ? *limit : timeval{10, 0};
            LDAPMessage* answer = nullptr;
            if (api.ldap_result(ld, msgid, LDAP_MSG_ALL, &wait, &answer) > 0 && answer != nullptr) {
                (void)api.ldap_msgfree(answer);
            }
        } catch (...) {
        }
    }
}

const std::vector<Control>& EntryStream::get_ResponseControls() const noexcept {
    static const std::vector<Control> none;
    return m_state ? m_state->responseControls : none;
}

const std::vector<std::vector<std::string>>& EntryStream::get_References() const noexcept {
    static const std::vector<std::vector<std::string>> none;
    return m_state ? m_state->references : none;
}

void EntryStream::Abandon() noexcept {
    if (m_state) m_state->Abandon();
}

}  // namespace Varnel::Ldap
