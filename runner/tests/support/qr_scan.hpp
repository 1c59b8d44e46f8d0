#pragma once

// Reads a QR code drawn as text back with zbarimg: the lines' half blocks are rasterised (a full
// or half block lights its halves of the two module rows a line holds) into a grey image.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "text/text.hpp"

namespace corvane::testing {

inline std::string scanned(const std::vector<std::string>& lines,
                           const std::filesystem::path& folder) {
  std::vector<std::vector<bool>> rows; // true: light
  for (const auto& line : lines) {
    std::vector<bool> top, bottom;
    for (std::size_t at = 0; at < line.size();) {
      auto scalar = text::decode_at(line, at);
      at += scalar.length;
      top.push_back(scalar.point == U'\u2588' || scalar.point == U'\u2580');
      bottom.push_back(scalar.point == U'\u2588' || scalar.point == U'\u2584');
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  const int scale = 4;
  std::size_t width = 0;
  for (const auto& row : rows)
    width = std::max(width, row.size());
  const auto image = folder / "drawing.pgm";
  {
    std::ofstream out(image, std::ios::binary);
    out << "P5\n" << width * scale << " " << rows.size() * scale << "\n255\n";
    for (const auto& row : rows)
      for (int sy = 0; sy < scale; ++sy)
        for (std::size_t x = 0; x < width; ++x)
          for (int sx = 0; sx < scale; ++sx)
            out.put(static_cast<char>(x < row.size() && row[x] ? 255 : 0));
  }
  const auto result = folder / "scanned";
  const std::string command =
      "zbarimg --raw -q " + image.string() + " >" + result.string() + " 2>/dev/null";
  const bool read = std::system(command.c_str()) == 0;
  std::ifstream in(result, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return read ? text : "zbarimg read no code: " + text;
}

// The same for a drawing in one text, its lines split at line feeds.
inline std::string scanned(const std::string& drawing, const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  std::stringstream in(drawing);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return scanned(lines, folder);
}

} // namespace corvane::testing
