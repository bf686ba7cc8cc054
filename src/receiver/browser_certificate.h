// The browser phone's TLS identity: one self-signed ECDSA P-256 certificate
// and its key, made once and kept in the user's data folder, because a
// phone's browser remembers the user's "proceed anyway" for one certificate
// and would ask again at every start if it changed.
//
// The key lies on disk unencrypted, as every TLS server's key does: the
// program must be able to answer without a password. The file is the
// user's alone (mode 0600, its folder 0700) and written by a rename, so a
// reader never sees half of it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace quorvel {

struct BrowserCertificate {
  std::string certificate_pem;
  std::string key_pem;
  // SHA-256 of the certificate's DER form as browsers show it: 32
  // upper-case hex pairs joined by ':'.
  std::string fingerprint;

  BrowserCertificate() = default;
  BrowserCertificate(BrowserCertificate&&) noexcept = default;
  BrowserCertificate& operator=(BrowserCertificate&&) noexcept = default;
  BrowserCertificate(const BrowserCertificate&) = default;
  BrowserCertificate& operator=(const BrowserCertificate&) = default;
  // The key's text is wiped from memory.
  ~BrowserCertificate();
};

// Reads `file` (PEM: the certificate, then its private key) when it holds a
// pair that still serves: an ECDSA P-256 key that matches the certificate,
// valid for at least 30 more days. Otherwise makes a new pair, valid 825
// days (the longest any phone browser accepts), and writes it in its place,
// creating the folder. Failure: what could not be read or written, with
// the system's text.
Result<BrowserCertificate> load_or_make_browser_certificate(const std::filesystem::path& file);

// Where the program keeps it: "browser-phone.pem" in the user's data folder
// ($XDG_DATA_HOME/quorvel, else ~/.local/share/quorvel); nothing when
// neither variable is set.
std::optional<std::filesystem::path> browser_certificate_file();

}  // namespace quorvel
