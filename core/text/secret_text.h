#pragma once
// Texts and byte buffers that hold secrets (tokens, request and response
// bodies, header values): their whole capacity is overwritten with zeros
// before the memory is released or reused, on every path.

#include <string>
#include <string_view>

namespace orvo::core {

// Overwrites the whole capacity of `text` with zeros and empties it.
void wipe(std::string& text);

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : m_text(std::move(text)) {}
  SecretText(const SecretText& other) : m_text(other.m_text) {}
  SecretText(SecretText&& other) noexcept : m_text(std::move(other.m_text)) { other.clear(); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) {
      clear();
      m_text = other.m_text;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      clear();
      m_text.swap(other.m_text);
      other.clear();
    }
    return *this;
  }
  ~SecretText() { clear(); }

  std::string_view view() const { return m_text; }
  const std::string& str() const { return m_text; }
  // The buffer for writing into; it stays this object's and is wiped with it.
  std::string& buffer() { return m_text; }
  std::size_t size() const { return m_text.size(); }
  bool empty() const { return m_text.empty(); }
  void clear() { wipe(m_text); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.m_text == b.m_text; }

 private:
  std::string m_text;
};

}  // namespace orvo::core
