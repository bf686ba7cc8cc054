#include "receiver/advertise.h"

#include "platform/os/host_name.h"
#include "platform/os/utf8.h"

namespace quorvel {
namespace {

constexpr std::size_t kMaxDnsLabel = 63;

bool is_ascii_letter_or_digit(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string mdns_host_name(const std::string& computer_name) {
  std::string label = "quorvel-";
  for (char32_t c : decode_utf8_lossy(computer_name)) {
    label.push_back(is_ascii_letter_or_digit(c) ? static_cast<char>(c) : '-');
  }
  // A DNS label holds at most 63 bytes; longer computer names lose their end.
  if (label.size() > kMaxDnsLabel) label.resize(kMaxDnsLabel);
  return label + ".local.";
}

ServiceDescription quorvel_service_description(const std::string& computer_name,
                                               std::uint16_t port) {
  ServiceDescription service;
  service.service_type = "_quorvel._tcp.local.";
  // The instance name is one DNS label: 63 bytes at most, cut between
  // characters.
  service.instance_name = truncate_utf8("quorvel on " + to_utf8_lossy(computer_name), kMaxDnsLabel);
  service.host_name = mdns_host_name(computer_name);
  service.port = port;
  service.txt = {{"v", "1"}, {"proto", "udp"}};
  return service;
}

std::unique_ptr<MdnsResponder> advertise_service(std::uint16_t port) {
  Result<std::unique_ptr<MdnsResponder>> responder = MdnsResponder::start();
  if (!responder) return nullptr;
  Result<std::string> computer_name = computer_host_name();
  if (!computer_name) return nullptr;  // releases the responder
  if (!(*responder)->register_service(quorvel_service_description(*computer_name, port)))
    return nullptr;
  return std::move(responder).value();
}

}  // namespace quorvel
