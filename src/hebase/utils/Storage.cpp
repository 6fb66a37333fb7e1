/*
 * Runs a caller's function on the stream of a named buffer and turns stream failures into messages
 * that name the buffer. Both save and load go through writeBuffer or readBuffer, which open the
 * buffer, run the function inside a Saveable trace call and then close it. If anything throws
 * before the close, a scope guard abandons the buffer during unwinding.
 */
#include "hebase/utils/Storage.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Saveable.h"

namespace kestrova {

namespace {

// Abandons a buffer that its reader or writer left open (it failed), so
// that its destructor does not finish it.
struct AbandonUnlessClosed
{
  Buffer& buffer;
  // Runs after a successful close too, so Buffer::abandon has to leave a closed buffer as it is.
  ~AbandonUnlessClosed() { buffer.abandon(); }
};

} // namespace

Storage::~Storage() = default;

std::string Storage::describeBuffer(const std::string& name) const
{
  return "storage buffer " + name;
}

void Storage::explainStreamFailure(const Buffer&) const
{
}

void Storage::readBuffer(const std::string& name,
                         const std::string& className,
                         const std::function<void(std::istream&)>& read)
{
  // Opened outside the traced call, so an exception from openForRead passes on without the added
  // "While loading" line.
  Buffer buf = openForRead(name);
  // Declared after buf, hence destroyed before it: the abandon comes ahead of the buffer's own
  // destructor.
  AbandonUnlessClosed guard{buf};
  Saveable::traceLoad("", describeBuffer(name), [&] {
    try {
      read(buf.in());
    } catch (const std::ios_base::failure&) {
      // May throw the specific cause itself; the general message below is reached when it returns.
      explainStreamFailure(buf);
      throw std::runtime_error("Failed to load a saved object from " + describeBuffer(name) +
                               ": it ends early or cannot be read");
    }
    buf.close();
  }, className);
}

void Storage::writeBuffer(const std::string& name,
                          const std::string& className,
                          const std::function<void(std::ostream&)>& write)
{
  Buffer buf = openForWrite(name);
  AbandonUnlessClosed guard{buf};
  Saveable::traceSave(className, describeBuffer(name), [&] {
    try {
      write(buf.out());
    } catch (const std::ios_base::failure&) {
      explainStreamFailure(buf);
      throw std::runtime_error("Failed to write " + describeBuffer(name) +
                               ": the stream could not be written");
    }
    // Closed explicitly, so that a failure to finish the buffer is reported.
    buf.close();
  });
}

std::streamoff Storage::save(const Saveable& obj, const std::string& name)
{
  std::streamoff res = 0;
  writeBuffer(name, obj.getClassNameImpl(), [&](std::ostream& out) { res = obj.save(out); });
  return res;
}

std::shared_ptr<Saveable> Storage::load(const HeContext& he,
                                        const std::string& name)
{
  std::shared_ptr<Saveable> res;
  // The class name is empty because it is unknown until the object's header has been read.
  readBuffer(name, "", [&](std::istream& in) { res = Saveable::load(he, in); });
  return res;
}

} // namespace kestrova
