#ifndef KESTROVA_HEBASE_MULTIPARTYUTILS_H_
#define KESTROVA_HEBASE_MULTIPARTYUTILS_H_

#include <memory>

namespace kestrova {

class AbstractDecryptProtocol;
class AbstractInitProtocol;
class AbstractProtocolMessage;
class HeContext;

/// A backend's factory of multi-party protocols and protocol messages,
/// obtained from a context with HeContext::getMultiPartyUtils. A factory
/// from the changeable-context overload holds only the changeable context
/// and makes init protocols (which change the context); one from the const
/// overload holds only the const context and makes decrypt protocols and
/// messages. Asking a factory for what its kind of context cannot serve
/// throws std::runtime_error "MultiPartyUtils - this factory holds no
/// modifiable context" or "MultiPartyUtils - this factory holds no const
/// context". A factory must not outlive its context.
class MultiPartyUtils
{
public:
  /// A factory over a changeable context.
  explicit MultiPartyUtils(HeContext& he);
  /// A factory over a const context.
  explicit MultiPartyUtils(const HeContext& he);
  MultiPartyUtils(const MultiPartyUtils&) = delete;
  MultiPartyUtils& operator=(const MultiPartyUtils&) = delete;
  virtual ~MultiPartyUtils();

  /// A new backend init protocol over the changeable context.
  virtual std::shared_ptr<AbstractInitProtocol> createAbstractInitProtocol() = 0;

  /// A new backend decrypt protocol over the const context.
  virtual std::shared_ptr<AbstractDecryptProtocol>
  createAbstractDecryptProtocol() const = 0;

  /// A new, empty backend message of the const context.
  virtual std::shared_ptr<AbstractProtocolMessage>
  createAbstractProtocolMessage() const = 0;

protected:
  /// The changeable context; throws when this factory holds none.
  HeContext& getModifiableContext();
  /// The const context; throws when this factory holds none.
  const HeContext& getConstContext() const;

private:
  const HeContext* constHe = nullptr;
  HeContext* modifiableHe = nullptr;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MULTIPARTYUTILS_H_
