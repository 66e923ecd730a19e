// A server's directory below the temporary directory, and the files in it.
#pragma once

#include <string>

namespace Varnel::Ldap::Testing::detail {

/// A fresh directory below the temporary directory, named for this process (varnel-slapd-<pid>-XXXXXX);
/// those of processes that are gone are removed first.
std::string makeServerDirectory();

/// Writes `text` to `path`, replacing it; throws SlapdException when it cannot.
void writeFile(const std::string& path, const std::string& text);

/// The whole file, "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace Varnel::Ldap::Testing::detail
