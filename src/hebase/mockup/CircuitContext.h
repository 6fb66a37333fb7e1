#ifndef KESTROVA_HEBASE_MOCKUP_CIRCUITCONTEXT_H_
#define KESTROVA_HEBASE_MOCKUP_CIRCUITCONTEXT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "hebase/mockup/TrackingContext.h"

namespace kestrova {

class CTile;
class CTileTensor;
class CircuitCiphertext;
class CircuitPlaintext;
class ComplexTensor;
class DoubleTensor;
class TTShape;

namespace circuit {
class BinaryPtxtNode;
class Node;
} // namespace circuit

/// The HE context that computes nothing and records instead: every
/// operation on its ciphertexts becomes a node of the circuit it owns (the
/// public member circuit), to be optimised, scheduled and run later on a real
/// backend.
///
/// A recording: construct, imitate(realContext) (or init), run the
/// computation with tiles of this context (encryptions become READ nodes
/// whose values are the circuit's constants), label the inputs to feed at run
/// time and the results to read (labelCtxt), flush(), then copy circuit out.
///
/// Every id comes from the circuit's atomic counter, and the circuit guards
/// its node maps, so operations on different ciphertexts may be recorded from
/// several threads at once. init, imitate, flush and labelling run on one
/// thread. The context is never registered as a prototype.
class CircuitContext : public TrackingContext
{
public:
  /// Uninitialised; traits isCircuit, supportsComplexNumbers,
  /// supportsExplicitChainIndices, supportsCKKSBootstrapping,
  /// supportsBootstrapRealOptimization and supportsModulusChainReporting set.
  CircuitContext();
  ~CircuitContext() override;

  /// The Tracking body; neither the circuit nor the modulus chain is saved.
  void saveImpl(std::ostream& out,
                const PublicFunctions& publicFunctions) const override;
  /// The Tracking body, then the bootstrap evaluator. A failed load leaves
  /// the context uninitialised.
  void loadImpl(std::istream& in) override;

  /// Requires a feasible requirement (validateFeasible); a bootstrappable
  /// one without a target chain index is refused with "targetChainIndex must
  /// be specified". Stores a copy of the requirement in the circuit. A failed
  /// init leaves the context uninitialised and the circuit's requirement as
  /// it was.
  void init(const HeConfigRequirement& req) override;

protected:
  /// A bootstrappable requirement names the chain index its bootstrapping
  /// ends at, and the security level is 0: what init accepts.
  bool checkFeasibility(const HeConfigRequirement& req,
                        std::string* reason) const override;

public:
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  /// A new plaintext; it takes an id.
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
      const BootstrapConfig& config) const override;
  bool hasSecretKey() const override { return true; }
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override { return 0; }
  /// The base signature, then "Slots = <n>" when initialised.
  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void setModulusChain(
      std::shared_ptr<std::vector<uint64_t>> modulusChain) override;
  /// Nothing is written or read: the recorder holds no key.
  void saveSecretKey(std::ostream& out, bool seedOnly = false) override;
  void loadSecretKey(std::istream& in, bool seedOnly = false) override;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// "Circuit_DEG<2*slots>".
  std::string getSignature() const override;
  /// A new, uninitialised recorder with an empty circuit.
  std::shared_ptr<HeContext> clone() const override;
  double getAccurateScale(int chainIndex) const override;
  /// The stored bootstrap configuration's minimum (0 when it is -1).
  int getMinChainIndexForBootstrapping() const override;
  /// The stored bootstrap configuration's target chain index.
  int getChainIndexAfterBootstrapping() const override;
  bool publicFunctionsSupported(
      const PublicFunctions& publicFunctions) const override;

  // ----- Recording -----

  /// Takes over other's traits (then isCircuit true; isMockup, isDebugEmpty,
  /// supportsScaleReporting and supportsGetSize false), initialises from a
  /// copy of its requirement at security level 0, and takes its default
  /// device.
  void imitate(const HeContext& other);

  /// Names the node that holds the tile: its ciphertext must be a circuit
  /// ciphertext of this context (std::bad_cast for another backend,
  /// std::runtime_error "Can't label a CTile of a different context").
  void labelCtxt(const CTile& tile, const std::string& label);

  /// Names every tile of the tensor: the tile at flat position p gets
  /// circuit::Circuit::getTileTensorTileLabel(label, p), and the tensor's
  /// shape is kept under label so that it can be reassembled after a run.
  void labelCtxt(const CTileTensor& tensor, const std::string& label);

  /// Replaces dst by an encryption, in dst's own context, of an all-ones
  /// tensor laid out like src (at the top chain index). Under a recording
  /// context the encryption is itself recorded.
  static void imitate(CTileTensor& dst, const CTileTensor& src);

  /// Ends recording: the circuit is finished and ready. Called once.
  void flush();

  /// Records c as an input ciphertext (a READ node and its values).
  void logInputNode(const CircuitCiphertext& c) const;

  /// Records an operation over ciphertexts; a ciphertext-plaintext node is
  /// refused ("logOperator: Adding a plaintext node.").
  void logOperator(std::shared_ptr<circuit::Node> node) const;

  /// Records a ciphertext-plaintext operation and, for a plaintext encoded
  /// from values, its SET node (one per plaintext id).
  void logPlaintextOperator(std::shared_ptr<circuit::BinaryPtxtNode> node,
                            const CircuitPlaintext& p) const;

  /// Records a node with several outputs and one SELECTOR node per output,
  /// with the given ids.
  void logMultiOutputsOperator(std::shared_ptr<circuit::Node> node,
                               const std::vector<uint64_t>& outputIds) const;

  /// Stores a plaintext tensor in the circuit's tensor repository.
  void addToTensorRepository(int valsId,
                             const DoubleTensor& tensor,
                             const TTShape& shape) const;
  void addToTensorRepository(int valsId,
                             const ComplexTensor& tensor,
                             const TTShape& shape) const;

  /// The circuit under construction. The const recording operations add to
  /// it.
  mutable circuit::Circuit circuit;

private:
  /// A bootstrappable requirement without the target chain index that a
  /// recorded bootstrapping needs.
  static bool namesNoBootstrapTarget(const HeConfigRequirement& req);

  std::vector<uint64_t> modulusChain;
};

} // namespace kestrova

#endif // KESTROVA_HEBASE_MOCKUP_CIRCUITCONTEXT_H_
