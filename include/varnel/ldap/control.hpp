// An LDAP control: something more a request asks of the server, or a response tells beside its result code.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// One control (RFC 4511, 4.1.11): an OID, whether the server must refuse the request when it cannot honour
/// the control (critical), and the control's value, if it has one, in the control's own encoding (usually
/// BER). The typed controls of controls.hpp make these and read the ones servers answer with; any other
/// control can be sent and read as it is.
///
///     Control manageDsaIt{"2.16.840.1.113730.3.4.2", true};  // no value
struct Control {
    /// The control's type.
    std::string oid{};
    /// A server that does not know the control, or cannot apply it to the request, must refuse the request
    /// (code 12, unavailableCriticalExtension) instead of ignoring the control.
    bool critical = false;
    /// The value; absent when the control has none (which differs from an empty one).
    std::optional<ByteArray> value{};

    /// Equal OID, criticality and value.
    friend bool operator==(const Control&, const Control&) = default;
};

/// The first control of `oid` in `controls`, or null.
[[nodiscard]] inline const Control* FindControl(std::span<const Control> controls, std::string_view oid) noexcept {
    for (const Control& control : controls) {
        if (control.oid == oid) return &control;
    }
    return nullptr;
}

}  // namespace Varnel::Ldap
