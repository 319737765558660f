/*
 * Feeds text with tabs through the writer into an in-memory output and compares the exact bytes.
 * The table covers how column widths are worked out; the other tests cover buffering across Write
 * calls and passing on the output's error.
 */
#include "pkg/platform/tabwriter/tabwriter.h"

#include <gtest/gtest.h>

namespace diskmon::tabwriter {
namespace {

TEST(TabwriterTest, Aligns) {
  struct TestCase {
    std::string name;
    int minWidth;
    int padding;
    char padChar;
    std::string input;
    std::string want;
  };
  // In "widest plus padding" the first column is 3 + 1 = 4 wide, so "a" gets three spaces. In
  // "minimum width" 1 + 1 is below 5, so each cell is filled to 5.
  const TestCase cases[] = {
      {"empty", 0, 1, ' ', "", ""},
      {"no cells", 0, 1, ' ', "abc\ndef\n", "abc\ndef\n"},
      {"one column", 0, 1, ' ', "a\t\nbbb\t\n", "a   \nbbb \n"},
      {"widest plus padding", 0, 1, ' ', "a\tbb\tc\t\naaa\tb\tcc\t\n", "a   bb c  \naaa b  cc \n"},
      {"padding two, dots", 0, 2, '.', "a\tb\n", "a..b\n"},
      {"minimum width", 5, 1, ' ', "a\tb\t\n", "a    b    \n"},
      {"empty cells", 0, 1, ' ', "\t\tx\n\t\ty\n", "  x\n  y\n"},
      {"text after the last tab is not a column", 0, 1, ' ', "a\tlong text\nbb\tc\n",
       "a  long text\nbb c\n"},
      {"a shorter line ends the later columns", 0, 1, ' ', "a\tbbbb\tc\t\nx\t\nd\te\tf\t\n",
       "a bbbb c \nx \nd e f \n"},
      {"a line without cells ends every column", 0, 1, ' ', "aaaa\tb\t\n--\nc\td\t\n",
       "aaaa b \n--\nc d \n"},
      {"width in characters", 0, 1, ' ', "\xc3\xa9t\xc3\xa9\tx\t\nabcd\ty\t\n",
       "\xc3\xa9t\xc3\xa9  x \nabcd y \n"},
      {"unfinished last line", 0, 1, ' ', "a\tb\nccc\td", "a   b\nccc d"},
  };
  for (const TestCase& tc : cases) {
    io::StringWriter out;
    Writer w(out, tc.minWidth, tc.padding, tc.padChar);
    w.Write(tc.input);
    EXPECT_FALSE(w.Flush()) << tc.name;
    EXPECT_EQ(out.Contents(), tc.want) << tc.name;
  }
}

TEST(TabwriterTest, HoldsEverythingUntilFlush) {
  io::StringWriter out;
  Writer w(out, 0, 1, ' ');
  w.Write("a\tb");
  // Continues the cell begun by the previous call: the pieces join to "bb", since only a tab or a
  // line feed ends a cell.
  w.Write("b\t\nccc\t");
  EXPECT_EQ(out.Contents(), "");
  w.Write("d\t\n");
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(out.Contents(), "a   bb \nccc d  \n");
  // The first flush emptied the buffer, so a second one adds nothing to the output.
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(out.Contents(), "a   bb \nccc d  \n");
}

class FailingWriter : public io::Writer {
 public:
  Error Write(std::string_view) override { return err; }
  Error err = Error::New("broken pipe");
};

TEST(TabwriterTest, FlushGivesTheOutputError) {
  FailingWriter out;
  Writer w(out, 0, 1, ' ');
  // Some text is needed: with an empty buffer Flush returns success without calling the output.
  w.Write("a\t\n");
  EXPECT_EQ(w.Flush(), out.err);
}

}  // namespace
}  // namespace diskmon::tabwriter
