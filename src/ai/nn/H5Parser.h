#ifndef KESTROVA_AI_NN_H5PARSER_H_
#define KESTROVA_AI_NN_H5PARSER_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace kestrova {

class DoubleTensor;

/// Reads datasets of an HDF5 weights file (the layout Keras-style trainers
/// write: a group per layer holding "kernel:0" and "bias:0") into
/// DoubleTensor objects. Paths are relative to the file's root group, "/"
/// separating groups. The file is opened read only by the constructor and
/// stays open until the reader is destroyed. The reader knows nothing of
/// networks; its callers choose the paths.
///
/// The file is parsed by the system's HDF5 library, which the header does
/// not expose. That library (the serial build) keeps process-wide state and
/// is not thread-safe, so every call into it, from any reader, holds one
/// process-wide lock: readers on different threads are safe, and a reader
/// may be used from several threads (reads do not change it).
///
/// Files are untrusted: a dataset is read only when its values fit the
/// bounds below, and a failed read leaves the output tensor unchanged.
class H5Parser
{
public:
  /// The largest number of values a dataset may hold (2^28, 2 GiB as doubles).
  static constexpr std::int64_t MAX_DATASET_VALUES = std::int64_t(1) << 28;
  /// The largest element of a dataset, in bytes (a long double).
  static constexpr std::int64_t MAX_ELEMENT_BYTES = 16;
  /// The largest chunk of a chunked dataset, in bytes, as the file declares
  /// it (HDF5 reads a chunk whole): the size of the largest dataset as doubles.
  static constexpr std::int64_t MAX_CHUNK_BYTES = MAX_DATASET_VALUES * 8;
  /// The largest number of chunks of a chunked dataset (each is looked up
  /// in the file's chunk index before the read, and the read's work grows
  /// with their number whatever the file holds): 65536, far above the
  /// chunks a writer picks for the largest dataset.
  static constexpr std::int64_t MAX_CHUNKS = std::int64_t(1) << 16;

  /// Opens the file at path. Throws std::runtime_error "Failed to open file "
  /// + path when it cannot be read (before HDF5 is touched), and "Reading
  /// HDF5 from input file failed: unknown exception" when HDF5 refuses it.
  explicit H5Parser(const std::string& path);

  /// Copies the stream, from its position to its end, into a file of a fresh
  /// temporary directory and opens that; the directory is removed before the
  /// constructor returns, whether it succeeds or fails. Refused data throws
  /// std::runtime_error "Reading HDF5 from input stream failed ... (loaded
  /// from temporary file <path>)".
  explicit H5Parser(std::istream& in);

  /// Closes the file.
  virtual ~H5Parser();

  H5Parser(const H5Parser&) = delete;
  H5Parser& operator=(const H5Parser&) = delete;

  /// True when the file has an object (group or dataset) under path.
  bool objectExists(const std::string& path) const;

  /// Replaces out with the dataset under path, read as doubles: the
  /// dataset's dimensions (slowest-varying first) form the shape, except
  /// that a one-dimensional dataset of n values gives [n, 1] and a scalar
  /// dataset an order-0 tensor; the values are taken in row-major order.
  /// Throws std::invalid_argument "Reading HDF5 data failed, missing object
  /// under path: " + path (also for a link to another file, which is not
  /// followed), and std::runtime_error "Reading HDF5 data failed, dataset "
  /// + path + what is wrong, each checked before HDF5 reads any value: a type
  /// that is neither integer nor floating point ("... unsupported data
  /// type: "), elements of more than MAX_ELEMENT_BYTES or whose bit fields
  /// do not fit them, more than MAX_DATASET_VALUES values, a dimension
  /// beyond the int32 range, no value; storage that does not hold what the
  /// read needs: a compact or contiguous dataset whose stored size is not
  /// its values times their size, contiguous values or a chunk beyond the
  /// end of the file, values in external files or in a layout other than
  /// compact, contiguous and chunked, chunks of another rank than the
  /// values, of more than MAX_CHUNK_BYTES bytes or more than MAX_CHUNKS of
  /// them, filters other than shuffle, deflate and fletcher32 (in this
  /// order), and a stored chunk of a filtered dataset that its filters would
  /// not decode to exactly one chunk; and for an object HDF5 cannot read as a
  /// dataset. On failure out is unchanged.
  void readData(const std::string& path, DoubleTensor& out) const;

  /// readData of layerPath + "/kernel:0".
  void parseFC(const std::string& layerPath, DoubleTensor& out) const;
  /// readData of layerPath + "/kernel:0".
  void parseFilters(const std::string& layerPath, DoubleTensor& out) const;
  /// readData of layerPath + "/bias:0".
  void parseBias(const std::string& layerPath, DoubleTensor& out) const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

} // namespace kestrova

#endif // KESTROVA_AI_NN_H5PARSER_H_
