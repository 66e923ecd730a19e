/*
 * One attribute of an entry: its interned name, the collection holding it, and its values. The
 * Create functions make the attribute in the tree and fill its values inside one transaction.
 * Delete removes the whole attribute on the server before changing the model. Notices from the
 * parent only mark the attribute and its values.
 */
#include "model/attribute_impl.hpp"

#include "model/attribute_collection_impl.hpp"

namespace Varnel::Ldap {

AttributeImpl::AttributeImpl(SearchTree& tree, AttributeCollectionImpl& attributeCollection, std::string_view name)
    : ModelObject(tree),
      m_name(&tree.names().intern(name)),
      m_attributeCollection(&attributeCollection),
      m_values(tree, *this) {}

// Read through the collection, so it follows the entry after a rename.
const std::string& AttributeImpl::dn() const noexcept { return m_attributeCollection->dn(); }

template <class MakeValues>
AttributeImpl* AttributeImpl::create(SearchTree& tree, AttributeCollectionImpl& attributeCollection,
                                     std::string_view name, MakeValues makeValues) {
    SearchTree::Transaction transaction(tree);
    auto* attribute = tree.make<AttributeImpl>(attributeCollection, name);
    // The values are filled before the commit; if filling throws, the commit is never reached.
    makeValues(attribute->m_values);
    transaction.commit();
    return attribute;
}

AttributeImpl* AttributeImpl::CreateExisting(SearchTree& tree, AttributeCollectionImpl& attributeCollection,
                                             std::string_view name, const berval* values) {
    return create(tree, attributeCollection, name, [&](ValueCollectionImpl& v) { v.loadExisting(values); });
}

AttributeImpl* AttributeImpl::CreateNew(SearchTree& tree, AttributeCollectionImpl& attributeCollection,
                                        const std::string& name, const std::string& newValue) {
    return create(tree, attributeCollection, name, [&](ValueCollectionImpl& v) { v.Add(newValue); });
}

AttributeImpl* AttributeImpl::CreateNewFromFile(SearchTree& tree, AttributeCollectionImpl& attributeCollection,
                                                const std::string& name, const std::string& filename) {
    return create(tree, attributeCollection, name, [&](ValueCollectionImpl& v) { v.AddFromFile(filename); });
}

void AttributeImpl::deleteAttribute() {
    LDAP* handle = ld();
    LDAPMod mod{};
    mod.mod_op = LDAP_MOD_DELETE;  // no values: the whole attribute goes
    mod.mod_type = const_cast<char*>(name().c_str());
    mod.mod_values = nullptr;
    // A one-item array ended by nullptr, as ldap_modify_s takes it.
    LDAPMod* mods[] = {&mod, nullptr};
    checkChangeResult(api(), handle, api().ldap_modify_s(handle, dn().c_str(), mods));
}

void AttributeImpl::Delete() {
    checkGuards();
    // The server call comes first: if it throws, the values, the collection and the mark all stay
    // as they were.
    deleteAttribute();
    m_values.OnParentDeleted();
    // The attribute leaves its collection while still live, then takes the mark.
    m_attributeCollection->OnItemDeleted(*this);
    m_deleted = true;
}

bool AttributeImpl::get_IsDeleted() {
    checkDisposed();
    return m_deleted;
}

std::string AttributeImpl::get_Name() {
    checkGuards();
    return name();
}

std::shared_ptr<ValueCollection> AttributeImpl::get_Values() {
    checkGuards();
    return handle<ValueCollection>(&m_values);
}

void AttributeImpl::OnItemDeleted(ILdapCollectionItem& /*item*/) {
    // Checks only disposal, so an attribute already marked deleted still passes.
    checkDisposed();
    m_attributeCollection->OnItemDeleted(*this);
    m_deleted = true;
}

void AttributeImpl::OnParentDeleted() {
    // The marks go down to the values without leaving the collection, which stays the parent's to
    // handle.
    if (m_disposed) return;  // see ModelObject: the downward route passes retired objects by
    m_deleted = true;
    m_values.OnParentDeleted();
}

void AttributeImpl::OnValueCreated(std::span<const std::uint8_t> value) {
    checkGuards();
    m_values.OnValueCreated(value);
}

void AttributeImpl::releaseHeld() noexcept { m_values.Dispose(); }

}  // namespace Varnel::Ldap
