/*
 * Holds the attributes of one entry, read in place from its search message and kept in an
 * Attributes store: a list in add order that also gets a hash index once it holds more than 16
 * attributes. Public calls first check the guards, then go to the store and hand out handles made
 * per call. Enumerators and walks run over a snapshot of the list. Deletion notices keep the store
 * and the deleted marks in step. After a rename, OnRdnChanged brings the cached naming values in
 * line with the new RDN without a server call.
 */
#include "model/attribute_collection_impl.hpp"

#include <algorithm>

#include "foundation/name_key.hpp"
#include "model/list_enumerators.hpp"
#include "model/whole_entry_reader.hpp"

namespace Varnel::Ldap {

namespace {

// A view of the string's own bytes, with no copy; it stays valid only while the string lives
// unchanged.
std::span<const std::uint8_t> bytesOfText(const std::string& text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The byte accessor handed to ValueViews: `items` is the start of a value list, read as an array
// of ValueImpl pointers.
std::span<const std::uint8_t> valueBytes(const void* items, std::size_t index) noexcept {
    return static_cast<ValueImpl* const*>(items)[index]->bytes();
}

// The attributes as the collection holds them when the walk starts (a list that may change is copied, as the
// enumerator does); the values of each as its collection holds them when the walk reaches it.
class CollectionWalk final : public AttributeViews::Walk {
public:
    explicit CollectionWalk(const ItemList<AttributeImpl>& list) : m_items(list) {}

    // Returns false once the snapshot is used up; skipped attributes still advance the position,
    // so each one is looked at only once.
    bool Next(AttributeView& into) override {
        while (m_position < m_items.size()) {
            AttributeImpl* attribute = m_items[m_position++];
            // One the caller disposed holds no bytes any more; one deleted is no longer the entry's.
            if (attribute->isDisposed() || attribute->isDeleted()) continue;
            const ItemList<ValueImpl>& values = attribute->values().values();
            into.name = attribute->name();
            // The value views point into the attribute's own list, so they show the values as held
            // when this step runs.
            into.values = ValueViews(values.begin(), values.size(), &valueBytes);
            return true;
        }
        return false;
    }

private:
    ItemSnapshot<AttributeImpl> m_items;
    // Index of the next snapshot item to look at.
    std::size_t m_position = 0;
};

}  // namespace

// Keys are compared by address, so a lookup works only with the name table's own key object, never
// with an equal string held elsewhere.
AttributeImpl* AttributeCollectionImpl::Attributes::find(const std::string* key) const noexcept {
    if (m_index) {
        const auto it = m_index->find(key);
        return it == m_index->end() ? nullptr : it->second;
    }
    for (AttributeImpl* attribute : m_items) {
        if (attribute->key() == key) return attribute;
    }
    return nullptr;
}

AttributeImpl* AttributeCollectionImpl::Attributes::GetItem(std::string_view name) const {
    // A name the table has no key for cannot be stored, so the lookup ends here without a scan.
    const std::string* key = m_names->findKey(name);
    return key == nullptr ? nullptr : find(key);
}

// Throws for nullptr. A name already held merges into the held attribute, and that attribute is
// returned instead of the argument.
AttributeImpl* AttributeCollectionImpl::Attributes::Add(AttributeImpl* attribute) {
    if (attribute == nullptr) raise<LdapException>("IDS_EX_NULL_ATTRIBUTE");
    if (AttributeImpl* existing = find(attribute->key())) {
        // The value is already on the server: the attribute held takes it over with exactly the bytes the
        // server took, and the stand-in goes.
        for (ValueImpl* value : attribute->values().values()) existing->OnValueCreated(value->bytes());
        attribute->Dispose();
        return existing;
    }
    m_items.push_back(attribute);
    try {
        if (m_index) {
            m_index->emplace(attribute->key(), attribute);
        } else if (m_items.size() > c_indexFrom) {
            auto index = std::make_unique<std::unordered_map<const std::string*, AttributeImpl*>>();
            index->reserve(m_items.size() * 2);
            for (AttributeImpl* item : m_items) index->emplace(item->key(), item);
            m_index = std::move(index);
        }
    } catch (...) {
        // Undoes the append if the index could not take the attribute, so the list and the index
        // never disagree.
        m_items.pop_back();
        throw;
    }
    return attribute;
}

void AttributeCollectionImpl::Attributes::settle(SearchTree& tree) {
    AttributeImpl** list = tree.allocateArray<AttributeImpl*>(m_items.size());
    std::copy(m_items.begin(), m_items.end(), list);
    // The copy comes first because the list still owns its heap storage until adopt takes over the
    // arena array.
    m_items.adopt(list, m_items.size());
}

void AttributeCollectionImpl::Attributes::Remove(AttributeImpl& attribute) {
    // Looks up the stored attribute by name rather than by the object passed in; a name with
    // nothing stored under it changes nothing.
    AttributeImpl* stored = find(attribute.key());
    if (stored == nullptr) return;
    if (m_index) m_index->erase(stored->key());
    m_items.erase(std::find(m_items.begin(), m_items.end(), stored));
}

AttributeCollectionImpl::AttributeCollectionImpl(SearchTree& tree, LDAPMessage* entryMessage,
                                                 std::reference_wrapper<const std::string> dn)
    : ModelObject(tree), m_dn(dn.get()), m_attributes(tree.names()) {
    // The names and values are read in place from the message, in one pass over it; an attribute sent in
    // ranges is gathered whole, its further ranges kept by the tree. A message that cannot be read to its end
    // is an error: the attributes read so far would pass for all of them.
    WholeEntryReader reader(api(), ld(), entryMessage, tree.requestedAttributes(), &tree.searchResult());
    m_attributes.reserve(16);  // most entries have fewer attributes: one allocation while reading
    // Each name goes through Add, so a name met twice ends up as one attribute holding the values
    // of both.
    for (std::string_view name; reader.next(name);) {
        m_attributes.Add(AttributeImpl::CreateExisting(tree, *this, name, reader.values()));
    }
    // Runs only after the last add from the message, once the final count is known.
    m_attributes.settle(tree);
}

std::shared_ptr<Attribute> AttributeCollectionImpl::Add(const std::string& attributeName, const std::string& value) {
    checkGuards();
    refuseNul(attributeName, "attribute name");
    // The name is checked before anything is created. When the name is already held, the handle
    // returned is for the held attribute.
    return handle<Attribute>(m_attributes.Add(AttributeImpl::CreateNew(tree(), *this, attributeName, value)));
}

std::shared_ptr<Attribute> AttributeCollectionImpl::AddFromFile(const std::string& attributeName,
                                                                const std::string& filename) {
    checkGuards();
    refuseNul(attributeName, "attribute name");
    return handle<Attribute>(
        m_attributes.Add(AttributeImpl::CreateNewFromFile(tree(), *this, attributeName, filename)));
}

void AttributeCollectionImpl::CopyTo(std::span<std::shared_ptr<Attribute>> array, std::int32_t index) {
    const auto& items = m_attributes.items();
    // The bounds are checked before the guards, and an empty collection returns without checking
    // the guards at all. Example: a 5-slot array at index 2 with 3 attributes fills slots 2 to 4.
    checkCopyTo(array.size(), index, items.size());
    if (items.empty()) return;
    checkGuards();
    for (std::size_t i = 0; i < items.size(); ++i)
        array[static_cast<std::size_t>(index) + i] = handle<Attribute>(items[i]);
}

bool AttributeCollectionImpl::Exists(const std::string& attributeName) {
    checkGuards();
    return m_attributes.Exists(attributeName);
}

std::int32_t AttributeCollectionImpl::get_Count() {
    checkGuards();
    return m_attributes.GetCount();
}

std::shared_ptr<Attribute> AttributeCollectionImpl::get_Item(const std::string& index) {
    checkGuards();
    AttributeImpl* attribute = m_attributes.GetItem(index);
    // An unknown name gives nullptr rather than an exception.
    return attribute ? handle<Attribute>(attribute) : nullptr;
}

std::shared_ptr<Attribute> AttributeCollectionImpl::get_Item(std::int32_t index) {
    checkGuards();
    // A negative index, or one equal to the count or larger, throws.
    if (index < 0 || index >= m_attributes.GetCount()) raise<LdapException>("IDS_EX_OUT_OF_BOUNDS");
    return handle<Attribute>(m_attributes.GetItem(index));
}

std::unique_ptr<Enumerator<Attribute>> AttributeCollectionImpl::GetEnumerator() {
    checkGuards();
    return std::make_unique<SnapshotEnumerator<Attribute, AttributeImpl>>(tree().self(), m_attributes.items());
}

std::unique_ptr<AttributeViews::Walk> AttributeCollectionImpl::walk() {
    checkGuards();
    return std::make_unique<CollectionWalk>(m_attributes.items());
}

void AttributeCollectionImpl::OnItemDeleted(ILdapCollectionItem& item) {
    checkGuards();
    m_attributes.Remove(static_cast<AttributeImpl&>(item));  // only attributes report to it
}

void AttributeCollectionImpl::OnParentDeleted() {
    if (m_disposed) return;  // see ModelObject: the downward route passes retired objects by
    // The attributes are told first; the collection takes its own mark only after all of them have
    // taken theirs.
    checkDeleted();
    for (AttributeImpl* attribute : m_attributes.items()) attribute->OnParentDeleted();
    m_deleted = true;
}

bool AttributeCollectionImpl::heldWithOptions(std::string_view name) const {
    const NameTable& names = searchTree().names();
    return std::any_of(m_attributes.items().begin(), m_attributes.items().end(), [&](const AttributeImpl* held) {
        const std::string_view description = held->name();
        // Only descriptions with options count, and only live attributes. For example, a held
        // "member;range=0-1499" has the type "member", so it matches the name "member".
        return description.find(';') != std::string_view::npos && !held->isDisposed() && !held->isDeleted() &&
               names.same(attributeType(description), name);
    });
}

AttributeImpl* AttributeCollectionImpl::liveAttribute(std::string_view name) const noexcept {
    AttributeImpl* attribute = m_attributes.GetItem(name);
    return attribute != nullptr && !attribute->isDisposed() && !attribute->isDeleted() ? attribute : nullptr;
}

void AttributeCollectionImpl::OnRdnChanged(const std::vector<NamingValue>& oldRdn,
                                           const std::vector<NamingValue>& newRdn) {
    checkGuards();
    // Starts with every old pair counted as removed; pairs that match a new pair are struck off
    // below. Types match through sameName, values only when exactly equal.
    std::vector<NamingValue> removed = oldRdn;
    std::vector<NamingValue> added;
    // A pair in both RDNs stays as it is.
    for (const NamingValue& pair : newRdn) {
        const auto same = std::find_if(removed.begin(), removed.end(), [&](const NamingValue& old) {
            return sameName(old.type, pair.type) && old.value == pair.value;
        });
        if (same != removed.end()) {
            removed.erase(same);
        } else {
            added.push_back(pair);
        }
    }
    // A new value of a type the old RDN had takes the old value's place; the others are added, and the old
    // values left over go.
    for (const NamingValue& pair : added) {
        const auto old = std::find_if(removed.begin(), removed.end(),
                                      [&](const NamingValue& o) { return sameName(o.type, pair.type); });
        if (old != removed.end()) {
            rewriteNamingValue(pair.type, old->value, pair.value);
            removed.erase(old);
        } else {
            addNamingValue(pair.type, pair.value);
        }
    }
    for (const NamingValue& pair : removed) removeNamingValue(pair.type, pair.value);
}

void AttributeCollectionImpl::rewriteNamingValue(const std::string& type, const std::string& from,
                                                 const std::string& to) {
    AttributeImpl* attribute = liveAttribute(type);
    // With no live attribute of the type, the new value is added as addNamingValue allows.
    if (attribute == nullptr) return addNamingValue(type, to);
    ValueCollectionImpl& values = attribute->values();
    ValueImpl* value = values.findNamingValue(bytesOfText(from));
    ValueImpl* already = values.findNamingValue(bytesOfText(to));
    // When the old value is missing, the new one is created unless it is already held.
    if (value == nullptr) {
        if (already == nullptr) values.OnValueCreated(bytesOfText(to));
    } else if (already != nullptr && already != value) {
        values.OnNamingValueRemoved(*value);  // the new value was there already: the old one just went
    } else {
        // This branch is also reached when the lookup found the same value for both strings, which
        // stores the new spelling.
        value->OnValueModified(bytesOfText(to));
    }
}

void AttributeCollectionImpl::removeNamingValue(const std::string& type, const std::string& value) {
    if (AttributeImpl* attribute = liveAttribute(type)) {
        ValueCollectionImpl& values = attribute->values();
        if (ValueImpl* held = values.findNamingValue(bytesOfText(value))) values.OnNamingValueRemoved(*held);
    }
}

void AttributeCollectionImpl::addNamingValue(const std::string& type, const std::string& value) {
    if (AttributeImpl* attribute = liveAttribute(type)) {
        ValueCollectionImpl& values = attribute->values();
        if (values.findNamingValue(bytesOfText(value)) == nullptr) values.OnValueCreated(bytesOfText(value));
    } else if (m_attributes.GetItem(type) == nullptr && tree().fetched(type) && !heldWithOptions(type)) {
        // The search asked for the attribute and the entry had none: now it holds exactly this value.
        SearchTree::Transaction transaction(tree());
        AttributeImpl* created = AttributeImpl::CreateExisting(tree(), *this, type, nullptr);
        created->values().OnValueCreated(bytesOfText(value));
        m_attributes.Add(created);
        // The commit is reached only after creation, the value and storing have all succeeded.
        transaction.commit();
    }
}

AttributeImpl* AttributeCollectionImpl::addExisting(std::string_view name,
                                                    std::span<const std::span<const std::uint8_t>> values,
                                                    bool wholeSet) {
    SearchTree::Transaction transaction(tree());
    AttributeImpl* created = AttributeImpl::CreateExisting(tree(), *this, name, nullptr);
    // Every value goes in as bytes the server already holds; nothing is sent.
    for (const auto& value : values) created->values().OnValueCreated(value);
    created->values().setHoldsServerSet(wholeSet);
    // If an attribute is already stored under the name, it takes these values and is the one
    // returned.
    AttributeImpl* stored = m_attributes.Add(created);
    transaction.commit();
    return stored;
}

std::optional<std::span<const std::uint8_t>> AttributeCollectionImpl::firstValueBytes(
    const std::optional<std::string>& attributeName) {
    checkGuards();
    if (!attributeName) return std::nullopt;
    AttributeImpl* attribute = m_attributes.GetItem(*attributeName);
    if (attribute == nullptr) return std::nullopt;
    // The attribute's values are reached through their guarded accessor, as get_Values would reach
    // them.
    ValueCollectionImpl& values = attribute->valuesChecked();
    if (values.get_Count() == 0) return std::nullopt;
    // The bytes are viewed in place, with no copy.
    return values.values().front()->get_BinaryView();
}

void AttributeCollectionImpl::releaseHeld() noexcept {
    // Disposes every attribute in the list, including deleted ones.
    for (AttributeImpl* attribute : m_attributes.items()) attribute->Dispose();
}

}  // namespace Varnel::Ldap
