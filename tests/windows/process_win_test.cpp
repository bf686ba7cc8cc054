// The process runner against the real CreateProcessW, cmd.exe and the
// command-line parser that children use (CommandLineToArgvW).
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/os/command_line_win.h"
#include "platform/os/process.h"
#include "platform/os/wide_text.h"

namespace quorvel {
namespace {

// Splits a command line by the rules many Windows children use, so that quoting can be checked by
// a round trip. CommandLineToArgvW puts the pointers and the strings in one block, so each string
// is copied before a single LocalFree releases everything.
std::vector<std::wstring> parsed_back(const std::wstring& line) {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out;
  for (int i = 0; i < count; ++i) out.emplace_back(argv[i]);
  LocalFree(argv);
  return out;
}

TEST(WindowsQuoting, ArgumentsComeBackUnchanged) {
  const std::vector<std::string> table = {
      "plain",
      "two words",
      "tab\there",
      "",
      "say \"hi\"",
      "\"",
      "ends in backslash\\",
      "C:\\Program Files\\quorvel\\",
      "back\\\\slashes\\\\\"then quote",
      "\\\\server\\share",
      "trailing backslashes and blank \\\\",
      "Ünïcødé ✓",
  };
  for (const std::string& arg : table) {
    // The second argument shows whether the first one ended where it should. If the closing quote
    // after a final backslash were read as an escaped quote, "next" would run into the first
    // argument and the count would be 2, not 3.
    const std::wstring line =
        windows_command_line(L"C:\\windows\\system32\\cmd.exe", {arg, "next"});
    const std::vector<std::wstring> args = parsed_back(line);
    // Stops here on a wrong count, because the checks below index up to args[2].
    ASSERT_EQ(args.size(), 3u) << arg;
    EXPECT_EQ(from_wide(args[1]), arg);
    EXPECT_EQ(args[2], L"next") << arg;
  }
}

TEST(WindowsQuoting, BareWhenNothingNeedsQuotes) {
  EXPECT_EQ(quote_windows_argument(L"reverse"), L"reverse");
  EXPECT_EQ(quote_windows_argument(L"tcp:47801"), L"tcp:47801");
  // An empty argument has to be written as a pair of quotes, or it would vanish from the line. In
  // the next case the final backslash is doubled: before a quote the parser reads two backslashes
  // as one and takes the quote as the closing one.
  EXPECT_EQ(quote_windows_argument(L""), L"\"\"");
  EXPECT_EQ(quote_windows_argument(L"a b\\"), L"\"a b\\\\\"");
}

TEST(WindowsProcessRunner, CapturesOutputErrorAndExitCode) {
  auto runner = make_system_process_runner();
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  // cmd's echo keeps the blank before "1>&2", which is why the expected error text is "oops " with
  // a space before the line end.
  const std::vector<Case> cases = {
      {{"/c", "echo hello"}, 0, "hello\r\n", ""},
      {{"/c", "exit 3"}, 3, "", ""},
      {{"/c", "echo oops 1>&2"}, 0, "", "oops \r\n"},
  };
  for (const Case& c : cases) {
    Result<ProcessOutput> result = runner->run("cmd", c.args);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.args[1];
    EXPECT_EQ(result->out, c.out) << c.args[1];
    EXPECT_EQ(result->err, c.err) << c.args[1];
  }
}

TEST(WindowsProcessRunner, MissingProgramGivesTheSystemText) {
  auto runner = make_system_process_runner();
  Result<ProcessOutput> result = runner->run("quorvel-no-such-program", {});
  ASSERT_FALSE(result.ok());
  // Only the code is compared, not the system's wording in front of it.
  EXPECT_NE(result.error().find("(os error 2)"), std::string::npos) << result.error();
}

TEST(WindowsProcessRunner, AbandonEndsAChildThatNeverEnds) {
  auto runner = make_system_process_runner();
  // Counts the calls of the callback given to run: it answers false three times and true from the
  // fourth call on. The runner therefore has to keep asking while the child is still running and
  // silent.
  std::atomic<int> asked{0};
  // A loop with a step of 0 never ends.
  Result<ProcessOutput> result =
      runner->run("cmd", {"/c", "for /l %i in (1,0,2) do @rem"}, [&asked] { return ++asked > 3; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kAbandonedText);
}

}  // namespace
}  // namespace quorvel
