#pragma once
// A certificate and key for loopback TLS servers in tests: self-signed, by default valid for
// 127.0.0.1, ::1 and localhost, made fresh each time so no key is ever stored in the repository.

#include <string>

namespace test_http {

struct TlsIdentity {
  std::string certificate_pem;  // also the trust anchor a client needs
  std::string private_key_pem;

  // `names` in the certificate's subject-alternative-name form. Panics when OpenSSL cannot
  // make one.
  static TlsIdentity self_signed(const std::string& names = "IP:127.0.0.1,IP:::1,DNS:localhost");
};

}  // namespace test_http
