/*
 * Finds the programs a server needs and turns every missing one into a single error, then runs a
 * tool to its end and turns any failure into an error carrying its command line and output.
 * findPrograms builds its message with describeMissing, and runTool goes through runToEnd with the
 * tool's output and errors joined.
 */
#include "testing/tools.hpp"

#include <sys/wait.h>

#include <utility>

#include <varnel/ldap/testing/slapd.hpp>

#include "testing/process.hpp"

namespace Varnel::Ldap::Testing::detail {

// Without TLS, openssl is filled with "-" so that it is not empty and is never reported missing.
Programs findPrograms(bool tls, const std::vector<std::string>& directories) {
    Programs p{findProgram("slapd", directories), findProgram("slapadd", directories),
               findProgram("ldapadd", directories), findProgram("ldapmodify", directories),
               tls ? findProgram("openssl", directories) : std::string("-")};
    // slapd and slapadd share the package slapd, and ldapadd and ldapmodify share ldap-utils.
    std::vector<std::pair<std::string, std::string>> missing;  // program, package
    if (p.slapd.empty()) missing.emplace_back("slapd", "slapd");
    if (p.slapadd.empty()) missing.emplace_back("slapadd", "slapd");
    if (p.ldapadd.empty()) missing.emplace_back("ldapadd", "ldap-utils");
    if (p.ldapmodify.empty()) missing.emplace_back("ldapmodify", "ldap-utils");
    if (p.openssl.empty()) missing.emplace_back("openssl", "openssl");
    if (missing.empty()) return p;
    // Tells the reader which search the names were missed in.
    const std::string where = directories.empty() ? "PATH, /usr/sbin or /sbin" : "SlapdOptions::programDirectories";
    throw SlapdException("Varnel::Ldap::Testing::Slapd cannot start a server: " + describeMissing(missing, where));
}

std::string describeMissing(const std::vector<std::pair<std::string, std::string>>& missing, const std::string& where) {
    std::string programs, packages;
    for (const auto& [program, package] : missing) {
        programs += (programs.empty() ? "" : ", ") + program;
        // Each package is listed once. For example, missing slapadd and ldapadd gives "slapadd,
        // ldapadd not found (in PATH, /usr/sbin or /sbin). Install the Debian packages: slapd
        // ldap-utils (apt-get install slapd ldap-utils)", because packages starts with a space.
        if (packages.find(package) == std::string::npos) packages += " " + package;
    }
    return programs + " not found (in " + where + "). Install the Debian packages:" + packages + " (apt-get install" +
           packages + ")";
}

void runTool(const std::vector<std::string>& argv, const std::string& input, bool noInit) {
    // With noInit, the tool gets the environment with the LDAP client settings removed; otherwise
    // it gets the default one.
    const Run run = runToEnd(argv, input, ErrorStream::Joined,
                             noInit ? Environment(environmentWithoutLdapConfig()) : Environment());
    if (run.succeeded()) return;
    std::string text = "command failed:";
    for (const auto& arg : argv) text += " '" + arg + "'";
    // A run ended by a signal reports the signal instead of an exit code.
    text += run.signal() != 0 ? "\nkilled by signal " + std::to_string(run.signal())
                              : "\nexit code " + std::to_string(run.exitCode());
    text += "\noutput:\n" + run.out;
    throw SlapdException(text);
}

}  // namespace Varnel::Ldap::Testing::detail
