// The attributes of one entry, read from its message and kept in a name-keyed store.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <varnel/ldap/attribute_collection.hpp>
#include <varnel/ldap/attribute_views.hpp>

#include "foundation/dn_parts.hpp"
#include "model/attribute_impl.hpp"
#include "model/ldap_collection.hpp"
#include "model/list_enumerators.hpp"
#include "model/model_object.hpp"

namespace Varnel::Ldap {

class AttributeCollectionImpl final : public AttributeCollection, public ModelObject {
public:
    static constexpr PoolKind c_pool = PoolKind::attributeCollection;

    /// Reads every attribute of the entry message, in server order. `dn` is the entry's own DN, referred to:
    /// after a move or rename, the attributes and values below, obtained before or after, address the entry
    /// where it now is.
    AttributeCollectionImpl(SearchTree& tree, LDAPMessage* entryMessage, std::reference_wrapper<const std::string> dn);

    std::shared_ptr<Attribute> Add(const std::string& attributeName, const std::string& value) override;
    std::shared_ptr<Attribute> AddFromFile(const std::string& attributeName, const std::string& filename) override;
    void CopyTo(std::span<std::shared_ptr<Attribute>> array, std::int32_t index) override;
    bool Exists(const std::string& attributeName) override;
    std::int32_t get_Count() override;
    std::shared_ptr<Attribute> get_Item(const std::string& index) override;
    std::shared_ptr<Attribute> get_Item(std::int32_t index) override;
    bool get_IsSynchronized() override { return false; }
    AttributeCollection& get_SyncRoot() override { return *this; }
    std::unique_ptr<Enumerator<Attribute>> GetEnumerator() override;
    /// A walk over the attributes as held now (for Entry::get_AttributeViews), with both guards.
    std::unique_ptr<AttributeViews::Walk> walk();
    void Dispose() override { disposeObject(*this); }

    // Notifications, both guards each.
    /// One of its attributes is gone.
    void OnItemDeleted(ILdapCollectionItem& item);
    void OnParentDeleted();
    /// A rename replaced the RDN `oldRdn` with `newRdn`, and the server removed the old RDN's values and added
    /// the new RDN's: the cached naming values follow, without a server call. A value is found by its bytes,
    /// or else ignoring letter case, as naming attributes match; an attribute the search did not ask for is
    /// not made up.
    void OnRdnChanged(const std::vector<NamingValue>& oldRdn, const std::vector<NamingValue>& newRdn);
    [[nodiscard]] const std::string& dn() const noexcept { return m_dn; }
    [[nodiscard]] SearchTree& searchTree() const noexcept { return tree(); }
    /// The attribute stored under `name`, live or not, or nullptr. No guard.
    [[nodiscard]] AttributeImpl* storedAttribute(std::string_view name) const { return m_attributes.GetItem(name); }
    /// True when the entry holds `name` under options only ("member;range=0-1499", "userCertificate;binary",
    /// "cn;lang-en" for "member", "userCertificate", "cn"): the server has values of it although the model holds
    /// none under the name itself, so the attribute is not known to be absent.
    [[nodiscard]] bool heldWithOptions(std::string_view name) const;
    /// Stores a new attribute named `name` holding exactly `values`, which the server already holds; no
    /// server call. `wholeSet`: they are all the values the server holds for it. No guard.
    AttributeImpl* addExisting(std::string_view name, std::span<const std::span<const std::uint8_t>> values,
                               bool wholeSet);

    /// The bytes of the first value of `attributeName`, in place (absent when there is no such attribute or
    /// no value), through the same guarded steps as Exists, get_Item, get_Values, get_Count, get_Item(0),
    /// get_BinaryView.
    std::optional<std::span<const std::uint8_t>> firstValueBytes(const std::optional<std::string>& attributeName);

    /// The store: attributes in the order added, found by their key in the tree's name table. An entry has
    /// few attributes, so a lookup compares keys by address along the list; a large store adds a hash index,
    /// so that neither a lookup nor reading an entry with many attributes goes quadratic.
    class Attributes {
    public:
        explicit Attributes(const NameTable& names) noexcept : m_names(&names) {}
        /// Merges into an attribute already stored under its name, or appends.
        AttributeImpl* Add(AttributeImpl* attribute);
        /// After the attributes read from the entry message were added: the list moves from the heap to the
        /// tree's arena, in exactly the room it needs.
        void settle(SearchTree& tree);
        [[nodiscard]] bool Exists(std::string_view name) const { return GetItem(name) != nullptr; }
        [[nodiscard]] std::int32_t GetCount() const noexcept { return static_cast<std::int32_t>(m_items.size()); }
        [[nodiscard]] AttributeImpl* GetItem(std::string_view name) const;
        [[nodiscard]] AttributeImpl* GetItem(std::int32_t index) const noexcept {
            return m_items[static_cast<std::size_t>(index)];
        }
        void reserve(std::size_t count) { m_items.reserve(count); }
        /// Removes the attribute stored under the name of `attribute`.
        void Remove(AttributeImpl& attribute);
        [[nodiscard]] const ItemList<AttributeImpl>& items() const noexcept { return m_items; }

    private:
        static constexpr std::size_t c_indexFrom = 16;
        AttributeImpl* find(const std::string* key) const noexcept;

        const NameTable* m_names;
        ItemList<AttributeImpl> m_items;
        std::unique_ptr<std::unordered_map<const std::string*, AttributeImpl*>> m_index;  // for large stores
    };

private:
    friend class ModelObject;
    void releaseHeld() noexcept;
    /// The live attribute named `name`, or nullptr.
    [[nodiscard]] AttributeImpl* liveAttribute(std::string_view name) const noexcept;
    void rewriteNamingValue(const std::string& type, const std::string& from, const std::string& to);
    void removeNamingValue(const std::string& type, const std::string& value);
    void addNamingValue(const std::string& type, const std::string& value);

    const std::string& m_dn;  // held by the entry
    Attributes m_attributes;
};

}  // namespace Varnel::Ldap
