// The Windows build has no TLS yet (its civetweb is built without it, and
// OpenSSL is not among its libraries), and a phone's browser grants the
// microphone only to a secure page: the browser phone cannot start there.
#include "receiver/browser_certificate.h"
#include "receiver/browser_phone_server.h"

#include "platform/os/environment.h"

namespace quorvel {
namespace {

constexpr const char* kNoTls =
    "the browser phone needs TLS, which this Windows build does not have yet";

}  // namespace

BrowserCertificate::~BrowserCertificate() = default;

Result<BrowserCertificate> load_or_make_browser_certificate(const std::filesystem::path&) {
  return make_error(kNoTls);
}

std::optional<std::filesystem::path> browser_certificate_file() {
  const auto data = environment_variable("LOCALAPPDATA");
  if (!data || data->empty()) return std::nullopt;
  return std::filesystem::path(*data) / "quorvel" / "browser-phone.pem";
}

Result<std::unique_ptr<BrowserPhoneServer>> BrowserPhoneServer::start(BrowserPhoneSite,
                                                                      BrowserSenders&) {
  return make_error(kNoTls);
}

}  // namespace quorvel
