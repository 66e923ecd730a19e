// The workloads as the plainest correct libldap code (and ICU where it sorts).
#pragma once

#include <cstdint>
#include <string>

#include "bench_common.hpp"
#include "library_side.hpp"
#include "plain_walk.hpp"
#include "timing.hpp"

namespace VarnelBench {

/// The libldap and ICU this process runs with, as they report themselves.
std::string plainVersions();

class PlainSide {
public:
    /// Connects and binds (LDAPv3, simple bind) as the configured user.
    explicit PlainSide(const Config& config);
    ~PlainSide();
    PlainSide(const PlainSide&) = delete;
    PlainSide& operator=(const PlainSide&) = delete;

    /// W1 over ou=people.
    RunResult readAll(PlainWalk walk = PlainWalk::values);
    /// The W1 walk over any unit: ldap_search_ext_s, then every value of every attribute of every entry with
    /// ldap_first_attribute/ldap_next_attribute and ldap_get_values_len (PlainWalk::values), or in one pass
    /// over each message with ldap_get_dn_ber and ldap_get_attribute_ber (PlainWalk::ber). firstEntry: once
    /// the search has returned the whole result and the first entry is read.
    RunResult readAll(const std::string& base, PlainWalk walk = PlainWalk::values);
    /// W5: the same reading, one message at a time: ldap_search_ext, then ldap_result(LDAP_MSG_ONE) for each
    /// message, each freed at once. firstEntry: once the first entry that arrived is read.
    RunResult streamAll(const std::string& base, PlainWalk walk = PlainWalk::ber);
    /// W6: the same reading over simple paged results (RFC 2696) with pages of `pageSize`: one
    /// ldap_search_ext_s per page with ldap_create_page_control, the cookie from
    /// ldap_parse_pageresponse_control, each page freed before the next is asked for.
    RunResult pagedReadAll(const std::string& base, int pageSize, PlainWalk walk = PlainWalk::ber);
    RunResult sortByName();
    RunResult modify(const std::string& token, std::uint64_t generation);
    /// The W1 search and the release of its result, nothing read: the part both sides of W1 share.
    Timing searchOnly();

    /// W4 reference: what a first walk costs libldap itself on a fresh result of `base` (the search is not
    /// timed): ldap_count_entries, then ldap_get_dn for every entry.
    RunResult countAndReadDns(const std::string& base);

    /// After a W3 run: how many of the selected entries hold exactly the texts of that run (read back with
    /// a fresh search, untimed).
    std::size_t countWritten(const std::string& token, std::uint64_t generation);

private:
    Config m_config;
    LDAP* m_ld = nullptr;
};

}  // namespace VarnelBench
