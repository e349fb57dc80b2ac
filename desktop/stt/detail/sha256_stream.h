#pragma once
// A SHA-256 digest fed piece by piece, so a download is hashed as it streams and never read back.

#include <memory>
#include <string>
#include <string_view>

namespace hesk::stt::detail {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal characters; the stream is finished afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace hesk::stt::detail
