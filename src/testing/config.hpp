// A server's slapd.conf, made from SlapdOptions, and the lines of it that slapd names when it refuses one.
#pragma once

#include <string>

#include <varnel/ldap/testing/slapd.hpp>

namespace Varnel::Ldap::Testing::detail {

/// The root DN a database gets: `rootDn`, or "cn=Manager," + suffix when it is empty.
std::string rootDnOrDefault(const std::string& rootDn, const std::string& suffix);

/// <directory>/slapd.conf
std::string configPath(const std::string& directory);

/// Writes <directory>/slapd.conf for `options` (root DNs already filled in) and makes a database directory
/// (db-<i>) for each of its databases.
void writeConfig(const SlapdOptions& options, const std::string& directory);

/// The configuration lines `report` names ("slapd.conf: line 12: unknown directive ..."), each as it stands
/// in `config`, so that a message shows the line given in SlapdOptions and not only its number.
std::string namedLines(const std::string& report, const std::string& config);

/// `path` with every byte but letters, digits, '-', '_' and '.' %-escaped, as an ldapi:// URL holds it.
std::string percentEscaped(const std::string& path);

}  // namespace Varnel::Ldap::Testing::detail
