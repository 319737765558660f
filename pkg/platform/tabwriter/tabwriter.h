// An aligned-column text writer.
//
// Text is made of cells: a cell is text ended by a tab. Cells at the same
// position in consecutive lines form a column, as wide as its widest cell
// plus the padding (and at least minWidth); cells are left-aligned and
// padded with the pad character. The tab ending a cell is not written. Text
// after the last tab of a line is written as it is.
//
//   tabwriter::Writer tw(out, 0, 1, ' ');
//   tw.Write("a\tbbb\tc\n");
//   tw.Write("aaaa\tb\n");
//   tw.Flush();
//   // "a    bbb c\n"
//   // "aaaa b\n"
//
// A column is a run of consecutive lines that all have a cell at that
// position: a line with fewer cells ends the runs of the later positions, so
// the two lines above share only their first column. Widths count UTF-8
// characters, not bytes.
//
// Everything is held until Flush. Not safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/error/error.h"
#include "pkg/platform/io/writer.h"

namespace diskmon::tabwriter {

class Writer {
 public:
  // out must outlive the writer.
  Writer(io::Writer& out, int minWidth, int padding, char padChar)
      : out_(out), minWidth_(minWidth), padding_(padding), padChar_(padChar) {}

  // Adds text; nothing reaches the output before Flush.
  void Write(std::string_view text) { buf_.append(text); }

  // Aligns the text written so far and writes it to the output in one
  // call; an unfinished last line is written as well. Gives the output's
  // error. The writer is empty afterwards.
  Error Flush();

 private:
  io::Writer& out_;
  const int minWidth_;
  const int padding_;
  const char padChar_;
  std::string buf_;
};

}  // namespace diskmon::tabwriter
