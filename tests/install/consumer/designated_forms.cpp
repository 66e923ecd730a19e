// The option and value structs filled with designated initializers, naming only some members, as the README
// writes them. run.sh compiles this with -Wall -Wextra -Wpedantic -Werror: a member without a default would
// be a "missing initializer" warning in every caller that leaves it out.
#include <chrono>
#include <string>

#include <varnel/ldap.hpp>
#include <varnel/ldap/testing/slapd.hpp>

using namespace Varnel::Ldap;
using namespace std::chrono_literals;

[[maybe_unused]] static void designatedForms() {
    const SearchOptions search{.scope = Scope::OneLevel, .attributes = {"cn", "mail"}};
    const SearchOptions paged{.attributes = {"cn"}, .pageSize = 1000};
    const SaslBind external{.mechanism = "EXTERNAL"};
    const SaslBind scram{.mechanism = "SCRAM-SHA-256", .authenticationId = "app", .password = "secret"};
    const SimpleBind simple{.dn = "cn=app,dc=example,dc=com", .password = "secret"};
    const TlsOptions startTls{.mode = TlsMode::StartTls};
    const TlsOptions pinned{.caFile = "ca.pem", .minimumVersion = TlsVersion::Tls1_3};
    const Keepalive keepalive{.idle = 60s};
    const ConnectionOptions connection{.servers = {"ldap://ldap1.example.com"},
                                       .tls = {.mode = TlsMode::StartTls, .caFile = "ca.pem"},
                                       .bind = SaslBind{.mechanism = "EXTERNAL"},
                                       .operationTimeout = 30s};
    const ConnectionOptions reconnecting{.servers = {"ldaps://ldap1.example.com"}, .reconnect = true};
    const BatchOptions batch{.maxInFlight = 8};
    const LdifWriterOptions ldif{.lineWidth = 0};
    const Modification change{.kind = ModificationKind::Replace, .attribute = "description"};
    const AttributeTypeAndValue pair{.type = "cn", .value = "Ada"};
    const Testing::SlapdOptions server{.ldif = {"dn: dc=example,dc=com\nobjectClass: dcObject\n"
                                                "objectClass: organization\ndc: example\no: Example\n"}};
    const Testing::SlapdOptions plain{.suffix = "dc=shop,dc=test", .tls = false};
    const Testing::SlapdDatabase second{.suffix = "dc=other,dc=test"};
    (void)search, (void)paged, (void)external, (void)scram, (void)simple, (void)startTls, (void)pinned;
    (void)keepalive, (void)connection, (void)reconnecting, (void)batch, (void)ldif, (void)change, (void)pair;
    (void)server, (void)plain, (void)second;
}
