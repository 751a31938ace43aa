/*
 * Runs the rotating file against a real temporary folder and checks which files remain and what
 * they hold. Size rotation is driven by the length of the lines, daily rotation by a clock that
 * the test moves by hand. The file object lives in an inner block, because its destructor waits
 * for the background compression and pruning; looking at the folder earlier would race with that
 * thread.
 */
#include "framework/log/rotating_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace corvex::framework::log {
namespace {

namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/obs-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Directory order is unspecified, so the names are sorted to allow comparison with a fixed list.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Gives an empty string when the file can't be opened, so a missing backup shows up as a content
  // mismatch.
  static std::string ReadGzip(const fs::path& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    std::string text;
    char buffer[4096];
    int n;
    while (in != nullptr && (n = gzread(in, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    if (in != nullptr) gzclose(in);
    return text;
  }

  fs::path dir_;
};

TEST_F(RotatingFileTest, RotatesBySizeCompressesAndKeepsMaxBackups) {
  RotationOptions options;
  options.kind = RotationOptions::Kind::kSize;
  options.max_size_bytes = 20;
  options.max_backups = 2;
  options.compress = true;
  {
    auto [file, error] = RotatingFile::Open((dir_ / "access.log").string(), options);
    ASSERT_TRUE(file) << error;
    // Each line is 10 bytes: two fit in one file.
    for (int i = 0; i < 8; ++i) file->Write("line-" + std::to_string(i) + "...\n");
  }  // Closing waits for the last compression.

  ASSERT_EQ(Names().size(), 3u) << ::testing::PrintToString(Names());
  EXPECT_EQ(Read(dir_ / "access.log"), "line-6...\nline-7...\n");
  // The two newest backups survive, compressed.
  std::vector<std::string> kept;
  for (const auto& name : Names()) {
    if (name == "access.log") continue;
    EXPECT_TRUE(name.starts_with("access.log-")) << name;
    EXPECT_TRUE(name.ends_with(".gz")) << name;
    kept.push_back(ReadGzip(dir_ / name));
  }
  // Sorting by content spares the check from relying on the backups' time stamps.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"line-2...\nline-3...\n", "line-4...\nline-5...\n"}));
}

TEST_F(RotatingFileTest, RotatesDailyIntoFileNamedForTheDay) {
  // Noon UTC keeps the day the same in every plausible TZ.
  auto now = std::make_shared<std::atomic<int64_t>>(1709640000);  // 2024-03-05 12:00 UTC
  RotationOptions options;
  // The options are copied into the file, and the copied clock still shares this counter, so
  // storing a new time here moves the file's clock too.
  options.now = [now] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(now->load()));
  };
  // Days are taken in local time, so the zone is fixed to get the expected name 2024-03-05.
  setenv("TZ", "UTC0", 1);
  tzset();
  {
    auto [file, error] = RotatingFile::Open((dir_ / "error.log").string(), options);
    ASSERT_TRUE(file) << error;
    file->Write("first day\n");
    // One hour on is 13:00 of the same day and causes no rotation; a full day after the start is
    // noon on 2024-03-06, so the third line rotates first.
    now->store(1709640000 + 3600);
    file->Write("same day\n");
    now->store(1709640000 + 86400);
    file->Write("next day\n");
  }
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(Names(), (std::vector<std::string>{"error.log", "error.log-2024-03-05"}));
  EXPECT_EQ(Read(dir_ / "error.log-2024-03-05"), "first day\nsame day\n");
  EXPECT_EQ(Read(dir_ / "error.log"), "next day\n");
}

TEST_F(RotatingFileTest, OpenFailsWhenFolderCannotBeCreated) {
  std::ofstream(dir_ / "plain-file") << "x";
  // A regular file stands in the folder's place, so Open must return no object and an error that
  // names the path.
  auto [file, error] = RotatingFile::Open((dir_ / "plain-file" / "access.log").string(), {});
  EXPECT_FALSE(file);
  EXPECT_NE(error.find("plain-file"), std::string::npos) << error;
}

}  // namespace
}  // namespace corvex::framework::log
