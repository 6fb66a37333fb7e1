#ifndef KESTROVA_HEBASE_UTILS_TEXTBOX_H_
#define KESTROVA_HEBASE_UTILS_TEXTBOX_H_

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "hebase/utils/Printable.h"

namespace kestrova {

/// A rectangular block of text rows of equal width, which can be framed with
/// a border and printed side by side with other boxes under a row of titles.
class TextBox : public Printable
{
public:
  /// A box of the given rows, padded on the right to the longest one.
  explicit TextBox(const std::vector<std::string>& lines);

  /// A box of the rows of text, split at newlines (a final newline adds no
  /// empty row; an empty text gives no rows).
  explicit TextBox(const std::string& text);

  ~TextBox() override;

  TextBox(const TextBox&) = default;
  TextBox& operator=(const TextBox&) = default;

  /// Replaces the content with lines, padded to the longest one.
  void init(const std::vector<std::string>& lines);

  /// Frames the box with "|" on both sides and "+---+" edges above and below;
  /// width and height grow by 2.
  void addBorder();

  /// Prints one line of titles, each in a field of its box's width, then the
  /// boxes' rows side by side, separated by spacing blanks (none when
  /// spacing <= 0). titles and boxes must have the same number of elements.
  static void printRow(std::ostream& out,
                       const std::vector<std::string>& titles,
                       const std::vector<TextBox>& boxes,
                       int spacing);

  /// The title (when not empty) on its own line, then every row and a newline.
  /// Nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  const std::vector<std::string>& getLines() const { return lines; }
  int getWidth() const { return width; }
  int getHeight() const { return height; }

private:
  std::vector<std::string> lines;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_TEXTBOX_H_
