// The updater's pieces that need no network: the manifest reader, the name rule, the
// directory removal and the gzip file helpers (checked against zlib itself).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "oxtools/gzipFiles.h"
#include "TestFiles.h"
#include "oxtools/updater.h"

namespace fs = std::filesystem;

namespace {

// Gives each test an empty folder of its own. The suites that use it are aliases of this class, so
// they share the set-up but keep their own names in the test report.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/plv-updparts-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  // remove_all deletes symbolic links without following them, so the links made by the removal
  // test are no danger here.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

using ManifestTest = TempDir;

// Each row is one manifest text with the map and version it must give. Lines are split at TABs:
// "bin/a", TAB, digest becomes an entry, while a "version" line only fills the version.
TEST_F(ManifestTest, ReadsNamesDigestsAndVersion) {
  struct Case {
    const char *name;
    std::string text;
    UpdateManifest expected;
    std::string version;
  };
  const std::string d1(64, 'a'), d2(64, 'b');
  const Case cases[] = {
      {"version line is not a file", "version\t 4.2 \r\nbin/a\t" + d1 + "\r\n", {{"bin/a", d1}}, "4.2"},
      {"LF line ends", "bin/a\t" + d1 + "\nbin/b\t" + d2 + "\n", {{"bin/a", d1}, {"bin/b", d2}}, ""},
      {"no TAB and empty lines are ignored", "just text\n\n\r\nbin/a\t" + d1 + "\n", {{"bin/a", d1}}, ""},
      {"third field is ignored", "bin/a\t" + d1 + "\tsize=12\n", {{"bin/a", d1}}, ""},
      {"digest is trimmed, name is not", " bin/a \t  " + d1 + " \r\n", {{" bin/a ", d1}}, ""},
      {"a name listed twice keeps the later digest", "bin/a\t" + d1 + "\nbin/a\t" + d2 + "\n", {{"bin/a", d2}}, ""},
      {"last line without line end", "bin/a\t" + d1, {{"bin/a", d1}}, ""},
      {"empty digest field", "bin/a\t\n", {{"bin/a", ""}}, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir / "m.txt", c.text);
    // Declared inside the loop, so a version read by an earlier row can't pass for this row's.
    QString version;
    EXPECT_EQ(updater::parseFile(QString::fromStdString((dir / "m.txt").string()), version), c.expected);
    EXPECT_EQ(version.toStdString(), c.version);
  }
  // A manifest that can't be read gives an empty map, just as one without entries does.
  QString version;
  EXPECT_TRUE(updater::parseFile(QString::fromStdString((dir / "missing.txt").string()), version).empty());
}

// A listed name is used below the staging folder and the bundle without its empty and "."
// segments; one that could leave them, or that names no file, is refused (empty).
TEST(UpdaterNames, NamesStayInsideAndNameAFile) {
  struct Case {
    const char *name;
    const char *local;
  };
  // Only a whole ".." segment is refused, so "a..b/c...d" passes unchanged. "a/.." stays inside
  // but names a folder, and "a/" names no file, so both give an empty result.
  const Case cases[] = {
      {"Contents/MacOS/plenvoxmac", "Contents/MacOS/plenvoxmac"},
      {"upgrade/Updater", "upgrade/Updater"},
      {"a..b/c...d", "a..b/c...d"},
      {".hidden", ".hidden"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a//b", "a/b"},
      {"", ""},
      {"/etc/passwd", ""},
      {"../x", ""},
      {"a/../../x", ""},
      {"a/..", ""},
      {"..", ""},
      {"./../x", ""},
      {"a/", ""},
      {".", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(updater::localName(c.name), c.local);
  }
}

// The match is case-sensitive and also covers addresses inside the query. An address that is
// already https must not gain a second "s".
TEST(UpdaterNames, GsmRewritesEveryHttpToHttps) {
  EXPECT_EQ(updater_ForceHttps("http://h/p/?u=http://x").toStdString(), "https://h/p/?u=https://x");
  EXPECT_EQ(updater_ForceHttps("HTTP://h/").toStdString(), "HTTP://h/");
  EXPECT_EQ(updater_ForceHttps("https://h/").toStdString(), "https://h/");
}

using RemoveDirTest = TempDir;

// The tree holds a link to a folder and a link to a file, both pointing outside it. If the removal
// followed either one, keep.txt would be lost.
TEST_F(RemoveDirTest, RemovesTheTreeButNeverFollowsLinks) {
  const fs::path outside = dir / "outside";
  WriteText(outside / "keep.txt", "keep");
  const fs::path tree = dir / "tree";
  WriteText(tree / ".hidden", "h");
  WriteText(tree / "a/b/c.txt", "c");
  fs::create_directory_symlink(outside, tree / "a/link-to-dir");
  fs::create_symlink(outside / "keep.txt", tree / "link-to-file");
  EXPECT_EQ(updater::RemoveDir(QString::fromStdString(tree.string())), 0);
  // symlink_status looks at the path itself, so even a dangling link left at this place would fail
  // the check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadText(outside / "keep.txt"), "keep");

  // A link in place of the folder itself goes as a link.
  fs::create_directory_symlink(outside, dir / "staging-link");
  EXPECT_EQ(updater::RemoveDir(QString::fromStdString((dir / "staging-link").string())), 0);
  EXPECT_EQ(ReadText(outside / "keep.txt"), "keep");

  // A folder that doesn't exist counts as removed, so the result is 0 and not an error.
  EXPECT_EQ(updater::RemoveDir(QString::fromStdString((dir / "never-there").string())), 0);
}

TEST_F(RemoveDirTest, DigestOfAFileAndOfNoFile) {
  WriteText(dir / "abc", "abc");
  EXPECT_EQ(updater::getSha256((dir / "abc").string()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  WriteText(dir / "empty", "");
  EXPECT_EQ(updater::getSha256((dir / "empty").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file gives an empty string, which differs from the digest of an empty file above, so
  // the two can't be confused.
  EXPECT_EQ(updater::getSha256((dir / "missing").string()), "");
}

using GzipFilesTest = TempDir;

// zlib's own gzip writer is the oracle for the file helpers.
std::string ZlibGzip(const std::string &data) {
  char tmpl[] = "/tmp/plv-gz-XXXXXX";
  int fd = mkstemp(tmpl);
  // Only the unique name is needed here; gzopen opens the file again by its path.
  close(fd);
  gzFile g = gzopen(tmpl, "wb");
  gzwrite(g, data.data(), static_cast<unsigned>(data.size()));
  // Closing writes the remaining data and the gzip trailer, so the file must not be read before
  // this.
  gzclose(g);
  std::string out = ReadText(tmpl);
  unlink(tmpl);
  return out;
}

TEST_F(GzipFilesTest, UnpacksWholeAndCutShortFiles) {
  std::string data;
  // The step gives varied bytes below 251: i = 1 gives 7919 % 251 = 138 and i = 2 gives 25. The
  // pattern repeats after 251 bytes.
  for (int i = 0; i < 5000; ++i) data += static_cast<char>((i * 7919) % 251);
  const std::string gz = ZlibGzip(data);
  struct Case {
    const char *name;
    std::string input;
    bool whole;
  };
  // The order matters: the whole file runs first and leaves 5000 bytes in "out", so the later rows
  // pass only if the helper replaces the old output.
  const Case cases[] = {
      {"whole file", gz, true},
      {"cut short", gz.substr(0, gz.size() / 2), false},
      {"empty file", "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir / "in.gz", c.input);
    // A damaged stream still gives 0: the digest check catches it.
    EXPECT_EQ(decompress_one_file((dir / "in.gz").c_str(), (dir / "out").c_str()), 0);
    const std::string out = ReadText(dir / "out");
    if (c.whole)
      EXPECT_EQ(out, data);
    else
      EXPECT_LT(out.size(), data.size());
    // Holds for the damaged rows too: what comes out before the cut must be right, only shorter.
    EXPECT_EQ(data.compare(0, out.size(), out), 0) << "what is unpacked is a prefix of the data";
  }
  EXPECT_EQ(decompress_one_file((dir / "missing.gz").c_str(), (dir / "out").c_str()), -1);
  // in.gz still exists from the last row, so the missing output folder alone causes the -1.
  EXPECT_EQ(decompress_one_file((dir / "in.gz").c_str(), (dir / "no-dir/out").c_str()), -1);
}

// Checks the gzip writer against zlib's reader, then def and inf against each other, and last the
// codes for bad input.
TEST_F(GzipFilesTest, CompressAndStreamHelpersRoundTrip) {
  std::string data(40000, 'x');
  // Every 13th byte gets the low eight bits of its index, so 260 is stored as 4. This breaks up
  // the long run of "x".
  for (size_t i = 0; i < data.size(); i += 13) data[i] = static_cast<char>(i);
  WriteText(dir / "plain", data);
  ASSERT_EQ(compress_one_file((dir / "plain").c_str(), (dir / "plain.gz").c_str()), 0);
  // zlib reads it back.
  gzFile g = gzopen((dir / "plain.gz").c_str(), "rb");
  // The ten spare bytes let gzread return more than 40000 if the file holds too much, which an
  // exact buffer would hide.
  std::string back(data.size() + 10, '\0');
  int n = gzread(g, back.data(), static_cast<unsigned>(back.size()));
  gzclose(g);
  // Must stop the test here: gzread returns -1 on an error, and the resize below would turn that
  // into a huge size.
  ASSERT_EQ(n, static_cast<int>(data.size()));
  back.resize(static_cast<size_t>(n));
  EXPECT_EQ(back, data);
  EXPECT_EQ(compress_one_file((dir / "missing").c_str(), (dir / "x.gz").c_str()), -1);

  FILE *in = fopen((dir / "plain").c_str(), "rb");
  FILE *z = fopen((dir / "plain.z").c_str(), "wb");
  EXPECT_EQ(def(in, z, Z_DEFAULT_COMPRESSION), Z_OK);
  // Closing flushes the stream to disk before it is opened again for reading.
  fclose(in);
  fclose(z);
  z = fopen((dir / "plain.z").c_str(), "rb");
  FILE *out = fopen((dir / "again").c_str(), "wb");
  EXPECT_EQ(inf(z, out), Z_OK);
  fclose(z);
  fclose(out);
  EXPECT_EQ(ReadText(dir / "again"), data);

  struct Case {
    const char *name;
    std::string input;
  };
  const std::string stream = ReadText(dir / "plain.z");
  // The first text fails at once, since a zlib header needs 8 in the low four bits of its first
  // byte and "d" has 4. The second starts correctly but ends before the end marker.
  const Case bad[] = {{"not a stream", "definitely not deflate data"},
                      {"cut short", stream.substr(0, stream.size() / 2)}};
  for (const auto &c : bad) {
    SCOPED_TRACE(c.name);
    WriteText(dir / "bad.z", c.input);
    z = fopen((dir / "bad.z").c_str(), "rb");
    out = fopen((dir / "bad.out").c_str(), "wb");
    EXPECT_EQ(inf(z, out), Z_DATA_ERROR);
    fclose(z);
    fclose(out);
  }
  in = fopen((dir / "plain").c_str(), "rb");
  z = fopen((dir / "x.z").c_str(), "wb");
  // zlib accepts levels from -1 to 9, so 42 is refused when the compressor is set up.
  EXPECT_EQ(def(in, z, 42), Z_STREAM_ERROR);
  fclose(in);
  fclose(z);
}

}  // namespace
