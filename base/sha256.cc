#include "base/sha256.h"

#include <openssl/evp.h>

namespace kavro {

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view piece) {
  if (!ctx_->ok) return;
  const std::string frame = std::to_string(piece.size()) + ":";
  ctx_->ok = EVP_DigestUpdate(ctx_->md, frame.data(), frame.size()) == 1 &&
             EVP_DigestUpdate(ctx_->md, piece.data(), piece.size()) == 1;
}

std::string Sha256::hex() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->md, sum, &len) != 1) return "";
  ctx_->ok = false;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0xF];
  }
  return out;
}

}  // namespace kavro
