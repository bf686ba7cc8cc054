// quorvel-mdns-announce: announces the quorvel service on the local network
// the way the host does, until SIGINT or SIGTERM; then releases the
// responder (which says goodbye) and exits.
//
//   quorvel-mdns-announce --port N [--computer-name NAME]
//
// Without --computer-name the computer's own host name is used, through the
// same path as the host (advertise_service). It refuses to run in the
// machine's initial network namespace: tests run it in namespaces of their
// own so that nothing reaches a real network.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/mdns/responder.h"
#include "receiver/advertise.h"

namespace {

// The kernel's own network namespace always has this inode number
// (PROC_NET_INIT_INO); a container's may not, so PID 1's is compared too
// where it can be read.
constexpr ino_t kInitialNetworkNamespaceInode = 0xEFFFFFF9U;

bool in_initial_network_namespace() {
  struct stat own {
  }, initial{};
  if (stat("/proc/self/ns/net", &own) != 0) return true;
  if (own.st_ino == kInitialNetworkNamespaceInode) return true;
  return stat("/proc/1/ns/net", &initial) == 0 && own.st_dev == initial.st_dev &&
         own.st_ino == initial.st_ino;
}

int usage() {
  std::fprintf(stderr, "usage: quorvel-mdns-announce --port N [--computer-name NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<long> port;
  std::optional<std::string> computer_name;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || *port < 0 || *port > 65535) return usage();
    } else if (arg == "--computer-name" && i + 1 < argc) {
      computer_name = argv[++i];
    } else {
      return usage();
    }
  }
  if (!port) return usage();
  if (in_initial_network_namespace()) {
    std::fprintf(stderr,
                 "quorvel-mdns-announce: refusing to run in the initial network namespace\n");
    return 3;
  }

  // Block the stop signals before any thread starts, so that only sigwait
  // below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<quorvel::MdnsResponder> responder;
  if (computer_name) {
    auto started = quorvel::MdnsResponder::start();
    if (!started) {
      std::fprintf(stderr, "quorvel-mdns-announce: %s\n", started.error().c_str());
      return 1;
    }
    const auto service =
        quorvel::quorvel_service_description(*computer_name, static_cast<std::uint16_t>(*port));
    if (quorvel::Status s = (*started)->register_service(service); !s) {
      std::fprintf(stderr, "quorvel-mdns-announce: %s\n", s.error().c_str());
      return 1;
    }
    responder = std::move(started).value();
  } else {
    responder = quorvel::advertise_service(static_cast<std::uint16_t>(*port));
    if (!responder) {
      std::fprintf(stderr, "quorvel-mdns-announce: the service could not be announced\n");
      return 1;
    }
  }
  std::printf("registered\n");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  responder.reset();  // goodbyes, then the responder's thread ends
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
