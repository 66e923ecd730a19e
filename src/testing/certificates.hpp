// The throwaway CA of a server, its server certificate (IP:127.0.0.1, DNS:localhost by default) and client
// certificates, made with openssl in the server's directory, and where each file lies there.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Varnel::Ldap::Testing::detail {

std::string caCertificatePath(const std::string& directory);
std::string serverCertificatePath(const std::string& directory);
std::string serverKeyPath(const std::string& directory);
/// The i-th client certificate and its key.
std::string clientCertificatePath(const std::string& directory, std::size_t i);
std::string clientKeyPath(const std::string& directory, std::size_t i);

/// Makes the CA, the server certificate (for the names of `serverNames`, an openssl subjectAltName value) and
/// one client certificate per subject, valid for `days`; throws SlapdException with openssl's output when it
/// fails.
void makeCertificates(const std::string& openssl, const std::string& directory, int days,
                      const std::vector<std::string>& clientSubjects,
                      const std::string& serverNames = "IP:127.0.0.1, DNS:localhost");

}  // namespace Varnel::Ldap::Testing::detail
