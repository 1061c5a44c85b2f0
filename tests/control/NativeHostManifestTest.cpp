// The native-messaging host manifest that scripts/native-host-manifest.sh writes for a
// browser: the host name rules, the program's absolute path, the origins with their "/".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// An extension id is 32 letters from a to p; the refusal test breaks the length and the letter
// range in turn.
const std::string kId = "abcdefghijklmnopabcdefghijklmnop";

// Makes one shell word of any text. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Ids are reused, so a folder
    // left by an earlier run is removed first.
    work_ = fs::temp_directory_path() / ("plv-manifest-" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "b.app/Contents/MacOS");
    std::ofstream(work_ / "b.app/Contents/MacOS/plenvoxmac") << "#!/bin/sh\n";
    fs::permissions(work_ / "b.app/Contents/MacOS/plenvoxmac", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(work_); }

  // Runs the script from inside the work folder; its exit status.
  int Run(const std::vector<std::string> &args, const std::string &env = "") {
    // The cd lets tests pass relative paths such as "b.app" and "out". env goes in unquoted so
    // that the shell reads it as assignments; callers must quote the values themselves.
    std::string cmd = "cd " + Quote(work_.string()) + " && " + env + " " + Quote(PLV_MANIFEST_SCRIPT);
    for (const auto &a : args) cmd += " " + Quote(a);
    cmd += " >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    // system() returns a wait status, not the exit code. An abnormal end becomes -1, which matches
    // neither the 0 nor the 2 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A missing file reads as empty text, which is not valid JSON: the check below fails and the
  // caller gets an empty object.
  QJsonObject Read(const fs::path &file) {
    std::ifstream f(file);
    const std::string text((std::istreambuf_iterator<char>(f)), {});
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return doc.object();
  }

  fs::path work_;
};

TEST_F(ManifestTest, WritesTheHostManifest) {
  // Three spellings of an origin: without the final "/", a bare id, and complete. The first two
  // end as the same string and both stay in the list, hence three entries. Without --name the file
  // is called plenvoxmac.json.
  ASSERT_EQ(Run({"--bundle", "b.app", "--dir", "out", "chrome-extension://" + kId, kId,
                 "chrome-extension://" + std::string(32, 'p') + "/"}),
            0);
  const QJsonObject m = Read(work_ / "out/plenvoxmac.json");
  EXPECT_EQ(m.value("name").toString().toStdString(), "plenvoxmac");
  EXPECT_EQ(m.value("type").toString().toStdString(), "stdio");
  // The browser starts the program by this path: absolute, links resolved.
  EXPECT_EQ(m.value("path").toString().toStdString(),
            (fs::canonical(work_) / "b.app/Contents/MacOS/plenvoxmac").string());
  QJsonArray origins = m.value("allowed_origins").toArray();
  ASSERT_EQ(origins.size(), 3);
  EXPECT_EQ(origins[0].toString().toStdString(), "chrome-extension://" + kId + "/");
  EXPECT_EQ(origins[1].toString().toStdString(), "chrome-extension://" + kId + "/");
  EXPECT_EQ(origins[2].toString().toStdString(), "chrome-extension://" + std::string(32, 'p') + "/");
}

TEST_F(ManifestTest, PerUserFoldersOfBothBrowsersByDefault) {
  // HOME points into the work folder, so the user's own browser folders are not touched. The empty
  // XDG_CONFIG_HOME must count as unset and lead to HOME/.config. One run writes both files.
  ASSERT_EQ(Run({"--bundle", "b.app", "--name", "org.plenvox_1.host", kId}, "HOME=" + Quote(work_.string()) +
                                                                            " XDG_CONFIG_HOME="),
            0);
  for (const char *dir : {".config/chromium/NativeMessagingHosts", ".config/google-chrome/NativeMessagingHosts"}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(Read(work_ / dir / "org.plenvox_1.host.json").value("name").toString().toStdString(),
              "org.plenvox_1.host");
  }
}

TEST_F(ManifestTest, RefusesWhatTheBrowserWouldNotAccept) {
  struct Case {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {
      {"capital letters", {"--name", "Plenvox", kId}},
      {"leading dot", {"--name", ".plenvox", kId}},
      {"trailing dot", {"--name", "plenvox.", kId}},
      {"double dot", {"--name", "a..b", kId}},
      {"dash", {"--name", "a-b", kId}},
      {"no origin", {}},
      {"web origin", {"https://example.org/"}},
      {"short id", {"chrome-extension://abc/"}},
      {"letters past p", {std::string(32, 'z')}},
      {"no bundle", {"--bundle", "missing.app", kId}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--dir", "out"};
    // That row brings its own --bundle and is recognised by its name text, so renaming it would
    // add a second --bundle to its arguments.
    if (std::string(c.name) != "no bundle") args.insert(args.end(), {"--bundle", "b.app"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Run(args), 2);
    // Even the folder must be absent, so the arguments have to be checked before it is created.
    // This also leaves the next row a clean start.
    EXPECT_FALSE(fs::exists(work_ / "out")) << "nothing written";
  }
}

}  // namespace
