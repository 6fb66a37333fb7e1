/*
 * Fills the recorder's plaintexts and ciphertexts, by two routes. Values given directly are kept
 * in the plaintext, whose node is added only when an operation first uses it; encrypting them
 * copies them to a ciphertext and logs that as an input. A tile of a repository tensor is instead
 * recorded at once as an extraction node and an encode node, while the plaintext itself holds
 * zeros. Both routes give the plaintext a fresh id, so nodes recorded earlier keep referring to
 * what it held before. Decryption and decoding hand back stored values and compute nothing.
 */
#include "hebase/mockup/CircuitEncoder.h"

#include <memory>

#include "circuit/NodeTypes.h"
#include "hebase/impl/BackendCast.h"
#include "hebase/mockup/CircuitCiphertext.h"
#include "hebase/mockup/CircuitContext.h"
#include "hebase/mockup/CircuitPlaintext.h"
#include "hebase/utils/Assertions.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace kestrova {

// Only a reference is kept, so the context must outlive the encoder.
CircuitEncoder::CircuitEncoder(const CircuitContext& context)
    : circuitContext(context)
{
}

CircuitEncoder::~CircuitEncoder() = default;

void CircuitEncoder::setDefaultScale(double scale)
{
  // The scale is merely remembered for getDefaultScale; no encoding below reads it.
  defaultScale = scale;
}

double CircuitEncoder::getDefaultScale(int) const
{
  return defaultScale;
}

void CircuitEncoder::restoreDefaultScale()
{
  defaultScale = 1.0;
}

const HeContext& CircuitEncoder::getHeContext() const
{
  return circuitContext;
}

// ----- Encoding -----

void CircuitEncoder::encodeValues(AbstractPlaintext& plain,
                                  std::vector<std::complex<double>>&& vals,
                                  int chainIndex) const
{
  CircuitPlaintext& p = backendCast<CircuitPlaintext>(plain, circuitContext, "a plaintext");
  // Checked before anything changes.
  if (vals.size() > static_cast<size_t>(p.slotCount())) {
    always_assert_fail("p.rawVals.size() == p.slotCount()", __FILE__, __LINE__,
                       __func__);
  }
  // Short input is padded with zeros: with 8 slots, 3 values become those 3 followed by 5 zeros,
  // while 9 values have been refused above.
  vals.resize(p.slotCount(), std::complex<double>(0, 0));
  p.rawVals.swap(vals);
  p.setRawChainIndex(chainIndex);
  p.toDevice(defaultDevice.getType(), defaultDevice.getId());
  // A new id is needed at each encoding because the circuit keeps the first node added for a
  // plaintext id. Under the old id, new values would be taken for the earlier ones.
  p.id = circuitContext.circuit.getNewNodeId();
  // Filled from values: recorded by them when first used, whatever the
  // plaintext held before.
  p.encodedFromMTile = false;
}

void CircuitEncoder::encode(AbstractPlaintext& p,
                            const std::vector<double>& vals,
                            int chainIndex) const
{
  // Each double becomes a complex value with imaginary part 0, so both overloads share one path.
  encodeValues(p, std::vector<std::complex<double>>(vals.begin(), vals.end()),
               chainIndex);
}

void CircuitEncoder::encode(AbstractPlaintext& p,
                            const std::vector<std::complex<double>>& vals,
                            int chainIndex) const
{
  // The explicit copy is what encodeValues may resize and swap away; the caller's vector stays as
  // it was.
  encodeValues(p, std::vector<std::complex<double>>(vals), chainIndex);
}

std::vector<double> CircuitEncoder::decodeDouble(
    const AbstractPlaintext& plain) const
{
  const CircuitPlaintext& p = backendCast<CircuitPlaintext>(plain, circuitContext, "a plaintext");
  std::vector<double> res;
  res.reserve(p.rawVals.size());
  // Imaginary parts are dropped, and the padding is returned too: 3 values encoded into 8 slots
  // come back as 8.
  for (const std::complex<double>& v : p.rawVals)
    res.push_back(v.real());
  return res;
}

std::vector<std::complex<double>> CircuitEncoder::decodeComplex(
    const AbstractPlaintext& plain) const
{
  return backendCast<CircuitPlaintext>(plain, circuitContext, "a plaintext").rawVals;
}

// ----- Encryption -----

void CircuitEncoder::encrypt(AbstractCiphertext& cipher,
                             const AbstractPlaintext& plain) const
{
  CircuitCiphertext& c = backendCast<CircuitCiphertext>(cipher, circuitContext, "a ciphertext");
  const CircuitPlaintext& p = backendCast<CircuitPlaintext>(plain, circuitContext, "a plaintext");
  // The ciphertext takes over the values but not the plaintext's id. Its input node stands on its
  // own, and the plaintext needs no node in the circuit for it.
  c.rawVals = p.rawVals;
  c.setRawChainIndex(p.getRawChainIndex());
  c.setFreshPolynomialCount();
  c.device = p.getCurrentDevice();
  // The id and all fields above must be set before logInputNode, which records the ciphertext as
  // it stands.
  c.setNewId();
  circuitContext.logInputNode(c);
}

void CircuitEncoder::decrypt(AbstractPlaintext& plain,
                             const AbstractCiphertext& cipher) const
{
  CircuitPlaintext& p = backendCast<CircuitPlaintext>(plain, circuitContext, "a plaintext");
  const CircuitCiphertext& c = backendCast<CircuitCiphertext>(cipher, circuitContext, "a ciphertext");
  // Operations leave a ciphertext's values unchanged, so this yields what it was encrypted from,
  // not a result: encrypt 3.0, square it, and decryption still gives 3.0.
  p.rawVals = c.rawVals;
  p.setRawChainIndex(c.getRawChainIndex());
  p.toDevice(c.getCurrentDevice().getType(), c.getCurrentDevice().getId());
}

void CircuitEncoder::encodeEncrypt(AbstractCiphertext& c,
                                   const std::vector<double>& vals,
                                   int chainIndex) const
{
  // The temporary plaintext takes one id when created and another when encoded, then the
  // ciphertext takes its own. If the counter gives 10, 11 and 12, only 12 names a node, so gaps
  // between node ids are normal.
  std::shared_ptr<AbstractPlaintext> p = circuitContext.createAbstractPlain();
  encode(*p, vals, chainIndex);
  encrypt(c, *p);
}

void CircuitEncoder::encodeEncrypt(AbstractCiphertext& c,
                                   const std::vector<std::complex<double>>& vals,
                                   int chainIndex) const
{
  std::shared_ptr<AbstractPlaintext> p = circuitContext.createAbstractPlain();
  encode(*p, vals, chainIndex);
  encrypt(c, *p);
}

std::vector<double> CircuitEncoder::decryptDecodeDouble(
    const AbstractCiphertext& c) const
{
  // The plaintext is a throwaway holder for the copied values; the ciphertext is not changed.
  std::shared_ptr<AbstractPlaintext> p = circuitContext.createAbstractPlain();
  decrypt(*p, c);
  return decodeDouble(*p);
}

std::vector<std::complex<double>> CircuitEncoder::decryptDecodeComplex(
    const AbstractCiphertext& c) const
{
  std::shared_ptr<AbstractPlaintext> p = circuitContext.createAbstractPlain();
  decrypt(*p, c);
  return decodeComplex(*p);
}

// ----- Repository tiles -----

void CircuitEncoder::recordMTile(AbstractPlaintext& plain,
                                 int valsId,
                                 int tileIndex,
                                 int chainIndex) const
{
  // The cast comes before an id is taken or a node logged, so a plaintext of another backend
  // leaves the circuit untouched.
  CircuitPlaintext& p = backendCast<CircuitPlaintext>(plain, circuitContext, "a plaintext");
  uint64_t e = circuitContext.circuit.getNewNodeId();
  // Logged before the encode node that reads it, so that its input is already present if the
  // circuit links nodes as they arrive.
  circuitContext.logOperator(
      std::make_shared<circuit::ExtractMTileNode>(e, valsId, tileIndex));
  recordEncode(p, e, chainIndex, defaultDevice);
}

void CircuitEncoder::recordEncode(CircuitPlaintext& p,
                                  uint64_t extractId,
                                  int chainIndex,
                                  const Device& device) const
{
  p.setRawChainIndex(chainIndex);
  p.toDevice(device.getType(), device.getId());
  // The real values stay in the repository, so zeros fill the slots to keep the length at
  // slotCount.
  p.rawVals.assign(p.slotCount(), std::complex<double>(0, 0));
  // Tells logPlaintextOperator not to add a node of its own, since the encode node below already
  // carries this plaintext's id.
  p.encodedFromMTile = true;
  // Kept so that reencodeMTile can reach the extraction again.
  p.mtileNodeId = extractId;
  p.id = circuitContext.circuit.getNewNodeId();
  std::shared_ptr<circuit::EncodeNode> encode =
      std::make_shared<circuit::EncodeNode>(p.id, extractId, chainIndex);
  encode->setChainIndex(chainIndex);
  encode->setDevice(device);
  circuitContext.logOperator(encode);
}

void CircuitEncoder::reencodeMTile(AbstractPlaintext& plain,
                                   const CircuitPlaintext& src,
                                   int chainIndex) const
{
  // Only a plaintext made by recordEncode has an extraction node to reuse; one filled from values
  // is refused.
  always_assert(src.isEncodedFromMTile());
  CircuitPlaintext& p = backendCast<CircuitPlaintext>(plain, circuitContext, "a plaintext");
  // Adds an encode node but no second extraction. If node 20 extracts the tile and node 21 encodes
  // it at chain index 5, re-encoding at 3 adds one more encode node that also reads 20. The device
  // is that of src, not the encoder's default.
  recordEncode(p, src.getMTileNodeId(), chainIndex, src.getCurrentDevice());
}

template <class T>
void CircuitEncoder::encodeTensorTile(AbstractPlaintext& p,
                                      int valsId,
                                      const T& tensor,
                                      const TTShape& shape,
                                      int tileIndex,
                                      int chainIndex) const
{
  // The tensor is stored first because the nodes carry only valsId and tileIndex, never the
  // values. T selects the double or complex overload.
  circuitContext.addToTensorRepository(valsId, tensor, shape);
  recordMTile(p, valsId, tileIndex, chainIndex);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& p,
                                     int valsId,
                                     const DoubleTensor& tensor,
                                     const TTShape& shape,
                                     int tileIndex,
                                     int chainIndex) const
{
  encodeTensorTile(p, valsId, tensor, shape, tileIndex, chainIndex);
}

void CircuitEncoder::encodeWithMTile(AbstractPlaintext& p,
                                     int valsId,
                                     const ComplexTensor& tensor,
                                     const TTShape& shape,
                                     int tileIndex,
                                     int chainIndex) const
{
  encodeTensorTile(p, valsId, tensor, shape, tileIndex, chainIndex);
}

} // namespace kestrova
