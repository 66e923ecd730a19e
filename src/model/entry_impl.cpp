#include "model/entry_impl.hpp"

#include "foundation/control_arrays.hpp"

#include <optional>
#include <vector>

#include "connection/compare_request.hpp"
#include "connection/modification_request.hpp"
#include "foundation/dn_parts.hpp"
#include "foundation/entry_reader.hpp"
#include "foundation/ldap_owners.hpp"
#include "foundation/name_key.hpp"
#include "model/modify_plan.hpp"
#include "model/whole_entry_reader.hpp"

namespace Varnel::Ldap {

namespace {

// An empty DN, or one libldap cannot parse, has no RDN to keep or replace: refused before any server call.
DnParts partsOf(LdapApi& api, const std::string& dn) {
    std::optional<DnParts> parts = parseDn(api, dn);
    if (!parts) raise<LdapException>("IDS_EX_INVALID_INTERNAL_DN");
    return std::move(*parts);
}

std::span<const std::uint8_t> bervalBytes(const void* items, std::size_t index) noexcept {
    const berval& value = static_cast<const berval*>(items)[index];
    return {reinterpret_cast<const std::uint8_t*>(value.bv_val), value.bv_len};
}

// The attributes of an entry message read in place, one at a time, with those sent in ranges gathered whole:
// nothing of the model is made. The further ranges' messages are kept by the search, as the values point into
// them.
class MessageWalk final : public AttributeViews::Walk {
public:
    MessageWalk(SearchTree& tree, LDAP* ld, LDAPMessage* entry)
        : m_reader(tree.api(), ld, entry, tree.requestedAttributes(), &tree.searchResult()) {}

    bool Next(AttributeView& into) override {
        std::string_view name;
        if (!m_reader.next(name)) return false;
        const berval* values = m_reader.values();
        std::size_t count = 0;
        while (values != nullptr && values[count].bv_val != nullptr) ++count;
        into.name = name;
        into.values = ValueViews(values, count, &bervalBytes);
        return true;
    }

private:
    WholeEntryReader m_reader;
};

}  // namespace

// The DN is read in place: no BER state, nothing for libldap to allocate, and nothing copied until a request
// or the attributes need it as text. An entry whose DN and attribute list cannot be read is an error, never an
// entry without name.
std::string_view EntryImpl::readDn(LdapApi& api, LDAP* handle, LDAPMessage* entryMessage) {
    berval dn{};
    if (api.ldap_get_dn_ber(handle, entryMessage, nullptr, &dn) != LDAP_SUCCESS) {
        throwUndecodable(api, "a search result entry");
    }
    return dn.bv_val != nullptr ? std::string_view(dn.bv_val, dn.bv_len) : std::string_view();
}

EntryImpl::EntryImpl(SearchTree& tree, LDAPMessage* entryMessage, ILdapCollection* entryCollection,
                     std::string_view dn) noexcept
    : ModelObject(tree), m_dnInPlace(dn), m_entryCollection(entryCollection), m_entryMessage(entryMessage) {}

std::string EntryImpl::get_DN() {
    checkGuards();
    return m_dnOwned ? m_dn : std::string(m_dnInPlace);
}

// The entry's DN came from the server, or from a Move or Rename the server accepted: one that cannot be read
// is the library's failure, not the caller's argument.
DistinguishedName EntryImpl::get_DistinguishedName() {
    const std::string dn = get_DN();
    try {
        return DistinguishedName::Parse(dn);
    } catch (const ArgumentException&) {
        raise<LdapException>("IDS_EX_INVALID_INTERNAL_DN");
    }
}

void EntryImpl::validateAttributeCollection() {
    if (m_attributes == nullptr) {
        SearchTree::Transaction transaction(tree());
        m_attributes = tree().make<AttributeCollectionImpl>(m_entryMessage, dnText());
        transaction.commit();
    }
}

AttributeCollectionImpl& EntryImpl::attributes() {
    validateAttributeCollection();
    return *m_attributes;
}

std::shared_ptr<AttributeCollection> EntryImpl::get_Attributes() {
    checkGuards();
    validateAttributeCollection();
    return handle<AttributeCollection>(m_attributes);
}

AttributeViews EntryImpl::get_AttributeViews() {
    checkGuards();
    if (m_attributes != nullptr) return {tree().self(), m_attributes->walk()};
    return {tree().self(), std::make_unique<MessageWalk>(tree(), ld(), m_entryMessage)};
}

void EntryImpl::Delete() {
    checkGuards();
    LDAP* handle = ld();
    checkChangeResult(api(), handle, api().ldap_delete_s(handle, dnText().c_str()));
    deletedOnServer();
}

void EntryImpl::deletedOnServer() {
    m_deleted = true;
    if (m_attributes != nullptr) m_attributes->OnParentDeleted();
    if (m_entryCollection != nullptr) m_entryCollection->OnItemDeleted(*this);
}

// The RDN kept and every RDN of the new parent are rendered in the LDAPv3 string form with UTF-8 kept as
// UTF-8, joined by ", ": the spelling a Rename gives, whatever spacing and escaping the caller used (libldap's
// explosion would escape every non-ASCII byte). A parent libldap cannot read is the server's to judge; the
// DN then keeps the caller's text of it.
void EntryImpl::Move(const std::string& newParentDN) {
    checkGuards();
    refuseNul(newParentDN, "new parent DN");
    LDAP* handle = ld();
    const DnParts parts = partsOf(api(), dnText());
    const std::string& rdn = parts.rdns.front();
    std::string newDn = rdn;
    if (const std::optional<DnParts> parent = parseDn(api(), newParentDN)) {
        for (const std::string& parentRdn : parent->rdns) {
            newDn += c_rdnSeparator;
            newDn += parentRdn;
        }
    } else if (!newParentDN.empty()) {
        newDn += c_rdnSeparator;
        newDn += newParentDN;
    }
    checkChangeResult(api(), handle,
                      api().ldap_rename_ext_s(handle, dnText().c_str(), rdn.c_str(), newParentDN.c_str(), 1, nullptr,
                                              nullptr));
    setDn(std::move(newDn));
}

// The attribute collection and everything below it refer to this DN, so objects obtained before a move or
// rename reach the entry where it now is.
void EntryImpl::setDn(std::string dn) {
    m_dn = std::move(dn);
    m_dnOwned = true;
}

const std::string& EntryImpl::dnText() {
    if (!m_dnOwned) {
        m_dn.assign(m_dnInPlace);
        m_dnOwned = true;
    }
    return m_dn;
}

void EntryImpl::Rename(const std::string& rdn) {
    checkGuards();
    refuseNul(rdn, "new RDN");
    if (connection().GetConnectedVersion() == ProtocolVersion::Version2) {
        raise<LdapException>("IDS_EX_ENTRY_RENAME_V3_ONLY");
    }
    LDAP* handle = ld();
    const DnParts parts = partsOf(api(), dnText());
    std::string newDn = rdn;
    for (std::size_t i = 1; i < parts.rdns.size(); ++i) {
        newDn += c_rdnSeparator;
        newDn += parts.rdns[i];
    }
    // The new RDN is the caller's text, sent as given: the server judges it. Its pairs are read for the
    // naming values, when libldap can read them.
    const std::optional<DnParts> newParts = parseDn(api(), rdn);
    checkChangeResult(api(), handle,
                      api().ldap_rename_ext_s(handle, dnText().c_str(), rdn.c_str(), nullptr, 1, nullptr, nullptr));
    setDn(std::move(newDn));
    if (newParts) notifyNamingChanged(parts.naming, newParts->naming);
}

// The server removed the old RDN's values and added the new RDN's; the cached naming values follow. The
// rename has already happened, so nothing here may report a failure.
void EntryImpl::notifyNamingChanged(const std::vector<NamingValue>& oldRdn, const std::vector<NamingValue>& newRdn) {
    try {
        validateAttributeCollection();
        m_attributes->OnRdnChanged(oldRdn, newRdn);
    } catch (const LdapException&) {
        // Reading the attributes needs the connection, and a disposed object on the way takes no news: the
        // cached values stay as they were, while the rename stands.
    } catch (const IndexOutOfRangeException&) {
        // An empty naming value cannot be cached; the rename stands.
    }
}

void EntryImpl::Modify(std::span<const Modification> changes) {
    checkGuards();
    ModificationRequest request(changes, options());
    if (request.size() == 0) return;
    LDAP* handle = ld();
    ModifyPlan plan(attributesBeforeModify(), request);
    const int rc = api().ldap_modify_ext_s(handle, dnText().c_str(), request.get(), nullptr, nullptr);
    modifyEnded(plan, rc);
    checkChangeResult(api(), handle, rc);
}

// The attributes as the search returned them are what the changes start from: read now (from the message,
// no server call), or a collection first made after the change would show the old values.
AttributeCollectionImpl& EntryImpl::attributesBeforeModify() {
    validateAttributeCollection();
    return *m_attributes;
}

void EntryImpl::modifyEnded(ModifyPlan& plan, int rc) noexcept {
    if (rc == LDAP_SUCCESS) {
        plan.apply(m_dn);  // sent with dnText(): the DN is the entry's own text by now
    } else if (outcomeUnknown(rc)) {
        plan.markUncertain();
    }
}

bool EntryImpl::Compare(const std::string& attribute, const ModificationValue& value) {
    checkGuards();
    LDAP* handle = ld();
    return compareValue(api(), handle, options(), dnText(), attribute, value);
}

// Read on request only: a search's entries rarely carry controls, and most callers never ask.
std::vector<Control> EntryImpl::get_ResponseControls() {
    checkDisposed();
    return entryControls(api(), ld(), m_entryMessage);
}

void EntryImpl::firstValues(std::span<const KeyName> names,
                            std::span<std::optional<std::span<const std::uint8_t>>> out) {
    checkGuards();
    if (m_attributes != nullptr) {
        for (std::size_t k = 0; k < names.size(); ++k) out[k] = m_attributes->firstValueBytes(*names[k].name);
        return;
    }
    for (auto& value : out) value.reset();
    std::size_t missing = 0;
    for (const KeyName& name : names) missing += name.key != nullptr ? 1 : 0;
    if (missing == 0) return;
    // The attributes as the collection would read them: in message order, a name matched by its key (aliases
    // alike), the first value of the first of them that has one (a later attribute of the same name would be
    // merged after it).
    NameTable& table = tree().names();
    EntryReader reader(api(), ld(), m_entryMessage);
    for (berval name{}; missing > 0 && reader.next(name);) {
        const berval* values = reader.values();
        if (values == nullptr || values[0].bv_val == nullptr) continue;
        std::string_view description(name.bv_val, name.bv_len);
        // An attribute sent in ranges is held under its name without the range option; its first value is
        // the first of the first range.
        std::optional<RangeOption> range;
        if (holdsPartOfValues(description) && gatheredWhole(description, tree().requestedAttributes())) {
            range = parseRangeOption(description);
            if (range) description = range->name;
        }
        const std::string* key = table.intern(description).second;
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (names[k].key == key && !out[k]) {
                out[k] = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(values[0].bv_val),
                                                       values[0].bv_len);
                --missing;
            }
        }
    }
}

void EntryImpl::releaseHeld() noexcept {
    if (m_attributes != nullptr) m_attributes->Dispose();
}

}  // namespace Varnel::Ldap
