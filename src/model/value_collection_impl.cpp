/*
 * Holds one attribute's values as a versioned list of pooled ValueImpl pointers, and carries
 * additions, deletions and renames between those values and the parent attribute. The list is
 * first filled from the result's berval array into space in the tree's byte arena, and each
 * addition or removal calls changed() on the versioned list. Public members check the guards first
 * and return handles that keep the whole tree alive. When the last value leaves, the collection
 * marks itself deleted and tells its attribute.
 */
#include "model/value_collection_impl.hpp"

#include <algorithm>

#include "foundation/bytes.hpp"
#include "foundation/name_key.hpp"
#include "model/attribute_impl.hpp"

namespace Varnel::Ldap {

ValueCollectionImpl::ValueCollectionImpl(SearchTree& tree, AttributeImpl& parentAttribute) noexcept
    : ModelObject(tree), m_parentAttribute(&parentAttribute) {}

const std::string& ValueCollectionImpl::entryDn() const noexcept { return m_parentAttribute->dn(); }
const std::string& ValueCollectionImpl::attributeName() const noexcept { return m_parentAttribute->name(); }

void ValueCollectionImpl::loadExisting(const berval* values) {
    // A range of the values ("member;range=0-1499") is not all of them.
    m_holdsServerSet = !holdsPartOfValues(attributeName());
    // With no values the list stays empty, but the flag set above is kept.
    if (values == nullptr) return;
    // Counts up to the entry whose bv_val is null: three values and then a null give a count of 3.
    std::size_t count = 0;
    while (values[count].bv_val != nullptr) ++count;
    // The list is placed in the tree's arena beside the values: no heap allocation per attribute.
    ValueImpl** list = tree().allocateArray<ValueImpl*>(count);
    for (std::size_t i = 0; i < count; ++i) list[i] = ValueImpl::CreateExisting(tree(), *this, values[i]);
    m_values.items.adopt(list, count);
}

ValueImpl* ValueCollectionImpl::add(ValueImpl* value) {
    m_values.items.push_back(value);
    m_values.changed();
    return value;
}

std::shared_ptr<Value> ValueCollectionImpl::Add(const ByteArray& newValue) {
    checkGuards();
    // CreateNew sends the addition to the server first; a refusal throws before add, so the list
    // gains nothing.
    return handle<Value>(add(ValueImpl::CreateNew(tree(), *this, newValue)));
}

std::shared_ptr<Value> ValueCollectionImpl::Add(const std::string& newValue) {
    checkGuards();
    return handle<Value>(add(ValueImpl::CreateNew(tree(), *this, newValue)));
}

std::shared_ptr<Value> ValueCollectionImpl::AddFromFile(const std::string& filename) {
    checkGuards();
    return handle<Value>(add(ValueImpl::CreateNewFromFile(tree(), *this, filename)));
}

void ValueCollectionImpl::CopyTo(std::span<std::shared_ptr<Value>> array, std::int32_t index) {
    // checkCopyTo checks the room in the array before the index is cast to an unsigned offset.
    checkCopyTo(array.size(), index, m_values.items.size());
    for (std::size_t i = 0; i < m_values.items.size(); ++i) {
        array[static_cast<std::size_t>(index) + i] = handle<Value>(m_values.items[i]);
    }
}

std::int32_t ValueCollectionImpl::get_Count() {
    checkGuards();
    return static_cast<std::int32_t>(m_values.items.size());
}

std::shared_ptr<Value> ValueCollectionImpl::get_Item(std::int32_t index) {
    checkGuards();
    if (index < 0 || static_cast<std::size_t>(index) >= m_values.items.size())
        raise<LdapException>("IDS_EX_OUT_OF_BOUNDS");
    return handle<Value>(m_values.items[static_cast<std::size_t>(index)]);
}

std::unique_ptr<Enumerator<Value>> ValueCollectionImpl::GetEnumerator() {
    checkGuards();
    // The enumerator holds the tree through self(), so the list it walks outlives this call.
    return std::make_unique<LiveEnumerator<Value, ValueImpl, ItemList<ValueImpl>>>(tree().self(), m_values);
}

ValueImpl* ValueCollectionImpl::findNamingValue(std::span<const std::uint8_t> bytes) const noexcept {
    if (m_disposed || m_deleted) return nullptr;
    auto live = [](const ValueImpl* v) { return !v->isDisposed() && !v->isDeleted(); };
    // An exact match is looked for over all values before any case-folded one, so with "Bob"
    // listed before "bob", the bytes "bob" find the second.
    for (ValueImpl* value : m_values.items) {
        if (live(value) && IsEqual(value->bytes(), bytes)) return value;
    }
    // foldName may throw for lack of memory; the catch then leaves only the exact pass.
    try {
        auto text = [](std::span<const std::uint8_t> b) {
            return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        };
        const std::string key = foldName(text(bytes));
        for (ValueImpl* value : m_values.items) {
            if (live(value) && foldName(text(value->bytes())) == key) return value;
        }
    } catch (...) {
        // Folding needs memory; without it only the exact match counts.
    }
    return nullptr;
}
void ValueCollectionImpl::OnItemDeleted(ILdapCollectionItem& item) {
    checkGuards();
    auto& items = m_values.items;
    const auto it = std::find_if(items.begin(), items.end(),
                                 [&](ValueImpl* v) { return static_cast<ILdapCollectionItem*>(v) == &item; });
    // An item that is not in the list is ignored.
    if (it == items.end()) return;
    items.erase(it);
    m_values.changed();
    // Removing the last value deletes the collection and passes the deletion up to the parent
    // attribute.
    if (items.empty()) {
        m_deleted = true;
        m_parentAttribute->OnItemDeleted(*this);
    }
}

void ValueCollectionImpl::OnParentDeleted() {
    if (m_disposed) return;  // see ModelObject: the downward route passes retired objects by
    checkDeleted();
    // Each value is marked deleted before the collection itself.
    for (ValueImpl* value : m_values.items) value->OnParentDeleted();
    m_deleted = true;
}

void ValueCollectionImpl::OnValueCreated(std::span<const std::uint8_t> newValue) {
    checkGuards();
    // No server call: the server already holds these bytes, and CreateExistingFromBytes copies
    // them.
    add(ValueImpl::CreateExistingFromBytes(tree(), *this, newValue));
}

void ValueCollectionImpl::OnNamingValueRemoved(ValueImpl& value) {
    checkGuards();
    // The value is marked deleted first, then leaves the list, which may in turn delete the
    // collection.
    value.OnParentDeleted();
    OnItemDeleted(value);
}

void ValueCollectionImpl::releaseHeld() noexcept {
    // Reached through ModelObject, a friend; each value frees any bytes it owns.
    for (ValueImpl* value : m_values.items) value->Dispose();
}

}  // namespace Varnel::Ldap
