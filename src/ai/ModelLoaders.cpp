/*
 * Restores saved objects of four kinds, each from an open stream or from a file path, and hands
 * them back as their concrete type. The stream versions let Saveable::load build the object and
 * then narrow it with asExpected; the file versions leave both steps to
 * Saveable::loadAndVerifyClassFromFile. A stream holding another kind of object ends in an
 * exception, not in a null result.
 */
#include "ai/ModelLoaders.h"

#include <istream>
#include <stdexcept>

#include "ai/EncryptedData.h"
#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/statistic/StatisticOutput.h"
#include "hebase/utils/Saveable.h"

namespace kestrova {

namespace {

// The loaded object as a T, or the class-check error naming both types.
template <class T>
std::shared_ptr<T> asExpected(const std::shared_ptr<Saveable>& obj,
                              const std::string& typeName)
{
  // The cast shares ownership with obj and also accepts classes derived from T. typeName serves
  // only the message, and obj must not be null because the failure path asks it for its class
  // name.
  std::shared_ptr<T> res = std::dynamic_pointer_cast<T>(obj);
  if (!res)
    throw std::runtime_error("Expected input to contain an object of type " +
                             typeName + ". Instead found " +
                             obj->getClassNameImpl());
  return res;
}

} // namespace

std::shared_ptr<EncryptedData> loadEncryptedData(const HeContext& he,
                                                 std::istream& in)
{
  // The type is checked after loading, so on a mismatch the stream has already been read.
  return asExpected<EncryptedData>(Saveable::load(he, in), "EncryptedData");
}

std::shared_ptr<EncryptedData> loadEncryptedDataFromFile(const HeContext& he,
                                                         const std::string& path)
{
  return Saveable::loadAndVerifyClassFromFile<EncryptedData>(he, path, "EncryptedData");
}

std::shared_ptr<HeModel> loadHeModel(const HeContext& he, std::istream& in)
{
  // An object of a class derived from HeModel passes as well and keeps its dynamic type behind the
  // returned pointer.
  return asExpected<HeModel>(Saveable::load(he, in), "HeModel");
}

std::shared_ptr<HeModel> loadHeModelFromFile(const HeContext& he,
                                             const std::string& path)
{
  return Saveable::loadAndVerifyClassFromFile<HeModel>(he, path, "HeModel");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoder(const HeContext& he,
                                              std::istream& in)
{
  // A saved ModelIoEncoderImpl is refused here, as it does not derive from ModelIoEncoder; the
  // error then names ModelIoEncoder as expected and ModelIoEncoderImpl as found.
  return asExpected<ModelIoEncoder>(Saveable::load(he, in), "ModelIoEncoder");
}

std::shared_ptr<ModelIoEncoder> loadIoEncoderFromFile(const HeContext& he,
                                                      const std::string& path)
{
  return Saveable::loadAndVerifyClassFromFile<ModelIoEncoder>(he, path, "ModelIoEncoder");
}

std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he,
                                                     std::istream& in)
{
  return asExpected<StatisticOutput>(Saveable::load(he, in), "StatisticOutput");
}

std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(const HeContext& he,
                                                             const std::string& path)
{
  return Saveable::loadAndVerifyClassFromFile<StatisticOutput>(he, path, "StatisticOutput");
}

} // namespace kestrova
