// One entry of a search: its DN, its attributes on first request, and delete, move and rename.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/ldap/entry.hpp>

#include "foundation/dn_parts.hpp"
#include "model/attribute_collection_impl.hpp"
#include "model/ldap_collection.hpp"
#include "model/model_object.hpp"

namespace Varnel::Ldap {

class EntryImpl final : public Entry, public ILdapCollectionItem, public ModelObject {
public:
    static constexpr PoolKind c_pool = PoolKind::entry;

    /// `dn` is the DN readDn read from the entry message.
    EntryImpl(SearchTree& tree, LDAPMessage* entryMessage, ILdapCollection* entryCollection,
              std::string_view dn) noexcept;
    /// The DN of an entry message, pointing into it (empty when the message holds none that can be read).
    static std::string_view readDn(LdapApi& api, LDAP* handle, LDAPMessage* entryMessage) noexcept;

    void Delete() override;
    void Move(const std::string& newParentDN) override;
    void Rename(const std::string& rdn) override;
    std::string get_DN() override;
    DistinguishedName get_DistinguishedName() override;
    std::shared_ptr<AttributeCollection> get_Attributes() override;
    void Dispose() override { disposeObject(*this); }
    using Entry::Modify;
    void Modify(std::span<const Modification> changes) override;
    bool Compare(const std::string& attribute, const ModificationValue& value) override;

    /// The attribute collection, made on first request (no guard).
    AttributeCollectionImpl& attributes();
    /// One attribute an ordering reads: its name as the caller gave it (absent: none) and that name's key in
    /// the tree's name table.
    struct KeyName {
        const std::optional<std::string>* name;
        const std::string* key;
    };
    /// For each of `names`, the bytes of the first value of that attribute, in place, or absent when the entry
    /// has no such attribute or it holds no value; the guards of every object on the way apply. Used to order
    /// entries: when the attributes have not been read, the values are found in the entry message itself,
    /// in one pass, and no attribute is built. The bytes stay valid while the values are unchanged.
    void firstValues(std::span<const KeyName> names, std::span<std::optional<std::span<const std::uint8_t>>> out);

private:
    friend class ModelObject;
    void releaseHeld() noexcept;
    void validateAttributeCollection();
    void setDn(std::string dn);
    /// The DN as the entry's own NUL-terminated text, made on first need; the attribute collection and the
    /// objects below refer to it, and a move or rename changes it in place.
    const std::string& dnText();
    void notifyNamingChanged(const std::vector<NamingValue>& oldRdn, const std::vector<NamingValue>& newRdn);

    bool m_dnOwned = false;       // m_dn holds the DN; until then m_dnInPlace, which points into the message
    std::string_view m_dnInPlace;
    std::string m_dn;
    AttributeCollectionImpl* m_attributes = nullptr;
    ILdapCollection* m_entryCollection;
    LDAPMessage* m_entryMessage;
};

}  // namespace Varnel::Ldap
