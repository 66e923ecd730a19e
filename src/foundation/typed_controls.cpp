// The factories of the typed request controls. Where libldap has a maker for a control's value (sort, VLV,
// assertion), libldap encodes it, so the bytes are the ones its own tools send; the pre-read and post-read
// attribute lists are encoded with liblber; the other values are plain bytes or absent.
#include <varnel/ldap/controls.hpp>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <lber.h>
#include <ldap.h>

#include <varnel/ldap/exceptions.hpp>

#include "foundation/ber_writer.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_api.hpp"
#include "foundation/ldap_owners.hpp"
#include "foundation/scratch_handle.hpp"

namespace Varnel::Ldap {

namespace {

Control controlOf(std::string_view oid, bool critical, std::optional<ByteArray> value = std::nullopt) {
    return Control{std::string(oid), critical, std::move(value)};
}

ByteArray bytesOf(const berval& value) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(value.bv_val);
    return first == nullptr ? ByteArray{} : ByteArray(first, first + value.bv_len);
}

// A berval over text the caller keeps alive. libldap's structs take char* but its makers only read them;
// std::string::data() is never null, which liblber asserts for every string it writes.
berval borrowed(std::string& text) noexcept { return berval{text.size(), text.data()}; }

// A value libldap made into `value` by `make`, as bytes; its buffer is released on every way out.
template <class Make>
ByteArray madeByLibldap(LdapApi& api, const ScratchHandle& handle, Make make) {
    berval value{0, nullptr};
    const int rc = make(handle.get(), &value);
    const LdapString owner(api, value.bv_val);
    checkResult(api, handle.get(), rc);
    return bytesOf(value);
}

// SEQUENCE OF AttributeDescription: the attribute selection of a pre-read or post-read request.
ByteArray attributeSelection(const StringList& attributes) {
    for (const std::string& attribute : attributes) {
        if (attribute.empty()) throw ArgumentException("An attribute name to read is empty.");
        refuseNul(attribute, "attribute name to read");
    }
    BerWriter ber;
    ber.begin();
    for (const std::string& attribute : attributes) ber.octets(attribute);
    return ber.end().bytes();
}

}  // namespace

namespace Controls {

Control PasswordPolicy() { return controlOf(ControlOid::PasswordPolicy, false); }

Control ServerSort(std::span<const ServerSortKey> keys, bool critical) {
    if (keys.empty()) throw ArgumentException("A server-side sort needs at least one sort key.");
    // Copies, because libldap's sort keys take char*.
    std::vector<ServerSortKey> copies(keys.begin(), keys.end());
    std::vector<LDAPSortKey> sortKeys(copies.size());
    std::vector<LDAPSortKey*> keyList;
    keyList.reserve(copies.size() + 1);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        ServerSortKey& key = copies[i];
        if (key.attribute.empty()) throw ArgumentException("A sort key names no attribute.");
        refuseNul(key.attribute, "sort key's attribute");
        refuseNul(key.orderingRule, "sort key's ordering rule");
        if (key.direction != SortDirection::Ascending && key.direction != SortDirection::Descending) {
            throw ArgumentException("The direction of the sort key " + quoted(key.attribute) +
                                    " is neither Ascending nor Descending.");
        }
        sortKeys[i].attributeType = key.attribute.data();
        sortKeys[i].orderingRule = key.orderingRule.empty() ? nullptr : key.orderingRule.data();
        sortKeys[i].reverseOrder = key.direction == SortDirection::Descending ? 1 : 0;
        keyList.push_back(&sortKeys[i]);
    }
    keyList.push_back(nullptr);

    LdapApi& api = *defaultLdapApi();
    const ScratchHandle handle(api);
    return controlOf(ControlOid::ServerSortRequest, critical, madeByLibldap(api, handle, [&](LDAP* ld, berval* value) {
                         return api.ldap_create_sort_control_value(ld, keyList.data(), value);
                     }));
}

Control VirtualListView(const VirtualListViewRequest& request) {
    if (request.beforeCount < 0 || request.afterCount < 0 || request.offset < 0 || request.contentCount < 0) {
        throw ArgumentException("A virtual list view's counts and offset must not be negative.");
    }
    LDAPVLVInfo info{};
    info.ldvlv_version = 1;
    info.ldvlv_before_count = request.beforeCount;
    info.ldvlv_after_count = request.afterCount;
    info.ldvlv_offset = request.offset;
    info.ldvlv_count = request.contentCount;
    // Copies, because libldap's VLV request takes char*.
    std::string target;
    berval targetValue{};
    if (request.greaterThanOrEqual) {
        target = *request.greaterThanOrEqual;
        targetValue = borrowed(target);
        info.ldvlv_attrvalue = &targetValue;
    }
    std::string context;
    berval contextValue{};
    if (request.context) {
        context.assign(request.context->begin(), request.context->end());
        contextValue = borrowed(context);
        info.ldvlv_context = &contextValue;
    }

    LdapApi& api = *defaultLdapApi();
    const ScratchHandle handle(api);
    return controlOf(ControlOid::VirtualListViewRequest, true, madeByLibldap(api, handle, [&](LDAP* ld, berval* value) {
                         return api.ldap_create_vlv_control_value(ld, &info, value);
                     }));
}

Control ProxiedAuthorization(std::string_view authorizationId) {
    return controlOf(ControlOid::ProxiedAuthorization, true, ByteArray(authorizationId.begin(), authorizationId.end()));
}

Control Assertion(const std::string& filter, bool critical) {
    if (filter.empty()) throw ArgumentException("The assertion filter is empty.");
    refuseNul(filter, "assertion filter");
    std::string text = filter;  // libldap takes char*
    LdapApi& api = *defaultLdapApi();
    const ScratchHandle handle(api);
    berval value{0, nullptr};
    const int rc = api.ldap_create_assertion_control_value(handle.get(), text.data(), &value);
    const LdapString owner(api, value.bv_val);
    // libldap says a filter it cannot parse is one it cannot encode.
    if (rc == LDAP_ENCODING_ERROR || rc == LDAP_FILTER_ERROR) {
        throw ArgumentException("The assertion filter " + quoted(filter) + " is not a valid search filter.");
    }
    checkResult(api, handle.get(), rc);
    return controlOf(ControlOid::Assertion, critical, bytesOf(value));
}

Control PreRead(const StringList& attributes) {
    return controlOf(ControlOid::PreRead, true, attributeSelection(attributes));
}

Control PostRead(const StringList& attributes) {
    return controlOf(ControlOid::PostRead, true, attributeSelection(attributes));
}

Control TreeDelete() { return controlOf(ControlOid::TreeDelete, true); }

Control ManageDsaIT() { return controlOf(ControlOid::ManageDsaIT, true); }

Control TransactionSpecification(ByteArray transactionId) {
    return controlOf(ControlOid::TransactionSpecification, true, std::move(transactionId));
}

Control SecurityDescriptorFlags(std::uint32_t flags) {
    BerWriter ber;
    return controlOf(ControlOid::SecurityDescriptorFlags, true,
                     ber.begin().integer(static_cast<ber_int_t>(flags)).end().bytes());
}

Control ShowDeleted() { return controlOf(ControlOid::ShowDeleted, true); }

Control DirSync(const DirSyncRequest& request) {
    BerWriter ber;
    // AD reads the flags as a 32-bit integer: 0x80000000 goes as its two's complement, as its own clients send it.
    ber.begin().integer(static_cast<ber_int_t>(request.flags)).integer(request.maxBytes);
    ber.octets(std::string_view(reinterpret_cast<const char*>(request.cookie.data()), request.cookie.size()));
    return controlOf(ControlOid::DirSync, true, ber.end().bytes());
}

}  // namespace Controls

}  // namespace Varnel::Ldap
