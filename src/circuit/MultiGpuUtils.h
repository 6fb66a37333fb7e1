#ifndef KESTROVA_CIRCUIT_MULTIGPUUTILS_H_
#define KESTROVA_CIRCUIT_MULTIGPUUTILS_H_

#include <atomic>
#include <string>

namespace kestrova {
namespace circuit {

/// Worker processes of a run over several GPUs: forking them and the names
/// of the files through which they receive the context, the circuit's
/// encrypted constants and the input (all in the output directory, named
/// by a decimal number, the context id of the run).
class MultiGpuUtils
{
public:
  MultiGpuUtils() = delete;

  /// Forks. Returns true in the child, which is the forking thread alone,
  /// dies with the thread that forked it (PR_SET_PDEATHSIG) and must end
  /// with _exit. Returns false in the parent once the child has ended with
  /// status 0. A child that ends otherwise (non-zero status, killed by a
  /// signal) fails with "Error in child process"; a failed fork with
  /// "Failed to fork"; a failed wait with "Internal error after fork".
  ///
  /// With a stop flag, the parent polls for the child every millisecond
  /// and, once the flag is raised, kills the child and reaps it ("Error in
  /// child process").
  static bool forkAndWaitForChild(const std::atomic<bool>* stop = nullptr);

  /// Output directory + "/tmp_context_" + i + ".bin": a saved context with keys.
  static std::string getContextFileName(int i);
  /// Output directory + "/tmp_secret_key_" + i + ".bin" (reserved).
  static std::string getSecretKeyFileName(int i);
  /// Output directory + "/tmp_input_" + i + ".bin": the run's input tile tensor.
  static std::string getInputFileName(int i);
  /// Output directory + "/tmp_constants_" + i + ".bin": the saved constants cache.
  static std::string getConstantsFileName(int i);
};

} // namespace circuit
} // namespace kestrova

#endif // KESTROVA_CIRCUIT_MULTIGPUUTILS_H_
