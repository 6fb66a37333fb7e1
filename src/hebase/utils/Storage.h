#ifndef KESTROVA_HEBASE_UTILS_STORAGE_H_
#define KESTROVA_HEBASE_UTILS_STORAGE_H_

#include <functional>
#include <ios>
#include <iosfwd>
#include <memory>
#include <string>

#include "hebase/Buffer.h"

namespace kestrova {

class HeContext;
class Saveable;

/// A store of named byte buffers. It lets a large saveable object be split
/// into parts that are written and read separately and on demand. A storage
/// keeps no record of the buffers it opened; it must outlive them.
///
/// The library reads and writes whole buffers through readBuffer and
/// writeBuffer only, so that a refusal names the object, the buffer and the
/// cause, whichever call reached the buffer (save, load, binding an object,
/// the parts a bound object reads and writes).
class Storage
{
public:
  virtual ~Storage();

  /// Opens the buffer name for reading.
  virtual Buffer openForRead(const std::string& name) = 0;

  /// Opens the buffer name for writing.
  virtual Buffer openForWrite(const std::string& name) = 0;

  /// Finishes a buffer; called exactly once per buffer, by its first close.
  virtual void onBufferClose(Buffer& buffer) = 0;

  /// How messages name the buffer name: "storage buffer <name>" here; a
  /// storage that keeps its buffers as files names the file.
  virtual std::string describeBuffer(const std::string& name) const;

  /// Opens the buffer name for reading, runs read on its stream and closes
  /// the buffer. A refusal of read keeps its type and text and gets the line
  /// "\nWhile loading an object of class <class> from <describeBuffer(name)>."
  /// (Saveable::traceLoad, className naming the object until its header
  /// does); a failure of the stream itself (the buffer ends early or cannot
  /// be read) is reported by explainStreamFailure, else as std::runtime_error
  /// "Failed to load a saved object from <describeBuffer(name)>: it ends early
  /// or cannot be read", never with the stream's own text. A buffer whose
  /// read failed is abandoned.
  void readBuffer(const std::string& name,
                  const std::string& className,
                  const std::function<void(std::istream&)>& read);

  /// Opens the buffer name for writing, runs write on its stream and closes
  /// the buffer, which finishes it. A refusal of write or of the close keeps
  /// its type and text and gets the line "\nWhile saving an object of class
  /// <className> to <describeBuffer(name)>." (Saveable::traceSave); a failure
  /// of the stream is reported with its cause by explainStreamFailure, else
  /// as std::runtime_error "Failed to write <describeBuffer(name)>: the stream
  /// could not be written". When write fails, the buffer is abandoned
  /// (Buffer::abandon), never finished: nothing of it is put in place.
  void writeBuffer(const std::string& name,
                   const std::string& className,
                   const std::function<void(std::ostream&)>& write);

  /// Saves obj (header and body, Saveable::save) into the buffer name
  /// (writeBuffer). Returns the number of bytes written.
  std::streamoff save(const Saveable& obj, const std::string& name);

  /// Loads the object saved in the buffer name (Saveable::load with the
  /// context, through readBuffer).
  std::shared_ptr<Saveable> load(const HeContext& he, const std::string& name);

protected:
  /// Called while a std::ios_base::failure of the stream of buffer is being
  /// handled: throws the failure's cause as std::runtime_error when the
  /// storage knows it; otherwise returns. Here: returns.
  virtual void explainStreamFailure(const Buffer& buffer) const;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_STORAGE_H_
