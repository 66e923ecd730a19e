#include "foundation/ber_reader.hpp"

#include <new>

#include "foundation/errors.hpp"

namespace Varnel::Ldap {

BerReader::BerReader(LdapApi& api, std::string_view bytes, std::string_view what) : m_api(api), m_what(what) {
    // liblber takes a non-const pointer and copies the bytes into a buffer of its own.
    // No bytes at all: liblber would make an element without a buffer, on which its readers crash.
    if (bytes.empty()) fail();
    m_ber.reset(ber_alloc_t(LBER_USE_DER));
    if (!m_ber) throw std::bad_alloc();
    // Read in place: the element points at the caller's bytes, which only ever are read (octets are taken
    // without the terminating NUL liblber would otherwise write).
    berval value{bytes.size(), const_cast<char*>(bytes.data())};
    ber_init2(m_ber.get(), &value, LBER_USE_DER);
}

void BerReader::fail() const { throwUndecodable(m_api, m_what); }

ber_len_t BerReader::remaining() const {
    ber_len_t left = 0;
    if (ber_get_option(m_ber.get(), LBER_OPT_REMAINING_BYTES, &left) != LBER_OPT_SUCCESS) fail();
    return left;
}

ber_tag_t BerReader::peek() const {
    if (remaining() == 0) return LBER_DEFAULT;
    ber_len_t length = 0;
    return ber_peek_tag(m_ber.get(), &length);
}

ber_len_t BerReader::open(ber_tag_t tag) {
    ber_len_t length = 0;
    if (ber_skip_tag(m_ber.get(), &length) != tag) fail();
    const ber_len_t left = remaining();
    if (length > left) fail();
    return left - length;
}

void BerReader::close(ber_len_t end) const {
    if (remaining() != end) fail();
}

std::string_view BerReader::octets(ber_tag_t tag) {
    ber_len_t length = 0;
    if (ber_peek_tag(m_ber.get(), &length) != tag) fail();
    berval value{0, nullptr};
    if (ber_get_stringbv(m_ber.get(), &value, LBER_BV_NOTERM) != tag) fail();
    return value.bv_len == 0 ? std::string_view{} : std::string_view(value.bv_val, value.bv_len);
}

bool BerReader::boolean(ber_tag_t tag) {
    ber_len_t length = 0;
    if (ber_peek_tag(m_ber.get(), &length) != tag || length != 1) fail();
    ber_int_t value = 0;
    if (ber_get_boolean(m_ber.get(), &value) != tag) fail();
    return value != 0;
}

ber_int_t BerReader::enumerated() {
    ber_len_t length = 0;
    if (ber_peek_tag(m_ber.get(), &length) != LBER_ENUMERATED) fail();
    ber_int_t value = 0;
    if (ber_get_enum(m_ber.get(), &value) != LBER_ENUMERATED) fail();
    return value;
}

ber_int_t BerReader::integer() {
    ber_len_t length = 0;
    if (ber_peek_tag(m_ber.get(), &length) != LBER_INTEGER) fail();
    ber_int_t value = 0;
    if (ber_get_int(m_ber.get(), &value) != LBER_INTEGER) fail();
    return value;
}

}  // namespace Varnel::Ldap
