// One value of one attribute: its bytes and the four modify requests that change it on the server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <varnel/ldap/value.hpp>

#include "model/ldap_collection.hpp"
#include "model/model_object.hpp"

namespace Varnel::Ldap {

class ValueCollectionImpl;

class ValueImpl final : public Value, public ILdapCollectionItem, public ModelObject {
public:
    static constexpr PoolKind c_pool = PoolKind::value;

    /// A value of `valueCollection`, which gives it the entry's DN and the attribute's name.
    ValueImpl(SearchTree& tree, ValueCollectionImpl& valueCollection) noexcept;
    ~ValueImpl() override {
        if (m_uncertain) forgetUncertain();
        freeOwned();
    }

    // Factories; none applies a guard.
    /// A value the server already has, read in place from the entry message of the tree (zero bytes give an
    /// empty value): its bytes are copied only when the value changes. No server call.
    static ValueImpl* CreateExisting(SearchTree& tree, ValueCollectionImpl& valueCollection, const berval& value);
    /// A value the server already has, from its bytes. No server call.
    static ValueImpl* CreateExistingFromBytes(SearchTree& tree, ValueCollectionImpl& valueCollection,
                                              std::span<const std::uint8_t> bytes);
    /// Creates the value on the server, then returns it.
    static ValueImpl* CreateNew(SearchTree& tree, ValueCollectionImpl& valueCollection, const ByteArray& newValue);
    static ValueImpl* CreateNew(SearchTree& tree, ValueCollectionImpl& valueCollection, const std::string& newValue);
    static ValueImpl* CreateNewFromFile(SearchTree& tree, ValueCollectionImpl& valueCollection,
                                        const std::string& filename);

    void Delete() override;
    void ReadFromFile(const std::string& filename) override;
    void WriteToFile(const std::string& filename) override;
    ByteArray get_BinaryValue() override;
    void set_BinaryValue(const ByteArray& value) override;
    std::string get_StringValue() override;
    void set_StringValue(const std::string& value) override;
    std::int32_t get_RawByteSize() override;
    void Dispose() override { disposeObject(*this); }
    std::span<const std::uint8_t> get_BinaryView() override;

    // Notifications: no guard, no server call.
    void OnParentDeleted() noexcept { m_deleted = true; }
    /// The server now holds `newValue` in place of this value (a rename's naming value).
    void OnValueModified(std::span<const std::uint8_t> newValue);

    /// The cached bytes, read in place.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {m_data, m_size}; }
    /// True after a change or deletion of this value failed with its outcome unknown (a timeout, a lost
    /// connection): the server holds the cached bytes or what that request would have left. The next change
    /// or deletion is sent whatever its bytes and settles it; any accepted one clears the mark.
    [[nodiscard]] bool uncertain() const noexcept { return m_uncertain; }
    /// A change of this value was sent with its outcome unknown (Entry::Modify): the server holds the cached
    /// bytes or `applied` (absent: no such value any more).
    void markUncertain(std::optional<ByteArray> applied);

private:
    friend class ModelObject;
    void releaseHeld() noexcept;
    /// The value holds a copy of `data` from now on.
    void setData(std::span<const std::uint8_t> data);
    void freeOwned() noexcept;
    void addValue(std::span<const std::uint8_t> value);
    void deleteValue();
    void changeValue(const ByteArray& newValue);
    void changeValueUsingAddRemove(const ByteArray& newValue);
    void changeValueUsingReplace(const ByteArray& newValue);
    int doSingleMod(LDAP* handle, std::span<const std::uint8_t> data, int operation);
    /// Turns the result of a change of this value into its outcome: accepted, the value is certain again;
    /// failed with its outcome unknown, the value becomes uncertain, the server holding either the cached
    /// bytes or `applied` (absent: no value, after a deletion); any failure is thrown.
    void settle(LDAP* handle, int rc, std::optional<std::span<const std::uint8_t>> applied);
    /// Clears the mark and returns what the server holds if the uncertain change was applied.
    std::optional<ByteArray> takeUncertain();
    void forgetUncertain() noexcept;

    // The bytes either point into the entry message, which lives as long as the tree, or are the value's own
    // copy (m_ownsData): most values are never changed, and so are never copied. The small fields come first,
    // in the room behind ModelObject's flags: a value takes 40 bytes.
    bool m_ownsData = false;
    bool m_uncertain = false;  // what the server may hold instead is in the tree (SearchTree::uncertainValues)
    std::uint32_t m_size = 0;  // values are limited to 2 GiB
    ValueCollectionImpl* m_valueCollection;
    const std::uint8_t* m_data = nullptr;
};

}  // namespace Varnel::Ldap
