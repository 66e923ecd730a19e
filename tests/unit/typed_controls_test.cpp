// The typed controls without a server: each factory's value held against libldap's own maker or against BER
// written out by hand, each reader against values libldap or liblber encoded the way a server does, and the
// failures: arguments refused, values that cannot be decoded, controls that are absent.
#include <gtest/gtest.h>
#include <lber.h>
#include <ldap.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <varnel/ldap/controls.hpp>
#include <varnel/ldap/exceptions.hpp>
#include <vector>

namespace Varnel::Ldap {

// Failures show a control as its OID, criticality and value bytes.
void PrintTo(const Control& control, std::ostream* out) {
    *out << control.oid << (control.critical ? " critical " : " ")
         << (control.value ? ::testing::PrintToString(*control.value) : "(no value)");
}

namespace {

using namespace std::string_literals;

// Each int is narrowed to one uint8_t, so both 0xff and characters such as 'c' fit a single byte.
ByteArray bytes(std::initializer_list<int> list) {
    ByteArray out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Copies the text's bytes, for comparing a string's contents as a control value.
ByteArray bytesOf(std::string_view text) { return ByteArray(text.begin(), text.end()); }

// Copies exactly bv_len bytes from bv_val, so zero bytes inside are kept. The berval itself stays
// with the caller.
ByteArray bytesOf(const berval& value) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(value.bv_val);
    return ByteArray(first, first + value.bv_len);
}

// A value encoded by liblber from a ber_printf format, as a server would encode it.
template <class... Args>
ByteArray berEncoded(const char* format, Args... args) {
    // The deleter frees the element with ber_free(p, 1) on every path, including when an EXPECT
    // below fails and the function goes on. The arguments go to ber_printf unchanged, so callers
    // wrap numbers in ber_int_t and lengths in ber_len_t to match the format letters.
    const std::unique_ptr<BerElement, void (*)(BerElement*)> ber(ber_alloc_t(LBER_USE_DER),
                                                                 [](BerElement* p) { ber_free(p, 1); });
    // A failing format is reported as a test failure that names the format.
    EXPECT_NE(ber_printf(ber.get(), format, args...), -1) << format;
    berval* flat = nullptr;
    // ber_flatten copies the encoding into a newly allocated berval, and ber_bvfree releases it
    // once its bytes are copied out.
    EXPECT_EQ(ber_flatten(ber.get(), &flat), 0);
    ByteArray out = bytesOf(*flat);
    ber_bvfree(flat);
    return out;
}

// A handle for calling libldap's makers directly.
class Handle {
public:
    // ldap_initialize opens no connection, so a handle with a null URI is enough for the makers,
    // which only encode.
    Handle() { EXPECT_EQ(ldap_initialize(&m_ld, nullptr), LDAP_SUCCESS); }
    // Copying is deleted because the destructor unbinds, and two copies would unbind the same
    // handle twice.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { ldap_unbind_ext(m_ld, nullptr, nullptr); }
    [[nodiscard]] LDAP* get() const { return m_ld; }

private:
    LDAP* m_ld = nullptr;
};

// Takes ownership of a value libldap made.
ByteArray madeByLibldap(int rc, berval& value) {
    // Only bv_val is freed, with ldap_memfree, because the berval itself is a local of the caller.
    EXPECT_EQ(rc, LDAP_SUCCESS);
    ByteArray out = bytesOf(value);
    ldap_memfree(value.bv_val);
    return out;
}

// Builds libldap's null-terminated array of LDAPSortKey pointers. The keys are copied into
// `copies` because LDAPSortKey holds non-const char pointers into the strings' buffers, and those
// must live until the maker returns. An empty ordering rule becomes a null pointer, and Descending
// becomes reverse order 1.
ByteArray libldapSortValue(const std::vector<ServerSortKey>& keys) {
    std::vector<ServerSortKey> copies = keys;
    std::vector<LDAPSortKey> sortKeys;
    for (ServerSortKey& key : copies) {
        sortKeys.push_back(LDAPSortKey{key.attribute.data(),
                                       key.orderingRule.empty() ? nullptr : key.orderingRule.data(),
                                       key.direction == SortDirection::Descending ? 1 : 0});
    }
    std::vector<LDAPSortKey*> list;
    for (LDAPSortKey& key : sortKeys) list.push_back(&key);
    // The trailing null pointer ends the key list.
    list.push_back(nullptr);
    const Handle handle;
    berval value{};
    return madeByLibldap(ldap_create_sort_control_value(handle.get(), list.data(), &value), value);
}

// The LDAPVLVInfo fields run in order: version 1, before count, after count, offset, content
// count, target value, context, extra data. A missing target or context becomes a null pointer,
// while a present but empty one points at a zero-length berval. target and context must live until
// the maker returns, which they do as locals of this function.
ByteArray libldapVlvValue(const VirtualListViewRequest& request) {
    std::string target = request.greaterThanOrEqual.value_or("");
    std::string context = request.context ? std::string(request.context->begin(), request.context->end()) : "";
    berval targetValue{target.size(), target.data()};
    berval contextValue{context.size(), context.data()};
    LDAPVLVInfo info{1,
                     request.beforeCount,
                     request.afterCount,
                     request.offset,
                     request.contentCount,
                     request.greaterThanOrEqual ? &targetValue : nullptr,
                     request.context ? &contextValue : nullptr,
                     nullptr};
    const Handle handle;
    berval value{};
    return madeByLibldap(ldap_create_vlv_control_value(handle.get(), &info, &value), value);
}

// The filter is taken by value because the maker wants a non-const char*. data() gives it a
// terminated buffer.
ByteArray libldapAssertionValue(std::string filter) {
    const Handle handle;
    berval value{};
    return madeByLibldap(ldap_create_assertion_control_value(handle.get(), filter.data(), &value), value);
}

// Each factory is compared with the whole Control libldap's maker yields, OID and criticality
// included. Then one value of each is also matched byte for byte against BER written by hand.
TEST(TypedControlsTest, LibldapsMakersEncodeSortVlvAndAssertion) {
    const std::vector<std::vector<ServerSortKey>> sorts = {
        {{"cn"}},
        {{"sn", SortDirection::Descending}},
        {{"createTimestamp", SortDirection::Descending, "generalizedTimeOrderingMatch"},
         {"cn", SortDirection::Ascending, "caseIgnoreOrderingMatch"},
         {"uid"}},
    };
    for (const auto& keys : sorts) {
        SCOPED_TRACE(keys.front().attribute);
        // Sort is non-critical by default and critical when the second argument is true.
        EXPECT_EQ(Controls::ServerSort(keys), (Control{"1.2.840.113556.1.4.473", false, libldapSortValue(keys)}));
        EXPECT_TRUE(Controls::ServerSort(keys, true).critical);
    }
    // One written out (RFC 2891): SEQUENCE { SEQUENCE { "cn", reverseOrder [1] TRUE } }.
    const ServerSortKey descending{"cn", SortDirection::Descending};
    // {&descending, 1} is a one-element span. The outer length 0x09 = 9 is the inner header 2 plus
    // 7. Those 7 bytes are the OCTET STRING "cn" (4) and the [1] BOOLEAN (3).
    EXPECT_EQ(Controls::ServerSort({&descending, 1}).value,
              bytes({0x30, 0x09, 0x30, 0x07, 0x04, 0x02, 'c', 'n', 0x81, 0x01, 0xff}));

    // The rows fill before, after, offset and content count, then an optional target and an
    // optional context. The last row gives both, present but empty.
    const std::vector<VirtualListViewRequest> views = {
        {2, 3, 10, 100},
        {0, 19, 1, 0},
        {5, 5, 0, 0, "Smith"},
        {1, 1, 42, 1000, std::nullopt, bytes({0x00, 0xde, 0xad})},
        {0, 0, 1, 0, "", ByteArray{}},
    };
    for (const auto& request : views) {
        SCOPED_TRACE(request.offset);
        // Unlike sort, VLV is critical by default.
        EXPECT_EQ(Controls::VirtualListView(request),
                  (Control{"2.16.840.1.113730.3.4.9", true, libldapVlvValue(request)}));
    }
    // Two written out: by offset, SEQUENCE { 2, 3, byOffset [0] { 10, 100 } }; by value, greaterThanOrEqual [1].
    EXPECT_EQ(Controls::VirtualListView({2, 3, 10, 100}).value,
              bytes({0x30, 0x0e, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03, 0xa0, 0x06, 0x02, 0x01, 0x0a, 0x02, 0x01, 0x64}));
    // With a target, the [1] element replaces byOffset. The length 0x09 = 9 is two 3-byte INTEGERs
    // and 3 bytes for "m". Offset 7 and content count 9 are not sent.
    EXPECT_EQ(Controls::VirtualListView({0, 0, 7, 9, "m"}).value,
              bytes({0x30, 0x09, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x81, 0x01, 'm'}));

    // The filters include an item without parentheses and an extensible match with escaped
    // parentheses.
    for (const std::string filter :
         {"(cn=x)", "(&(objectClass=person)(!(uid=j*)))", "entryCSN>=2024", "(cn:caseExactMatch:=Jane \\28x\\29)"}) {
        SCOPED_TRACE(filter);
        // Assertion is critical by default, and false as the second argument clears it.
        EXPECT_EQ(Controls::Assertion(filter), (Control{"1.3.6.1.1.12", true, libldapAssertionValue(filter)}));
        EXPECT_FALSE(Controls::Assertion(filter, false).critical);
    }
    // equalityMatch [3] { "cn", "x" }
    EXPECT_EQ(Controls::Assertion("(cn=x)").value, bytes({0xa3, 0x07, 0x04, 0x02, 'c', 'n', 0x04, 0x01, 'x'}));
}

// A value-less control has nullopt, which differs from an empty ByteArray: the proxied anonymous
// row expects a present but empty value.
TEST(TypedControlsTest, OtherFactoriesGiveTheirOidCriticalityAndBytes) {
    const struct {
        const char* name;
        Control made;
        Control expected;
    } cases[] = {
        {"password policy", Controls::PasswordPolicy(), {"1.3.6.1.4.1.42.2.27.8.5.1", false, std::nullopt}},
        {"tree delete", Controls::TreeDelete(), {"1.2.840.113556.1.4.805", true, std::nullopt}},
        {"manage DSA IT", Controls::ManageDsaIT(), {"2.16.840.1.113730.3.4.2", true, std::nullopt}},
        // RFC 4370: the value is the authzId itself, not wrapped in BER; empty is anonymous, still a value.
        {"proxied dn",
         Controls::ProxiedAuthorization("dn:cn=Jane,dc=example"),
         {"2.16.840.1.113730.3.4.18", true, bytesOf("dn:cn=Jane,dc=example")}},
        {"proxied anonymous", Controls::ProxiedAuthorization(""), {"2.16.840.1.113730.3.4.18", true, ByteArray{}}},
        // RFC 5805: the value is the transaction identifier's octets.
        {"transaction",
         Controls::TransactionSpecification(bytes({0x00, 0x01, 0xff})),
         {"1.3.6.1.1.21.2", true, bytes({0x00, 0x01, 0xff})}},
        // RFC 4527: SEQUENCE OF AttributeDescription; empty asks for all user attributes.
        {"pre-read all", Controls::PreRead(), {"1.3.6.1.1.13.1", true, bytes({0x30, 0x00})}},
        {"pre-read two",
         Controls::PreRead({"cn", "mail"}),
         {"1.3.6.1.1.13.1", true, bytes({0x30, 0x0a, 0x04, 0x02, 'c', 'n', 0x04, 0x04, 'm', 'a', 'i', 'l'})}},
        {"post-read one",
         Controls::PostRead({"entryCSN"}),
         {"1.3.6.1.1.13.2", true, bytes({0x30, 0x0a, 0x04, 0x08, 'e', 'n', 't', 'r', 'y', 'C', 'S', 'N'})}},
        {"post-read all", Controls::PostRead({}), {"1.3.6.1.1.13.2", true, bytes({0x30, 0x00})}},
    };
    // Controls are compared whole, and the PrintTo above shows a mismatching one as OID,
    // criticality and bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.made, c.expected);
    }
}

// Every row must throw ArgumentException. The NUL rows use the s literal so the zero stays in the
// string instead of ending it.
TEST(TypedControlsTest, BadArgumentsAreRefused) {
    const ServerSortKey noAttribute{""};
    const ServerSortKey nulAttribute{"c\0n"s};
    const ServerSortKey nulRule{"cn", SortDirection::Ascending, "caseIgnore\0OrderingMatch"s};
    // 2 is neither of the two directions used elsewhere.
    const ServerSortKey oddDirection{"cn", static_cast<SortDirection>(2)};
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"no sort key", [] { (void)Controls::ServerSort({}); }},
        {"sort key without attribute",
         [&] {
             (void)Controls::ServerSort({&noAttribute, 1});
         }},
        {"NUL in sort attribute",
         [&] {
             (void)Controls::ServerSort({&nulAttribute, 1});
         }},
        {"NUL in ordering rule",
         [&] {
             (void)Controls::ServerSort({&nulRule, 1});
         }},
        {"sort direction 2",
         [&] {
             (void)Controls::ServerSort({&oddDirection, 1});
         }},
        {"negative before",
         [] {
             (void)Controls::VirtualListView({-1, 0, 1, 0});
         }},
        {"negative after",
         [] {
             (void)Controls::VirtualListView({0, -1, 1, 0});
         }},
        {"negative offset",
         [] {
             (void)Controls::VirtualListView({0, 0, -1, 0});
         }},
        {"negative content count",
         [] {
             (void)Controls::VirtualListView({0, 0, 1, -5});
         }},
        {"empty filter", [] { (void)Controls::Assertion(""); }},
        {"NUL in filter", [] { (void)Controls::Assertion("(cn=a\0b)"s); }},
        {"empty attribute to read",
         [] {
             (void)Controls::PreRead({"cn", ""});
         }},
        {"NUL in attribute to read", [] { (void)Controls::PostRead({"c\0n"s}); }},
    };
    // An exception of any other type escapes EXPECT_THROW's match and fails the row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.make(), ArgumentException);
    }
    // Each malformed filter must be refused with a message that quotes the filter in double
    // quotes.
    for (const std::string filter : {"(cn=", "(&(cn=a)(sn=b)", "garbage", "(cn=x))", "((cn=x))"}) {
        SCOPED_TRACE(filter);
        try {
            (void)Controls::Assertion(filter);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentException& e) {
            EXPECT_NE(std::string_view(e.what()).find("\"" + filter + "\""), std::string_view::npos) << e.what();
        }
    }
}

// draft-behera: SEQUENCE { warning [0] CHOICE { timeBeforeExpiration [0] INTEGER, graceAuthNsRemaining [1]
// INTEGER } OPTIONAL, error [1] ENUMERATED OPTIONAL }
constexpr ber_tag_t c_warning = 0xa0;
constexpr ber_tag_t c_expiry = 0x80;
constexpr ber_tag_t c_grace = 0x81;
// c_grace and c_error share 0x81, context [1] primitive. The grace tag sits inside the warning
// while the error sits at the top level, so the nesting, not the tag, tells them apart.
constexpr ber_tag_t c_error = 0x81;

// A response under the same OID the request factory uses, marked non-critical.
Control policyResponse(ByteArray value) { return Control{"1.3.6.1.4.1.42.2.27.8.5.1", false, std::move(value)}; }

// The expected fields are expiry, grace and error, in that order. Zero values stay present
// ("expires now", "no grace left") rather than being read as absent.
TEST(TypedControlsTest, PasswordPolicyStateReadsWarningsAndEachError) {
    const struct {
        const char* name;
        ByteArray value;
        PasswordPolicyState expected;
    } cases[] = {
        {"both absent", berEncoded("{}"), {}},
        {"expiry warning",
         berEncoded("{t{ti}}", c_warning, c_expiry, ber_int_t{86400}),
         {std::chrono::seconds(86400), std::nullopt, std::nullopt}},
        {"expires now",
         berEncoded("{t{ti}}", c_warning, c_expiry, ber_int_t{0}),
         {std::chrono::seconds(0), std::nullopt, std::nullopt}},
        {"grace", berEncoded("{t{ti}}", c_warning, c_grace, ber_int_t{3}), {std::nullopt, 3, std::nullopt}},
        {"no grace left", berEncoded("{t{ti}}", c_warning, c_grace, ber_int_t{0}), {std::nullopt, 0, std::nullopt}},
        {"grace and expired",
         berEncoded("{t{ti}te}", c_warning, c_grace, ber_int_t{1}, c_error, ber_int_t{0}),
         {std::nullopt, 1, PasswordPolicyError::PasswordExpired}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ManageDsaIT comes first, so From must look past other controls to find the policy
        // response.
        const Control controls[] = {Controls::ManageDsaIT(), policyResponse(c.value)};
        EXPECT_EQ(PasswordPolicyState::From(controls), c.expected);
    }

    // Each error is sent as its enum value cast to ber_int_t. The row with 9 shows an unnamed code
    // is kept as that value, and ToString calls it unknown.
    const struct {
        PasswordPolicyError error;
        std::string_view text;
    } errors[] = {
        {PasswordPolicyError::PasswordExpired, "password expired"},
        {PasswordPolicyError::AccountLocked, "account locked"},
        {PasswordPolicyError::ChangeAfterReset, "password must be changed after reset"},
        {PasswordPolicyError::PasswordModNotAllowed, "password change not allowed"},
        {PasswordPolicyError::MustSupplyOldPassword, "old password must be supplied"},
        {PasswordPolicyError::InsufficientPasswordQuality, "insufficient password quality"},
        {PasswordPolicyError::PasswordTooShort, "password too short"},
        {PasswordPolicyError::PasswordTooYoung, "password changed too recently"},
        {PasswordPolicyError::PasswordInHistory, "password in history"},
        // A later revision's passwordTooLong, which this list does not name, is kept as it came.
        {static_cast<PasswordPolicyError>(9), "unknown password policy error"},
    };
    for (const auto& e : errors) {
        const auto code = static_cast<ber_int_t>(e.error);
        SCOPED_TRACE(code);
        // The value holds only the error element, with no warning.
        const Control controls[] = {policyResponse(berEncoded("{te}", c_error, code))};
        EXPECT_EQ(PasswordPolicyState::From(controls), (PasswordPolicyState{std::nullopt, std::nullopt, e.error}));
        EXPECT_EQ(ToString(e.error), e.text);
    }
}

// The sort result is a SEQUENCE of an ENUMERATED result code and an optional [0] attribute.
// get_Sorted is true only for the row with code 0.
TEST(TypedControlsTest, SortAndVlvResultsAreRead) {
    constexpr ber_tag_t attributeTag = 0x80;  // attributeType [0]
    const struct {
        const char* name;
        ByteArray value;
        ServerSortResult expected;
        bool sorted;
    } sorts[] = {
        {"sorted", berEncoded("{e}", ber_int_t{0}), {0, std::nullopt}, true},
        {"no such attribute",
         berEncoded("{ets}", ber_int_t{16}, attributeTag, "roomNumber"),
         {16, "roomNumber"},
         false},
        {"unwilling", berEncoded("{e}", ber_int_t{53}), {53, std::nullopt}, false},
    };
    for (const auto& c : sorts) {
        SCOPED_TRACE(c.name);
        const Control controls[] = {{"1.2.840.113556.1.4.474", false, c.value}};
        const auto result = ServerSortResult::From(controls);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.expected);
        EXPECT_EQ(result->get_Sorted(), c.sorted);
    }

    // context starts with zero bytes, so it is built with the s literal and passed to 'o' with an
    // explicit length.
    const std::string context = "\x00\x01opaque"s;
    const struct {
        const char* name;
        ByteArray value;
        // The expected fields are target position, content count, result code and context.
        VirtualListViewResult expected;
    } views[] = {
        {"window", berEncoded("{iie}", ber_int_t{5}, ber_int_t{100}, ber_int_t{0}), {5, 100, 0, std::nullopt}},
        {"with context",
         berEncoded("{iieo}", ber_int_t{1}, ber_int_t{7}, ber_int_t{0}, context.data(),
                    static_cast<ber_len_t>(context.size())),
         {1, 7, 0, bytesOf(context)}},
        {"offset range error",
         berEncoded("{iie}", ber_int_t{0}, ber_int_t{0}, ber_int_t{61}),
         {0, 0, 61, std::nullopt}},
    };
    for (const auto& c : views) {
        SCOPED_TRACE(c.name);
        const Control controls[] = {{"2.16.840.1.113730.3.4.10", false, c.value}};
        EXPECT_EQ(VirtualListViewResult::From(controls), c.expected);
    }
}

TEST(TypedControlsTest, ReadEntryDecodesTheEntryOfPreAndPostRead) {
    const std::string photo = "\x00\xff\n"s;
    // 't' sets LDAP_RES_SEARCH_ENTRY as the tag, followed by the DN and a SEQUENCE of attributes,
    // each a name and a SET of values. description's SET is empty, and photo's zero byte goes
    // through 'o' with its length.
    const ByteArray full =
        berEncoded("t{s{{s[ss]}{s[o]}{s[]}}}", LDAP_RES_SEARCH_ENTRY, "cn=Jane,dc=example", "cn", "Jane", "J. Doe",
                   "jpegPhoto", photo.data(), static_cast<ber_len_t>(photo.size()), "description");
    const ReadEntry expected{
        "cn=Jane,dc=example",
        {{"cn", {bytesOf("Jane"), bytesOf("J. Doe")}}, {"jpegPhoto", {bytesOf(photo)}}, {"description", {}}}};

    const Control pre{"1.3.6.1.1.13.1", false, full};
    const Control post{"1.3.6.1.1.13.2", false,
                       bytes({0x64, 0x04, 0x04, 0x00, 0x30, 0x00})};  // root DSE, no attributes
    // post comes first, yet FromPreRead still finds pre by its OID. With only pre present,
    // FromPostRead gives nullopt.
    const Control both[] = {post, pre};
    EXPECT_EQ(ReadEntry::FromPreRead(both), expected);
    EXPECT_EQ(ReadEntry::FromPostRead(both), (ReadEntry{"", {}}));
    EXPECT_EQ(ReadEntry::FromPostRead({&pre, 1}), std::nullopt);

    // Find compares names case-insensitively and points into attributes. A prefix or a name
    // carrying an option gives null.
    EXPECT_EQ(expected.Find("CN"), &expected.attributes[0]);
    EXPECT_EQ(expected.Find("JPEGphoto"), &expected.attributes[1]);
    EXPECT_EQ(expected.Find("c"), nullptr);
    EXPECT_EQ(expected.Find("cn;lang-en"), nullptr);
}

// Binds a reader's name and OID to a call, so the absent and undecodable tests run over all five
// readers alike.
struct Reader {
    const char* name;
    const char* oid;
    std::function<bool(std::span<const Control>)> read;  // true when the control was found
};

const Reader c_readers[] = {
    {"password policy", "1.3.6.1.4.1.42.2.27.8.5.1",
     [](std::span<const Control> c) { return PasswordPolicyState::From(c).has_value(); }},
    {"sort", "1.2.840.113556.1.4.474",
     [](std::span<const Control> c) { return ServerSortResult::From(c).has_value(); }},
    {"vlv", "2.16.840.1.113730.3.4.10",
     [](std::span<const Control> c) { return VirtualListViewResult::From(c).has_value(); }},
    {"pre-read", "1.3.6.1.1.13.1", [](std::span<const Control> c) { return ReadEntry::FromPreRead(c).has_value(); }},
    {"post-read", "1.3.6.1.1.13.2", [](std::span<const Control> c) { return ReadEntry::FromPostRead(c).has_value(); }},
};

// Every reader must give nullopt for an empty list and for a list holding only other OIDs, one of
// them carrying a value.
TEST(TypedControlsTest, AbsentControlsAreNullopt) {
    const Control others[] = {Controls::ManageDsaIT(), {"1.2.3.4", false, bytes({0x30, 0x00})}};
    for (const auto& reader : c_readers) {
        SCOPED_TRACE(reader.name);
        EXPECT_FALSE(reader.read({}));
        EXPECT_FALSE(reader.read(others));
    }
}

TEST(TypedControlsTest, UndecodableValuesAreDecodingErrors) {
    // Every reader must refuse these. The first is a control that is present but has no value at
    // all.
    const std::vector<std::optional<ByteArray>> everyReader = {
        std::nullopt,                                 // present without value
        ByteArray{},                                  // empty
        bytes({0x04, 0x00}),                          // an OCTET STRING, not a SEQUENCE
        bytes({0x30, 0x05, 0x02, 0x01}),              // cut short
        bytes({0x30, 0x03, 0x82, 0x01}),              // a length past the end
        bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),  // no element at all
    };
    // Rows apply only to the reader whose name they match exactly, and pre-read has several.
    const std::vector<std::pair<const char*, ByteArray>> perReader = {
        {"password policy", berEncoded("{te}", ber_tag_t{0x82}, ber_int_t{1})},   // unknown element
        {"sort", berEncoded("{}")},                                               // no result code
        {"vlv", berEncoded("{ii}", ber_int_t{5}, ber_int_t{100})},                // no result code
        {"pre-read", berEncoded("{s{}}", "cn=x")},                                // a SEQUENCE, not [APPLICATION 4]
        {"pre-read", bytes({0x64, 0x04, 0x04, 0x00, 0x30, 0x00, 0x00})},          // something after the entry
        {"pre-read", bytes({0x64, 0x03, 0x04, 0x00, 0x30, 0x00})},                // the entry ends inside its list
        {"pre-read", berEncoded("t{i{}}", LDAP_RES_SEARCH_ENTRY, ber_int_t{1})},  // DN not an OCTET STRING
        {"pre-read", berEncoded("t{s{[s[s]]}}", LDAP_RES_SEARCH_ENTRY, "", "cn", "x")},           // attribute a SET
        {"pre-read", berEncoded("t{s{{s[i]}}}", LDAP_RES_SEARCH_ENTRY, "", "cn", ber_int_t{1})},  // INTEGER value
        {"post-read", berEncoded("t{s{{s{s}}}}", LDAP_RES_SEARCH_ENTRY, "", "cn", "x")},          // values a SEQUENCE
        // The attribute's SEQUENCE ends before its SET of values does.
        {"post-read",
         bytes({0x64, 0x0e, 0x04, 0x00, 0x30, 0x0a, 0x30, 0x06, 0x04, 0x01, 'a', 0x31, 0x03, 0x04, 0x01, 'b'})},
    };
    // A decoding failure must be an LdapNetworkLibraryException carrying LDAP_DECODING_ERROR. Any
    // other exception type escapes the catch and fails the test.
    const auto expectDecodingError = [](const Reader& reader, const std::optional<ByteArray>& value) {
        const Control controls[] = {{reader.oid, false, value}};
        try {
            (void)reader.read(controls);
            ADD_FAILURE() << "decoded";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), std::optional<std::int32_t>(LDAP_DECODING_ERROR)) << e.what();
        }
    };
    for (const auto& reader : c_readers) {
        for (std::size_t i = 0; i < everyReader.size(); ++i) {
            SCOPED_TRACE(std::string(reader.name) + " #" + std::to_string(i));
            expectDecodingError(reader, everyReader[i]);
        }
        for (const auto& [name, value] : perReader) {
            // Compared as string_view, since comparing the two const char* would compare
            // addresses.
            if (std::string_view(name) != reader.name) continue;
            SCOPED_TRACE(std::string(reader.name) + " " + ::testing::PrintToString(value));
            expectDecodingError(reader, value);
        }
    }
}

// Active Directory's controls against BER written out by hand from AD's documentation of their values.
TEST(TypedControlsTest, ActiveDirectoryControls) {
    const Control sd = Controls::SecurityDescriptorFlags();
    EXPECT_EQ(sd.oid, "1.2.840.113556.1.4.801");
    EXPECT_TRUE(sd.critical);
    // The default value is SEQUENCE { INTEGER 7 }.
    EXPECT_EQ(sd.value, bytes({0x30, 0x03, 0x02, 0x01, 0x07}));
    const Control deleted = Controls::ShowDeleted();
    EXPECT_EQ(deleted.oid, "1.2.840.113556.1.4.417");
    EXPECT_FALSE(deleted.value);

    // The request fields are flags, maximum byte count and cookie. The next check sends 0x80000801
    // as four bytes with the top bit set, and 1048576 as 10 00 00.
    EXPECT_EQ(Controls::DirSync({}).value, bytes({0x30, 0x08, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00}));
    // The incremental values flag is the top bit: sent as the 32-bit integer AD reads.
    EXPECT_EQ(Controls::DirSync({0x80000801U, 1048576, bytesOf("ck")}).value,
              bytes({0x30, 0x0f, 0x02, 0x04, 0x80, 0x00, 0x08, 0x01, 0x02, 0x03, 0x10, 0x00, 0x00, 0x04, 0x02, 'c',
                     'k'}));

    // Wraps a value as a single response control for DirSyncResult::From.
    const auto answer = [](ByteArray value) {
        return std::vector<Control>{Control{"1.2.840.113556.1.4.841", false, std::move(value)}};
    };
    // An INTEGER of 1 comes first, and moreResults reads it as true. Then come INTEGER 0 and the
    // cookie "abc".
    const auto result =
        DirSyncResult::From(answer(bytes({0x30, 0x0b, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x04, 0x03, 'a', 'b', 'c'})));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->moreResults);
    EXPECT_EQ(result->cookie, bytesOf("abc"));
    // An empty control list gives an empty result rather than throwing.
    EXPECT_FALSE(DirSyncResult::From({}));
    // These are an empty value, a SEQUENCE that stops after one INTEGER, and a cookie that
    // declares 5 bytes with none present. Each must throw.
    for (const ByteArray& bad : {ByteArray{}, bytes({0x30, 0x03, 0x02, 0x01, 0x01}),
                                 bytes({0x30, 0x08, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x04, 0x05})}) {
        EXPECT_THROW((void)DirSyncResult::From(answer(bad)), LdapNetworkLibraryException);
    }
}

}  // namespace
}  // namespace Varnel::Ldap
