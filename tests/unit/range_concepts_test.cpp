// The library's ranges meet the standard range and iterator concepts, so that they work with std::ranges
// algorithms and views and not only with range-for: checked when this file compiles. Every one of them is
// single-pass (each step reads from the server or the stream), and says so by not claiming to be a forward
// range. At run time an LdifReader goes through a view pipeline as it goes through Next().
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <ranges>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <varnel/ldap.hpp>

namespace Varnel::Ldap {
namespace {

// A single-pass range of `Element`s whose iterator ends at its own sentinel type.
template <class R, class Element>
constexpr bool singlePassRangeOf =
    std::ranges::input_range<R> && !std::ranges::forward_range<R> && std::input_iterator<std::ranges::iterator_t<R>> &&
    std::sentinel_for<std::ranges::sentinel_t<R>, std::ranges::iterator_t<R>> &&
    std::same_as<std::ranges::range_value_t<R>, Element> &&
    std::same_as<std::remove_cvref_t<std::ranges::range_reference_t<R>>, Element>;

// The model's collections, walked through their enumerators.
static_assert(singlePassRangeOf<EntryCollection, std::shared_ptr<Entry>>);
static_assert(singlePassRangeOf<AttributeCollection, std::shared_ptr<Attribute>>);
static_assert(singlePassRangeOf<ValueCollection, std::shared_ptr<Value>>);
static_assert(std::same_as<std::ranges::iterator_t<EntryCollection>, EnumeratorIterator<Entry>>);
static_assert(std::same_as<std::ranges::iterator_t<AttributeCollection>, EnumeratorIterator<Attribute>>);
static_assert(std::same_as<std::ranges::iterator_t<ValueCollection>, EnumeratorIterator<Value>>);

// A stream of entries as they arrive, ending at std::default_sentinel; a stream may be moved into a view
// pipeline, which then owns it.
static_assert(singlePassRangeOf<EntryStream, std::shared_ptr<Entry>>);
static_assert(std::same_as<std::ranges::sentinel_t<EntryStream>, std::default_sentinel_t>);
static_assert(std::ranges::viewable_range<EntryStream>);
static_assert(!std::copyable<EntryStream>);

// LDIF records as they are read.
static_assert(singlePassRangeOf<LdifReader, LdifRecord>);
static_assert(std::same_as<std::ranges::sentinel_t<LdifReader>, std::default_sentinel_t>);
static_assert(std::ranges::viewable_range<LdifReader&>);

TEST(RangeConceptsTest, AnLdifReaderInAViewPipelineReadsWhatNextReads) {
    const std::string ldif =
        "dn: cn=Ann,dc=example,dc=com\n"
        "objectClass: person\n"
        "cn: Ann\n"
        "sn: A\n"
        "\n"
        "dn: cn=Bob,dc=example,dc=com\n"
        "changetype: delete\n"
        "\n"
        "dn:: Y249SsO8cmdlbixkYz1leGFtcGxlLGRjPWNvbQ==\n"
        "changetype: modify\n"
        "replace: sn\n"
        "sn: J\n"
        "-\n";
    std::vector<std::string> byNext;
    {
        std::istringstream in(ldif);
        LdifReader reader(in);
        while (auto record = reader.Next()) byNext.push_back(record->dn);
    }
    std::istringstream in(ldif);
    LdifReader reader(in);
    std::vector<std::string> byView;
#if defined(__clang__) && __clang_major__ < 16
    // clang before 16 checks the const members of libstdc++'s transform_view eagerly and cannot build this
    // pipeline over any range whose begin() is not const; the concepts above hold there all the same.
    for (const LdifRecord& record : reader) byView.push_back(record.dn);
#else
    for (const std::string& dn : reader | std::views::transform(&LdifRecord::dn)) byView.push_back(dn);
#endif

    EXPECT_EQ(byView, (std::vector<std::string>{"cn=Ann,dc=example,dc=com", "cn=Bob,dc=example,dc=com",
                                                "cn=J\xC3\xBCrgen,dc=example,dc=com"}));
    EXPECT_EQ(byView, byNext);
}

}  // namespace
}  // namespace Varnel::Ldap
