/*
 * Produces slapd.conf text from SlapdOptions, in this order: schema includes, module and pid/args
 * files, TLS file paths, global lines, then one mdb section per suffix. Database 0 is the main
 * suffix; databases 1 onward come from options.databases. namedLines maps slapd's line numbers
 * back to the text written, and percentEscaped prepares a socket path for an ldapi URL.
 */
#include "testing/config.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "testing/certificates.hpp"
#include "testing/directory.hpp"

namespace Varnel::Ldap::Testing::detail {

namespace fs = std::filesystem;

std::string rootDnOrDefault(const std::string& rootDn, const std::string& suffix) {
    return rootDn.empty() ? "cn=Manager," + suffix : rootDn;
}

std::string configPath(const std::string& directory) { return directory + "/slapd.conf"; }

void writeConfig(const SlapdOptions& options, const std::string& directory) {
    // db-0 holds the main database and extra database i gets db-(i+1), matching the index passed
    // to database() below.
    fs::create_directories(fs::path(directory) / "db-0");
    for (std::size_t i = 0; i < options.databases.size(); ++i) {
        fs::create_directories(fs::path(directory) / ("db-" + std::to_string(i + 1)));
    }
    std::ostringstream c;
    for (const std::string& schema : options.schemas) {
        // A schema name without a slash means <schemaDirectory>/<name>.schema, so "core" becomes
        // schemaDirectory + "/core.schema"; anything with a slash is used as a path.
        c << "include "
          << (schema.find('/') != std::string::npos ? schema : options.schemaDirectory + "/" + schema + ".schema")
          << "\n";
    }
    c << "modulepath " << options.moduleDirectory << "\n"
      << "moduleload back_mdb\n"
      << "pidfile " << directory << "/slapd.pid\n"
      << "argsfile " << directory << "/slapd.args\n";
    if (options.tls) {
        // Only the paths are written; the files at those paths come from makeCertificates for the
        // same directory.
        c << "TLSCACertificateFile " << caCertificatePath(directory) << "\n"
          << "TLSCertificateFile " << serverCertificatePath(directory) << "\n"
          << "TLSCertificateKeyFile " << serverKeyPath(directory) << "\n";
    }
    for (const auto& line : options.globalConfigLines) c << line << "\n";
    auto database = [&](const std::string& suffix, const std::string& rootDn, const std::string& rootPassword,
                        const std::vector<std::string>& lines, std::size_t index) {
        // The root DN and password are written as given, so the caller must have filled in
        // rootDnOrDefault first; dbnosync lets slapd skip syncing the database to disk after
        // writes.
        c << "\ndatabase mdb\n"
          << "suffix \"" << suffix << "\"\n"
          << "rootdn \"" << rootDn << "\"\n"
          << "rootpw " << rootPassword << "\n"
          << "directory " << directory << "/db-" << index
          << "\n"
          // Test databases stay small; a modest map keeps several servers cheap on address space.
          << "maxsize 268435456\n"
          << "dbnosync\n";
        for (const auto& line : lines) c << line << "\n";
    };
    database(options.suffix, options.rootDn, options.rootPassword, options.configLines, 0);
    for (std::size_t i = 0; i < options.databases.size(); ++i) {
        const SlapdDatabase& db = options.databases[i];
        database(db.suffix, db.rootDn, db.rootPassword, db.configLines, i + 1);
    }
    writeFile(configPath(directory), c.str());
}

std::string namedLines(const std::string& report, const std::string& config) {
    std::vector<std::string> lines;
    std::istringstream in(config);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    const std::string marker = ": line ";
    for (std::size_t at = report.find(marker); at != std::string::npos; at = report.find(marker, at + 1)) {
        const std::size_t number = std::strtoul(report.c_str() + at + marker.size(), nullptr, 10);
        // A number beyond the config, or a marker with no digits after it (strtoul gives 0), is
        // skipped.
        if (number == 0 || number > lines.size()) continue;
        const std::string quoted = "slapd.conf line " + std::to_string(number) + ": " + lines[number - 1] + "\n";
        // A line that slapd names more than once is quoted only once.
        if (out.find(quoted) == std::string::npos) out += quoted;
    }
    return out;
}

std::string percentEscaped(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (plain) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            // Each other byte becomes '%' and its two hex nibbles, so '/' (0x2F) becomes "%2F".
            out += {'%', hex[byte >> 4], hex[byte & 0xF]};
        }
    }
    return out;
}

}  // namespace Varnel::Ldap::Testing::detail
