#pragma once

#include <string>
#include <vector>

namespace quorval::test {

// A CA and a server certificate signed by it, made with OpenSSL at run time (EC P-256, valid from
// an hour ago for a day). PEM texts.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;  // leaf only
  std::string server_key_pem;
};

// `dns_names` and `ip_addresses` become the leaf's subject alternative names.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names = {"localhost"},
                                        const std::vector<std::string>& ip_addresses = {"127.0.0.1"});

}  // namespace quorval::test
