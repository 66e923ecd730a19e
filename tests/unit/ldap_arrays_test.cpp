// The arrays handed to libldap and their release.
#include "foundation/ldap_arrays.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <varnel/ldap/exceptions.hpp>
#include <vector>

#include <varnel/ldap/types.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// VARNEL_HAVE_LSAN is defined only when __SANITIZE_ADDRESS__ reports an AddressSanitizer build, so
// expectNoLeak checks nothing in other builds.
#define VARNEL_HAVE_LSAN 1
#endif

namespace Varnel::Ldap {
namespace {

using namespace std::string_literals;

// Every test leaves the allocation hook as it found it (unset), whatever it asserted.
class MarshallingTest : public ::testing::Test {
protected:
    // The hook installed by recordOrdinals captures this fixture's `this`, so leaving it set would
    // let a destroyed fixture be called back, and allocations in later tests could fail.
    void TearDown() override { allocationFailureHook() = nullptr; }

    // Installs a hook that records each ordinal it is asked about and fails the one equal to `failAt`.
    std::vector<std::size_t>& recordOrdinals(std::size_t failAt = static_cast<std::size_t>(-1)) {
        // Cleared before the hook is installed, so the returned vector shows only the ordinals
        // asked about by the next conversion.
        m_ordinals.clear();
        // The hook returning true makes that allocation fail, and the tests then expect
        // std::bad_alloc. The default failAt of SIZE_MAX is never reached by these conversions, so
        // nothing fails.
        allocationFailureHook() = [this, failAt](std::size_t ordinal) {
            m_ordinals.push_back(ordinal);
            return ordinal == failAt;
        };
        // Callers bind this reference and read it after converting. It stays meaningful until the
        // next recordOrdinals call clears it.
        return m_ordinals;
    }

    static void expectNoLeak() {
#if defined(VARNEL_HAVE_LSAN)
        // Scans the whole process for unreachable blocks now, without ending the run, so a leak is
        // reported inside the test that caused it.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory of a failed conversion was not released";
#endif
    }

private:
    std::vector<std::size_t> m_ordinals;
};

// The texts of a null-terminated array, up to its null slot.
std::vector<std::string> slotsOf(char** array) {
    std::vector<std::string> texts;
    // The array must be non-null. Reading stops at the first null pointer only, so a slot holding
    // "" comes back as an empty text, not as the end.
    for (char** slot = array; *slot != nullptr; ++slot) texts.emplace_back(*slot);
    return texts;
}

struct ExpectedMod {
    std::string type;
    std::vector<std::string> values;
    bool bytes = false;  // sent as bytes (LDAP_MOD_BVALUES), not as text
    // The defaulted comparison also compares the `bytes` flag, so a value sent as text where bytes
    // were expected fails even when the contents match.
    bool operator==(const ExpectedMod&) const = default;
};

// gtest prints mismatching ExpectedMod values through this, for example `jpegPhoto (bytes): 'text'
// '…'`. The quotes make empty values visible.
std::ostream& operator<<(std::ostream& out, const ExpectedMod& mod) {
    out << mod.type << (mod.bytes ? " (bytes):" : ":");
    for (const auto& value : mod.values) out << " '" << value << "'";
    return out;
}

// Reads a modification array back, checking on the way what every record must hold.
std::vector<ExpectedMod> modsOf(LDAPMod** mods) {
    std::vector<ExpectedMod> result;
    for (LDAPMod** record = mods; *record != nullptr; ++record) {
        const LDAPMod& mod = **record;
        // LDAP_MOD_BVALUES decides which member of the mod_vals union holds the values. It is
        // masked off before checking that every record is an add.
        const bool bytes = (mod.mod_op & LDAP_MOD_BVALUES) != 0;
        EXPECT_EQ(mod.mod_op & ~LDAP_MOD_BVALUES, LDAP_MOD_ADD) << "an add";
        EXPECT_NE(mod.mod_type, nullptr);
        EXPECT_NE(mod.mod_vals.modv_strvals, nullptr);
        // A record with a null type or null values has already failed above. It is skipped so that
        // reading it cannot dereference null.
        if (mod.mod_type == nullptr || mod.mod_vals.modv_strvals == nullptr) continue;
        ExpectedMod read{mod.mod_type, {}, bytes};
        if (bytes) {
            for (berval** value = mod.mod_vals.modv_bvals; *value != nullptr; ++value) {
                // Byte values are read with bv_len rather than up to a NUL, so a value such as
                // "\xff\0\xd8" keeps all 3 bytes.
                read.values.emplace_back((*value)->bv_val, (*value)->bv_len);
            }
        } else {
            read.values = slotsOf(mod.mod_vals.modv_strvals);
        }
        result.push_back(std::move(read));
    }
    return result;
}

TEST_F(MarshallingTest, AttributeNameArrayHoldsACopyOfEachNameInOrderThenNull) {
    const struct {
        const char* label;
        StringList names;
        std::vector<std::string> slots;
    } cases[] = {
        {"one name", {"cn"}, {"cn"}},
        {"three names in order", {"cn", "mail", "objectClass"}, {"cn", "mail", "objectClass"}},
        // An empty copy is still a slot: a null there would hide the names after it from libldap.
        {"an empty name", {"", "sn"}, {"", "sn"}},
        {"UTF-8 bytes unchanged", {"c\xc3\xa9"}, {"c\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Copied so that the list can be overwritten after the conversion, which shows the array
        // does not point into it.
        StringList names = c.names;
        char** array = StringColl2Array(names);
        ASSERT_NE(array, nullptr);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_NE(array[i], nullptr) << "slot " << i;
            // Different addresses show each slot is its own copy and not the std::string's buffer.
            EXPECT_NE(static_cast<const void*>(array[i]), static_cast<const void*>(names[i].c_str()))
                << "slot " << i << " must be a copy";
        }
        // For n names the array has n + 1 slots, and slot n is null.
        EXPECT_EQ(array[names.size()], nullptr) << "the slot after the last name";
        // The array is independent of the list it was made from.
        for (auto& name : names) name.assign(name.size(), 'X');
        std::vector<std::string> slots;
        for (std::size_t i = 0; i < c.slots.size(); ++i) slots.emplace_back(array[i]);
        EXPECT_EQ(slots, c.slots);
        // Releases each copied string and the array itself.
        FreeStringArray(array);
    }
}

TEST_F(MarshallingTest, EmptyAttributeListIsNoArrayAndAllocatesNothing) {
    const auto& ordinals = recordOrdinals();
    // An empty list gives a null array rather than a block holding only its null slot, and the
    // hook is never asked about an allocation.
    EXPECT_EQ(StringColl2Array({}), nullptr);
    EXPECT_TRUE(ordinals.empty());
    FreeStringArray(nullptr);  // must do nothing
    // StringArray owns the result of the same conversion, so it holds null for an empty list as
    // well.
    const StringArray owner(StringList{});
    EXPECT_EQ(owner.get(), nullptr);
}

TEST_F(MarshallingTest, ModificationArrayHoldsOneAddRecordPerNameWithAllItsValues) {
    const struct {
        const char* label;
        NameValueCollection nvc;
        std::vector<ExpectedMod> mods;
    } cases[] = {
        {"no names", {}, {}},
        {"one name, one value", {{"cn", "Ann"}}, {{"cn", {"Ann"}}}},
        {"three values of one name in order",
         {{"mail", "a@x"}, {"mail", "b@x"}, {"mail", "c@x"}},
         {{"mail", {"a@x", "b@x", "c@x"}}}},
        {"names in order of first addition, letter case merged",
         {{"objectClass", "top"}, {"cn", "Ann"}, {"OBJECTCLASS", "person"}, {"sn", "Lee"}, {"CN", "Annie"}},
         {{"objectClass", {"top", "person"}}, {"cn", {"Ann", "Annie"}}, {"sn", {"Lee"}}}},
        {"a name with a byte value goes as bytes, its text values too",
         [] {
             // Built in a lambda because byte values need Add. A single byte value makes the whole
             // attribute go as bytes, its text value "text" included, and an empty ByteArray still
             // yields one empty value.
             NameValueCollection nvc{{"cn", "Ann"}, {"jpegPhoto", "text"}};
             nvc.Add("JPEGPHOTO", ByteArray{0xff, 0x00, 0xd8});
             nvc.Add("userCertificate;binary", ByteArray{});
             return nvc;
         }(),
         {{"cn", {"Ann"}}, {"jpegPhoto", {"text", "\xff\0\xd8"s}, true}, {"userCertificate;binary", {""}, true}}},
        {"empty and non-ASCII values", {{"cn", ""}, {"cn", "J\xc3\xbcrgen"}}, {{"cn", {"", "J\xc3\xbcrgen"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LDAPMod** mods = NameValueCollection2LDAPMods(c.nvc);
        // Even an empty collection yields a non-null block, whose only slot is null.
        ASSERT_NE(mods, nullptr) << "even no names give a block with its null slot";
        EXPECT_EQ(mods[c.mods.size()], nullptr);
        EXPECT_EQ(modsOf(mods), c.mods);
        // Copies, not views of the collection's strings.
        for (std::size_t i = 0; mods[i] != nullptr; ++i) {
            // Relies on record i coming from the collection's name at index i, which the order
            // checks above confirm.
            EXPECT_NE(static_cast<const void*>(mods[i]->mod_type), static_cast<const void*>(c.nvc.GetKey(i).c_str()));
        }
        // FreeMods takes the variable's address so that it can set the caller's pointer to null
        // after the release.
        FreeMods(&mods);
        EXPECT_EQ(mods, nullptr) << "FreeMods clears the caller's variable";
    }
}

TEST_F(MarshallingTest, NameWithoutTextOrValuesIsRefusedBeforeAnythingIsAllocated) {
    NameValueCollection emptyName;
    emptyName.Add("cn", "Ann");
    emptyName.Add("", "x");
    NameValueCollection noValues;
    noValues.Add("cn", "Ann");
    // An empty value list records the name with no values, which the conversion refuses.
    noValues.Add("mail", std::vector<std::string>{});
    const struct {
        const char* label;
        const NameValueCollection& nvc;
    } cases[] = {{"empty name", emptyName}, {"no values", noValues}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto& ordinals = recordOrdinals();
        EXPECT_THROW(NameValueCollection2LDAPMods(c.nvc), ArgumentException);
        // No ordinals means validation of the whole collection runs before the first allocation,
        // so a refusal leaves nothing to release.
        EXPECT_TRUE(ordinals.empty()) << ordinals.size() << " allocations before the refusal";
        // The owning ModArray propagates the same refusal from its constructor.
        EXPECT_THROW(ModArray(c.nvc), ArgumentException);
    }
}

// A text handed to libldap as a C string would be cut at a NUL, and something other than the caller's text
// would be sent: refused before anything is allocated. Bytes are not text and may hold any byte.
TEST_F(MarshallingTest, TextHoldingANulIsRefusedBeforeAnythingIsAllocated) {
    // The `s` suffix keeps the embedded NUL, since a plain literal would end the std::string at
    // it. "\0"s is a one-byte name and is refused, while an empty name is accepted.
    for (const StringList& names : {StringList{"cn\0junk"s, "sn"}, StringList{"cn", "\0"s}}) {
        const auto& ordinals = recordOrdinals();
        EXPECT_THROW(StringColl2Array(names), ArgumentException);
        EXPECT_TRUE(ordinals.empty());
    }
    NameValueCollection nulName{{"cn", "Ann"}};
    nulName.Add("sn\0x"s, "Lee");
    NameValueCollection nulText{{"cn", "Ann"}};
    nulText.Add("description", "before\0after"s);
    NameValueCollection nulTextBesideBytes;
    // A byte value in the same attribute does not exempt its text values from the NUL check.
    nulTextBesideBytes.Add("jpegPhoto", ByteArray{0x00});
    nulTextBesideBytes.Add("jpegPhoto", "a\0b"s);
    for (const auto* nvc : {&nulName, &nulText, &nulTextBesideBytes}) {
        const auto& ordinals = recordOrdinals();
        EXPECT_THROW(NameValueCollection2LDAPMods(*nvc), ArgumentException);
        EXPECT_TRUE(ordinals.empty());
    }
    NameValueCollection bytes;
    bytes.Add("jpegPhoto", ByteArray{0x00, 0x01, 0x00});
    // Bytes holding NULs convert, and all 3 bytes come back through bv_len.
    ModArray mods(bytes);
    EXPECT_EQ(modsOf(mods.get()), (std::vector<ExpectedMod>{{"jpegPhoto", {"\0\x01\0"s}, true}}));
}

TEST_F(MarshallingTest, EachConversionCountsItsAllocationsFromZero) {
    NameValueCollection nvc{{"objectClass", "top"}, {"objectClass", "person"}, {"cn", "Ann"}};
    // Block, then per name: record, type, value block, values.
    const std::size_t expected = 1 + (3 + 2) + (3 + 1);
    // Two runs show that the ordinals start again from 0 for each conversion instead of continuing
    // a shared count.
    for (int run = 0; run < 2; ++run) {
        const auto& ordinals = recordOrdinals();
        ModArray mods(nvc);
        ASSERT_EQ(ordinals.size(), expected);
        for (std::size_t i = 0; i < ordinals.size(); ++i) EXPECT_EQ(ordinals[i], i);
    }
    const auto& ordinals = recordOrdinals();
    const StringArray names(StringList{"cn", "sn", "mail"});
    // Three names need four allocations, the array and three copies, so ordinals 0 to 3.
    EXPECT_EQ(ordinals, (std::vector<std::size_t>{0, 1, 2, 3}));
}

TEST_F(MarshallingTest, FailedAllocationAtAnyPointReleasesEverythingAndPropagates) {
    NameValueCollection nvc{{"objectClass", "top"}, {"objectClass", "person"}, {"cn", "Ann"}, {"sn", "Lee"}};
    nvc.Add("jpegPhoto", ByteArray{0xff, 0xd8});
    nvc.Add("jpegPhoto", "and text");
    std::size_t total = 0;
    {
        // A conversion that does not fail first measures how many allocations a full conversion
        // asks for.
        const auto& ordinals = recordOrdinals();
        ModArray mods(nvc);
        total = ordinals.size();
    }
    for (std::size_t k = 0; k < total; ++k) {
        SCOPED_TRACE("modification array, allocation " + std::to_string(k));
        const auto& ordinals = recordOrdinals(k);
        EXPECT_THROW(NameValueCollection2LDAPMods(nvc), std::bad_alloc);
        // k + 1 ordinals means nothing was allocated after the failed one: the conversion stopped
        // there.
        EXPECT_EQ(ordinals.size(), k + 1) << "the conversion stops at the failed allocation";
    }
    expectNoLeak();

    const StringList names{"cn", "sn", "mail", "objectClass"};
    // Four names make five allocations, ordinals 0 to 4, hence `<=`.
    for (std::size_t k = 0; k <= names.size(); ++k) {
        SCOPED_TRACE("attribute-name array, allocation " + std::to_string(k));
        recordOrdinals(k);
        EXPECT_THROW(StringColl2Array(names), std::bad_alloc);
    }
    expectNoLeak();

    // Past the last ordinal nothing fails.
    recordOrdinals(total);
    ModArray mods(nvc);
    // Four records: objectClass, cn, sn and jpegPhoto.
    EXPECT_EQ(modsOf(mods.get()).size(), 4u);
}

TEST_F(MarshallingTest, ModArrayReleasesOnceAndClears) {
    const NameValueCollection nvc{{"cn", "Ann"}};
    ModArray mods(nvc);
    ASSERT_NE(mods.get(), nullptr);
    mods.reset();
    EXPECT_EQ(mods.get(), nullptr);
    // Under AddressSanitizer, a release here or in the destructor after the first reset would be
    // reported as a double free.
    mods.reset();  // a second release does nothing; the destructor neither (ASan would see a double free)
}

}  // namespace
}  // namespace Varnel::Ldap
