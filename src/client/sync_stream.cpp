// Client::Sync: a content synchronisation search (RFC 4533) read one message at a time, each turned into the
// events it stands for; resumed from the last cookie handed out when the connection is lost and the caller
// asked for it, started again without a cookie when the server requires it and the caller asked for that.
#include <varnel/ldap/sync.hpp>

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>

#include <varnel/ldap/client.hpp>
#include <varnel/ldap/exceptions.hpp>

#include "connection/connection.hpp"
#include "connection/options.hpp"
#include "connection/request_timeout.hpp"
#include "connection/search_request.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"
#include "foundation/sync_protocol.hpp"
#include "model/entry_collection_impl.hpp"
#include "model/search_tree.hpp"

namespace Varnel::Ldap {

namespace {

std::string_view bytesOf(const berval& value) {
    return value.bv_len == 0 ? std::string_view{} : std::string_view(value.bv_val, value.bv_len);
}

// What ends a sync's search with the connection rather than with an answer about the sync itself: a reconnect
// may resume it.
bool connectionGone(int rc) noexcept {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY;
}

SyncEvent eventOf(SyncEventKind kind, std::optional<ByteArray> cookie = std::nullopt) {
    SyncEvent event;
    event.kind = kind;
    event.cookie = std::move(cookie);
    return event;
}

// The wait for the next response: null waits without bound.
struct Wait {
    timeval value{};
    bool bounded = false;
    timeval* get() noexcept { return bounded ? &value : nullptr; }
};

}  // namespace

class SyncStreamState {
public:
    SyncStreamState(std::shared_ptr<Connection> connection, std::shared_ptr<Options> options,
                    std::optional<std::string> base, std::optional<std::string> filter, SyncOptions settings)
        : m_connection(std::move(connection)),
          m_options(std::move(options)),
          m_base(std::move(base)),
          m_filter(std::move(filter)),
          m_settings(std::move(settings)),
          m_cookie(m_settings.cookie) {
        if (m_settings.mode != SyncMode::RefreshOnly && m_settings.mode != SyncMode::RefreshAndPersist) {
            throw ArgumentException("The sync mode must be RefreshOnly or RefreshAndPersist.");
        }
        if (m_settings.idleTimeout.count() < 0) throw ArgumentException("An idle timeout cannot be negative.");
        if (m_settings.reconnectFor.count() < 0) throw ArgumentException("A reconnect time cannot be negative.");
        m_request = makeRequest();  // checks base, filter and attributes before anything is sent
        try {
            send(m_connection->GetCheckedLDAP());
        } catch (const LdapNetworkLibraryException& e) {
            // A connection found lost only now, by this request, is made again when the caller asked for that.
            if (!m_settings.reconnect || e.get_ResultCode() != LDAP_SERVER_DOWN) throw;
            lost(LDAP_SERVER_DOWN, false);
        }
    }
    SyncStreamState(const SyncStreamState&) = delete;
    SyncStreamState& operator=(const SyncStreamState&) = delete;
    ~SyncStreamState() { Abandon(); }

    /// The next event into `event`; false at the end.
    bool next(SyncEvent& event) {
        while (m_next == m_pending.size()) {
            dropPending();
            if (m_ended) return false;
            read();
        }
        event = std::move(m_pending[m_next++]);
        if (event.cookie) m_cookie = event.cookie;
        if (event.kind == SyncEventKind::RefreshDone) refreshDone = true;
        return true;
    }

    void Abandon() noexcept {
        dropPending();
        m_ended = true;
        if (!m_running) return;
        m_running = false;
        LDAP* ld = m_connection->GetLDAP();
        if (ld != nullptr && m_connection->generation() == m_generation) {
            (void)m_connection->api().ldap_abandon_ext(ld, m_msgid, nullptr, nullptr);
        }
    }

    [[nodiscard]] const std::optional<ByteArray>& cookie() const noexcept { return m_cookie; }

    bool begun = false;
    bool refreshDone = false;

private:
    void dropPending() noexcept {
        m_pending.clear();
        m_next = 0;
    }

    std::unique_ptr<SearchRequest> makeRequest() {
        SearchOptions search;
        search.scope = m_settings.scope;
        search.attributes = m_settings.attributes;
        search.sizeLimit = 0;  // the client's size limit is for searches; a sync sends the whole content
        search.controls = m_settings.controls;
        const int mode = static_cast<int>(m_settings.mode);
        // Critical: a server without content synchronisation must refuse rather than answer a plain search.
        search.controls.push_back(
            Control{c_syncRequestOid, true, encodeSyncRequest(mode, m_cookie, m_settings.reloadHint)});
        return std::make_unique<SearchRequest>(m_base, m_filter, search, 0);
    }

    void send(LDAP* ld) {
        m_msgid = m_request->send(m_connection->api(), ld, std::string());
        m_generation = m_connection->generation();
        m_running = true;
        refreshDone = false;
    }

    // Sends the sync again, from the cookie held now: the library's request, not one the caller made.
    void sendAgain(LDAP* ld) {
        m_request = makeRequest();
        const HeldControls held(*m_connection);
        send(ld);
    }

    void read() {
        LdapApi& api = m_connection->api();
        LDAP* ld = m_connection->GetLDAP();
        if (ld == nullptr || m_connection->generation() != m_generation) {
            // The connection went (or was made again by another call): the search went with it.
            lost(LDAP_SERVER_DOWN);
            return;
        }
        Wait wait;
        // During the refresh the server is at work for the caller: the operation timeout bounds each wait. Once
        // it is over a persist session waits for changes, without bound unless the caller set an idle bound.
        if (!refreshDone) {
            if (const std::optional<timeval> limit = operationTimeout(api, ld)) wait = {*limit, true};
        } else if (m_settings.idleTimeout.count() > 0) {
            wait = {timevalOf(m_settings.idleTimeout), true};
        }
        LDAPMessage* received = nullptr;
        const int type = api.ldap_result(ld, m_msgid, LDAP_MSG_ONE, wait.get(), &received);
        MessageOwner message(api, received);
        if (type == 0) {
            if (refreshDone) {
                m_pending.push_back(eventOf(SyncEventKind::Idle));
                return;
            }
            Abandon();
            throwTimedOut(api, ld);
        }
        if (type < 0 || !message) {
            lost(failedWaitCode(api, ld));
            return;
        }
        switch (type) {
            case LDAP_RES_SEARCH_ENTRY:
                entry(api, ld, message);
                break;
            case LDAP_RES_INTERMEDIATE:
                intermediate(api, ld, message.get());
                break;
            case LDAP_RES_SEARCH_RESULT:
                result(api, ld, message.get());
                break;
            default:  // continuation references: a sync follows one server's content
                break;
        }
    }

    void entry(LdapApi& api, LDAP* ld, MessageOwner& message) {
        LDAPControl** controls = nullptr;
        checkResult(api, ld, api.ldap_get_entry_controls(ld, message.get(), &controls));
        const ControlsOwner controlsOwner(api, controls);
        LDAPControl* control = api.ldap_control_find(c_syncStateOid, controls, nullptr);
        if (control == nullptr) throwUndecodable(api, "a sync entry without its sync state control");
        SyncStateValue state = decodeSyncState(api, bytesOf(control->ldctl_value));
        SyncEvent event = eventOf(static_cast<SyncEventKind>(state.state), std::move(state.cookie));
        event.entryUuid = std::move(state.entryUuid);
        if (event.kind == SyncEventKind::Add || event.kind == SyncEventKind::Modify) {
            // A search tree of its own, holding the one message: the entry lives as long as the caller holds it.
            auto tree = SearchTree::Create(m_connection, m_options, message.release());
            tree->setRequestedAttributes(m_request->attributeNames());
            event.entry = tree->entryCollection().get_Item(0);
            event.dn = event.entry->get_DN();
        } else {
            // Only the DN comes with a present or a delete; it is read in place.
            BerElement* ber = nullptr;
            berval dn{0, nullptr};
            const int rc = api.ldap_get_dn_ber(ld, message.get(), &ber, &dn);
            if (ber != nullptr) api.ber_free(ber, 0);
            if (rc != LDAP_SUCCESS) throwUndecodable(api, "a sync entry's DN");
            event.dn = std::string(bytesOf(dn));
        }
        m_pending.push_back(std::move(event));
    }

    void intermediate(LdapApi& api, LDAP* ld, LDAPMessage* message) {
        char* oid = nullptr;
        berval* value = nullptr;
        checkResult(api, ld, api.ldap_parse_intermediate(ld, message, &oid, &value, nullptr, 0));
        const LdapString oidOwner(api, oid);
        const BervalOwner valueOwner(api, value);
        if (oid == nullptr || std::string_view(oid) != c_syncInfoOid) return;  // not the sync's
        if (value == nullptr) throwUndecodable(api, "a sync info message");
        SyncInfoValue info = decodeSyncInfo(api, bytesOf(*value));
        switch (info.kind) {
            case SyncInfoValue::Kind::newCookie:
                m_pending.push_back(eventOf(SyncEventKind::NewCookie, std::move(info.cookie)));
                break;
            case SyncInfoValue::Kind::refreshPresent:
                if (!info.refreshDone) {
                    m_pending.push_back(eventOf(SyncEventKind::PresentPhaseEnded, std::move(info.cookie)));
                    break;
                }
                m_pending.push_back(eventOf(SyncEventKind::PresentPhaseEnded));
                [[fallthrough]];
            case SyncInfoValue::Kind::refreshDelete:
                if (info.refreshDone) {
                    m_pending.push_back(eventOf(SyncEventKind::RefreshDone, std::move(info.cookie)));
                } else if (info.cookie) {
                    m_pending.push_back(eventOf(SyncEventKind::NewCookie, std::move(info.cookie)));
                }
                break;
            case SyncInfoValue::Kind::syncIdSet: {
                SyncEvent event = eventOf(info.refreshDeletes ? SyncEventKind::DeleteSet : SyncEventKind::PresentSet,
                                          std::move(info.cookie));
                event.entryUuids = std::move(info.uuids);
                m_pending.push_back(std::move(event));
            } break;
        }
    }

    void result(LdapApi& api, LDAP* ld, LDAPMessage* message) {
        m_running = false;
        int rc = LDAP_OTHER;
        LDAPControl** controls = nullptr;
        checkResult(api, ld, api.ldap_parse_result(ld, message, &rc, nullptr, nullptr, nullptr, &controls, 0));
        const ControlsOwner controlsOwner(api, controls);
        if (rc == c_syncRefreshRequired && m_cookie) {
            m_cookie.reset();  // the server cannot continue from it
            if (!m_settings.reloadWhenRequired) {
                m_pending.push_back(eventOf(SyncEventKind::RefreshRequired));
                m_ended = true;
                return;
            }
            m_pending.push_back(eventOf(SyncEventKind::Reloading));
            sendAgain(ld);
            return;
        }
        if (connectionGone(rc) && m_settings.reconnect) {
            lost(rc);
            return;
        }
        if (rc != LDAP_SUCCESS) {
            m_ended = true;
            throwSearchResult(api, ld, *m_request, rc);
        }
        m_ended = true;
        if (refreshDone) return;  // a persist session the server ended
        SyncDoneValue done;
        if (LDAPControl* control = api.ldap_control_find(c_syncDoneOid, controls, nullptr)) {
            done = decodeSyncDone(api, bytesOf(control->ldctl_value));
        }
        if (!done.refreshDeletes) m_pending.push_back(eventOf(SyncEventKind::PresentPhaseEnded));
        m_pending.push_back(eventOf(SyncEventKind::RefreshDone, std::move(done.cookie)));
    }

    // The search went with its connection (code `rc`): resumed from the last cookie handed out when the caller
    // asked for it, thrown otherwise. Events not handed out yet are dropped: their cookies were not handed out
    // either, so the resumed search sends what they said again.
    void lost(int rc, bool resumed = true) {
        m_running = false;
        dropPending();
        if (!m_settings.reconnect) {
            m_ended = true;
            throwResultCode(m_connection->api(), nullptr, rc);
        }
        // Made again by another call of the client already: the sync is sent on that connection first.
        bool connected = m_connection->GetLDAP() != nullptr && m_connection->generation() != m_generation;
        const auto deadline = std::chrono::steady_clock::now() + m_settings.reconnectFor;
        std::chrono::milliseconds pause(100);
        while (true) {
            try {
                if (!connected) {
                    const HeldControls held(*m_connection);
                    m_connection->Reconnect();
                }
                connected = false;
                sendAgain(m_connection->GetCheckedLDAP());
                break;
            } catch (const LdapException&) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) {
                    m_ended = true;
                    throw;
                }
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
                pause = std::min(pause * 2, std::chrono::milliseconds(2000));
            }
        }
        if (resumed) m_pending.push_back(eventOf(SyncEventKind::Resumed));
    }

    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<Options> m_options;
    std::optional<std::string> m_base;
    std::optional<std::string> m_filter;
    SyncOptions m_settings;
    std::optional<ByteArray> m_cookie;  // the last one handed out: where a resumed search starts
    std::unique_ptr<SearchRequest> m_request;
    // The events of the message read last; those from m_next on are not handed out yet. The room is kept from
    // message to message.
    std::vector<SyncEvent> m_pending;
    std::size_t m_next = 0;
    std::uint64_t m_generation = 0;
    int m_msgid = -1;
    OutstandingRequest m_running{*m_connection};
    bool m_ended = false;
};

// ---- the public range ------------------------------------------------------------------------------------

SyncStream Client::Sync(const std::optional<std::string>& base, const std::optional<std::string>& filter,
                        const SyncOptions& options) {
    checkDisposed();
    m_connection->GetCheckedLDAP();
    if (m_connection->GetConnectedVersion() == ProtocolVersion::Version2) {
        throw ArgumentException("A sync needs protocol version 3 (controls are an LDAPv3 feature).");
    }
    return SyncStream(std::make_unique<SyncStreamState>(m_connection, m_options, base, filter, options));
}

SyncStream::SyncStream(std::unique_ptr<SyncStreamState> state) : m_state(std::move(state)) {}
SyncStream::SyncStream(SyncStream&&) noexcept = default;
SyncStream& SyncStream::operator=(SyncStream&&) noexcept = default;
SyncStream::~SyncStream() = default;

SyncStream::iterator SyncStream::begin() {
    if (!m_state) throw InvalidOperationException("The sync was moved from.");
    if (m_state->begun) throw InvalidOperationException("A sync can be walked once.");
    m_state->begun = true;
    iterator it(m_state.get());
    it.m_valid = m_state->next(it.m_current);
    return it;
}

SyncStream::iterator& SyncStream::iterator::operator++() {
    m_current = SyncEvent{};  // the entry handed out is the caller's to keep or drop
    m_valid = m_state != nullptr && m_state->next(m_current);
    return *this;
}

const std::optional<ByteArray>& SyncStream::get_Cookie() const noexcept {
    static const std::optional<ByteArray> none;
    return m_state ? m_state->cookie() : none;
}

bool SyncStream::get_IsRefreshDone() const noexcept { return m_state && m_state->refreshDone; }

void SyncStream::Abandon() noexcept {
    if (m_state) m_state->Abandon();
}

}  // namespace Varnel::Ldap
