// What the model reports, read without changing anything: an entry's or a result's (dn, attribute, value)
// triples (to compare with server_ldif.hpp's), the DNs of a result, the values of an attribute, and snapshots
// of an attribute collection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "server_ldif.hpp"

namespace Varnel::Ldap::TestSupport {

/// Walks an entry through the model: every attribute, every value.
inline Triples triplesOf(Entry& entry) {
    Triples out;
    const std::string dn = entry.get_DN();
    auto attributes = entry.get_Attributes();
    for (auto attribute : *attributes) {
        const std::string name = lowerAscii(attribute->get_Name());
        for (auto value : *attribute->get_Values()) out.emplace(dn, name, value->get_BinaryValue());
    }
    return out;
}

inline Triples triplesOf(EntryCollection& entries) {
    Triples out;
    for (auto entry : entries) out.merge(triplesOf(*entry));
    return out;
}

/// The DNs of the entries listed, in list order (get_Count stays the server's count after deletions).
inline std::vector<std::string> dnsOf(EntryCollection& entries) {
    std::vector<std::string> out;
    for (auto entry : entries) out.push_back(entry->get_DN());
    return out;
}

/// The bytes of every value of an attribute, in the collection's iteration order.
inline std::vector<ByteArray> memoryValuesOf(Attribute& attribute) {
    std::vector<ByteArray> out;
    for (auto value : *attribute.get_Values()) out.push_back(value->get_BinaryValue());
    return out;
}

/// The bytes of every value of an attribute, by index, each value's byte size checked against its bytes.
inline std::vector<ByteArray> memoryValues(Attribute& attribute) {
    std::vector<ByteArray> out;
    auto values = attribute.get_Values();
    for (std::int32_t i = 0; i < values->get_Count(); ++i) {
        auto v = values->get_Item(i);
        EXPECT_EQ(v->get_RawByteSize(), static_cast<std::int32_t>(v->get_BinaryValue().size()));
        out.push_back(v->get_BinaryValue());
    }
    return out;
}

/// What the objects report about one attribute.
struct AttributeState {
    std::string name;
    std::vector<ByteArray> values;
    friend bool operator==(const AttributeState&, const AttributeState&) = default;
};

/// Every attribute of a collection by index, each also found by its name and none deleted.
inline std::vector<AttributeState> snapshot(AttributeCollection& attributes) {
    std::vector<AttributeState> out;
    for (std::int32_t i = 0; i < attributes.get_Count(); ++i) {
        auto a = attributes.get_Item(i);
        EXPECT_FALSE(a->get_IsDeleted());
        EXPECT_EQ(attributes.get_Item(a->get_Name()).get(), a.get());
        out.push_back({a->get_Name(), memoryValues(*a)});
    }
    return out;
}

inline std::vector<ByteArray> sorted(std::vector<ByteArray> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace Varnel::Ldap::TestSupport
