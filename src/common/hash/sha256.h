// SHA-256 over a byte range, through OpenSSL's libcrypto: for digests that
// must stay the same from release to release and machine to machine (a
// table's locked checksum, names derived from other names).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(const void* data, size_t size);

// 64 lower-case hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);

}  // namespace qel
