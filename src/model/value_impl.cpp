#include "model/value_impl.hpp"

#include <algorithm>

#include "foundation/bytes.hpp"
#include "foundation/value_files.hpp"
#include "model/value_collection_impl.hpp"

namespace Varnel::Ldap {

namespace {

// One modification of one value, pointing straight at bytes held elsewhere: libldap reads them in place,
// nothing is copied for the call. It refers to itself, so it is built where it is used and never moved.
struct BinaryMod {
    BinaryMod(int operation, const std::string& attributeName, std::span<const std::uint8_t> data) noexcept {
        value.bv_len = static_cast<ber_len_t>(data.size());
        value.bv_val =
            data.empty() ? const_cast<char*>("") : reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data()));
        mod.mod_op = operation | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<char*>(attributeName.c_str());
        mod.mod_bvalues = values;
    }
    BinaryMod(const BinaryMod&) = delete;
    BinaryMod& operator=(const BinaryMod&) = delete;

    berval value{};
    berval* values[2] = {&value, nullptr};
    LDAPMod mod{};
};

// A value's length is a 32-bit signed count, as for files: longer bytes are refused, never cut.
void refuseTooLong(std::size_t size) {
    if (size > 0x7fffffff) throw ArgumentException("A value is limited to 2 GiB - 1 bytes.");
}

// Every path that takes new bytes into a value refuses an empty byte sequence, and one too long to be
// counted, before anything is sent.
void refuseEmpty(std::span<const std::uint8_t> data) {
    if (data.empty()) throw IndexOutOfRangeException();
    refuseTooLong(data.size());
}

}  // namespace

ValueImpl::ValueImpl(SearchTree& tree, ValueCollectionImpl& valueCollection) noexcept
    : ModelObject(tree), m_valueCollection(&valueCollection) {}

ValueImpl* ValueImpl::CreateExisting(SearchTree& tree, ValueCollectionImpl& valueCollection, const berval& value) {
    refuseTooLong(value.bv_len);
    auto* v = tree.make<ValueImpl>(valueCollection);
    if (value.bv_len > 0 && value.bv_val != nullptr) {
        v->m_data = reinterpret_cast<const std::uint8_t*>(value.bv_val);
        v->m_size = static_cast<std::uint32_t>(value.bv_len);
    }
    return v;
}

ValueImpl* ValueImpl::CreateExistingFromBytes(SearchTree& tree, ValueCollectionImpl& valueCollection,
                                              std::span<const std::uint8_t> bytes) {
    refuseEmpty(bytes);
    SearchTree::Transaction transaction(tree);
    auto* v = tree.make<ValueImpl>(valueCollection);
    v->setData(bytes);
    transaction.commit();
    return v;
}

ValueImpl* ValueImpl::CreateNew(SearchTree& tree, ValueCollectionImpl& valueCollection, const ByteArray& newValue) {
    refuseEmpty(newValue);
    SearchTree::Transaction transaction(tree);
    auto* v = tree.make<ValueImpl>(valueCollection);
    v->addValue(newValue);
    v->setData(newValue);
    transaction.commit();
    return v;
}

ValueImpl* ValueImpl::CreateNew(SearchTree& tree, ValueCollectionImpl& valueCollection, const std::string& newValue) {
    return CreateNew(tree, valueCollection, GetEncodedBytes(newValue, tree.options()));
}

ValueImpl* ValueImpl::CreateNewFromFile(SearchTree& tree, ValueCollectionImpl& valueCollection,
                                        const std::string& filename) {
    return CreateNew(tree, valueCollection, ReadFile(filename));
}

void ValueImpl::setData(std::span<const std::uint8_t> data) {
    std::uint8_t* copy = nullptr;
    if (!data.empty()) {
        copy = new std::uint8_t[data.size()];
        std::copy(data.begin(), data.end(), copy);
    }
    freeOwned();
    m_data = copy;
    m_size = static_cast<std::uint32_t>(data.size());
    m_ownsData = copy != nullptr;
}

void ValueImpl::freeOwned() noexcept {
    if (m_ownsData) delete[] m_data;
    m_ownsData = false;
}

void ValueImpl::releaseHeld() noexcept {
    freeOwned();
    m_data = nullptr;
    m_size = 0;
}

int ValueImpl::doSingleMod(LDAP* handle, std::span<const std::uint8_t> data, int operation) {
    BinaryMod change(operation, m_valueCollection->attributeName(), data);
    LDAPMod* mods[] = {&change.mod, nullptr};
    return api().ldap_modify_s(handle, m_valueCollection->entryDn().c_str(), mods);
}

// A change whose outcome is unknown may have been applied: the value must not claim either outcome. It keeps
// the bytes it knew and is marked uncertain, which makes its next change go to the server even with the
// bytes it holds, and lets that change find out which of the two the server holds.
void ValueImpl::settle(LDAP* handle, int rc, std::optional<std::span<const std::uint8_t>> applied) {
    if (rc == LDAP_SUCCESS) {
        if (m_uncertain) forgetUncertain();
        return;
    }
    if (outcomeUnknown(rc)) {
        markUncertain(applied ? std::optional<ByteArray>(ByteArray(applied->begin(), applied->end())) : std::nullopt);
    }
    checkChangeResult(api(), handle, rc);
}

void ValueImpl::markUncertain(std::optional<ByteArray> applied) {
    tree().uncertainValues()[this] = std::move(applied);
    m_uncertain = true;
}

std::optional<ByteArray> ValueImpl::takeUncertain() {
    auto& uncertain = tree().uncertainValues();
    std::optional<ByteArray> applied;
    if (const auto it = uncertain.find(this); it != uncertain.end()) applied = std::move(it->second);
    forgetUncertain();
    return applied;
}

void ValueImpl::forgetUncertain() noexcept {
    tree().uncertainValues().erase(this);
    m_uncertain = false;
}

// A new value exists only once the server has accepted it, so a failed addition leaves nothing to mark.
void ValueImpl::addValue(std::span<const std::uint8_t> value) {
    LDAP* handle = ld();
    checkChangeResult(api(), handle, doSingleMod(handle, value, LDAP_MOD_ADD));
}

void ValueImpl::deleteValue() {
    LDAP* handle = ld();
    const int rc = doSingleMod(handle, bytes(), LDAP_MOD_DELETE);
    if (rc == LDAP_NO_SUCH_ATTRIBUTE && m_uncertain) {
        // The cached bytes are gone: the change whose outcome was unknown was applied. It was a deletion, and
        // the value is gone already; or the server holds the bytes it sent, which go now.
        std::optional<ByteArray> applied = takeUncertain();
        if (applied) {
            setData(*applied);
            deleteValue();
            return;
        }
    } else {
        settle(handle, rc, std::nullopt);
    }
    m_deleted = true;
}

// A replace sets the attribute to the one new value, so it is sent only when the model knows that the value
// is the attribute's only one on the server. Otherwise the change removes exactly the old value and adds the
// new one, and touches nothing else the server holds.
void ValueImpl::changeValue(const ByteArray& newValue) {
    if (m_valueCollection->get_Count() > 1 || !m_valueCollection->holdsServerSet()) {
        changeValueUsingAddRemove(newValue);
    } else {
        changeValueUsingReplace(newValue);
    }
}

// The two change forms share their steps: bytes equal to the cached ones send nothing, unless the value is
// uncertain; no bytes are refused before anything is sent; the cache takes a copy of the new bytes only once
// the server accepted.
void ValueImpl::changeValueUsingAddRemove(const ByteArray& newValue) {
    if (!m_uncertain && IsEqual(newValue, bytes())) return;
    refuseEmpty(newValue);
    LDAP* handle = ld();
    const std::string& name = m_valueCollection->attributeName();
    int rc = LDAP_SUCCESS;
    {
        BinaryMod deletion(LDAP_MOD_DELETE, name, bytes());
        BinaryMod addition(LDAP_MOD_ADD, name, newValue);
        // The old value goes before the new one comes: a single-valued attribute never holds two values on the
        // way (which Active Directory refuses), and an uncertain value's new bytes, which may be the ones the
        // server holds (the caller setting the old text again), are not added while still there.
        LDAPMod* mods[] = {&deletion.mod, &addition.mod, nullptr};
        rc = api().ldap_modify_s(handle, m_valueCollection->entryDn().c_str(), mods);
    }
    if (rc == LDAP_NO_SUCH_ATTRIBUTE && m_uncertain) {
        // The cached bytes are gone: the change whose outcome was unknown was applied. The server holds the
        // bytes it sent, from which this change starts again; or it was a deletion, and the value is gone:
        // it takes the deletion, and the change reports the server's refusal.
        if (std::optional<ByteArray> applied = takeUncertain()) {
            setData(*applied);
            changeValueUsingAddRemove(newValue);
            return;
        }
        m_deleted = true;
        m_valueCollection->OnItemDeleted(*this);
    }
    settle(handle, rc, std::span<const std::uint8_t>(newValue));
    setData(newValue);
}

void ValueImpl::changeValueUsingReplace(const ByteArray& newValue) {
    if (!m_uncertain && IsEqual(newValue, bytes())) return;
    refuseEmpty(newValue);
    LDAP* handle = ld();
    BinaryMod replacement(LDAP_MOD_REPLACE, m_valueCollection->attributeName(), newValue);
    LDAPMod* mods[] = {&replacement.mod, nullptr};
    const int rc = api().ldap_modify_ext_s(handle, m_valueCollection->entryDn().c_str(), mods, nullptr, nullptr);
    settle(handle, rc, std::span<const std::uint8_t>(newValue));
    setData(newValue);
}

void ValueImpl::Delete() {
    checkGuards();
    deleteValue();
    m_valueCollection->OnItemDeleted(*this);
}

void ValueImpl::ReadFromFile(const std::string& filename) {
    checkGuards();
    changeValue(ReadFile(filename));
}

void ValueImpl::WriteToFile(const std::string& filename) {
    checkGuards();
    Ldap::WriteToFile(filename, bytes());  // the file function, which this member hides
}

ByteArray ValueImpl::get_BinaryValue() {
    checkGuards();
    return ByteArray(m_data, m_data + m_size);
}

std::span<const std::uint8_t> ValueImpl::get_BinaryView() {
    checkGuards();
    return bytes();
}

void ValueImpl::set_BinaryValue(const ByteArray& value) {
    checkGuards();
    changeValue(value);
}

std::string ValueImpl::get_StringValue() {
    checkGuards();
    return options().GetEncoding().GetString(bytes());
}

void ValueImpl::set_StringValue(const std::string& value) {
    checkGuards();
    changeValue(GetEncodedBytes(value, options()));
}

std::int32_t ValueImpl::get_RawByteSize() {
    checkGuards();
    return static_cast<std::int32_t>(m_size);
}

void ValueImpl::OnValueModified(std::span<const std::uint8_t> newValue) {
    refuseEmpty(newValue);
    setData(newValue);
    if (m_uncertain) forgetUncertain();  // the server holds these bytes now
}

}  // namespace Varnel::Ldap
