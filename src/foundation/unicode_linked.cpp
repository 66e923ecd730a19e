// The library's internal build (for the tests) links the Unicode services in.
#include "foundation/unicode_services.hpp"

namespace Varnel::Ldap {

const UnicodeServices& unicode() { return *varnel_ldap_unicode_services(); }

}  // namespace Varnel::Ldap
