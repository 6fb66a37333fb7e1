#include "hebase/utils/Storage.h"

#include "hebase/utils/Saveable.h"

namespace kestrova {

Storage::~Storage() = default;

std::streamoff Storage::save(const Saveable& obj, const std::string& name)
{
  Buffer buf = openForWrite(name);
  const std::streamoff res = obj.save(buf.out());
  // Close explicitly so that a failure to finish the buffer is reported.
  buf.close();
  return res;
}

std::shared_ptr<Saveable> Storage::load(const HeContext& he,
                                        const std::string& name)
{
  Buffer buf = openForRead(name);
  std::shared_ptr<Saveable> res = Saveable::load(he, buf.in());
  buf.close();
  return res;
}

} // namespace kestrova
