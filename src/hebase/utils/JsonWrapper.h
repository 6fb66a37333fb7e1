#ifndef KESTROVA_HEBASE_UTILS_JSONWRAPPER_H_
#define KESTROVA_HEBASE_UTILS_JSONWRAPPER_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hebase/utils/JsonSubtree.h"

namespace kestrova {

/// An owned JSON document with typed reading and writing of values addressed
/// by dotted keys ("a.b.c" selects member c of member b of member a).
///
/// The document is a Boost property tree: every value is held as text and is
/// converted when it is set or read. A JSON array is held as a node whose
/// children all have the empty key; setIntArray writes an object whose members
/// are named 0, 1, 2, ... instead. A member name that contains a dot cannot be
/// addressed.
///
/// A load notes which elements of JSON arrays were texts: the number-array
/// getters refuse them, whatever they spell (JsonSubtree). Copies keep the
/// notes; a change through a setter drops them (the document is then read as
/// its text converts). print writes every scalar as a text, so an array
/// printed and loaded again holds texts.
///
/// A wrapper starts uninitialised; init() and load() give it a document and
/// clear() releases it. Every operation other than isInitialized, init, clear
/// and the load operations fails on an uninitialised wrapper with
/// std::runtime_error "This JsonWrapper object is not initialized".
///
/// Not thread-safe: a wrapper and its subtrees are not synchronised.
class JsonWrapper
{
public:
  JsonWrapper();
  ~JsonWrapper();
  JsonWrapper(const JsonWrapper& other);
  JsonWrapper& operator=(const JsonWrapper& other);
  JsonWrapper(JsonWrapper&& other) noexcept;
  JsonWrapper& operator=(JsonWrapper&& other) noexcept;

  bool isInitialized() const;
  void assertInitialized() const;

  /// Replaces any document with an empty one.
  void init();

  /// Releases the document; the wrapper becomes uninitialised. Ends every
  /// subtree taken from it.
  void clear();

  /// The root node as a read-only subtree (valid while this wrapper keeps its
  /// current document).
  JsonSubtree getRoot() const;

  /// The keys of the root's children, in document order.
  std::vector<std::string> getAllKeys() const;

  /// Whether a node exists at the dotted path. Never fails for a missing path.
  bool doesKeyExist(const std::string& key) const;

  // Getters: fail with Boost's ptree_bad_path when there is no node at the
  // path, and with ptree_bad_data when its text does not convert.
  std::string getString(const std::string& key) const;
  int getInt(const std::string& key) const;
  int getDimInt(const std::string& key) const;
  int64_t getInt64(const std::string& key) const;
  double getDouble(const std::string& key) const;
  bool getBool(const std::string& key) const;

  // Array getters: the root's JsonSubtree getters of the same name. Every
  // element must convert; the first one that does not fails the read, naming
  // its position ("key_owners_ids.1 is not a 32-bit integer").
  std::vector<int> getIntArray(const std::string& key) const;
  std::vector<double> getDoubleArray(const std::string& key) const;

  // Setters: replace the text of an existing node (its children are kept) or
  // create the path, appending new children at the end.
  void setString(const std::string& key, const std::string& value);
  void setInt(const std::string& key, int value);
  void setDimImt(const std::string& key, int value);
  void setInt64(const std::string& key, int64_t value);
  void setDouble(const std::string& key, double value);
  void setBool(const std::string& key, bool value);

  /// Writes value i under key + "." + i (an object with members 0, 1, ...).
  /// Members left from an earlier, longer list under the same key stay.
  void setIntArray(const std::string& key, const std::vector<int>& values);

  /// Flattens the document into dotted keys and keeps the leaves whose text is
  /// a 32-bit integer; other leaves are skipped.
  std::map<std::string, int> getAsIntMap() const;

  /// Flattens the document into dotted keys and keeps every leaf as a 64-bit
  /// integer. A leaf whose whole text is not a decimal integer that fits in
  /// 64 bits throws std::runtime_error "JSON value of key <key> is not a
  /// 64-bit integer: <text>" and nothing is returned.
  std::map<std::string, int64_t> getAsInt64Map() const;

  /// Writes the document as JSON (every scalar as a JSON string), pretty
  /// (4 spaces per level) or compact, followed by a newline and a flush.
  void print(std::ostream& out, bool pretty) const;

  /// The compact JSON text of the document, final newline included.
  std::string toString() const;

  /// Replaces the document by the JSON text read from the stream (a leading
  /// UTF-8 byte-order mark is skipped; only whitespace may follow the value).
  /// On failure the parser's error propagates and the wrapper keeps an empty
  /// document.
  void load(std::istream& in);

  /// The same, parsing the given JSON text (not a file name).
  void load(const std::string& jsonText);

  /// The same, parsing the first len bytes of buf.
  void load(const char* buf, int len);

  /// Writes toString() as one binary string (Int32 length, bytes, NUL).
  void writeToBinary(std::ostream& out) const;

  /// Reads what writeToBinary wrote (JSON text of at most 10239 characters)
  /// and makes it the document. On failure this wrapper is left unchanged.
  void loadFromBinary(std::istream& in);

  /// The largest nesting depth (objects and arrays) that load accepts; deeper
  /// documents are refused before they are parsed.
  static constexpr int MAX_NESTING_DEPTH = 512;

private:
  std::unique_ptr<JsonSubtree::Tree> tree_;
  // The values of the parsed document that were texts inside arrays; null
  // for a document not parsed or changed since. Held apart so that a move
  // keeps the subtrees taken before it valid.
  std::unique_ptr<JsonSubtree::TextElements> texts_;

  const JsonSubtree::Tree& tree() const;
  JsonSubtree::Tree& tree();
};

/// Prints the wrapper pretty and returns out.
std::ostream& operator<<(std::ostream& out, const JsonWrapper& jw);

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_JSONWRAPPER_H_
