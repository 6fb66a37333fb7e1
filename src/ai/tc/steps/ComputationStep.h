#ifndef KESTROVA_AI_TC_STEPS_COMPUTATIONSTEP_H_
#define KESTROVA_AI_TC_STEPS_COMPUTATIONSTEP_H_

namespace kestrova {

class TensorCircuit;

/// Abstract base of the compilation steps that act on a whole tensor circuit
/// through one entry point. Each step overrides the non-const apply; the base
/// forms throw "... not implemented".
class ComputationStep
{
public:
  virtual ~ComputationStep();
  virtual void apply(TensorCircuit& circuit);
  virtual void apply(const TensorCircuit& circuit) const;
};

} // namespace kestrova

#endif // KESTROVA_AI_TC_STEPS_COMPUTATIONSTEP_H_
