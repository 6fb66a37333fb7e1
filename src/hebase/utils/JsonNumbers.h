#ifndef KESTROVA_HEBASE_UTILS_JSONNUMBERS_H_
#define KESTROVA_HEBASE_UTILS_JSONNUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrova {

/// How the elements of numeric arrays are read from JSON documents, shared by
/// the library's two JSON readers (JsonSubtree over Boost's property tree,
/// JsonBasedParameters over nlohmann json). A document is read whole or
/// refused: an element that is not a number of the array's kind fails the
/// read with its position, and no element is ever skipped or replaced. All
/// static.
class JsonNumbers
{
public:
  JsonNumbers() = delete;

  /// The position of element index of the array at arrayPath: arrayPath
  /// followed by "[index]" ("coef_[0]", and "coef_[0][1]" for element 1 of
  /// that).
  static std::string elementPath(const std::string& arrayPath, size_t index);

  /// The number held by the element at path, given what the reader's own
  /// conversion made of it: empty when the element holds no finite number
  /// (null, a string, an array, an object, a number beyond the range of
  /// double), which fails with std::runtime_error
  /// "<path> is not a finite number".
  static double number(const std::optional<double>& value,
                       const std::string& path);

  /// The same for an element of an integer array: an empty value (no
  /// integer), or one outside the range of int, fails with std::runtime_error
  /// "<path> is not a 32-bit integer".
  static int int32(const std::optional<int64_t>& value,
                   const std::string& path);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_JSONNUMBERS_H_
