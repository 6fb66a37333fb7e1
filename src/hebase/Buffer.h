#ifndef KESTROVA_HEBASE_BUFFER_H_
#define KESTROVA_HEBASE_BUFFER_H_

#include <iosfwd>
#include <memory>
#include <string>

namespace kestrova {

class Storage;

/// The open stream of one named buffer of a Storage. Closing it tells its
/// storage (Storage::onBufferClose), which then finishes the buffer (closes
/// the file, or passes the bytes on). The storage must outlive its buffers.
///
/// Close a buffer explicitly with close(): a failure of the storage while
/// finishing the buffer then reaches the caller. A buffer released without an
/// explicit close is closed by its destructor, which cannot propagate such a
/// failure; it reports it on the standard error stream instead.
///
/// A buffer can be moved but not copied; a moved-from buffer is closed.
class Buffer
{
public:
  enum Mode
  {
    CLOSED = 0,
    OPEN_IN = 1,
    OPEN_OUT = 2
  };

  /// A buffer open for writing into out.
  Buffer(Storage& storage,
         const std::string& name,
         const std::shared_ptr<std::ostream>& out);

  /// A buffer open for reading from in.
  Buffer(Storage& storage,
         const std::string& name,
         const std::shared_ptr<std::istream>& in);

  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&&) = delete;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  /// Closes the buffer (see the class comment) and releases both streams.
  ~Buffer();

  /// The input stream; asserts "mode == OPEN_IN".
  std::istream& in();

  /// The output stream; asserts "mode == OPEN_OUT".
  std::ostream& out();

  /// When open, calls the storage's onBufferClose exactly once and marks the
  /// buffer closed (also when onBufferClose fails; its failure propagates).
  /// A second close does nothing.
  void close();

  /// Closes the buffer without finishing it, for a reader or writer that
  /// failed: the storage is not told (no onBufferClose) and both streams are
  /// released at once, so what was written is dropped (a FileStorage removes
  /// its temporary file; a PythonBackedStorage's handler never sees the
  /// bytes). Does nothing on a closed buffer. Never throws.
  void abandon() noexcept;

  const std::string& getName() const { return name; }
  Mode getMode() const { return mode; }

  /// The underlying streams, for the storage that opened the buffer.
  const std::shared_ptr<std::ostream>& getOutputStream() const
  {
    return outStream;
  }
  const std::shared_ptr<std::istream>& getInputStream() const
  {
    return inStream;
  }

private:
  Storage* storage;
  std::string name;
  std::shared_ptr<std::ostream> outStream;
  std::shared_ptr<std::istream> inStream;
  Mode mode;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_BUFFER_H_
