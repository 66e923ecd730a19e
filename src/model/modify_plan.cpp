#include "model/modify_plan.hpp"

#include <algorithm>
#include <string_view>

#include "connection/search_request.hpp"
#include "foundation/bytes.hpp"
#include "foundation/ldap_owners.hpp"
#include "foundation/name_key.hpp"
#include "model/attribute_collection_impl.hpp"
#include "model/whole_entry_reader.hpp"

namespace Varnel::Ldap {

namespace {

std::string_view textOf(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool liveValues(AttributeImpl& attribute) noexcept {
    return !attribute.isDisposed() && !attribute.isDeleted() && !attribute.values().isDisposed() &&
           !attribute.values().isDeleted();
}

}  // namespace

ModifyPlan::ModifyPlan(AttributeCollectionImpl& attributes, const ModificationRequest& request)
    : m_attributes(&attributes) {
    m_targets.reserve(request.size());
    for (std::size_t i = 0; i < request.size(); ++i) {
        step(targetFor(request.change(i).attribute), request.change(i), request.values(i), request.increment(i));
    }
}

ModifyPlan::Target& ModifyPlan::targetFor(const std::string& name) {
    SearchTree& tree = m_attributes->searchTree();
    const std::string* key = tree.names().intern(name).second;
    for (Target& target : m_targets) {
        if (target.key == key) return target;
    }
    Target target;
    target.key = key;
    target.name = name;
    if (AttributeImpl* stored = m_attributes->storedAttribute(name)) {
        if (m_attributes->isDisposed() || !liveValues(*stored)) {
            target.skip = true;
        } else {
            target.attribute = stored;
            target.present = true;
            target.known = stored->values().holdsServerSet();
            for (ValueImpl* value : stored->values().values()) target.items.push_back(Item{value, value->bytes(), {}});
        }
    } else {
        target.skip = m_attributes->isDisposed();
        // Asked for and not returned: the server held none. Returned under options only (a range of its values,
        // a transfer or language option), it is not absent.
        target.known = tree.fetched(name) && !m_attributes->heldWithOptions(name);
    }
    m_targets.push_back(std::move(target));
    return m_targets.back();
}

void ModifyPlan::step(Target& target, const Modification& change, std::span<const std::span<const std::uint8_t>> values,
                      std::int64_t increment) {
    auto& items = target.items;
    switch (change.kind) {
        case ModificationKind::Add:
            for (const auto& value : values) items.push_back(Item{nullptr, value, {}});
            target.present = true;
            break;
        case ModificationKind::Delete:
            if (values.empty()) {
                items.clear();
                target.present = false;
                target.known = true;
                break;
            }
            for (const auto& value : values) {
                auto found = std::find_if(items.begin(), items.end(),
                                          [&](const Item& item) { return IsEqual(item.current(), value); });
                if (found == items.end()) {
                    const std::string key = foldName(textOf(value));
                    found = std::find_if(items.begin(), items.end(),
                                         [&](const Item& item) { return foldName(textOf(item.current())) == key; });
                }
                if (found != items.end()) {
                    items.erase(found);
                } else if (target.present || target.known) {
                    target.reread = true;  // removed by a rule the model does not know, or not held
                }
            }
            // The last value held gone, the attribute leaves memory, as when its values are deleted one by one.
            if (items.empty()) target.present = false;
            break;
        case ModificationKind::Replace: {
            std::vector<Item> replaced;
            replaced.reserve(values.size());
            for (const auto& value : values) {
                const auto same = std::find_if(items.begin(), items.end(), [&](const Item& item) {
                    return !item.computed && IsEqual(item.bytes, value);
                });
                if (same != items.end()) {
                    replaced.push_back(std::move(*same));
                    items.erase(same);
                } else {
                    replaced.push_back(Item{nullptr, value, {}});
                }
            }
            items = std::move(replaced);
            target.present = !items.empty();
            target.known = true;
            break;
        }
        case ModificationKind::Increment: {
            if (!target.present && !target.known) break;  // never seen: nothing to make up
            bool computable = target.present && target.known;
            std::vector<ByteArray> next;
            for (const Item& item : items) {
                if (!computable) break;
                const auto old = parseLdapInteger(item.current());
                std::int64_t sum = 0;
                if (!old || __builtin_add_overflow(*old, increment, &sum)) {
                    computable = false;
                    break;
                }
                const std::string text = std::to_string(sum);
                next.emplace_back(text.begin(), text.end());
            }
            if (!computable) {
                target.reread = true;
                break;
            }
            for (std::size_t i = 0; i < items.size(); ++i) items[i].computed = std::move(next[i]);
            break;
        }
    }
}

void ModifyPlan::markValuesUncertain(Target& target) noexcept {
    if (target.skip || target.attribute == nullptr) return;
    for (ValueImpl* value : target.attribute->values().values()) {
        if (value->isDisposed() || value->isDeleted()) continue;
        const auto item =
            std::find_if(target.items.begin(), target.items.end(), [&](const Item& i) { return i.held == value; });
        try {
            if (target.reread || item == target.items.end()) {
                value->markUncertain(std::nullopt);  // may be gone
            } else if (item->computed) {
                value->markUncertain(*item->computed);
            }
        } catch (...) {
            // Without memory to note it, the value stays as it was: the exception reported says the outcome
            // is unknown.
        }
    }
}

void ModifyPlan::markUncertain() noexcept {
    for (Target& target : m_targets) markValuesUncertain(target);
}

bool ModifyPlan::readBack(const std::string& dn) {
    SearchOptions options;
    options.scope = Scope::Base;
    for (const Target& target : m_targets) {
        if (target.reread && !target.skip) options.attributes.push_back(target.name);
    }
    SearchTree& tree = m_attributes->searchTree();
    LdapApi& api = tree.api();
    LDAP* ld = tree.connection().GetCheckedLDAP();
    SearchRequest request(dn, "(objectClass=*)", options, 0);
    LDAPMessage* chain = nullptr;
    const int rc = request.run(api, ld, {}, &chain);
    const MessageOwner result(api, chain);
    if (rc != LDAP_SUCCESS || !result) return false;
    LDAPMessage* entry = api.ldap_first_entry(ld, result.get());
    if (entry == nullptr) return false;  // not readable by this identity

    // The server's values of each attribute read back, copied (the chain goes at the end of this call).
    // An entry that cannot be read throws: the caller then leaves what the server holds unknown.
    std::vector<std::vector<std::size_t>> read(m_targets.size());
    WholeEntryReader reader(api, ld, entry, options.attributes, nullptr);
    for (std::string_view name; reader.next(name);) {
        const berval* values = reader.values();
        const std::string* key = tree.names().findKey(name);
        if (key == nullptr) continue;
        const auto target = std::find_if(m_targets.begin(), m_targets.end(),
                                         [&](const Target& t) { return t.reread && !t.skip && t.key == key; });
        if (target == m_targets.end()) continue;
        for (const berval* v = values; v != nullptr && v->bv_val != nullptr; ++v) {
            if (v->bv_len == 0) continue;  // a value of no bytes cannot be held
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(v->bv_val);
            m_readBack.emplace_back(bytes, bytes + v->bv_len);
            read[static_cast<std::size_t>(target - m_targets.begin())].push_back(m_readBack.size() - 1);
        }
    }
    // What the server holds now replaces what the changes would have left; the value objects held whose
    // bytes the server still has stay.
    for (std::size_t t = 0; t < m_targets.size(); ++t) {
        Target& target = m_targets[t];
        if (!target.reread || target.skip) continue;
        std::vector<ValueImpl*> held;
        if (target.attribute != nullptr) held = target.attribute->values().values();
        std::vector<Item> items;
        for (std::size_t index : read[t]) {
            const std::span<const std::uint8_t> bytes(m_readBack[index]);
            const auto same = std::find_if(held.begin(), held.end(),
                                           [&](ValueImpl* v) { return v != nullptr && IsEqual(v->bytes(), bytes); });
            if (same != held.end()) {
                items.push_back(Item{*same, bytes, {}});
                *same = nullptr;
            } else {
                items.push_back(Item{nullptr, bytes, {}});
            }
        }
        target.items = std::move(items);
        target.present = !target.items.empty();
        target.known = true;
    }
    return true;
}

void ModifyPlan::bringInStep(Target& target) {
    if (target.attribute == nullptr) {
        if (!target.present || target.items.empty()) return;
        std::vector<std::span<const std::uint8_t>> values;
        values.reserve(target.items.size());
        for (const Item& item : target.items) values.push_back(item.current());
        m_attributes->addExisting(target.name, values, target.known);
        return;
    }
    ValueCollectionImpl& values = target.attribute->values();
    const std::vector<ValueImpl*> before = values.values();
    // The new values first, so that the list never empties on the way when the attribute stays.
    for (Item& item : target.items) {
        if (item.held == nullptr) {
            values.OnValueCreated(item.current());
        } else if (item.computed) {
            item.held->OnValueModified(*item.computed);
        }
    }
    for (ValueImpl* value : before) {
        const bool stays =
            std::any_of(target.items.begin(), target.items.end(), [&](const Item& item) { return item.held == value; });
        // The last one gone takes the attribute out of its collection (deleted values route).
        if (!stays) values.OnNamingValueRemoved(*value);
    }
    if (!target.attribute->isDeleted()) values.setHoldsServerSet(target.known);
}

void ModifyPlan::apply(const std::string& dn) noexcept {
    const bool reread =
        std::any_of(m_targets.begin(), m_targets.end(), [](const Target& t) { return t.reread && !t.skip; });
    bool readOk = false;
    if (reread) {
        try {
            readOk = readBack(dn);
        } catch (...) {
            // The change stands; what it left of these attributes is not known (below).
        }
    }
    for (Target& target : m_targets) {
        if (target.skip) continue;
        if (target.reread && !readOk) {
            markValuesUncertain(target);
            continue;
        }
        try {
            bringInStep(target);
        } catch (...) {
            // Out of memory on the way: the change stands; this attribute keeps what it had reached.
        }
    }
}

}  // namespace Varnel::Ldap
