// A throwaway certificate authority and a server certificate it signs, for
// serving the substitute site over HTTPS on this machine.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace devsite {

struct TestCertificates {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};  // 127.0.0.1, localhost
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string caPem;  // the authority's certificate, to be trusted by clients
};

// A new authority (valid for a day) and a certificate for 127.0.0.1 and
// localhost signed by it.
base::Result<TestCertificates> MakeTestCertificates();

}  // namespace devsite
