/*
 * Builds a DER value with chained calls, each appending one element through a ber_printf format
 * letter. begin and end must pair up before bytes flattens the result. write turns liblber's -1
 * into std::bad_alloc. The element is freed with its buffer (ber_free with 1).
 */
#include "foundation/ber_writer.hpp"

#include <new>

namespace Varnel::Ldap {

BerWriter::BerWriter() : m_ber(ber_alloc_t(LBER_USE_DER)) {
    if (!m_ber) throw std::bad_alloc();
}

void BerWriter::write(int rc) {
    // Any other return value, such as a byte count, is taken as success.
    if (rc == -1) throw std::bad_alloc();
}

BerWriter& BerWriter::begin() {
    write(ber_printf(m_ber.get(), "{"));
    return *this;
}

BerWriter& BerWriter::end() {
    write(ber_printf(m_ber.get(), "}"));
    return *this;
}

BerWriter& BerWriter::integer(ber_int_t value) {
    write(ber_printf(m_ber.get(), "i", value));
    return *this;
}

BerWriter& BerWriter::enumerated(ber_int_t value) {
    write(ber_printf(m_ber.get(), "e", value));
    return *this;
}

BerWriter& BerWriter::boolean(bool value) {
    // bool is widened to ber_int_t explicitly because the format letter reads an int-sized
    // variadic argument.
    write(ber_printf(m_ber.get(), "b", static_cast<ber_int_t>(value ? 1 : 0)));
    return *this;
}

BerWriter& BerWriter::octets(std::string_view bytes) {
    // liblber refuses a null pointer even for no bytes, which an empty view may hold.
    write(ber_printf(m_ber.get(), "o", bytes.empty() ? "" : bytes.data(), static_cast<ber_len_t>(bytes.size())));
    return *this;
}

ByteArray BerWriter::bytes() const {
    berval* flat = nullptr;
    // ber_flatten makes a new berval; a null one counts as a failure as well.
    if (ber_flatten(m_ber.get(), &flat) == -1 || flat == nullptr) throw std::bad_alloc();
    const auto freeFlat = [](berval* value) noexcept { ber_bvfree(value); };
    // flat is freed once the bytes are copied, also when the copy throws.
    const std::unique_ptr<berval, decltype(freeFlat)> owner(flat, freeFlat);
    const auto* data = reinterpret_cast<const std::uint8_t*>(flat->bv_val);
    return {data, data + flat->bv_len};
}

}  // namespace Varnel::Ldap
