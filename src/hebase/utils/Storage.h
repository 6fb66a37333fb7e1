#ifndef KESTROVA_HEBASE_UTILS_STORAGE_H_
#define KESTROVA_HEBASE_UTILS_STORAGE_H_

#include <ios>
#include <memory>
#include <string>

#include "hebase/Buffer.h"

namespace kestrova {

class HeContext;
class Saveable;

/// A store of named byte buffers. It lets a large saveable object be split
/// into parts that are written and read separately and on demand. A storage
/// keeps no record of the buffers it opened; it must outlive them.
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

  /// Saves obj (header and body, Saveable::save) into the buffer name and
  /// closes the buffer; a failure while finishing the buffer reaches the
  /// caller. Returns the number of bytes written.
  std::streamoff save(const Saveable& obj, const std::string& name);

  /// Loads the object saved in the buffer name (Saveable::load with the
  /// context) and closes the buffer.
  std::shared_ptr<Saveable> load(const HeContext& he, const std::string& name);
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_UTILS_STORAGE_H_
