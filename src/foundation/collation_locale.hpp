// The locale whose collation orders entries: the client's setting, or the process's collation locale.
#pragma once

#include <string>

#include <unicode/locid.h>

namespace Varnel::Ldap {

/// The ICU locale for `name`, a POSIX locale name ("sv_SE.UTF-8", "de_DE@euro") or an ICU/BCP 47 one
/// ("sv_SE", "de-DE"). The code set and modifier of a POSIX name are dropped; C and POSIX (with any code
/// set) give the root collation, never ICU's code-point-like en_US_POSIX. ArgumentException when `name` is
/// not a locale name: its language is not an ISO 639 code ICU knows ("Swedish", "xx"), or its script or
/// region is not one ICU knows ("sv_XX"). Variants are not checked.
icu::Locale localeForName(const std::string& name);

/// The locale an ordering uses: `setting` when it is not empty, else the process's collation locale, read
/// from the environment as the C library reads it (LC_ALL, then LC_COLLATE, then LANG; none set means C).
/// ICU's own default locale follows LC_MESSAGES, so it is not used.
icu::Locale collationLocale(const std::string& setting);

}  // namespace Varnel::Ldap
