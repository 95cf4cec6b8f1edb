#include "core/text/secret_text.h"

#include <openssl/crypto.h>

namespace orvo::core {

void wipe(std::string& text) {
  // The short-string buffer and a heap buffer alike: capacity() bytes from data().
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace orvo::core
