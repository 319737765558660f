#include "pkg/platform/tabwriter/tabwriter.h"

#include <algorithm>
#include <vector>

namespace diskmon::tabwriter {
namespace {

// Number of UTF-8 characters in s (bytes that do not continue a sequence).
size_t width(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct Line {
  std::vector<std::string_view> cells;  // tab-ended cells, without the tab
  std::string_view rest;                // text after the last tab
  bool newline = false;                 // ended by a line feed
};

std::vector<Line> splitLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    Line line;
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    line.newline = nl != std::string_view::npos;
    text.remove_prefix(line.newline ? nl + 1 : text.size());
    for (size_t tab; (tab = l.find('\t')) != std::string_view::npos;) {
      line.cells.push_back(l.substr(0, tab));
      l.remove_prefix(tab + 1);
    }
    line.rest = l;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

Error Writer::Flush() {
  std::vector<Line> lines = splitLines(buf_);

  // widths[i][c]: the width of column c for line i.
  std::vector<std::vector<size_t>> widths(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) widths[i].resize(lines[i].cells.size());
  size_t maxCells = 0;
  for (const Line& l : lines) maxCells = std::max(maxCells, l.cells.size());
  for (size_t c = 0; c < maxCells; ++c) {
    size_t i = 0;
    while (i < lines.size()) {
      if (lines[i].cells.size() <= c) {
        ++i;
        continue;
      }
      // A run of lines that all have cell c.
      size_t j = i;
      size_t w = 0;
      for (; j < lines.size() && lines[j].cells.size() > c; ++j) {
        w = std::max(w, width(lines[j].cells[c]));
      }
      w = std::max(w + static_cast<size_t>(padding_), static_cast<size_t>(minWidth_));
      for (size_t k = i; k < j; ++k) widths[k][c] = w;
      i = j;
    }
  }

  std::string out;
  out.reserve(buf_.size() + buf_.size() / 2);
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    for (size_t c = 0; c < l.cells.size(); ++c) {
      out.append(l.cells[c]);
      out.append(widths[i][c] - width(l.cells[c]), padChar_);
    }
    out.append(l.rest);
    if (l.newline) out.push_back('\n');
  }
  buf_.clear();
  if (out.empty()) return {};
  return out_.Write(out);
}

}  // namespace diskmon::tabwriter
