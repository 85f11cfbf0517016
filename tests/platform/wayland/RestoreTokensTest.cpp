// The module's own token store: one file, the user's alone, a taken token gone for good.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "CaptureModule/platform/wayland/RestoreTokens.h"

namespace scm::wayland {
namespace {

// Drives the token store against real folders: tests put entries, then read or take them back
// through the same store or a new one on the same folder, which shows what reached the disk.
// TempFolder makes a fresh directory when constructed and deletes it with its contents when the
// test ends; declared before the store, it is destroyed after it. modeOf gives the permission bits
// of a path that must exist.
struct TempFolder {
  std::string path = [] {
    std::string pattern = std::filesystem::temp_directory_path() / "scm-tokens-XXXXXX";
    return std::string(mkdtemp(pattern.data()));
  }();
  ~TempFolder() { std::filesystem::remove_all(path); }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, comparable with the
  // plain mode.
  return st.st_mode & 0777;
}

TEST(RestoreTokens, KeepsOneTokenPerSourceInAFileOnlyTheUserCanRead) {
  TempFolder temp;
  const std::string folder = temp.path + "/state/scm-capture-module";
  RestoreTokens tokens(folder);
  tokens.put({RestoreTokens::displayKey(7), "t-display", 1280, 720, ""});
  tokens.put({RestoreTokens::windowKey(9), "t-window", 300, 200, "A\ttitle\nwith breaks"});
  tokens.put({RestoreTokens::displayKey(7), "t-display-2", 1280, 720, ""});  // replaces

  EXPECT_EQ(modeOf(tokens.path()), 0600u);
  EXPECT_EQ(modeOf(folder), 0700u);
  // Another store on the same folder (another process) sees the same entries.
  RestoreTokens again(folder);
  ASSERT_EQ(again.all().size(), 2u);
  auto window = again.find(RestoreTokens::windowKey(9));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->token, "t-window");
  EXPECT_EQ(window->width, 300);
  EXPECT_EQ(window->title, "A title with breaks");
  EXPECT_EQ(again.find(RestoreTokens::displayKey(7))->token, "t-display-2");
}

TEST(RestoreTokens, ATakenTokenIsNotOfferedAgain) {
  TempFolder temp;
  RestoreTokens tokens(temp.path);
  tokens.put({RestoreTokens::displayKey(1), "once", 0, 0, ""});
  auto taken = tokens.take(RestoreTokens::displayKey(1));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->token, "once");
  EXPECT_FALSE(tokens.take(RestoreTokens::displayKey(1)));
  // A new store must miss too, so the removal has to reach the file as well as this object.
  EXPECT_FALSE(RestoreTokens(temp.path).find(RestoreTokens::displayKey(1)));
}

TEST(RestoreTokens, AnUnwritableFolderLosesTheTokensButNeverFails) {
  // procfs takes no new directories, not even from root, so the folder cannot come into being
  // whoever runs the test.
  RestoreTokens tokens("/proc/scm-no-such-folder");
  tokens.put({RestoreTokens::displayKey(1), "lost", 0, 0, ""});
  EXPECT_FALSE(tokens.take(RestoreTokens::displayKey(1)));
}

}  // namespace
}  // namespace scm::wayland
