// The values of content synchronisation (RFC 4533) on the wire: the request control a sync search sends, and
// the state control of each entry, the done control of the result and the info message the server answers
// with, decoded. Anything the server sends that does not decode is reported as undecodable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/ldap/types.hpp>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

inline constexpr const char* c_syncRequestOid = "1.3.6.1.4.1.4203.1.9.1.1";
inline constexpr const char* c_syncStateOid = "1.3.6.1.4.1.4203.1.9.1.2";
inline constexpr const char* c_syncDoneOid = "1.3.6.1.4.1.4203.1.9.1.3";
inline constexpr const char* c_syncInfoOid = "1.3.6.1.4.1.4203.1.9.1.4";
/// The result code of e-syncRefreshRequired: the server cannot continue from the cookie.
inline constexpr int c_syncRefreshRequired = 4096;

/// The value of the sync request control: mode 1 refreshOnly or 3 refreshAndPersist, the cookie if any, and
/// the reload hint (sent only when set, as it defaults to false).
ByteArray encodeSyncRequest(int mode, const std::optional<ByteArray>& cookie, bool reloadHint);

/// The text form of an entryUUID's 16 bytes: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
std::string uuidText(std::string_view bytes);

/// The sync state control of an entry: present 0, add 1, modify 2, delete 3.
struct SyncStateValue {
    int state = 0;
    std::string entryUuid;  // text form
    std::optional<ByteArray> cookie;
};
SyncStateValue decodeSyncState(LdapApi& api, std::string_view value);

/// The sync done control of a refreshOnly search's result.
struct SyncDoneValue {
    std::optional<ByteArray> cookie;
    bool refreshDeletes = false;
};
SyncDoneValue decodeSyncDone(LdapApi& api, std::string_view value);

/// The sync info message (an intermediate response).
struct SyncInfoValue {
    enum class Kind { newCookie, refreshDelete, refreshPresent, syncIdSet };
    Kind kind = Kind::newCookie;
    std::optional<ByteArray> cookie;
    bool refreshDone = true;         // refreshDelete, refreshPresent
    bool refreshDeletes = false;     // syncIdSet
    std::vector<std::string> uuids;  // syncIdSet, text forms
};
SyncInfoValue decodeSyncInfo(LdapApi& api, std::string_view value);

}  // namespace Varnel::Ldap
