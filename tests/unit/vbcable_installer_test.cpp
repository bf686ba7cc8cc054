// The Windows installer launch, run on Linux: the script text, the settings
// check, and the launch itself against a stand-in `powershell` on PATH that
// records its arguments. The script path is recovered from what the stand-in
// got by a small model of how the two PowerShell command lines are read: the
// -Command text as PowerShell tokens (single-quoted literals with doubled
// quotes), and the inner argument list by the C runtime's command-line rules.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/vbcable_installer.h"
#include "support/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// The digest has 64 hex digits in mixed case, so the launches that use it also show that either
// case is accepted; the bad digests in the settings test are cut from it.
const VbcableSettings kSettings{"https://download.example.test/Download_CABLE/Pack43.zip",
                                "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789"};

// --- the model of PowerShell's and Windows' quoting -----------------------

bool single_quote_at(const std::string& s, std::size_t i, std::size_t* length) {
  if (s[i] == '\'') {
    *length = 1;
    return true;
  }
  // PowerShell also takes U+2018 to U+201B as single quotes, in UTF-8 the bytes E2 80 98 to E2 80
  // 9B. The size test keeps s[i + 2] in range, and the cast is needed because a signed char would
  // make 0x98 negative.
  if (i + 2 < s.size() && s.compare(i, 2, "\xE2\x80") == 0 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
    *length = 3;
    return true;
  }
  // `length` is left untouched here, so callers may use it only after a true result.
  return false;
}

// The -Command text as PowerShell reads it, for the only forms the launch
// may use: bare words and single-quoted literals. Anything that PowerShell
// would expand ($, backtick, double quotes) outside a literal fails.
std::optional<std::vector<std::string>> powershell_tokens(const std::string& s) {
  // For example, -FilePath 'it''s' gives the two tokens -FilePath and it's. A nullopt means the
  // text is not in the permitted forms, which differs from an empty list for an empty text.
  std::vector<std::string> tokens;
  std::size_t i = 0;
  std::size_t q = 0;
  while (i < s.size()) {
    if (s[i] == ' ') {
      ++i;
    } else if (single_quote_at(s, i, &q)) {
      i += q;
      std::string literal;
      for (;;) {
        if (i >= s.size()) return std::nullopt;  // never closed
        std::size_t q2 = 0;
        if (single_quote_at(s, i, &q2)) {
          std::size_t q3 = 0;
          // Two adjacent quote characters form a pair even when they are of different kinds, and
          // the second one is kept, so a doubled U+2019 adds its three bytes once.
          if (i + q2 < s.size() && single_quote_at(s, i + q2, &q3)) {
            literal += s.substr(i + q2, q3);  // a doubled quote stands for one
            i += q2 + q3;
            continue;
          }
          i += q2;
          break;
        }
        literal += s[i++];
      }
      // An empty literal still counts as a token. Text directly after the closing quote would
      // start a token of its own, which breaks the count of seven that recovered_script_path
      // expects.
      tokens.push_back(literal);
    } else {
      std::string word;
      while (i < s.size() && s[i] != ' ') {
        // A quote in the middle of a bare word is refused as well, so it's without surrounding
        // quotes gives nullopt.
        if (s[i] == '$' || s[i] == '`' || s[i] == '"' || single_quote_at(s, i, &q)) {
          return std::nullopt;
        }
        word += s[i++];
      }
      tokens.push_back(word);
    }
  }
  return tokens;
}

// A command line split as the C runtime does (and CommandLineToArgvW for
// every argument after the first).
std::vector<std::string> windows_split(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Trailing blanks end the split here and do not add an empty argument.
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    // Blanks end an argument only outside quotes. An argument written as "" still enters this loop
    // through its first quote and is pushed as an empty string.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Before a quote, backslashes count in pairs: two and a quote give one backslash and
        // switch quoting, while three and a quote give one backslash and a literal quote.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes that no quote follows stand for themselves, so C:\Users comes through
        // unchanged.
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

// What the elevated PowerShell gets as the value of -File, or a failure.
std::string recovered_script_path(const std::vector<std::string>& outer) {
  // The minimum keeps the range inside a vector of fewer than four arguments, which then fails the
  // comparison and is not read past its end.
  const std::vector<std::string> head(outer.begin(),
                                      outer.begin() + std::min<std::size_t>(4, outer.size()));
  EXPECT_EQ(head, (std::vector<std::string>{"-NoProfile", "-WindowStyle", "Hidden", "-Command"}));
  // Four fixed arguments and one command text make five. The early returns give an empty path, so
  // the caller's comparison with the real path fails too.
  if (outer.size() != 5) {
    ADD_FAILURE() << "expected one command text, got " << outer.size() << " arguments";
    return {};
  }
  const auto tokens = powershell_tokens(outer[4]);
  // Six fixed words and the inner argument list make seven; a quote left undoubled in the path
  // would change the count or leave a literal open.
  if (!tokens || tokens->size() != 7) {
    ADD_FAILURE() << "command text not read as expected: " << outer[4];
    return {};
  }
  EXPECT_EQ(std::vector<std::string>(tokens->begin(), tokens->end() - 1),
            (std::vector<std::string>{"Start-Process", "-FilePath", "powershell", "-Verb", "RunAs",
                                      "-ArgumentList"}));
  // The last token has already lost its PowerShell quoting, so what is split here is the line the
  // elevated process would receive.
  const std::vector<std::string> inner = windows_split(tokens->back());
  // Four fixed arguments and the path make five. A path with blanks that lost its inner quotes
  // would split into more.
  if (inner.size() != 5) {
    ADD_FAILURE() << "inner command line split into " << inner.size() << ": " << tokens->back();
    return {};
  }
  EXPECT_EQ(std::vector<std::string>(inner.begin(), inner.end() - 1),
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"}));
  return inner.back();
}

// --- the cases -------------------------------------------------------------

struct PathCase {
  // The label becomes part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* label;
  std::string folder;  // the temporary folder, as Windows or as here
};

// The folders mix characters that the outer reading could take as syntax (quotes of both shapes,
// $, backtick, semicolon, pipe) with those that matter to the inner one (blanks, double quotes,
// backslashes before a quote).
const std::vector<PathCase> kPaths = {
    {"plain", R"(C:\Users\ann\AppData\Local\Temp)"},
    {"blanks", R"(C:\Users\Ann Lee\AppData\Local\Temp  two)"},
    {"single_quote", R"(C:\Users\O'Brien\Temp)"},
    {"curly_quotes", "C:\\Users\\it\xE2\x80\x99s \xE2\x80\x98mine\xE2\x80\x99\\Temp"},
    {"double_quotes", R"(C:\Users\"quoted" name\Temp)"},
    {"dollar", R"(C:\Users\$env:USERNAME $(calc)\Temp)"},
    {"backtick", R"(C:\Users\a`b`n\Temp)"},
    {"unicode", "C:\\Users\\Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC\\Temp"},
    {"backslash_before_quote", R"(C:\Users\a\\"b\Temp\\)"},
    {"semicolon_and_pipe", R"(C:\Users\x; Remove-Item C:\ | y\Temp)"},
};

class LaunchArgs : public ::testing::TestWithParam<PathCase> {};

// This is a round trip: the path is quoted twice by vbcable_launch_args, unquoted twice by the
// model, and must come back byte for byte.
TEST_P(LaunchArgs, TheScriptPathArrivesWhole) {
  const std::string path = GetParam().folder + R"(\quorvel\install-vbcable.ps1)";
  EXPECT_EQ(recovered_script_path(vbcable_launch_args(path)), path);
}

INSTANTIATE_TEST_SUITE_P(Paths, LaunchArgs, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.label); });

// A file that cannot be opened reads as empty text, so a comparison with a real script then fails
// without a separate check.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stand-in writes each argument NUL-terminated, then renames the file
// into place, so a complete record appears at once.
std::vector<std::string> wait_for_record(const fs::path& record) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> args;
  // The loop also ends at the deadline, so the file's existence is tested again to tell the two
  // outcomes apart.
  if (!fs::exists(record)) {
    ADD_FAILURE() << "the stand-in powershell was not started";
    return args;
  }
  const std::string text = read_text(record);
  std::size_t start = 0;
  // Splitting at the NULs keeps empty arguments: a, NUL, NUL gives "a" and "". Anything after the
  // last NUL is dropped.
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(text.substr(start, end - start));
  }
  return args;
}

class Launch : public ::testing::Test {
 protected:
  Launch() {
    // PATH holds nothing but the bin folder during these tests, so the script must name mv by its
    // full path.
    tools_.write_program("bin/powershell",
                         "#!/bin/sh\n"
                         "printf '%s\\0' \"$@\" > \"$QUORVEL_RECORD.part\"\n"
                         "exec /bin/mv \"$QUORVEL_RECORD.part\" \"$QUORVEL_RECORD\"\n");
  }
  fs::path record() const { return tools_.path() / "record"; }

  // tools_ must stay the first member: the two variables below are initialised from its path, and
  // they are destroyed before it.
  TempDir tools_;
  ScopedEnv path_{"PATH", (tools_.path() / "bin").c_str()};
  ScopedEnv record_env_{"QUORVEL_RECORD", record().c_str()};
};

TEST_F(Launch, WritesTheScriptAndStartsPowershellWithItsPath) {
  // The folder names are this system's own; the ones a Windows user may
  // have (blanks, quotes, $, backticks, other scripts) are all legal here.
  for (const char* name : {"Ann Lee", "O'Brien \"x\" $HOME `a` \xE2\x80\x99 \xE6\x97\xA5"}) {
    SCOPED_TRACE(name);
    TempDir temp;
    // A record left by the previous round would satisfy wait_for_record at once with the old
    // arguments.
    fs::remove(record());
    // Neither folder below temp exists yet, so the launch has to create the whole chain.
    const fs::path folder = temp.path() / name / "Temp";
    ASSERT_TRUE(launch_vbcable_installer(folder, kSettings));
    const fs::path script = folder / "quorvel" / "install-vbcable.ps1";
    EXPECT_EQ(read_text(script), vbcable_script(kSettings));
    EXPECT_EQ(recovered_script_path(wait_for_record(record())), script.string());
  }
}

TEST_F(Launch, ReplacesAnOlderScriptAndKeepsWhatElseIsInTheFolder) {
  TempDir temp;
  temp.write("quorvel/install-vbcable.ps1", "old script, longer than nothing at all\n");
  temp.write("quorvel/install.log", "=== an earlier run ===\n");
  ASSERT_TRUE(launch_vbcable_installer(temp.path(), kSettings));
  // Comparing the full text shows that no tail of the older script survives.
  EXPECT_EQ(read_text(temp.path() / "quorvel" / "install-vbcable.ps1"), vbcable_script(kSettings));
  EXPECT_EQ(read_text(temp.path() / "quorvel" / "install.log"), "=== an earlier run ===\n");
  wait_for_record(record());
}

TEST_F(Launch, WithoutADigestNothingIsWrittenOrStarted) {
  TempDir temp;
  const Status launched = launch_vbcable_installer(temp.path(), {kSettings.pack_url, ""});
  ASSERT_FALSE(launched);
  EXPECT_NE(launched.error().find("no SHA-256 digest"), std::string::npos) << launched.error();
  EXPECT_NE(launched.error().find("-Dvbcable_pack_sha256="), std::string::npos) << launched.error();
  // The digest has to be checked before the folder is created, otherwise a refused launch would
  // leave it behind.
  EXPECT_FALSE(fs::exists(temp.path() / "quorvel"));
  // The stand-in would have written its record at once.
  ASSERT_TRUE(launch_vbcable_installer(temp.path(), kSettings));
  wait_for_record(record());
}

TEST_F(Launch, AFolderThatCannotBeMadeIsTheSystemsText) {
  TempDir temp;
  temp.write("file", "not a folder");
  // The path leads through a regular file, which Linux reports as ENOTDIR, number 20.
  const Status launched = launch_vbcable_installer(temp.path() / "file", kSettings);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "Not a directory (os error 20)");
}

TEST(LaunchWithoutPowershell, IsTheSystemsText) {
  TempDir temp;
  // PATH names a folder that does not exist, so the lookup of powershell fails with ENOENT, number
  // 2, and the launch has to return that to its caller.
  ScopedEnv path("PATH", (temp.path() / "empty").c_str());
  const Status launched = launch_vbcable_installer(temp.path(), kSettings);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "No such file or directory (os error 2)");
}

TEST(VbcableSettings, OnlyAFullDigestAndAnHttpsAddressPass) {
  struct Case {
    std::string url, digest;
    bool ok;
  };
  const std::string d = kSettings.pack_sha256;
  // The digests have 64, 63, 64 with a g, 65 and 0 characters, and only the first passes. The
  // addresses fail for the wrong scheme, an absent host, a blank and a non-ASCII byte.
  for (const Case& c : std::vector<Case>{
           {kSettings.pack_url, d, true},
           {kSettings.pack_url, d.substr(1), false},
           {kSettings.pack_url, d.substr(1) + "g", false},
           {kSettings.pack_url, d + "0", false},
           {kSettings.pack_url, "", false},
           {"http://download.example.test/a.zip", d, false},
           {"https://", d, false},
           {"https://a.test/a b.zip", d, false},
           {"https://a.test/\xC3\xA9.zip", d, false},
       }) {
    EXPECT_EQ(check_vbcable_settings({c.url, c.digest}).ok(), c.ok) << c.url << " " << c.digest;
  }
}

TEST(VbcableScript, IsPlainAsciiWithItsSettingsAsLiterals) {
  const VbcableSettings odd{"https://a.test/it's$(x)`n.zip", kSettings.pack_sha256};
  const std::string script = vbcable_script(odd);
  // Windows PowerShell reads a script without a byte order mark in the system's code page, where
  // bytes from 0x80 up could change meaning; plain ASCII reads the same in either.
  for (const char c : script) ASSERT_LT(static_cast<unsigned char>(c), 0x80);
  // Inside a single-quoted literal only the quote needs doubling; $(x) and the backtick stay as
  // they are and are not expanded.
  EXPECT_NE(script.find("$packUrl = 'https://a.test/it''s$(x)`n.zip'\r\n"), std::string::npos);
  EXPECT_NE(script.find("$packSha256 = '" + odd.pack_sha256 + "'\r\n"), std::string::npos);
}

TEST(VbcableScript, ChecksTheDigestBeforeUnpackingAndLogsEachStep) {
  const std::string script = vbcable_script(kSettings);
  // In the order a complete run reaches them.
  const std::vector<std::string> steps = {
      "$ErrorActionPreference = 'Continue'",
      "[System.IO.Path]::GetTempPath()) 'quorvel'",
      "Set-Content -LiteralPath $log",
      "' install start (admin) ==='",
      "Invoke-WebRequest -Uri $packUrl -OutFile $zip",
      "Write-Log 'downloaded'",
      "Get-FileHash -LiteralPath $zip -Algorithm SHA256",
      "if ($actual -ine $packSha256) {",
      "throw",
      "Expand-Archive -LiteralPath $zip -DestinationPath $dest -Force",
      "Write-Log 'extracted'",
      "'VBCABLE_Setup_x64.exe'",
      "-Wait",
      "Write-Log 'installer finished'",
      "} catch {",
      "Write-Log ('FAILED: ' + $_.Exception.Message)",
  };
  std::size_t at = 0;
  for (const std::string& step : steps) {
    const auto found = script.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << script;
    // The next search starts behind this match, so a step counts only if it follows the one before
    // it; an earlier occurrence of "throw", for instance, would not do.
    at = found + step.size();
  }
}

}  // namespace
}  // namespace quorvel
