// A value's bytes read from and written to a whole file, the file held exclusively while it is used.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// The whole content of an existing file, opened read-write with an exclusive non-blocking lock.
/// std::filesystem::filesystem_error for a missing file or folder, a read-only file, a locked file, and
/// a file of 2 GiB or more (EFBIG); nothing is created. ArgumentException for a name holding a NUL.
ByteArray ReadFile(const std::string& filename);
/// Creates or truncates the file (read-write, exclusive non-blocking lock) and writes exactly `data`.
/// ArgumentException for a name holding a NUL, before anything is created.
void WriteToFile(const std::string& filename, std::span<const std::uint8_t> data);

}  // namespace Varnel::Ldap
