/*
 * Records homomorphic operations as nodes of the context's circuit instead of computing them. A
 * ciphertext carries the id of the node that produced it; an operation uses that id as operand,
 * takes a new id and logs a node with the resulting chain index and device. The three record
 * templates do this for ciphertext, plaintext and single operands, and the public operations
 * choose the node type and then update the polynomial count. The stored values are those of the
 * input the ciphertext descends from, and operations leave them alone.
 */
#include "hebase/mockup/CircuitCiphertext.h"

#include <iostream>
#include <typeinfo>

#include "circuit/NodeTypes.h"
#include "hebase/impl/BackendCast.h"
#include "hebase/KestrovaTimer.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/BinIoUtils.h"

namespace kestrova {

using namespace circuit;

CircuitCiphertext::CircuitCiphertext(const CircuitContext& context)
    : TrackingCiphertext(context), circuitContext(context)
{
}

// The copy keeps the id, so both objects stand for the same node until one of them records an
// operation.
CircuitCiphertext::CircuitCiphertext(const CircuitCiphertext& src)
    : TrackingCiphertext(src),
      rawVals(src.rawVals),
      id(src.id),
      circuitContext(src.circuitContext)
{
}

CircuitCiphertext::~CircuitCiphertext() = default;

// Cloning adds nothing to the circuit; later operations on the original and the clone branch from
// one node.
std::shared_ptr<AbstractCiphertext> CircuitCiphertext::doClone() const
{
  KestrovaTimer timer("CircuitCiphertext::doClone");
  return std::make_shared<CircuitCiphertext>(*this);
}

// Ids come from the context's circuit, so the ciphertexts of one context share a numbering.
void CircuitCiphertext::setNewId()
{
  id = circuitContext.circuit.getNewNodeId();
}

// ----- Persistence -----

std::streamoff CircuitCiphertext::save(std::ostream& out) const
{
  KestrovaTimer timer("CircuitCiphertext::save");
  std::streamoff start = out.tellp();
  // The values are the input's this ciphertext descends from, not the
  // node's: loaded, it is a new input of the circuit (see load), and the
  // record carries no polynomial count.
  saveChainIndex(out);
  BinIoUtils::writeComplexVector(out, rawVals);
  return out.tellp() - start;
}

std::streamoff CircuitCiphertext::load(std::istream& in)
{
  KestrovaTimer timer("CircuitCiphertext::load");
  std::streamoff start = in.tellg();
  // The chain index and the values are read into locals first, so a record that breaks off leaves
  // this ciphertext unchanged.
  int ci = readSavedChainIndex(in);
  std::vector<std::complex<double>> vals = BinIoUtils::readComplexVector(
      in, BinIoUtils::DEFAULT_MAX_VECTOR_SIZE);
  // A new input, which a run of the circuit encrypts from its values: 2
  // polynomials.
  completeLoad(SavedHeader{ci, FRESH_POLYNOMIALS});
  rawVals.swap(vals);
  // The id is replaced before logging because the input node is logged from this object.
  // Operations recorded earlier keep referring to the old id.
  setNewId();
  circuitContext.logInputNode(*this);
  return in.tellg() - start;
}

// ----- Recording -----

template <class N>
void CircuitCiphertext::recordBinary(const char* section,
                                     const AbstractCiphertext& other,
                                     bool lowers)
{
  KestrovaTimer timer(section);
  // Refuses a ciphertext of another backend before validation can change anything.
  const CircuitCiphertext& o = backendCast<CircuitCiphertext>(other, he, "a ciphertext");
  validateAndMakeCompatible(other);
  // Both ids are read before setNewId. In x.add(x) the operand is this very object, and reading b
  // later would make the node its own operand.
  uint64_t a = id;
  uint64_t b = o.id;
  setNewId();
  std::shared_ptr<N> node = std::make_shared<N>(id, a, b);
  // Lowered before the node is stamped, so the node carries the chain index of its result: a
  // multiply at index 5 records 4.
  if (lowers)
    --chainIndex;
  node->setChainIndex(chainIndex);
  node->setDevice(device);
  circuitContext.logOperator(node);
}

// Like recordBinary, except that the second operand is a plaintext, which is handed to the circuit
// together with the node.
template <class N>
void CircuitCiphertext::recordPlain(const char* section,
                                    const AbstractPlaintext& plain,
                                    bool lowers)
{
  KestrovaTimer timer(section);
  // Another backend's plaintext is refused before anything changes.
  (void)backendCast<CircuitPlaintext>(plain, he, "a plaintext");
  // The operand may come back re-encoded at this ciphertext's chain index.
  std::shared_ptr<AbstractPlaintext> replacement =
      validateAndMakeCompatible(plain);
  // The operand used is the re-encoded one if there is one. The replacement pointer keeps it alive
  // until the node is logged, so p must not outlive this call.
  const CircuitPlaintext& p = backendCast<CircuitPlaintext>(
      replacement ? *replacement : plain, he, "a plaintext");
  uint64_t a = id;
  uint64_t b = p.getId();
  setNewId();
  std::shared_ptr<N> node = std::make_shared<N>(id, a, b);
  if (lowers)
    --chainIndex;
  node->setChainIndex(chainIndex);
  node->setDevice(device);
  circuitContext.logPlaintextOperator(node, p);
}

// Extra arguments go to the node's constructor after the operand id: rotate passes its step, while
// negate passes nothing.
template <class N, class... P>
void CircuitCiphertext::recordUnary(const char* section,
                                    bool lowers,
                                    const P&... parameter)
{
  KestrovaTimer timer(section);
  uint64_t a = id;
  setNewId();
  std::shared_ptr<N> node = std::make_shared<N>(id, a, parameter...);
  if (lowers)
    --chainIndex;
  node->setChainIndex(chainIndex);
  node->setDevice(device);
  circuitContext.logOperator(node);
}

// The polynomial count is updated after recording, so an operand refused by validation leaves it
// as it was. The other operations on two ciphertexts follow the same order.
void CircuitCiphertext::add(const AbstractCiphertext& other)
{
  recordBinary<AddNode>("CircuitCiphertext::add", other, false);
  countSumPolynomials(other);
}

void CircuitCiphertext::addRaw(const AbstractCiphertext& other)
{
  recordBinary<AddRawNode>("CircuitCiphertext::addRaw", other, false);
  countSumPolynomials(other);
}

void CircuitCiphertext::sub(const AbstractCiphertext& other)
{
  recordBinary<SubNode>("CircuitCiphertext::sub", other, false);
  countSumPolynomials(other);
}

void CircuitCiphertext::subRaw(const AbstractCiphertext& other)
{
  recordBinary<SubRawNode>("CircuitCiphertext::subRaw", other, false);
  countSumPolynomials(other);
}

void CircuitCiphertext::multiply(const AbstractCiphertext& other)
{
  // The backend's product relinearizes: 2 polynomials whatever the operands.
  recordBinary<MulNode>("CircuitCiphertext::multiply", other, true);
  setFreshPolynomialCount();
}

// Neither relinearizes nor rescales: the chain index stays, and the larger polynomial count is
// what later makes relinearize record a node.
void CircuitCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  recordBinary<MulRawNode>("CircuitCiphertext::multiplyRaw", other, false);
  countProductPolynomials(other);
}

void CircuitCiphertext::addPlain(const AbstractPlaintext& plain)
{
  recordPlain<AddPlainNode>("CircuitCiphertext::addPlain", plain, false);
}

void CircuitCiphertext::addPlainRaw(const AbstractPlaintext& plain)
{
  recordPlain<AddPlainRawNode>("CircuitCiphertext::addPlainRaw", plain, false);
}

void CircuitCiphertext::subPlain(const AbstractPlaintext& plain)
{
  recordPlain<SubPlainNode>("CircuitCiphertext::subPlain", plain, false);
}

void CircuitCiphertext::subPlainRaw(const AbstractPlaintext& plain)
{
  recordPlain<SubPlainRawNode>("CircuitCiphertext::subPlainRaw", plain, false);
}

// The product includes its rescaling, hence the lowered chain index; multiplyPlainRaw leaves that
// to a later rescale.
void CircuitCiphertext::multiplyPlain(const AbstractPlaintext& plain)
{
  recordPlain<MulPlainNode>("CircuitCiphertext::multiplyPlain", plain, true);
  relinearizeInside();
}

void CircuitCiphertext::multiplyPlainRaw(const AbstractPlaintext& plain)
{
  recordPlain<MulPlainRawNode>("CircuitCiphertext::multiplyPlainRaw", plain,
                               false);
  relinearizeInside();
}

void CircuitCiphertext::square()
{
  recordUnary<SquareNode>("CircuitCiphertext::square", true);
  setFreshPolynomialCount();
}

// Both factors are this ciphertext, so its own count is passed as the other operand's.
void CircuitCiphertext::squareRaw()
{
  recordUnary<SquareRawNode>("CircuitCiphertext::squareRaw", false);
  countProductPolynomials(*this);
}

void CircuitCiphertext::relinearize()
{
  // 2 polynomials have nothing to relinearize: the backends do nothing, and
  // the circuit gets no node (the ciphertext keeps its id).
  if (!needsRelinearization())
    return;
  recordUnary<RelinNode>("CircuitCiphertext::relinearize", false);
  setFreshPolynomialCount();
}

void CircuitCiphertext::rescale()
{
  recordUnary<RescNode>("CircuitCiphertext::rescale", true);
}

// Lowers the chain index just as rescale does; the two differ in the node type recorded.
void CircuitCiphertext::rescaleRaw()
{
  recordUnary<RescRawNode>("CircuitCiphertext::rescaleRaw", true);
}

void CircuitCiphertext::negate()
{
  recordUnary<NegNode>("CircuitCiphertext::negate", false);
}

void CircuitCiphertext::conjugate()
{
  recordUnary<ConjNode>("CircuitCiphertext::conjugate", false);
}

void CircuitCiphertext::conjugateRaw()
{
  recordUnary<ConjRawNode>("CircuitCiphertext::conjugate", false);
}

void CircuitCiphertext::multiplyImaginaryUnit()
{
  recordUnary<MultiplyImaginaryUnitNode>(
      "CircuitCiphertext::multiplyImaginaryUnit", false);
  // A product by a plaintext on the backends that compute it.
  relinearizeInside();
}

// Costs one chain index, unlike multiplyImaginaryUnit.
void CircuitCiphertext::nullifyImaginaryPart()
{
  recordUnary<NullifyImaginaryPartNode>(
      "CircuitCiphertext::nullifyImaginaryPart", true);
  // It ends in a product by a constant.
  relinearizeInside();
}

// The step is stored in the node as given, without reduction, and a rotation by 0 is recorded too.
void CircuitCiphertext::rotate(int n)
{
  recordUnary<RotateNode>("CircuitCiphertext::rotate", false, n);
  relinearizeInside();
}

// The integer and double overloads record different node types, so the circuit keeps the kind of
// scalar that was used.
void CircuitCiphertext::addScalar(int value)
{
  recordUnary<AddScalarIntNode>("CircuitCiphertext::addScalar", false, value);
}

void CircuitCiphertext::addScalar(double value)
{
  recordUnary<AddScalarDoubleNode>("CircuitCiphertext::addScalar", false,
                                   value);
}

// An integer factor needs no scale of its own, so there is nothing to rescale and the chain index
// stays. The double overload does lower it.
void CircuitCiphertext::multiplyScalar(long value)
{
  recordUnary<MultiplyScalarIntNode>("CircuitCiphertext::multiplyScalar",
                                     false, value);
}

void CircuitCiphertext::multiplyScalar(double value)
{
  recordUnary<MultiplyScalarDoubleNode>("CircuitCiphertext::multiplyScalar",
                                        true, value);
  relinearizeInside();
}

void CircuitCiphertext::countInnerRelinearization() const
{
  // The backend relinearizes inside the node the operation recorded, whose
  // cost (HeftScheduler) includes it.
}

// Scale is not modelled here: the call changes nothing and adds no node.
void CircuitCiphertext::setScale(double) {}

// The base class moves the index first, and the node is then stamped with the new value. Nothing
// is lowered while recording, or the index would drop once more: going from 7 to 4 records 4, not
// 3.
void CircuitCiphertext::setChainIndex(int ci)
{
  TrackingCiphertext::setChainIndex(ci);
  recordUnary<SetCINode>("CircuitCiphertext::setChainIndex", false, ci);
}

// The base call comes first so that the node is stamped with the target device rather than the one
// being left.
void CircuitCiphertext::toDevice(DeviceType type, int deviceId)
{
  TrackingCiphertext::toDevice(type, deviceId);
  recordUnary<ToDeviceNode>("CircuitCiphertext::toDevice", false,
                            Device(type, deviceId));
}

} // namespace kestrova
