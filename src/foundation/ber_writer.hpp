// Writing a control's BER value with liblber, element by element; liblber fails to write only when it cannot
// allocate, which is reported as std::bad_alloc.
#pragma once

#include <memory>
#include <string_view>

#include <lber.h>

#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

class BerWriter {
public:
    BerWriter();

    /// Opens a SEQUENCE.
    BerWriter& begin();
    /// Closes the SEQUENCE opened last.
    BerWriter& end();
    BerWriter& integer(ber_int_t value);
    BerWriter& enumerated(ber_int_t value);
    BerWriter& boolean(bool value);
    /// An OCTET STRING of `bytes` (none is a string of no bytes).
    BerWriter& octets(std::string_view bytes);
    /// The bytes written.
    [[nodiscard]] ByteArray bytes() const;

private:
    void write(int rc);

    struct FreeBer {
        void operator()(BerElement* ber) const noexcept { ber_free(ber, 1); }
    };
    std::unique_ptr<BerElement, FreeBer> m_ber;
};

}  // namespace Varnel::Ldap
