#ifndef KESTROVA_AI_MODELIOENCODER_H_
#define KESTROVA_AI_MODELIOENCODER_H_

namespace kestrova {

/// The client side of a model: encodes and encrypts its inputs and decrypts
/// and decodes its outputs.
class ModelIoEncoder
{
public:
  ModelIoEncoder() = delete;

  /// Returns when given equals required; otherwise throws std::runtime_error
  /// "The model requires <required> input(s), <given> input(s) given".
  static void validateNumInputs(int given, int required);
};

} // namespace kestrova

#endif // KESTROVA_AI_MODELIOENCODER_H_
