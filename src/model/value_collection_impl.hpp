// The values of one attribute, kept in step with deletions and renames. Each attribute holds its value
// collection as a member, so the two are placed together.
#pragma once

#include <string>

#include <varnel/ldap/value_collection.hpp>

#include "model/ldap_collection.hpp"
#include "model/list_enumerators.hpp"
#include "model/model_object.hpp"
#include "model/value_impl.hpp"

namespace Varnel::Ldap {

class AttributeImpl;

class ValueCollectionImpl final : public ValueCollection, public ILdapCollectionItem, public ModelObject {
public:
    /// The (empty) value collection of `parentAttribute`, which holds it.
    ValueCollectionImpl(SearchTree& tree, AttributeImpl& parentAttribute) noexcept;

    /// Lists the values the entry message holds for the attribute, read in place: `values` is the array
    /// libldap gave for it, ended by a null bv_val (absent: no values). No server call.
    void loadExisting(const berval* values);

    std::shared_ptr<Value> Add(const ByteArray& newValue) override;
    std::shared_ptr<Value> Add(const std::string& newValue) override;
    std::shared_ptr<Value> AddFromFile(const std::string& filename) override;
    void CopyTo(std::span<std::shared_ptr<Value>> array, std::int32_t index) override;
    std::int32_t get_Count() override;
    std::shared_ptr<Value> get_Item(std::int32_t index) override;
    bool get_IsSynchronized() override { return false; }
    ValueCollection& get_SyncRoot() override { return *this; }
    std::unique_ptr<Enumerator<Value>> GetEnumerator() override;
    void Dispose() override { disposeObject(*this); }

    // Notifications, both guards each.
    void OnItemDeleted(ILdapCollectionItem& item);
    void OnParentDeleted();
    /// A value the server already holds, listed with exactly these bytes.
    void OnValueCreated(std::span<const std::uint8_t> newValue);
    /// `value` is gone from the server (a naming value after a rename, a value a Modify removed): it is marked
    /// deleted and leaves the list.
    void OnNamingValueRemoved(ValueImpl& value);

    /// The first live value holding exactly `bytes`, or else the first equal to them ignoring letter case
    /// (how naming attributes match); nullptr when there is none. Never throws.
    [[nodiscard]] ValueImpl* findNamingValue(std::span<const std::uint8_t> bytes) const noexcept;
    [[nodiscard]] const ItemList<ValueImpl>& values() const noexcept { return m_values.items; }

    /// True when the list is the whole set of values the server holds for the attribute: it was loaded from
    /// the search result, and every change since went through this collection. An attribute the model made
    /// itself (Add under a name the search did not return, an alias, options in another order) may stand for
    /// values the server holds that the model never saw.
    [[nodiscard]] bool holdsServerSet() const noexcept { return m_holdsServerSet; }
    /// After a change that left the model knowing (or no longer knowing) the server's whole set.
    void setHoldsServerSet(bool value) noexcept { m_holdsServerSet = value; }

    /// The DN of the entry and the name of the attribute, as the attribute holds them now.
    [[nodiscard]] const std::string& entryDn() const noexcept;
    [[nodiscard]] const std::string& attributeName() const noexcept;

private:
    friend class ModelObject;
    void releaseHeld() noexcept;
    ValueImpl* add(ValueImpl* value);

    bool m_holdsServerSet = false;  // in the room behind ModelObject's flags
    AttributeImpl* m_parentAttribute;
    VersionedList<ValueImpl, ItemList<ValueImpl>> m_values;
};

}  // namespace Varnel::Ldap
