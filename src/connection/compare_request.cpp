/*
 * Sends one compare request synchronously and turns the server's two compare answers into a
 * boolean, and every other result code into an exception.
 */
#include "connection/compare_request.hpp"

#include <span>

#include "connection/options.hpp"
#include "foundation/errors.hpp"

namespace Varnel::Ldap {

bool compareValue(LdapApi& api, LDAP* ld, const Options& options, const std::string& dn, const std::string& attribute,
                  const ModificationValue& value) {
    refuseNul(dn, "DN");
    if (attribute.empty()) throw ArgumentException("A compare names no attribute.");
    refuseNul(attribute, "attribute name");
    // Declared outside the branch because the span below points into it, so it must live until the
    // compare call has returned.
    ByteArray encoded;
    std::span<const std::uint8_t> bytes;
    if (const auto* text = std::get_if<std::string>(&value)) {
        encoded = GetEncodedBytes(*text, options);
        bytes = encoded;
    } else {
        bytes = std::get<ByteArray>(value);
    }
    // Checked after encoding and before anything is sent, for text and bytes alike.
    if (bytes.empty()) throw IndexOutOfRangeException();
    berval bv{};
    bv.bv_len = static_cast<ber_len_t>(bytes.size());
    bv.bv_val = reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()));
    const int rc = api.ldap_compare_ext_s(ld, dn.c_str(), attribute.c_str(), &bv, nullptr, nullptr);
    if (rc == LDAP_COMPARE_TRUE) return true;
    if (rc == LDAP_COMPARE_FALSE) return false;
    throwResultCode(api, ld, rc);
}

}  // namespace Varnel::Ldap
