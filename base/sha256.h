#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kavro {

// A SHA-256 over the pieces fed to it, each framed by its length so that no
// two different sequences of pieces give the same input.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view piece);
  // The digest in lower-case hex; empty if the library failed.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;  // owns the library's digest context
};

}  // namespace kavro
