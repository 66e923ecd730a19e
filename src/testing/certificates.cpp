/*
 * Builds an openssl configuration with one extension section each for the CA, the server and the
 * clients. It then runs `openssl req -x509` once per certificate, each time with a new prime256v1
 * key stored without a passphrase. The CA is made first and signs itself; the server and client
 * certificates are then signed with its key, so the order of the calls in makeCertificates
 * matters. The path helpers give each file's place in the server directory, so other code finds
 * the same files.
 */
#include "testing/certificates.hpp"

#include "testing/directory.hpp"
#include "testing/tools.hpp"

namespace Varnel::Ldap::Testing::detail {

namespace {

std::string opensslConfig(const std::string& serverNames) {
    return R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Varnel LDAP test
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = )" +
           serverNames + R"(
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";
}

// Client files are numbered by their index in clientSubjects: index 0 gives client-0.pem and
// client-0.key.
std::string clientName(std::size_t i) { return "client-" + std::to_string(i); }

}  // namespace

std::string caCertificatePath(const std::string& directory) { return directory + "/ca.pem"; }
std::string serverCertificatePath(const std::string& directory) { return directory + "/server.pem"; }
std::string serverKeyPath(const std::string& directory) { return directory + "/server.key"; }
std::string clientCertificatePath(const std::string& directory, std::size_t i) {
    return directory + "/" + clientName(i) + ".pem";
}
std::string clientKeyPath(const std::string& directory, std::size_t i) {
    return directory + "/" + clientName(i) + ".key";
}

void makeCertificates(const std::string& openssl, const std::string& directory, int days,
                      const std::vector<std::string>& clientSubjects, const std::string& serverNames) {
    const std::string cnf = directory + "/openssl.cnf";
    writeFile(cnf, opensslConfig(serverNames));
    const std::string validity = std::to_string(days);
    // Builds and runs one openssl command; with signedByCa, -CA and -CAkey make req sign the new
    // certificate with the CA key instead of signing it with its own.
    auto request = [&](const std::string& extensions, const std::string& subject, const std::string& certificate,
                       const std::string& key, bool signedByCa) {
        std::vector<std::string> argv{openssl,       "req",      "-config",
                                      cnf,           "-x509",    "-newkey",
                                      "ec",          "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes",      "-days",    validity,
                                      "-extensions", extensions, "-subj",
                                      subject,       "-keyout",  key,
                                      "-out",        certificate};
        if (signedByCa) {
            argv.insert(argv.end(), {"-CA", caCertificatePath(directory), "-CAkey", directory + "/ca.key"});
        }
        runTool(argv);
    };
    // The CA key goes to ca.key, which has no path helper; the two signing calls below read it
    // from there.
    request("ca_ext", "/CN=Varnel LDAP test CA", caCertificatePath(directory), directory + "/ca.key", false);
    // The server's subject is always CN=localhost; the other names it serves come only from the
    // subjectAltName in server_ext.
    request("server_ext", "/CN=localhost", serverCertificatePath(directory), serverKeyPath(directory), true);
    for (std::size_t i = 0; i < clientSubjects.size(); ++i) {
        request("client_ext", clientSubjects[i], clientCertificatePath(directory, i), clientKeyPath(directory, i),
                true);
    }
}

}  // namespace Varnel::Ldap::Testing::detail
