/*
 * Joins a program and its arguments into one command line that the usual Windows parsing rules
 * split back into the same strings, and looks a bare program name up in PATH. Text arrives as
 * narrow strings and is widened here.
 */
#include <windows.h>

#include "common/os_error.h"
#include "platform/os/command_line_win.h"
#include "platform/os/wide_text.h"

namespace quorvel {
namespace {

bool exists_as_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool ends_with_exe(std::wstring_view name) {
  if (name.size() < 4) return false;
  std::wstring tail(name.substr(name.size() - 4));
  for (wchar_t& c : tail) c = static_cast<wchar_t>(towlower(c));
  return tail == L".exe";
}

}  // namespace

// Plain arguments pass unchanged; an empty one becomes a pair of quotes, or it would vanish from
// the line. Backslashes are held back until the next character shows whether they need doubling:
// one backslash before a quote comes out as three and the quote, while one before a letter stays
// single.
std::wstring quote_windows_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are escapes: double them, then escape
      // the quote itself.
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  // The closing quote must not be escaped by trailing backslashes.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring windows_command_line(std::wstring_view program, const std::vector<std::string>& args) {
  std::wstring line = quote_windows_argument(program);
  for (const std::string& arg : args) {
    line.push_back(L' ');
    line += quote_windows_argument(to_wide(arg));
  }
  return line;
}

Result<std::wstring> find_windows_program(const std::string& program) {
  const std::wstring name = to_wide(program);
  // A name with a slash is already a path and is returned without checking that it exists.
  if (name.find_first_of(L"/\\") != std::wstring::npos) return name;
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(L"PATH", path.data(), size);
  // The first call's size counts the terminating null, the second call's length does not. An unset
  // PATH, or one that grew between the calls, leaves an empty string and so ends in "not found".
  path.resize(length < size ? length : 0);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    // Empty entries are skipped, so they don't stand for the current directory.
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
    // Both spellings are tried before the next folder, so folder order outranks the extension.
    if (!ends_with_exe(name) && exists_as_file(folder + name + L".exe")) {
      return folder + name + L".exe";
    }
    if (exists_as_file(folder + name)) return folder + name;
  }
  return make_error(os_error_text(ERROR_FILE_NOT_FOUND));
}

}  // namespace quorvel
