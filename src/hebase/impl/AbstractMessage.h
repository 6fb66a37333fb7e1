#ifndef KESTROVA_HEBASE_IMPL_ABSTRACTMESSAGE_H_
#define KESTROVA_HEBASE_IMPL_ABSTRACTMESSAGE_H_

#include <complex>
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

#include "hebase/Device.h"
#include "hebase/utils/Printable.h"

namespace kestrova {

class HeContext;

/// Interface of a message: the unencoded slot values of a tile (complex
/// numbers) and the device they belong to, not yet encoded for any backend.
/// A context creates messages with HeContext::createAbstractMessage; the
/// message must not outlive its context.
class AbstractMessage : public Printable
{
protected:
  const HeContext& he;

public:
  explicit AbstractMessage(const HeContext& he);

  ~AbstractMessage() override;

  /// Prints a summary line (title, device and bit usage where the backend
  /// traits ask for them, the largest magnitude) and, above VERBOSITY_LOW,
  /// the values.
  void debugPrint(const std::string& title = "",
                  Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

  /// Replaces the values; vals must not hold more values than the context has
  /// slots.
  virtual void set(const std::vector<std::complex<double>>& vals) = 0;

  /// Stores one value; index must be below the number of values held.
  virtual void set(size_t index, std::complex<double> value) = 0;

  /// A copy of the values held.
  virtual std::vector<std::complex<double>> getValues() const = 0;

  /// The number of values held.
  virtual int slotCount() const = 0;

  virtual void toDevice(DeviceType type, int id) = 0;

  virtual Device getCurrentDevice() const = 0;

  const HeContext& getHeContext() const { return he; }
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_IMPL_ABSTRACTMESSAGE_H_
