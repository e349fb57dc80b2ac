/*
 * Wraps an OpenSSL digest context that lives from construction to destruction; pieces go in
 * through update and one final call turns the digest into text. An OpenSSL failure at any step
 * panics instead of returning an error.
 */
#include "desktop/stt/detail/sha256_stream.h"

#include <openssl/evp.h>

#include "support/base/panic.h"

namespace hesk::stt::detail {

struct Sha256Stream::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    support::panic("OpenSSL could not start a SHA-256 digest");
  }
}

// Defined here because the unique_ptr can delete Context only where its full definition is known.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) support::panic("SHA-256 update failed");
}

std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) support::panic("SHA-256 finish failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xA7 becomes "a7", so 32 digest bytes give 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace hesk::stt::detail
