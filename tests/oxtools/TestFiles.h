// Whole-file text helpers shared by the updater tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A file that can't be opened gives an empty string, the same as an empty file.
inline std::string ReadText(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Missing parent folders are created first, because ofstream makes none.
inline void WriteText(const std::filesystem::path &p, const std::string &text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
