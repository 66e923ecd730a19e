// Reading a BER value the server sent (a control's or an intermediate response's) element by element with
// liblber, checking each tag and that each constructed element ends where its length says: a value that does
// not decode as what it claims to be is reported as undecodable, never read as defaults.
#pragma once

#include <memory>
#include <string_view>

#include <lber.h>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

class BerReader {
public:
    /// Reads `bytes` in place: they must outlive the reader, and octets read from it point into them. `what`
    /// names the value in the undecodable error ("a sync state control").
    BerReader(LdapApi& api, std::string_view bytes, std::string_view what);

    /// The bytes not read yet.
    [[nodiscard]] ber_len_t remaining() const;
    /// The tag of the next element, LBER_DEFAULT at the end.
    [[nodiscard]] ber_tag_t peek() const;
    /// Enters a constructed element of `tag`: the remaining byte count at which it ends.
    ber_len_t open(ber_tag_t tag);
    /// Leaves an element: it must end exactly where its length said (0: the value ends here).
    void close(ber_len_t end) const;
    /// The next element of `tag` as octets, in place in the bytes read.
    std::string_view octets(ber_tag_t tag = LBER_OCTETSTRING);
    /// The next BOOLEAN (of `tag`).
    bool boolean(ber_tag_t tag = LBER_BOOLEAN);
    /// The next ENUMERATED.
    ber_int_t enumerated();
    /// The next INTEGER.
    ber_int_t integer();
    /// The value is not what it claims to be: LdapNetworkLibraryException with LDAP_DECODING_ERROR.
    [[noreturn]] void fail() const;

private:
    struct FreeBer {  // the element only: the bytes are the caller's
        void operator()(BerElement* ber) const noexcept { ber_free(ber, 0); }
    };

    LdapApi& m_api;
    std::string_view m_what;
    std::unique_ptr<BerElement, FreeBer> m_ber;
};

}  // namespace Varnel::Ldap
