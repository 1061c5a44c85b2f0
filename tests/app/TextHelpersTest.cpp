#include "app/TextHelpers.h"

#include <gtest/gtest.h>

#include <QString>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz1234567890";

bool FromAlphabet(const std::string &s) { return s.find_first_not_of(kAlphabet) == std::string::npos; }

TEST(TextHelpersTest, RandomIdentifiers) {
  char a[17];
  char b[17];
  std::memset(a, 'x', sizeof a);
  EXPECT_EQ(GenerateRandomAlphaNumString(a, 16), 16);
  EXPECT_EQ(GenerateRandomAlphaNumString(b, 16), 16);
  EXPECT_EQ(std::strlen(a), 16u);
  EXPECT_TRUE(FromAlphabet(a)) << a;
  EXPECT_TRUE(FromAlphabet(b)) << b;
  EXPECT_STRNE(a, b);

  QString q = QStringLiteral("left over");
  GenerateRandomAlphaNumString(q, 16);
  EXPECT_EQ(q.size(), 16);
  EXPECT_TRUE(FromAlphabet(q.toStdString())) << q.toStdString();

  char empty[1] = {'x'};
  EXPECT_EQ(GenerateRandomAlphaNumString(empty, 0), 0);
  EXPECT_EQ(empty[0], '\0');
}

TEST(TextHelpersTest, EscapeUri) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"", ""},
      {"a b", "a%20b"},
      {"\t", "%09"},
      {"\xE9", "%E9"},
      {"!#&'()*+,-./09:;=?@AZ[]_az~", "!#&'()*+,-./09:;=?@AZ[]_az~"},
      {"\"$%<>\\^{|}`", "%22%24%25%3C%3E%5C%5E%7B%7C%7D%60"},
      {"\x01\x7F\x80\xFF", "%01%7F%80%FF"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.out);
    std::unique_ptr<char, decltype(&std::free)> got(EscapeUri(c.in), &std::free);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got.get(), c.out);
  }
  EXPECT_EQ(EscapeUri(nullptr), nullptr);
}

TEST(TextHelpersTest, UnescapeUri) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%41%6a%4A", "AjJ"},
      {"%GZ", std::string(1, '\0')},  // non-hex digits count as 0
      {"%2", "%2"},                   // cut short: kept as it stands
      {"%", "%"},
      {"x%", "x%"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    // Exactly sized heap copy, so ASan sees any read past the terminator.
    std::vector<char> buf(c.in.begin(), c.in.end());
    buf.push_back('\0');
    std::unique_ptr<char[]> exact(new char[buf.size()]);
    std::memcpy(exact.get(), buf.data(), buf.size());
    char *got = UnescapeUri(exact.get());
    EXPECT_EQ(got, exact.get());
    EXPECT_EQ(std::string(got, c.out.size()), c.out);
    EXPECT_EQ(got[c.out.size()], '\0');
  }
  EXPECT_EQ(UnescapeUri(nullptr), nullptr);
}

TEST(TextHelpersTest, Asciitoh) {
  struct Case {
    const char *in;
    unsigned length;
    unsigned value;
  } cases[] = {
      {"1A", 2, 26},
      {"1G", 2, 16},
      {"ff", 2, 255},
      {"1A", 1, 1},
      {"1A", 0, 0},
      {"DEADBEEF", 8, 0xDEADBEEF},
      {"123456789", 9, 0x23456789},  // 32 bits: the last 8 digits
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(asciitoh(c.in, c.length), c.value);
  }
}

}  // namespace
