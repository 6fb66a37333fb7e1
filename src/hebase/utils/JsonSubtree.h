#ifndef KESTROVA_HEBASE_UTILS_JSONSUBTREE_H_
#define KESTROVA_HEBASE_UTILS_JSONSUBTREE_H_

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// The document type of JsonWrapper, declared here so that this header does not
// pull in Boost.
namespace boost {
namespace property_tree {
template <class Key, class Data, class KeyCompare>
class basic_ptree;
} // namespace property_tree
} // namespace boost

namespace kestrova {

class JsonWrapper;

/// A read-only view of one node of a JsonWrapper's document, used to walk
/// nested documents. It does not own the node: it stays valid while the
/// wrapper keeps the same document (clear, init, load and the wrapper's
/// destruction end it).
///
/// Key arguments are dotted paths relative to this node; the empty path is the
/// node itself.
///
/// A subtree knows its position in the document: the keys from the root
/// joined by dots, with "[i]" for element i of an array
/// ("learner.trees[0].split_conditions"). The array getters name the position
/// of an element they refuse.
///
/// The tree holds every value as text. The element getters know, from the
/// parse, which elements of JSON arrays were texts ("2" rather than 2): such
/// an element is not a number, whatever it spells. Other values (the members
/// of objects, which getInt and getDouble read) convert from their text,
/// as the text-valued numbers of XGBoost's model parameters ("num_feature":
/// "2") need.
class JsonSubtree
{
public:
  using Tree = boost::property_tree::
      basic_ptree<std::string, std::string, std::less<std::string>>;
  /// The values of a parsed document that were JSON texts inside arrays, by
  /// the address of their node's data.
  using TextElements = std::unordered_set<const std::string*>;

  /// The keys of this node's children, in document order (array elements have
  /// the empty key).
  std::vector<std::string> getAllKeys() const;

  bool doesChildExist(const std::string& key) const;

  /// The node at the path; std::runtime_error "No subtree exists under the
  /// specified key: <key>" when there is none.
  JsonSubtree getChild(const std::string& key) const;

  /// One subtree per child of the node at the path, in document order,
  /// whether that node is an array or an object.
  std::vector<JsonSubtree> getArrayChild(const std::string& key) const;

  // The existence tests are true when a node exists at the path and its text
  // converts to the type; they never fail. The getters fail with
  // std::runtime_error when the matching test is false.
  bool doesStringExist(const std::string& key) const;
  std::string getString(const std::string& key) const;

  bool doesIntExist(const std::string& key) const;
  int getInt(const std::string& key) const;

  /// The values of the children of the node under the key (getArrayChild),
  /// in document order, each read by getIntElement: an element that is not a
  /// 32-bit integer fails the whole read.
  std::vector<int> getIntArray(const std::string& key) const;

  bool doesDoubleExist(const std::string& key) const;
  double getDouble(const std::string& key) const;

  /// The same, each child read by getDoubleElement: an element that is not a
  /// finite number fails the whole read.
  std::vector<double> getDoubleArray(const std::string& key) const;

  bool doesBoolExist(const std::string& key) const;
  bool getBool(const std::string& key) const;

  /// This node's own value as an element of an integer array: a 32-bit
  /// integer, otherwise std::runtime_error "<position> is not a 32-bit
  /// integer" (null, a text, an array or an object, a fraction, a number
  /// beyond 32 bits).
  int getIntElement() const;

  /// This node's own value as an element of a number array: a finite number,
  /// otherwise std::runtime_error "<position> is not a finite number" (null,
  /// a text, an array or an object, a number beyond the range of double).
  double getDoubleElement() const;

private:
  friend class JsonWrapper;

  JsonSubtree(const Tree& node, const TextElements* texts, std::string path = std::string())
      : node_(&node), texts_(texts), path_(std::move(path))
  {
  }

  // Whether this node's value was a JSON text inside an array.
  bool isTextElement() const;

  const Tree* node_;
  const TextElements* texts_;
  std::string path_;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_JSONSUBTREE_H_
