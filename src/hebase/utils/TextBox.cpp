#include "hebase/utils/TextBox.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

#include "hebase/utils/Assertions.h"

namespace kestrova {

TextBox::TextBox(const std::vector<std::string>& lines)
{
  init(lines);
}

TextBox::TextBox(const std::string& text)
{
  std::vector<std::string> rows;
  std::istringstream in(text);
  std::string row;
  while (std::getline(in, row))
    rows.push_back(row);
  init(rows);
}

TextBox::~TextBox() = default;

void TextBox::init(const std::vector<std::string>& newLines)
{
  lines = newLines;
  height = static_cast<std::int32_t>(lines.size());
  std::size_t w = 0;
  for (const auto& l : lines)
    w = std::max(w, l.size());
  width = static_cast<std::int32_t>(w);
  for (auto& l : lines)
    l.resize(w, ' ');
}

void TextBox::addBorder()
{
  for (auto& l : lines)
    l = "|" + l + "|";
  const std::string edge = "+" + std::string(static_cast<std::size_t>(width), '-') + "+";
  lines.insert(lines.begin(), edge);
  lines.push_back(edge);
  width += 2;
  height += 2;
}

void TextBox::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << "\n";
  for (const auto& l : lines)
    out << l << "\n";
}

namespace {

void writeSpacing(std::ostream& out, int spacing)
{
  if (spacing > 0)
    out << std::string(static_cast<std::size_t>(spacing), ' ');
}

} // namespace

// Layout of a row of boxes: one line of titles, each left-aligned in a field
// as wide as its box (a longer title is written whole), then, for every row
// index up to the tallest box, the boxes' rows side by side. A box lower than
// the others contributes nothing to the rows beyond its height, so the boxes
// to its right move left there. Separators are spacing blanks, none for
// spacing <= 0. The left alignment set on out stays set afterwards.
//

void TextBox::printRow(std::ostream& out,
                       const std::vector<std::string>& titles,
                       const std::vector<TextBox>& boxes,
                       int spacing)
{
  always_assert_msg(titles.size() == boxes.size(), "boxes and titles do not match");

  for (std::size_t j = 0; j < titles.size(); ++j) {
    if (j > 0)
      writeSpacing(out, spacing);
    out << std::left << std::setw(boxes[j].width) << titles[j];
  }
  out << "\n";

  int maxHeight = 0;
  for (const auto& b : boxes)
    maxHeight = std::max(maxHeight, b.height);
  if (boxes.empty() || maxHeight == 0)
    return;

  for (int r = 0; r < maxHeight; ++r) {
    for (std::size_t j = 0; j < boxes.size(); ++j) {
      if (j > 0)
        writeSpacing(out, spacing);
      if (r < boxes[j].height)
        out << boxes[j].lines[static_cast<std::size_t>(r)];
    }
    out << "\n";
  }
}

} // namespace kestrova
