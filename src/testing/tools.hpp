// The OpenLDAP and OpenSSL programs a server needs, found once, and running one of them to its end.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Varnel::Ldap::Testing::detail {

struct Programs {
    std::string slapd, slapadd, ldapadd, ldapmodify, openssl;
};

/// Every program the server needs (openssl only with `tls`; "-" otherwise), looked up in `directories` or
/// else in PATH, /usr/sbin and /sbin. Throws SlapdException with one message that names all those missing and
/// their Debian packages.
Programs findPrograms(bool tls, const std::vector<std::string>& directories);

/// What is missing, for a message: "A, B not found (in WHERE). Install the Debian packages: P Q (apt-get
/// install P Q)". `missing` pairs each program with its package(s); `where` is
/// "PATH, /usr/sbin or /sbin" or the option that named the directories.
std::string describeMissing(const std::vector<std::pair<std::string, std::string>>& missing, const std::string& where);

/// Runs a tool to its end with `input` on its standard input; throws SlapdException with its command line
/// and output unless it exits with 0. With `noInit` no ldap.conf, ldaprc or LDAP* variable reaches it.
void runTool(const std::vector<std::string>& argv, const std::string& input = {}, bool noInit = false);

}  // namespace Varnel::Ldap::Testing::detail
