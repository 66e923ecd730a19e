#include "foundation/ldap_arrays.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <varnel/ldap/exceptions.hpp>

#include "foundation/errors.hpp"

namespace Varnel::Ldap {

namespace {

// Releases a half-built array when the conversion leaves early; release() hands the finished array over.
template <class T, void (*Release)(T*) noexcept>
class Building {
public:
    explicit Building(T* p) noexcept : m_p(p) {}
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;
    ~Building() { Release(m_p); }
    T* release() noexcept { return std::exchange(m_p, nullptr); }

private:
    T* m_p;
};

void releaseBerval(berval* value) noexcept {
    if (value == nullptr) return;
    std::free(value->bv_val);
    std::free(value);
}

// Releases the records from slot 0 to the first null slot; a record may be half-built (null mod_type or
// mod_vals), which free and the null-terminated value loops both accept.
void releaseMods(LDAPMod** mods) noexcept {
    if (mods == nullptr) return;
    for (LDAPMod** record = mods; *record != nullptr; ++record) {
        std::free((*record)->mod_type);
        if ((*record)->mod_op & LDAP_MOD_BVALUES) {
            if (berval** values = (*record)->mod_vals.modv_bvals) {
                for (berval** value = values; *value != nullptr; ++value) releaseBerval(*value);
                std::free(values);
            }
        } else if (char** values = (*record)->mod_vals.modv_strvals) {
            for (char** value = values; *value != nullptr; ++value) std::free(*value);
            std::free(values);
        }
        std::free(*record);
    }
    std::free(mods);
}

// Every block and copy of one conversion comes from here, numbered in order, so a test can fail any one of
// them. Blocks are zero-filled: a half-built array is then always a valid array to release.
class Allocator {
public:
    void* allocate(std::size_t bytes) {
        const std::size_t ordinal = m_next++;
        const auto& hook = allocationFailureHook();
        if (hook && hook(ordinal)) throw std::bad_alloc();
        void* block = std::calloc(1, bytes);
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }

    template <class T>
    T* allocateArray(std::size_t count) {
        // T is often a pointer: an array of pointers is what is asked for.
        return static_cast<T*>(allocate(sizeof(T) * count));  // NOLINT(bugprone-sizeof-expression)
    }

    // A NUL-terminated copy; the callers refuse text holding a NUL before they allocate anything.
    char* copyText(const std::string& text) {
        char* copy = allocateArray<char>(text.size() + 1);
        // The block is zeroed (calloc): its last byte is the terminating NUL.
        std::memcpy(copy, text.data(), text.size());  // NOLINT(bugprone-not-null-terminated-result)
        return copy;
    }

    // A value's bytes as libldap's length-and-pointer record.
    berval* copyBytes(const std::string& bytes) {
        berval* value = allocateArray<berval>(1);
        Building<berval, releaseBerval> guard(value);
        value->bv_val = allocateArray<char>(bytes.size() + 1);  // never a null pointer, even for no bytes
        std::memcpy(value->bv_val, bytes.data(), bytes.size());
        value->bv_len = static_cast<ber_len_t>(bytes.size());
        return guard.release();
    }

private:
    std::size_t m_next = 0;
};

void releaseStringArray(char** ar) noexcept { FreeStringArray(ar); }

}  // namespace

std::function<bool(std::size_t)>& allocationFailureHook() {
    static std::function<bool(std::size_t)> hook;
    return hook;
}

char** StringColl2Array(const StringList& coll) {
    if (coll.empty()) return nullptr;
    for (const std::string& name : coll) refuseNul(name, "attribute name");
    Allocator allocator;
    char** slots = allocator.allocateArray<char*>(coll.size() + 1);
    Building<char*, releaseStringArray> guard(slots);
    for (std::size_t i = 0; i < coll.size(); ++i) slots[i] = allocator.copyText(coll[i]);
    return guard.release();
}

void FreeStringArray(char** ar) noexcept {
    if (ar == nullptr) return;
    for (char** slot = ar; *slot != nullptr; ++slot) std::free(*slot);
    std::free(ar);
}

LDAPMod** NameValueCollection2LDAPMods(const NameValueCollection& nvc) {
    // Checked first, so a refused collection costs no allocation.
    std::vector<bool> bytes(nvc.get_Count(), false);  // names with a byte value go as bytes
    for (std::size_t i = 0; i < nvc.get_Count(); ++i) {
        const std::string& name = nvc.GetKey(i);
        const std::vector<std::string>& values = nvc.GetValues(i);
        if (name.empty()) throw ArgumentException("An attribute of a new entry must have a name.");
        refuseNul(name, "attribute name");
        if (values.empty()) throw ArgumentException("The attribute '" + name + "' of a new entry has no values.");
        for (std::size_t j = 0; j < values.size(); ++j) {
            if (nvc.IsBytes(i, j)) {
                bytes[i] = true;
            } else {
                refuseNul(values[j], "text value of '" + name + "'");
            }
        }
    }

    Allocator allocator;
    LDAPMod** mods = allocator.allocateArray<LDAPMod*>(nvc.get_Count() + 1);
    Building<LDAPMod*, releaseMods> guard(mods);
    for (std::size_t i = 0; i < nvc.get_Count(); ++i) {
        const std::vector<std::string>& values = nvc.GetValues(i);
        // Each part is stored as soon as it exists, so a failure further on releases it.
        LDAPMod* record = allocator.allocateArray<LDAPMod>(1);
        mods[i] = record;
        record->mod_op = bytes[i] ? LDAP_MOD_ADD | LDAP_MOD_BVALUES : LDAP_MOD_ADD;
        record->mod_type = allocator.copyText(nvc.GetKey(i));
        if (bytes[i]) {
            berval** slots = allocator.allocateArray<berval*>(values.size() + 1);
            record->mod_vals.modv_bvals = slots;
            for (std::size_t j = 0; j < values.size(); ++j) slots[j] = allocator.copyBytes(values[j]);
        } else {
            char** slots = allocator.allocateArray<char*>(values.size() + 1);
            record->mod_vals.modv_strvals = slots;
            for (std::size_t j = 0; j < values.size(); ++j) slots[j] = allocator.copyText(values[j]);
        }
    }
    return guard.release();
}

void FreeMods(LDAPMod*** pppMods) noexcept {
    if (pppMods == nullptr) return;
    releaseMods(std::exchange(*pppMods, nullptr));
}

}  // namespace Varnel::Ldap
