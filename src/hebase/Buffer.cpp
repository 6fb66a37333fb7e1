#include "hebase/Buffer.h"

#include <iostream>

#include "hebase/utils/Assertions.h"
#include "hebase/utils/Storage.h"

namespace kestrova {

Buffer::Buffer(Storage& storage,
               const std::string& name,
               const std::shared_ptr<std::ostream>& out)
    : storage(&storage), name(name), outStream(out), mode(OPEN_OUT)
{
}

Buffer::Buffer(Storage& storage,
               const std::string& name,
               const std::shared_ptr<std::istream>& in)
    : storage(&storage), name(name), inStream(in), mode(OPEN_IN)
{
}

Buffer::Buffer(Buffer&& other) noexcept
    : storage(other.storage),
      name(std::move(other.name)),
      outStream(std::move(other.outStream)),
      inStream(std::move(other.inStream)),
      mode(other.mode)
{
  other.mode = CLOSED;
}

Buffer::~Buffer()
{
  try {
    close();
  } catch (const std::exception& e) {
    // A destructor cannot propagate the failure; callers that need it close
    // the buffer explicitly. Do not let it pass silently either.
    std::cerr << "Buffer " << name << ": closing failed: " << e.what()
              << std::endl;
  } catch (...) {
    std::cerr << "Buffer " << name << ": closing failed" << std::endl;
  }
  outStream.reset();
  inStream.reset();
}

std::istream& Buffer::in()
{
  always_assert(mode == OPEN_IN);
  return *inStream;
}

std::ostream& Buffer::out()
{
  always_assert(mode == OPEN_OUT);
  return *outStream;
}

void Buffer::abandon() noexcept
{
  if (mode == CLOSED)
    return;
  mode = CLOSED;
  outStream.reset();
  inStream.reset();
}

void Buffer::close()
{
  if (mode == CLOSED)
    return;
  // The storage is told exactly once, even when finishing the buffer fails:
  // mark the buffer closed whatever onBufferClose does.
  struct MarkClosed
  {
    Mode& m;
    ~MarkClosed() { m = CLOSED; }
  } markClosed{mode};
  storage->onBufferClose(*this);
}

} // namespace kestrova
