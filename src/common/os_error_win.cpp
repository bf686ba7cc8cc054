// Windows: the system's message for Win32 and Winsock codes. Wine has no
// message text for most Winsock codes, and a message that depends on the
// machine's messages table is poor to test against, so the codes we report
// from sockets carry Windows' own words from a table here.
#include <windows.h>

#include <iterator>
#include <string>

#include "common/os_error.h"
#include "common/os_error_win.h"
#include "platform/os/wide_text.h"

namespace quorvel {
namespace {

struct KnownText {
  int code;
  const char* text;
};

// Windows' own wording (the English system messages), without the final period.
constexpr KnownText kWinsockTexts[] = {
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall"},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions"},
    {10014,
     "The system detected an invalid pointer address in attempting to use a pointer "
     "argument in a call"},
    {10022, "An invalid argument was supplied"},
    {10024, "Too many open sockets"},
    {10035, "A non-blocking socket operation could not be completed immediately"},
    {10038, "An operation was attempted on something that is not a socket"},
    {10040,
     "A message sent on a datagram socket was larger than the internal message buffer or "
     "some other network limit, or the buffer used to receive a datagram into was smaller "
     "than the datagram itself"},
    {10047, "An address incompatible with the requested protocol was used"},
    {10048,
     "Only one usage of each socket address (protocol/network address/port) is normally "
     "permitted"},
    {10049, "The requested address is not valid in its context"},
    {10050, "A socket operation encountered a dead network"},
    {10051, "A socket operation was attempted to an unreachable network"},
    {10053, "An established connection was aborted by the software in your host machine"},
    {10054, "An existing connection was forcibly closed by the remote host"},
    {10055,
     "An operation on a socket could not be performed because the system lacked "
     "sufficient buffer space or because a queue was full"},
    {10057,
     "A request to send or receive data was disallowed because the socket is not "
     "connected and (when sending on a datagram socket using a sendto call) no address "
     "was supplied"},
    {10060,
     "A connection attempt failed because the connected party did not properly respond "
     "after a period of time, or established connection failed because connected host "
     "has failed to respond"},
    {10061, "No connection could be made because the target machine actively refused it"},
    {10065, "A socket operation was attempted to an unreachable host"},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed"},
};

}  // namespace

std::wstring format_system_message(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return {};
  std::wstring text(buffer, length);
  LocalFree(buffer);
  return text;
}

std::string system_message_text(DWORD code, const SystemMessageLookup& lookup) {
  std::wstring text = lookup(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // ERROR_RESOURCE_LANG_NOT_FOUND on installations with only their own
  // language's messages.
  if (text.empty()) text = lookup(code, 0);
  // The system's messages end in a period and a line break.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  return from_wide(text);
}

std::string os_error_text(int error_number) {
  std::string message;
  for (const KnownText& known : kWinsockTexts) {
    if (known.code == error_number) message = known.text;
  }
  if (message.empty()) message = system_message_text(static_cast<DWORD>(error_number));
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(error_number) + ")";
}

std::string last_os_error_text() {
  // Winsock's WSAGetLastError() reads the same per-thread value.
  return os_error_text(static_cast<int>(GetLastError()));
}

}  // namespace quorvel
