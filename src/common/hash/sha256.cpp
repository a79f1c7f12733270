/*
 * Hashes a byte range with a single libcrypto call and spells a digest as text; neither function
 * keeps state between calls.
 */
#include "common/hash/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace qel {

Sha256Digest sha256(const void* data, size_t size) {
  Sha256Digest digest{};
  unsigned int digest_size = 0;
  // EVP_Digest only fails when libcrypto cannot allocate its context.
  if (EVP_Digest(data, size, digest.data(), &digest_size, EVP_sha256(), nullptr) != 1 || digest_size != digest.size()) {
    throw std::bad_alloc();
  }
  return digest;
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (uint8_t byte : digest) {
    // High half first: 0x3A gives '3' (0x3A >> 4 is 3), then 'a' (0x3A & 0x0F is 10).
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

}  // namespace qel
