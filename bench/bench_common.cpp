/*
 * Formats a Checksum for the mismatch messages, builds the fixed-length description texts that W3
 * writes, and groups digits with commas for the report tables.
 */
#include "bench_common.hpp"

#include <sstream>

namespace VarnelBench {

std::string Checksum::str() const {
    std::ostringstream out;
    out << "entries=" << entries << " attributes=" << attributes << " values=" << values << " bytes=" << bytes
        << " byteSum=" << byteSum << " hash=" << std::hex << hash;
    return out.str();
}

std::string modifyText(const std::string& token, std::uint64_t generation, std::size_t i) {
    // About the 100 bytes of the generated descriptions.
    std::string text = "Description rewritten by benchmark " + token + ", run " + std::to_string(generation) +
                       ", entry " + std::to_string(i) + ": ";
    while (text.size() < 100) text += "desk ";
    // Trims the padding so every text is exactly 100 bytes long; a prefix longer than 100 bytes is
    // cut the same way.
    text.resize(100);
    return text;
}

std::string withThousands(std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it, so 20000
        // gets one before its third digit and prints as 20,000.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace VarnelBench
