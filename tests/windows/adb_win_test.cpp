// adb as the USB transport runs it on Windows, with a stand-in adb.exe
// (tests/windows/stand_in/adb_stand_in.cpp) and the real CreateProcessW
// and Winsock: found under a LOCALAPPDATA in scripts other than the ANSI
// code page's, and started without any handle of ours but its own pipes,
// so that a server it leaves running holds neither our ports nor our output.
#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "platform/net/socket.h"
#include "platform/os/process.h"
#include "platform/os/wide_text.h"
#include "receiver/adb.h"
#include "receiver/usb_transport.h"
#include "windows/scoped_environment.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;

const fs::path kStandIn = fs::path(QUORVEL_BINARY_DIR "/adb-stand-in/adb.exe");

class TempFolder {
 public:
  explicit TempFolder(const std::wstring& name) {
    path_ = fs::temp_directory_path() / (name + L"-" + std::to_wstring(GetCurrentProcessId()) +
                                         L"-" + std::to_wstring(GetTickCount64()));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

// The default Android Studio set-up of users whose names no single ANSI
// code page holds: adb is found there and runs.
TEST(WindowsSdkAdb, FoundUnderALocalAppDataInAnyScript) {
  ASSERT_TRUE(fs::exists(kStandIn)) << kStandIn;
  for (const std::wstring user : {L"J\u00fcrgen", L"\u0414\u043c\u0438\u0442\u0440\u0438\u0439",
                                  L"\u5c71\u7530 \u592a\u90ce"}) {
    const TempFolder home(L"quorvel-adb-" + user);
    const fs::path local = home.path() / L"AppData" / L"Local";
    const fs::path tools = local / L"Android" / L"Sdk" / L"platform-tools";
    fs::create_directories(tools);
    fs::copy_file(kStandIn, tools / L"adb.exe");

    ScopedEnvironment env;
    env.set(L"LOCALAPPDATA", local.wstring());
    env.set(L"PATH", home.path().wstring());  // no adb on the PATH
    const auto runner = make_system_process_runner();

    const std::string adb = find_adb(*runner);
    EXPECT_EQ(adb, from_wide((tools / L"adb.exe").wstring())) << from_wide(user);
    const Result<Forwarding> forwarded = forward_port(*runner, adb, 47801, nullptr);
    EXPECT_TRUE(forwarded.ok()) << from_wide(user) << ": " << forwarded.error();
  }
}

// Waits, at most `limit`, for every writer of the pipe to have gone.
bool pipe_ends_within(HANDLE reader, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(reader, nullptr, 0, nullptr, &waiting, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// adb's server lives on after the run that started it. It must hold
// nothing of ours: after we close them, the UDP port binds again, the TCP
// port listens again, and the pipe a parent gave us for our output (an
// inheritable handle, as a parent hands it) reaches its end for its reader.
TEST(WindowsChildHandles, AServerThatStaysHoldsNoneOfOurs) {
  ASSERT_TRUE(fs::exists(kStandIn)) << kStandIn;
  constexpr std::uint16_t kUdpPort = 47861;
  constexpr std::uint16_t kTcpPort = 47862;
  const std::wstring event_name =
      L"quorvel-adb-stand-in-server-" + std::to_wstring(GetCurrentProcessId());
  Handle server_done(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_NE(server_done.get(), nullptr);
  ScopedEnvironment env;
  env.set(L"QUORVEL_ADB_SERVER_EVENT", event_name);

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  Handle reader(read_end);
  Handle our_output(write_end);
  SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);

  {
    auto udp = net::Socket::bind_udp_any(kUdpPort);
    ASSERT_TRUE(udp.ok()) << udp.error();
    auto tcp = net::Socket::listen_tcp_loopback(kTcpPort);
    ASSERT_TRUE(tcp.ok()) << tcp.error();
    const auto runner = make_system_process_runner();
    const Result<Forwarding> forwarded =
        forward_port(*runner, from_wide(kStandIn.wstring()), kTcpPort, nullptr);
    ASSERT_TRUE(forwarded.ok()) << forwarded.error();
  }
  our_output.reset();

  EXPECT_TRUE(pipe_ends_within(reader.get(), std::chrono::seconds(5)))
      << "the server holds our output";
  auto udp = net::Socket::bind_udp_any(kUdpPort);
  EXPECT_TRUE(udp.ok()) << "the server holds the UDP port: " << udp.error();
  auto tcp = net::Socket::listen_tcp_loopback(kTcpPort);
  EXPECT_TRUE(tcp.ok()) << "the server holds the TCP port: " << tcp.error();
  SetEvent(server_done.get());
}

// Any program started with inheritance on (as adb starts its server, or a
// library might) gets none of our sockets either.
TEST(WindowsChildHandles, SocketsAreNeverInherited) {
  ASSERT_TRUE(fs::exists(kStandIn)) << kStandIn;
  constexpr std::uint16_t kUdpPort = 47863;
  constexpr std::uint16_t kTcpPort = 47864;
  const std::wstring event_name =
      L"quorvel-adb-stand-in-sockets-" + std::to_wstring(GetCurrentProcessId());
  Handle server_done(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_NE(server_done.get(), nullptr);
  ScopedEnvironment env;
  env.set(L"QUORVEL_ADB_SERVER_EVENT", event_name);
  {
    auto udp = net::Socket::bind_udp_any(kUdpPort);
    ASSERT_TRUE(udp.ok()) << udp.error();
    auto tcp = net::Socket::listen_tcp_loopback(kTcpPort);
    ASSERT_TRUE(tcp.ok()) << tcp.error();
    std::wstring line = L"\"" + kStandIn.wstring() + L"\" server";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(kStandIn.wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  auto udp = net::Socket::bind_udp_any(kUdpPort);
  EXPECT_TRUE(udp.ok()) << "the child holds the UDP port: " << udp.error();
  auto tcp = net::Socket::listen_tcp_loopback(kTcpPort);
  EXPECT_TRUE(tcp.ok()) << "the child holds the TCP port: " << tcp.error();
  SetEvent(server_done.get());
}

}  // namespace
}  // namespace quorvel
