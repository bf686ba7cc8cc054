// The browser's Windows side against the real system: App Paths entries
// written to the registry, files made in a temporary folder, and real
// processes in a real job object (this test program, started again, stands
// in for the browser).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/os/command_line_win.h"
#include "platform/os/wide_text.h"
#include "platform/webview/browser.h"
#include "windows/scoped_environment.h"

namespace quorvel {
namespace {

// Generous bounds on waiting for Wine to start or end a process; reaching
// one means the process never did.
constexpr DWORD kPatienceMs = 120'000;
constexpr DWORD kStandInLifetimeMs = 300'000;

// The trailing backslash lets a program's name be appended directly.
constexpr wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

// unique_ptr skips its deleter for null alone, so this suits calls that report failure as null,
// such as CreateEventW and OpenProcess, but not those that return INVALID_HANDLE_VALUE.
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// HKEY is itself a pointer type, so the unique_ptr is declared on what it points to and then holds
// a plain HKEY.
struct KeyCloser {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Gives an empty string for a variable that is unset, empty or too long, so callers cannot tell
// these apart. On success the system returns the length without the terminator; for a buffer too
// small it returns the size needed, which the comparison with the buffer's size catches.
std::wstring environment_variable(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(name, value, std::size(value));
  return length > 0 && length < std::size(value) ? std::wstring(value, length) : std::wstring();
}

std::wstring this_program() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::wstring(path, length);
}

// A folder of its own under the temporary folder, removed with everything
// in it.
class TempFolder {
 public:
  // The process id keeps two runs of the program apart and the serial keeps folders within one run
  // apart: process 1234 makes quorvel-browser-test-1234-1, then quorvel-browser-test-1234-2.
  TempFolder() {
    static int serial = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("quorvel-browser-test-" + std::to_string(GetCurrentProcessId()) + "-" +
             std::to_string(++serial));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    // The overload with an error code does not throw when a file cannot be removed, as an
    // exception leaving a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the folder while the first object still uses it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::wstring path() const { return path_.wstring(); }
  // Makes an empty file (and its folders) at `relative`.
  void make_file(const std::wstring& relative) const {
    // `relative` must not be absolute: the / operator would then drop path_ and the file would
    // land outside the folder.
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream creates the file and closes it again at the end of the statement.
    std::ofstream{file};
  }

 private:
  std::filesystem::path path_;
};

using testing::ScopedEnvironment;

// Where an App Paths entry lives: the machine's (in either registry view)
// or the user's.
struct Hive {
  HKEY root;
  // Added to the access rights whenever a key is opened, created or deleted, so that all three
  // meet the same registry view.
  REGSAM view;
  const char* name;
};
const Hive kMachine{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "HKLM"};
const Hive kMachine32{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, "HKLM (32-bit view)"};
// No view is asked for here; 0 adds nothing to the access rights.
const Hive kUser{HKEY_CURRENT_USER, 0, "HKCU"};

// True only if the key could be opened for reading; the reason for a failure is not looked at.
bool entry_exists(const Hive& hive, const std::wstring& exe) {
  HKEY key = nullptr;
  const std::wstring subkey = std::wstring(kAppPaths) + exe;
  const LSTATUS opened = RegOpenKeyExW(hive.root, subkey.c_str(), 0, KEY_READ | hive.view, &key);
  // After a failed open the pointer is null and nothing is closed.
  const UniqueKey closer(opened == ERROR_SUCCESS ? key : nullptr);
  return opened == ERROR_SUCCESS;
}

// One App Paths entry, written for the test and deleted after it. Never
// touches an entry the machine already had.
class AppPathsEntry {
 public:
  // The constructor does not throw on failure but leaves written() false, so the caller has to
  // check it before relying on the entry.
  AppPathsEntry(const Hive& hive, std::wstring exe, DWORD type, const std::wstring& value)
      : hive_(hive), subkey_(std::wstring(kAppPaths) + exe) {
    HKEY created = nullptr;
    DWORD disposition = 0;
    // RegCreateKeyExW also succeeds on a key that is already there; only the disposition tells
    // whether this call made it.
    if (RegCreateKeyExW(hive.root, subkey_.c_str(), 0, nullptr, 0, KEY_SET_VALUE | hive.view,
                        nullptr, &created, &disposition) != ERROR_SUCCESS) {
      return;
    }
    const UniqueKey key(created);
    // Leaves created_ false, so the destructor will not delete a key that was there before.
    if (disposition != REG_CREATED_NEW_KEY) return;
    // Set before the value is written, so that the key is deleted even when writing the value
    // fails.
    created_ = true;
    // The null name selects the key's default value. The size is in bytes and includes the
    // terminator: "probe" has 5 characters and takes (5 + 1) * 2 = 12 bytes.
    written_ =
        RegSetValueExW(key.get(), nullptr, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~AppPathsEntry() {
    if (created_) RegDeleteKeyExW(hive_.root, subkey_.c_str(), hive_.view, 0);
  }
  // A copy would delete the key a first time while the other object still counts on it.
  AppPathsEntry(const AppPathsEntry&) = delete;
  AppPathsEntry& operator=(const AppPathsEntry&) = delete;

  bool written() const { return written_; }

 private:
  Hive hive_;
  std::wstring subkey_;
  bool created_ = false;
  bool written_ = false;
};

// The folders find_browser searches, moved into `root` so that whatever
// the machine has installed stays out of the test.
void move_install_folders(ScopedEnvironment& environment, const TempFolder& root) {
  environment.set(L"ProgramFiles(x86)", root.path() + L"\\pf86");
  environment.set(L"ProgramFiles", root.path() + L"\\pf");
  environment.set(L"LOCALAPPDATA", root.path() + L"\\local");
}

// Each case writes App Paths entries and makes files (paths relative to a
// temporary folder; "$ROOT" in a value stands for that folder) and expects
// the file that find_browser picks, relative to the folder.
struct Registered {
  Hive hive;
  const wchar_t* exe;
  // REG_SZ or REG_EXPAND_SZ; the second lets the value name environment variables.
  DWORD type;
  std::wstring value;
};
struct FindCase {
  const char* name;
  std::vector<Registered> entries;
  std::vector<std::wstring> files;
  // The path a user would pass for the browser, with "$ROOT" allowed; nullopt, written {} in most
  // cases, means none was given.
  std::optional<std::wstring> chosen;
  // Always relative to the folder and without "$ROOT", since the check puts the folder in front.
  std::wstring expected;
};

std::wstring with_root(std::wstring text, const std::wstring& root) {
  const std::wstring mark = L"$ROOT";
  for (std::size_t at = text.find(mark); at != std::wstring::npos; at = text.find(mark, at)) {
    text.replace(at, mark.size(), root);
    // Goes on behind the inserted text, so a root that itself held the mark would not be replaced
    // again without end. With root C:\t, "$ROOT\a" becomes "C:\t\a" and the search resumes at 4.
    at += root.size();
  }
  return text;
}

void check_find_cases(const std::vector<FindCase>& cases) {
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder, environment and set of entries for each case. They are destroyed in reverse
    // order at the end of the round, so the registry keys are gone before the next case creates
    // the same ones.
    TempFolder root;
    ScopedEnvironment environment;
    move_install_folders(environment, root);
    // Gives the REG_EXPAND_SZ values a variable to name.
    environment.set(L"QUORVEL_TEST_ROOT", root.path());
    for (const std::wstring& file : c.files) root.make_file(file);
    // Entries can be neither copied nor moved, so the vector holds pointers to them.
    std::vector<std::unique_ptr<AppPathsEntry>> entries;
    for (const Registered& entry : c.entries) {
      entries.push_back(std::make_unique<AppPathsEntry>(entry.hive, entry.exe, entry.type,
                                                        with_root(entry.value, root.path())));
      // Leaves the whole function, so later cases do not run; without its entries a case would
      // prove nothing.
      ASSERT_TRUE(entries.back()->written()) << entry.hive.name;
    }
    std::optional<std::string> chosen;
    if (c.chosen) chosen = from_wide(with_root(*c.chosen, root.path()));

    const Result<BrowserCommand> found = find_browser(chosen);
    // Reports the failure and goes on, so one case that finds no browser does not hide the results
    // of the others.
    if (!found.ok()) {
      ADD_FAILURE() << found.error();
      continue;
    }
    EXPECT_EQ(found->program, from_wide(root.path() + L"\\" + c.expected));
    EXPECT_TRUE(found->app_mode);
  }
}

class FindBrowser : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running. With an entry already present,
  // AppPathsEntry would refuse to write its own, or find_browser could pick the machine's browser
  // over the test's.
  void SetUp() override {
    // The entries the tests write must not be the machine's own.
    for (const Hive& hive : {kMachine, kMachine32, kUser}) {
      for (const wchar_t* exe : {L"msedge.exe", L"chrome.exe"}) {
        if (entry_exists(hive, exe)) {
          GTEST_SKIP() << hive.name << " has an App Paths entry for " << from_wide(exe)
                       << " of its own; the test leaves it alone";
        }
      }
    }
  }
};

TEST_F(FindBrowser, PicksFromTheUsersAppPathsAndTheInstallFolders) {
  const std::wstring edge = L"apps\\edge\\msedge.exe";
  const std::wstring chrome = L"apps\\chrome\\chrome.exe";
  // The blanks in the folder's name are what the quoted values are tried with.
  const std::wstring spaced = L"apps\\with blanks\\msedge.exe";
  // Most cases include a candidate that must lose. Together they fix the order: the chosen file,
  // then App Paths, then the install folders, with Edge before Chrome within each kind of place.
  // So a registered Chrome beats an Edge that is merely installed, while an Edge in the last of
  // its folders still beats a Chrome in the first of its own.
  check_find_cases({
      {"Edge before Chrome",
       {{kUser, L"msedge.exe", REG_SZ, L"$ROOT\\" + edge},
        {kUser, L"chrome.exe", REG_SZ, L"$ROOT\\" + chrome}},
       {edge, chrome},
       std::nullopt,
       edge},
      {"Chrome alone", {{kUser, L"chrome.exe", REG_SZ, L"$ROOT\\" + chrome}}, {chrome}, {}, chrome},
      {"a quoted value",
       {{kUser, L"msedge.exe", REG_SZ, L"\"$ROOT\\" + spaced + L"\""}},
       {spaced},
       {},
       spaced},
      {"an expandable value",
       {{kUser, L"msedge.exe", REG_EXPAND_SZ, L"%QUORVEL_TEST_ROOT%\\" + edge}},
       {edge},
       {},
       edge},
      {"a quoted expandable value",
       {{kUser, L"msedge.exe", REG_EXPAND_SZ, L"  \"%QUORVEL_TEST_ROOT%\\" + spaced + L"\" "}},
       {spaced},
       {},
       spaced},
      {"a value naming a missing file is passed over",
       {{kUser, L"msedge.exe", REG_SZ, L"$ROOT\\" + edge},
        {kUser, L"chrome.exe", REG_SZ, L"$ROOT\\" + chrome}},
       {chrome},
       {},
       chrome},
      {"App Paths before the install folders",
       {{kUser, L"chrome.exe", REG_SZ, L"$ROOT\\" + chrome}},
       {chrome, L"pf86\\Microsoft\\Edge\\Application\\msedge.exe"},
       {},
       chrome},
      {"Edge's install folders in order",
       {},
       {L"pf\\Microsoft\\Edge\\Application\\msedge.exe",
        L"local\\Microsoft\\Edge\\Application\\msedge.exe",
        L"pf86\\Google\\Chrome\\Application\\chrome.exe"},
       {},
       L"pf\\Microsoft\\Edge\\Application\\msedge.exe"},
      {"Edge for this user alone",
       {},
       {L"local\\Microsoft\\Edge\\Application\\msedge.exe",
        L"pf86\\Google\\Chrome\\Application\\chrome.exe"},
       {},
       L"local\\Microsoft\\Edge\\Application\\msedge.exe"},
      {"Chrome's install folders in order",
       {},
       {L"pf86\\Google\\Chrome\\Application\\chrome.exe",
        L"pf\\Google\\Chrome\\Application\\chrome.exe",
        L"local\\Chromium\\Application\\chrome.exe"},
       {},
       L"pf86\\Google\\Chrome\\Application\\chrome.exe"},
      {"Chrome for this user before Chromium",
       {},
       {L"local\\Google\\Chrome\\Application\\chrome.exe",
        L"local\\Chromium\\Application\\chrome.exe"},
       {},
       L"local\\Google\\Chrome\\Application\\chrome.exe"},
      {"Chromium",
       {},
       {L"local\\Chromium\\Application\\chrome.exe"},
       {},
       L"local\\Chromium\\Application\\chrome.exe"},
      {"the chosen file wins",
       {{kUser, L"msedge.exe", REG_SZ, L"$ROOT\\" + edge}},
       {edge, L"mine\\browser.exe"},
       L"$ROOT\\mine\\browser.exe",
       L"mine\\browser.exe"},
      {"a chosen file that is missing is passed over",
       {{kUser, L"msedge.exe", REG_SZ, L"$ROOT\\" + edge}},
       {edge},
       L"$ROOT\\mine\\browser.exe",
       edge},
  });
}

// Written where a test may write to HKLM (any Wine prefix; Windows only as
// an administrator).
TEST_F(FindBrowser, ConsultsTheMachinesAppPathsBeforeTheUsers) {
  {
    // The inner block deletes the probe before the cases run. Were it still there, the first case
    // would find its key already made and report it as not written. The value is never looked up.
    const AppPathsEntry probe(kMachine, L"msedge.exe", REG_SZ, L"probe");
    if (!probe.written()) GTEST_SKIP() << "HKLM cannot be written here";
  }
  const std::wstring machine = L"machine\\msedge.exe";
  const std::wstring machine32 = L"machine32\\msedge.exe";
  const std::wstring user = L"user\\msedge.exe";
  const std::wstring chrome = L"machine\\chrome.exe";
  // The browser counts before the hive: each place is asked for Edge, the machine's two views
  // ahead of the user's, before any is asked for Chrome. An entry whose file is missing does not
  // end the search.
  check_find_cases({
      {"HKLM before HKCU",
       {{kMachine, L"msedge.exe", REG_SZ, L"$ROOT\\" + machine},
        {kUser, L"msedge.exe", REG_SZ, L"$ROOT\\" + user}},
       {machine, user},
       {},
       machine},
      {"HKLM's 32-bit view",
       {{kMachine32, L"msedge.exe", REG_SZ, L"$ROOT\\" + machine32},
        {kUser, L"msedge.exe", REG_SZ, L"$ROOT\\" + user}},
       {machine32, user},
       {},
       machine32},
      {"HKLM's missing file, then HKCU's",
       {{kMachine, L"msedge.exe", REG_SZ, L"$ROOT\\" + machine},
        {kUser, L"msedge.exe", REG_SZ, L"$ROOT\\" + user}},
       {user},
       {},
       user},
      {"Edge in HKCU before Chrome in HKLM",
       {{kMachine, L"chrome.exe", REG_SZ, L"$ROOT\\" + chrome},
        {kUser, L"msedge.exe", REG_SZ, L"$ROOT\\" + user}},
       {chrome, user},
       {},
       user},
  });
}

TEST_F(FindBrowser, SaysWhatItLookedForWhenThereIsNone) {
  TempFolder root;
  ScopedEnvironment environment;
  // The moved folders stay empty and SetUp has ruled out App Paths entries, so there is nothing to
  // find.
  move_install_folders(environment, root);
  // The end that both messages share. It starts inside the bracket that each expected text opens
  // for itself, as the second puts the missing path in first.
  const std::string looked_for =
      "Microsoft Edge, Google Chrome and Chromium in App Paths and their install folders); "
      "pass --browser PATH, or run `quorvel --headless`";
  const Result<BrowserCommand> none = find_browser(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "no browser to show the window in (looked for " + looked_for);

  const std::string missing = from_wide(root.path()) + "\\no-such-browser.exe";
  const Result<BrowserCommand> chosen = find_browser(missing);
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.error(),
            "no browser to show the window in (looked for " + missing + ", then " + looked_for);
}

TEST(BrowserProfileDir, IsMadeUnderLocalAppData) {
  // This test uses the real folder, unlike those above, so what it makes there has to be removed
  // by hand.
  const std::wstring local = environment_variable(L"LOCALAPPDATA");
  ASSERT_FALSE(local.empty());
  // The process id keeps the folder apart from a real profile and from another run of the test.
  const std::string app_id = "com.quorvel.test-" + std::to_string(GetCurrentProcessId());
  const std::filesystem::path made = std::filesystem::path(local) / app_id;
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second finds it made
    const Result<std::string> dir = browser_profile_dir(app_id);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, from_wide(local) + "\\" + app_id + "\\browser");
    EXPECT_TRUE(std::filesystem::is_directory(to_wide(*dir)));
  }
  // Removes the folder named after the app, and with it the "browser" folder inside.
  std::error_code ignored;
  std::filesystem::remove_all(made, ignored);

  // Windows does not allow | in a file name, so the folder cannot be created.
  const Result<std::string> refused = browser_profile_dir("bad|name");
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, which makes it a test for a prefix. The
  // number of the system's error is left open.
  EXPECT_EQ(refused.error().rfind("cannot create the browser's profile folder ", 0), 0u)
      << refused.error();
  EXPECT_NE(refused.error().find("(os error "), std::string::npos) << refused.error();
}

// The stand-in browser is this program started again with a filter that
// picks one of the disabled tests below; both run only when kTokenVariable
// is set. The stand-in starts a child of its own and sleeps; the child
// makes a minimized window when kWindowVariable is set (where Wine has a
// display driver), writes "<stand-in id> <own id> <window>" to the report
// file, sets the ready event (both named after the token) and waits.
constexpr wchar_t kTokenVariable[] = L"QUORVEL_BROWSER_TEST_TOKEN";
constexpr wchar_t kWindowVariable[] = L"QUORVEL_BROWSER_TEST_WINDOW";
constexpr wchar_t kParentVariable[] = L"QUORVEL_BROWSER_TEST_PARENT";

// Test and child each work out this path from the token, so both must see the same temporary
// folder.
std::wstring report_file(const std::wstring& token) {
  return std::filesystem::temp_directory_path().wstring() + L"\\quorvel-browser-test-" + token +
         L".txt";
}

std::wstring ready_event(const std::wstring& token) {
  // The Local prefix keeps the event's name within the login session, where all the processes
  // concerned run.
  return L"Local\\quorvel-browser-test-" + token;
}

// The filter has no wildcard, so the role "StandIn" does not also start "StandInChild". Disabled
// tests are left out unless the second argument is given, even when the filter names them.
std::vector<std::string> stand_in_arguments(const char* role) {
  return {std::string("--gtest_filter=LaunchBrowser.DISABLED_") + role,
          "--gtest_also_run_disabled_tests"};
}

struct StandInReport {
  // Zero means not reported; launch_stand_in fails if either id is still zero after reading.
  DWORD stand_in = 0;
  DWORD child = 0;
  HWND window = nullptr;
};

class LaunchBrowser : public ::testing::Test {
 protected:
  // Starts the stand-in through launch_browser and waits for its child's
  // report.
  void launch_stand_in(bool with_window) {
    static int serial = 0;
    const std::wstring token =
        std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    // Must exist before the launch, because the child only opens it by name. It is a manual-reset
    // event that starts unset, so a signal given before the wait begins is not lost.
    const UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, ready_event(token).c_str()));
    ASSERT_TRUE(ready);
    ScopedEnvironment environment;
    environment.set(kTokenVariable, token);
    if (with_window) environment.set(kWindowVariable, L"1");

    Result<std::unique_ptr<BrowserProcess>> launched =
        launch_browser({from_wide(this_program()), true}, stand_in_arguments("StandIn"));
    ASSERT_TRUE(launched.ok()) << launched.error();
    browser_ = std::move(*launched);
    // The child sets the event only after its report has its final name, so the file is complete
    // once this wait succeeds.
    ASSERT_EQ(WaitForSingleObject(ready.get(), kPatienceMs), WAIT_OBJECT_0);
    std::uintptr_t window = 0;
    {
      // The block closes the file before it is removed, as Windows may refuse to remove an open
      // one.
      std::ifstream in{std::filesystem::path(report_file(token))};
      in >> report_.stand_in >> report_.child >> window;
    }
    std::filesystem::remove(report_file(token));
    // A window handle is valid across processes, so the number the child wrote can be used here as
    // it is.
    report_.window = reinterpret_cast<HWND>(window);
    ASSERT_NE(report_.stand_in, 0u);
    ASSERT_NE(report_.child, 0u);
  }

  // Held by the fixture so that the processes outlive launch_stand_in; when a test returns early,
  // destroying the fixture ends them.
  std::unique_ptr<BrowserProcess> browser_;
  StandInReport report_;
};

TEST_F(LaunchBrowser, DISABLED_StandIn) {
  if (environment_variable(kTokenVariable).empty()) GTEST_SKIP() << "run by the tests below only";
  SetEnvironmentVariableW(kParentVariable, std::to_wstring(GetCurrentProcessId()).c_str());
  const std::wstring program = this_program();
  // Kept in a string that can be changed, because CreateProcessW may write into the command line
  // it is given.
  std::wstring line = windows_command_line(program, stand_in_arguments("StandInChild"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // A null environment hands the child a copy of this one, with the token and the parent's id in
  // it.
  ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
  const UniqueHandle thread(info.hThread);
  const UniqueHandle child(info.hProcess);
  // Stays alive on purpose: the tests need a process that ends only because it is made to.
  Sleep(kStandInLifetimeMs);
}

TEST_F(LaunchBrowser, DISABLED_StandInChild) {
  const std::wstring token = environment_variable(kTokenVariable);
  if (token.empty()) GTEST_SKIP() << "run by the stand-in only";
  HWND window = nullptr;
  if (!environment_variable(kWindowVariable).empty()) {
    // STATIC is a window class the system provides, so none has to be registered. Without a
    // display driver the call gives null, which is reported as 0 and makes the window test skip.
    window = CreateWindowExW(0, L"STATIC", L"stand-in", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                             CW_USEDEFAULT, 320, 240, nullptr, nullptr, nullptr, nullptr);
    // Shown minimized and not activated, so a later restore and activation can only come from
    // bring_forward.
    if (window != nullptr) ShowWindow(window, SW_SHOWMINNOACTIVE);
  }
  const std::wstring report = report_file(token);
  {
    // Written under another name, closed at the end of the block and only then renamed, so the
    // final name never stands for half a report.
    std::ofstream out(std::filesystem::path(report + L".part"));
    out << from_wide(environment_variable(kParentVariable)) << ' ' << GetCurrentProcessId() << ' '
        << reinterpret_cast<std::uintptr_t>(window) << '\n';
  }
  std::filesystem::rename(report + L".part", report);
  const UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, ready_event(token).c_str()));
  ASSERT_TRUE(ready);
  SetEvent(ready.get());
  // The window's messages (the restore among them) need a thread that reads
  // them.
  for (DWORD slept = 0; slept < kStandInLifetimeMs; slept += 100) {
    // Wakes early when a message arrives, yet each round counts as 100 ms: there are at most
    // 300,000 / 100 = 3,000 rounds.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
}

TEST_F(LaunchBrowser, EndsEveryProcessItStartedWhenDestroyed) {
  // An ASSERT inside launch_stand_in leaves only that function; this wrapper makes the test stop
  // as well.
  ASSERT_NO_FATAL_FAILURE(launch_stand_in(false));
  // Opened while both processes still run. A handle keeps referring to its process after the end,
  // whereas an id may by then belong to another. SYNCHRONIZE is all that waiting needs.
  const UniqueHandle stand_in(OpenProcess(SYNCHRONIZE, FALSE, report_.stand_in));
  const UniqueHandle child(OpenProcess(SYNCHRONIZE, FALSE, report_.child));
  ASSERT_TRUE(stand_in) << report_.stand_in;
  ASSERT_TRUE(child) << report_.child;
  EXPECT_TRUE(browser_->running());
  // Neither process has a window.
  EXPECT_FALSE(browser_->bring_forward());

  browser_.reset();
  const HANDLE both[] = {stand_in.get(), child.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, kPatienceMs), WAIT_OBJECT_0);
}

TEST_F(LaunchBrowser, BringsForwardAWindowOfAnyProcessInItsJob) {
  ASSERT_NO_FATAL_FAILURE(launch_stand_in(true));
  if (report_.window == nullptr) {
    GTEST_SKIP() << "this Wine prefix has no display driver to make a window with "
                    "(scripts/test-windows.sh sets the null one)";
  }
  // If the window were not minimized at the start, the restore checked below would prove nothing.
  ASSERT_TRUE(IsIconic(report_.window));
  EXPECT_TRUE(browser_->bring_forward());
  // The restore and the activation are carried out by the child's thread,
  // in their own time.
  const auto forward = [&] {
    return !IsIconic(report_.window) && GetForegroundWindow() == report_.window;
  };
  // Gives up after kPatienceMs without failing; the two checks after it then tell whether the
  // restore or the activation is missing.
  for (DWORD waited = 0; !forward() && waited < kPatienceMs; waited += 20) Sleep(20);
  EXPECT_FALSE(IsIconic(report_.window));
  EXPECT_EQ(GetForegroundWindow(), report_.window);
}

TEST_F(LaunchBrowser, RunningTurnsFalseOnceTheProcessHasEnded) {
  // A bare name, looked up on PATH.
  Result<std::unique_ptr<BrowserProcess>> launched =
      launch_browser({"cmd", true}, {"/c", "exit 0"});
  ASSERT_TRUE(launched.ok()) << launched.error();
  // Asks again every 20 ms, as the command may still be running when launch_browser returns.
  for (DWORD waited = 0; (*launched)->running() && waited < kPatienceMs; waited += 20) Sleep(20);
  EXPECT_FALSE((*launched)->running());
}

TEST_F(LaunchBrowser, FailsWithTheSystemsText) {
  // The folder exists and only the file is missing. A missing folder would give Windows error 3,
  // path not found, in place of the 2 expected for both programs.
  TempFolder root;
  for (const std::string& program :
       {std::string("quorvel-no-such-browser"), from_wide(root.path()) + "\\missing.exe"}) {
    const Result<std::unique_ptr<BrowserProcess>> launched = launch_browser({program, true}, {});
    ASSERT_FALSE(launched.ok()) << program;
    EXPECT_NE(launched.error().find("(os error 2)"), std::string::npos) << launched.error();
  }
}

}  // namespace
}  // namespace quorvel
