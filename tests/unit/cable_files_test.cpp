// The files that keep the virtual cable, on the real file system: writes go
// through every link of a chain to the file at its end, removal never
// reaches past a link, writers at the same moment each leave a whole file,
// and the lock that makes changes of the cable take turns is really held.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/cable/cable_files.h"
#include "platform/cable/cable_lock.h"
#include "support/temp_dir.h"

namespace quorvel::cable {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;

// Works in fresh temporary folders and checks what is on disk as well as the returned status, so a
// leftover file or a replaced link shows even when a call reports success. Small helpers turn
// contents and folder listings into values that compare directly, and Chain builds the links that
// the write and removal cases start from. Competing writers are threads of this process, while the
// lock is tried from a separate one, with HOME and XDG_RUNTIME_DIR pointed into the temporary
// folder beforehand.
std::string text_of(const fs::path& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text.ok()) << text.error();
  // The first star opens the result, the second the optional inside it. A missing file gives
  // "(none)" without failing the test; a failed read gives it too, but has already been reported
  // above.
  return text.ok() && text->has_value() ? **text : std::string("(none)");
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // Names with a leading dot are listed as well, so a hidden temporary file left behind would be
  // seen.
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The iterator's order is unspecified; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// A dotfile manager's arrangement: the configuration's file is a link to a
// link (relative, inside the store) to the real file.
struct Chain {
  explicit Chain(const TempDir& dir) {
    real = dir.path() / "store" / "real";
    middle = dir.path() / "store" / "middle";
    path = dir.path() / "config" / "default.pa";
    fs::create_directories(real.parent_path());
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(replace_file(real, "mine\n").ok());
    ::chmod(real.c_str(), 0640);
    // The target "real" is relative to the folder of the link, store, not to config or the working
    // directory. Code that joins it to the wrong folder misses the file.
    fs::create_symlink("real", middle);
    fs::create_symlink(middle, path);
  }
  fs::path real, middle, path;
};

TEST(CableFiles, WritesGoThroughEveryLinkOfAChainToItsFile) {
  TempDir dir;
  const Chain chain(dir);
  auto end = final_file(chain.path);
  ASSERT_TRUE(end.ok()) << end.error();
  // Both sides are made canonical because the same file may be spelled with different paths.
  EXPECT_EQ(fs::canonical(*end), fs::canonical(chain.real));
  ASSERT_TRUE(replace_file(chain.path, "mine\nand the cable\n").ok());

  EXPECT_TRUE(fs::is_symlink(chain.path));
  EXPECT_TRUE(fs::is_symlink(chain.middle));
  EXPECT_EQ(fs::read_symlink(chain.middle), "real");
  EXPECT_EQ(text_of(chain.real), "mine\nand the cable\n");
  // The new content keeps the 0640 set in Chain: 6 is read and write for the owner, 4 is read for
  // the group, 0 is nothing for others.
  EXPECT_EQ(fs::status(chain.real).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Only the two known names may remain, so the write left no temporary file beside the real one.
  EXPECT_EQ(names_in(chain.real.parent_path()), (std::vector<std::string>{"middle", "real"}));
  for (const fs::path& link : {chain.path, chain.middle}) {
    auto linked = is_link(link);
    ASSERT_TRUE(linked.ok()) << linked.error();
    EXPECT_TRUE(*linked);
  }
  auto plain = is_link(chain.real);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_FALSE(*plain);
}

TEST(CableFiles, RemovalNeverReachesPastALink) {
  TempDir dir;
  const Chain chain(dir);
  ASSERT_TRUE(remove_file(chain.path).ok());
  // symlink_status looks at the link itself; a plain exists(path) would follow it and so miss a
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(chain.path)));
  EXPECT_EQ(text_of(chain.real), "mine\n");
  EXPECT_TRUE(fs::is_symlink(chain.middle));
  EXPECT_TRUE(remove_file(chain.path).ok()) << "a file already gone counts as removed";
}

TEST(CableFiles, ALoopOfLinksIsAnErrorAndWritesNothing) {
  TempDir dir;
  // A link may name a target that doesn't exist yet, which is how the loop gets closed by the next
  // line.
  fs::create_symlink("b", dir.path() / "a");
  fs::create_symlink("a", dir.path() / "b");
  auto end = final_file(dir.path() / "a");
  ASSERT_FALSE(end.ok());
  // On Linux 40 is ELOOP, the system's error for too many levels of links.
  EXPECT_NE(end.error().find("(os error 40)"), std::string::npos) << end.error();
  EXPECT_FALSE(replace_file(dir.path() / "a", "x").ok());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "b"}));
}

TEST(CableFiles, WritersAtTheSameMomentEachLeaveAWholeFile) {
  TempDir dir;
  const fs::path path = dir.path() / "default.pa";
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::vector<std::string> texts;
  for (int writer = 0; writer < kWriters; ++writer) {
    // Letter and length both differ, from 65536 bytes of 'a' to 68536 of 'd', so a mixed or cut
    // file equals none of the texts.
    texts.push_back(std::string(64 * 1024 + writer * 1000, static_cast<char>('a' + writer)));
  }
  // One slot per writer: the threads count without a lock because no two touch the same element.
  std::vector<int> failures(kWriters, 0);
  std::vector<int> torn(kWriters, 0);
  {
    // The jthreads join when this vector goes out of scope, so the inner braces must close before
    // the counts are read.
    std::vector<std::jthread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
      // writer is captured by value because the loop changes it while the threads run.
      writers.emplace_back([&, writer] {
        for (int round = 0; round < kRounds; ++round) {
          if (!replace_file(path, texts[writer]).ok()) ++failures[writer];
          // Another thread may have written since, so any of the four texts is right here, not
          // just this writer's own. A missing file counts as torn, since this thread has just
          // written one.
          auto seen = read_file(path);
          if (!seen.ok() || !seen->has_value() ||
              std::find(texts.begin(), texts.end(), **seen) == texts.end()) {
            ++torn[writer];
          }
        }
      });
    }
  }
  for (int writer = 0; writer < kWriters; ++writer) {
    EXPECT_EQ(failures[writer], 0) << "writer " << writer;
    EXPECT_EQ(torn[writer], 0) << "writer " << writer << " read a file of no writer's";
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"default.pa"});
}

// The exit status of flock(1) trying, without waiting, the lock on `path`.
int try_lock_from_another_process(const fs::path& path) {
  // The path stands in single quotes for the shell, so it must not contain one. With the lock
  // free, flock runs true and exits with 0; with it taken, it exits with 1 at once.
  const std::string command = "flock --nonblock --exclusive '" + path.string() + "' true";
  const int status = std::system(command.c_str());
  // A command that didn't exit normally gives -1, and a shell that can't find flock gives 127;
  // neither passes for an answer about the lock.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CableLock, IsHeldForOtherProcessesUntilItsHolderGoes) {
  struct Case {
    const char* label;
    bool runtime_dir;
  };
  for (const Case& c : {Case{"in the runtime folder", true}, Case{"on the home folder", false}}) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path runtime = dir.path() / "runtime";
    fs::create_directories(home);
    fs::create_directories(runtime);
    // Both variables must be set before take() and stay set while the lock is in use.
    const ScopedEnv home_env("HOME", home.c_str());
    const ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime_dir ? runtime.c_str() : nullptr);
    // Without a runtime folder the lock is expected on the home folder itself, not on a file
    // inside it.
    const fs::path locked = c.runtime_dir ? runtime / "quorvel-cable.lock" : home;
    {
      auto lock = CableLock::take();
      ASSERT_TRUE(lock.ok()) << lock.error();
      EXPECT_EQ(try_lock_from_another_process(locked), 1);
    }
    // The holder went out of scope just above, and that alone must free the lock.
    EXPECT_EQ(try_lock_from_another_process(locked), 0);
    EXPECT_EQ(names_in(home), std::vector<std::string>{}) << "the lock adds nothing to the home";
  }
}

}  // namespace
}  // namespace quorvel::cable
