// OpenSSL 3 behind BrowserCertificate; every object is held by a unique_ptr
// with OpenSSL's own free function.
#include "receiver/browser_certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <vector>

#include "common/os_error.h"
#include "platform/os/environment.h"

namespace quorvel {
namespace {

// The free function is a template argument, so the deleter holds no state; unique_ptr calls it
// only for a non-null object.
template <auto Free>
struct OpenSslFree {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using Bio = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using Number = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION_free>>;

// As seconds, kValidDays comes to 825 * 86,400 = 71,280,000, which fits even a 32-bit long.
constexpr long kDaySeconds = 24L * 60 * 60;
// Apple's rule for TLS certificates, the strictest of the phone browsers'.
constexpr long kValidDays = 825;
// A certificate this close to its end is made anew before a phone refuses it
// in the middle of a run.
constexpr long kRenewDays = 30;
// OpenSSL's name for P-256. make_pair makes keys on it and read_pair demands it, so a change here
// makes stored pairs on the old curve be replaced.
constexpr const char* kCurve = "prime256v1";

// The data still belongs to the BIO, so it is copied out; an empty BIO gives an empty string.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Adds the oldest error in this thread's OpenSSL queue, then empties the queue so that a later
// failure does not report a stale cause. With nothing queued the text is `what` alone.
std::string openssl_text(const std::string& what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return what + ": " + text;
}

// A SHA-256 digest of 32 bytes gives 64 digits and 31 colons, 95 characters; the byte 0x3a becomes
// "3A". Empty when hashing fails.
std::string fingerprint_of(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0f];
  }
  return text;
}

// The certificate stands as both issuer and subject, because it signs itself. The value "hash" is
// worked out from the subject's public key, so that key must be set before this is called.
// X509_add_ext stores a copy, and the local extension is freed on return.
bool add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// The pair as PEM texts, with the certificate's fingerprint; nothing when
// OpenSSL cannot write them.
std::optional<BrowserCertificate> pair_of(X509* certificate, EVP_PKEY* key) {
  const Bio certificate_text(BIO_new(BIO_s_mem()));
  const Bio key_text(BIO_new(BIO_s_mem()));
  if (!certificate_text || !key_text ||
      PEM_write_bio_X509(certificate_text.get(), certificate) != 1 ||
      PEM_write_bio_PrivateKey(key_text.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  BrowserCertificate pair;
  pair.certificate_pem = bio_text(certificate_text.get());
  pair.key_pem = bio_text(key_text.get());
  pair.fingerprint = fingerprint_of(certificate);
  return pair;
}

Result<BrowserCertificate> make_pair() {
  const Key key(EVP_EC_gen(kCurve));
  if (!key) return make_error(openssl_text("cannot make the browser phone's key"));
  const Certificate certificate(X509_new());
  const Number serial(BN_new());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // The chain stops at the first step that fails, so openssl_text reports that step. The order
  // matters: the issuer is copied from the finished subject name, the public key comes before the
  // extensions that read it, and the signature comes last because it covers all the rest.
  const bool built =
      certificate && serial && X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
      // A day back: a phone whose clock is a little behind still accepts it.
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -kDaySeconds) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidDays * kDaySeconds) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("quorvel browser phone"),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(certificate.get(), name) == 1 &&
      X509_set_pubkey(certificate.get(), key.get()) == 1 &&
      add_extension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      add_extension(certificate.get(), NID_key_usage, "critical,digitalSignature") &&
      add_extension(certificate.get(), NID_ext_key_usage, "serverAuth") &&
      add_extension(certificate.get(), NID_subject_key_identifier, "hash") &&
      X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  if (!built) return make_error(openssl_text("cannot make the browser phone's certificate"));
  auto pair = pair_of(certificate.get(), key.get());
  if (!pair) return make_error(openssl_text("cannot write the browser phone's certificate"));
  return std::move(*pair);
}

// The pair in `text` when it still serves; nothing otherwise.
std::optional<BrowserCertificate> read_pair(const std::string& text) {
  // The BIO reads straight from `text` without copying, so `text` must stay unchanged until
  // parsing is done.
  const Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  const Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // Reading goes on where the certificate ended, so the key has to follow it, the order in which
  // load_or_make_browser_certificate joins the two.
  const Key key(certificate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : nullptr);
  // Text that does not parse only means that a new pair is needed; errors left queued here would
  // otherwise turn up in make_pair's message.
  ERR_clear_error();
  if (!key || X509_check_private_key(certificate.get(), key.get()) != 1) return std::nullopt;
  // A key that has no named group, such as RSA, is turned down here even when it matches its
  // certificate.
  char group[32] = {};
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr) != 1 ||
      std::strcmp(group, kCurve) != 0) {
    return std::nullopt;
  }
  // X509_cmp_time gives 0 for a time it cannot read, so `<= 0` rejects that as well as an early
  // end. A certificate with 29 days left is replaced, one with 31 is kept.
  std::time_t renew_by = std::time(nullptr) + kRenewDays * kDaySeconds;
  if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &renew_by) <= 0) return std::nullopt;
  std::time_t now = std::time(nullptr);
  if (X509_cmp_time(X509_get0_notBefore(certificate.get()), &now) > 0) return std::nullopt;
  // The texts are written afresh from the parsed objects, so anything else in the file is left
  // behind.
  auto pair = pair_of(certificate.get(), key.get());
  ERR_clear_error();
  return pair;
}

// O_NOFOLLOW makes a symbolic link in the file's place fail to open, which the caller treats like
// a file that does not exist.
std::optional<std::string> read_file(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The size is checked after the append, so the text ends at no more than 65,536 + 4,096 =
    // 69,632 bytes, well within the int that read_pair casts it to.
    text.append(chunk, static_cast<std::size_t>(got));
    // A certificate with its key is under 2 KiB; anything this long is not one.
    if (text.size() > (std::size_t{64} << 10)) break;
  }
  ::close(fd);
  return text;
}

Status write_file(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path folder = file.parent_path();
  std::error_code error;
  // Only the last folder is made with mode 0700; its parents get the default mode, and a folder
  // that already exists keeps its own. EEXIST is accepted because another process may create the
  // folder after the check.
  if (!std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return make_error("cannot create " + folder.string() + ": " + os_error_text(errno));
    }
  }
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // mkostemp fills in the X's in place, so the string then names the real file for rename and
  // unlink.
  std::string temporary = (folder / ".browser-phone.XXXXXX").string();
  // mkostemp makes the file 0600, the user's alone, before a byte is in it.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return make_error("cannot write in " + folder.string() + ": " + os_error_text(errno));
  std::size_t written = 0;
  int failure = 0;
  // One write may take only part of the text, so each round goes on from `written`. A result of 0
  // sets no errno and is reported as EIO instead of looping forever.
  while (written < text.size()) {
    const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      failure = put < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(put);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // whose contents never reached the disk.
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  ::close(fd);
  if (failure == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return make_error("cannot write " + file.string() + ": " + os_error_text(failure));
  }
  return {};
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
BrowserCertificate::~BrowserCertificate() {
  if (!key_pem.empty()) OPENSSL_cleanse(key_pem.data(), key_pem.size());
}

// A missing, unreadable or outdated file is no error and leads to a new pair. That pair is
// returned only once it is on disk; if writing fails, the caller gets the error instead.
Result<BrowserCertificate> load_or_make_browser_certificate(const std::filesystem::path& file) {
  if (auto text = read_file(file)) {
    auto pair = read_pair(*text);
    // The text holds the private key, so it is wiped whether or not the pair serves, but only
    // after read_pair has finished with it.
    OPENSSL_cleanse(text->data(), text->size());
    if (pair) return std::move(*pair);
  }
  auto made = make_pair();
  if (!made) return made;
  std::string text = made->certificate_pem + made->key_pem;
  const Status written = write_file(file, text);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) return make_error(written.error());
  return made;
}

// A relative or empty XDG_DATA_HOME is passed over in favour of HOME: with HOME=/home/u the result
// is /home/u/.local/share/quorvel/browser-phone.pem.
std::optional<std::filesystem::path> browser_certificate_file() {
  std::filesystem::path folder;
  if (auto data = environment_variable("XDG_DATA_HOME");
      data && !data->empty() && data->front() == '/') {
    folder = *data;
  } else if (auto home = environment_variable("HOME"); home && !home->empty()) {
    folder = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return folder / "quorvel" / "browser-phone.pem";
}

}  // namespace quorvel
