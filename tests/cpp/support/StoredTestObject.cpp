/*
 * A minimal saveable for exercising storage code. Metadata and body pass through separate save and
 * load pairs, so a test can give them different values and see which part was restored.
 */
#include "support/StoredTestObject.h"

#include <utility>

#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

StoredTestObject::StoredTestObject(std::string className, int contextId)
    : className(std::move(className)), contextId(contextId)
{
}

int StoredTestObject::getContextId() const
{
  return contextId;
}

std::string StoredTestObject::getClassNameImpl() const
{
  return className;
}

bool StoredTestObject::allowsStorage() const
{
  return true;
}

void StoredTestObject::saveMetadata(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, metadata);
}

void StoredTestObject::loadMetadata(std::istream& in)
{
  metadata = BinIoUtils::readInt32(in);
}

void StoredTestObject::saveImpl(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, body);
}

// Replaces body alone; metadata keeps its value until loadMetadata runs.
void StoredTestObject::loadImpl(std::istream& in)
{
  body = BinIoUtils::readInt32(in);
}

} // namespace kestrova
